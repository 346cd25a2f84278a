"""Archives a dataset on a dask.distributed cluster, and restores it file for file.

    python3 -m codec3d.batch SRC DST [--scheduler ADDRESS] [--workers N] [--rate R] [--kind K] [--quantize STEP] [--no-verify] [--threads T]
                                     [--follow-links [tree|anywhere]] [-f]
    python3 -m codec3d.batch --restore DST OUT [--scheduler ADDRESS] [--workers N] [--rate R] [-f]

Every regular file under SRC is kept under DST. A NIfTI file (.nii, .nii.gz, or .hdr with its .img
or .img.gz) is coded into a .zv3 container at the same relative path, named as the file with .nii,
.nii.gz or .hdr replaced by .zv3. Whatever cannot be coded (float maps of fractions, a truncated or
empty file, a NIfTI file whose container name another file has) and every other file is stored as
it is, copied to its own relative path. DST/.codec3d-manifest.jsonl records each source file: what
became of it, where it is kept, its size, time, permissions and SHA-256. `--restore` gives back
every path of the manifest with its bytes checked against it: a .nii as a .nii, a pair as a pair,
a .nii.gz with its own gzip bytes where the compression found the zlib settings that make them
(else with the same content, which the summary says).

Only regular files are read, and symbolic links only with --follow-links (links to files and
folders within SRC; `--follow-links anywhere` for any): named pipes, devices, sockets, links not
followed, links out of the tree, dangling links and loops are skipped, each named in the summary
with the reason. Each file is one task: on a LocalCluster of N worker processes (by default one
per core), or on the cluster whose scheduler is at ADDRESS, whose workers must import codec3d and
see SRC and DST at the same paths.

A line per file tells what became of it; the summary gives the counts (coded, stored as they are,
done before, failed), the bytes of every file in and out, and lists the files stored, those whose
gzip bytes cannot be made again, the entries skipped and the failures. Exit status: 0 when every
file read is kept, 1 when any failed. Outputs are written under temporary names that name the run
and appear only when complete, never over a file that this archive did not make (unless -f); a
rerun skips what is done and current, and removes the temporaries of runs that are over.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import fcntl
import filecmp
import hashlib
import json
import logging
import os
import re
import shutil
import stat
import sys
import time
import uuid
import zlib
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Dict, FrozenSet, Iterator, List, Optional, Sequence, Tuple

import codec3d

if TYPE_CHECKING:
    import distributed

NIFTI_SUFFIXES = (".nii.gz", ".nii", ".hdr")
PAIR_DATA_SUFFIXES = (".img", ".img.gz")
MANIFEST = ".codec3d-manifest.jsonl"
RUNS = ".codec3d-runs"  # a lock file per run, held while it runs
TEMPORARY = re.compile(r"^\..*\.codec3d-([0-9a-f]{32})")
PIECE = 1 << 20


@dataclass(frozen=True)
class Job:
    """One task: "code" or "store" a source file (a pair's two), or "restore" an archived one."""

    kind: str
    relative: str  # of the (first) source file, for messages and the manifest
    inputs: Tuple[str, ...]  # absolute: the source file(s), or the archived file
    target: str  # absolute: the container or copy under DST, or the restored file
    follow: bool = False  # the inputs may be symbolic links (followed as planned)
    reason: str = ""  # why a file is stored rather than coded
    records: Tuple[str, ...] = ()  # restore: the manifest records (JSON) of the files it gives back


@dataclass(frozen=True)
class Options:
    rate: Optional[float] = None
    verify: bool = True
    threads: int = 1  # streams of one file coded at once
    force: bool = False  # replace files that this archive did not make
    run: str = ""  # the run's id, which its temporaries carry
    dst: str = ""  # the archive's folder, which holds the manifest
    kind: str = "auto"  # as codec3d.compress takes them
    quantize: Optional[float] = None


@dataclass(frozen=True)
class Earlier:
    """What earlier runs archived: the record of each source file, and the archived files they made,
    which a run may replace."""

    records: Dict[str, dict] = field(default_factory=dict)
    archived: FrozenSet[str] = frozenset()


# What became of a file, in the order of the summary.
FATES = ("coded", "stored", "restored", "done before", "failed")


@dataclass(frozen=True)
class Outcome:
    relative: str
    fate: str  # one of FATES
    bytes_in: int = 0
    bytes_out: int = 0
    note: str = ""  # why stored; a restore's or coding's remark; the failure's message


# ---- the tree --------------------------------------------------------------------------------------


@dataclass
class Tree:
    files: List[Tuple[str, bool]] = field(default_factory=list)  # relative path, reached through a link
    folders: List[str] = field(default_factory=list)
    skipped: List[Tuple[str, str]] = field(default_factory=list)  # relative path, why


def _kind(mode: int) -> str:
    if stat.S_ISFIFO(mode):
        return "a named pipe (FIFO): not read"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device: not read"
    if stat.S_ISSOCK(mode):
        return "a socket: not read"
    return "not a regular file: not read"


def _inside(path: str, root: str) -> bool:
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def walk(src: str, dst: str, follow: Optional[str]) -> Tree:
    """The regular files and folders under src, and every other entry with why it is skipped.

    follow: None (links skipped), "tree" (links followed to files and folders within src) or "anywhere".
    """
    tree = Tree()
    real_src, real_dst = os.path.realpath(src), os.path.realpath(dst)

    def visit(folder: str, relative: str, above: Tuple[str, ...], linked: bool) -> None:
        try:
            with os.scandir(folder) as listing:
                entries = sorted(listing, key=lambda e: e.name)
        except OSError as error:
            tree.skipped.append((relative or ".", f"a folder that cannot be read: {error.strerror}"))
            return
        for entry in entries:
            rel = os.path.join(relative, entry.name) if relative else entry.name
            try:
                mode = entry.stat(follow_symlinks=False).st_mode
            except OSError as error:
                tree.skipped.append((rel, f"cannot be read: {error.strerror}"))
                continue
            real = os.path.realpath(entry.path)
            if real == real_dst:
                continue  # the archive being written
            is_link = stat.S_ISLNK(mode)
            if is_link:
                why = _link_refusal(entry.path, real, real_src, follow, above)
                if why:
                    tree.skipped.append((rel, why))
                    continue
                mode = os.stat(entry.path).st_mode
            if stat.S_ISDIR(mode):
                tree.folders.append(rel)
                visit(entry.path, rel, above + (real,), linked or is_link)
            elif stat.S_ISREG(mode):
                tree.files.append((rel, linked or is_link))
            else:
                tree.skipped.append((rel, _kind(mode)))

    visit(src, "", (real_src,), False)
    return tree


def _link_refusal(path: str, real: str, real_src: str, follow: Optional[str], above: Tuple[str, ...]) -> str:
    """Why a symbolic link is not followed; empty where it is."""
    if follow is None:
        return "a symbolic link: give --follow-links to follow it"
    try:
        target = os.stat(path)
    except OSError:
        return "a symbolic link that leads nowhere (dangling, or a loop of links)"
    if follow == "tree" and not _inside(real, real_src):
        return f"a symbolic link out of the tree (to {real}): give --follow-links anywhere to follow it"
    if stat.S_ISDIR(target.st_mode) and any(_inside(a, real) for a in above):
        return "a symbolic link to a folder that holds it (a loop)"
    return ""


# ---- planning --------------------------------------------------------------------------------------


def _open_regular(path: str, follow: bool) -> int:
    """A descriptor of the regular file at path; a FIFO is never waited on, a link not followed unless asked."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW))
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise OSError(errno.EINVAL, "no longer a regular file: not read", path)
    return descriptor


def _is_nifti_pair_header(path: str, follow: bool) -> bool:
    """A .hdr of a NIfTI pair carries the magic "ni1" (NIfTI-1) or "ni2" (NIfTI-2)."""
    try:
        with os.fdopen(_open_regular(path, follow), "rb") as file:
            head = file.read(348)
    except OSError:
        return True  # let the coding say what is wrong with it
    return head[344:347] == b"ni1" or head[4:7] == b"ni2"


def _nifti_stem(name: str) -> Optional[str]:
    for suffix in NIFTI_SUFFIXES:
        if name.endswith(suffix) and len(name) > len(suffix):
            return name[: -len(suffix)]
    return None


def plan_archive(src: str, dst: str, tree: Tree) -> List[Job]:
    """The jobs that archive the files of the tree. Every source file keeps its own path under dst
    free, so that it can always be stored as it is; a container takes its name only where no file
    and no earlier container has it."""
    by_folder: Dict[str, List[Tuple[str, bool]]] = {}
    for relative, linked in tree.files:
        by_folder.setdefault(os.path.dirname(relative), []).append((os.path.basename(relative), linked))
    taken = {relative for relative, _ in tree.files}
    jobs = []
    for folder, entries in sorted(by_folder.items()):
        linked = dict(entries)
        paired = {}
        for name in linked:
            if name.endswith(".hdr") and _is_nifti_pair_header(os.path.join(src, folder, name), linked[name]):
                paired[name] = [name[:-4] + s for s in PAIR_DATA_SUFFIXES if name[:-4] + s in linked][:1]
        claimed = {data for pair in paired.values() for data in pair}
        for name in linked:
            if name in claimed:
                continue
            names = [name, *paired.get(name, [])]
            relative = os.path.join(folder, name)
            inputs = tuple(os.path.join(src, folder, n) for n in names)
            follow = any(linked[n] for n in names)
            stem = _nifti_stem(name)
            if stem is None or (name.endswith(".hdr") and name not in paired):
                jobs.append(Job("store", relative, inputs, os.path.join(dst, relative), follow))
                continue
            container = os.path.join(folder, stem + ".zv3")
            if container in taken:
                reason = f"its container's name {container} is another file's"
                jobs.append(Job("store", relative, inputs, os.path.join(dst, relative), follow, reason))
                continue
            taken.add(container)
            jobs.append(Job("code", relative, inputs, os.path.join(dst, container), follow))
    return jobs


def _relative(path: object) -> bool:
    """A path that stays below the folder it is relative to."""
    return isinstance(path, str) and bool(path) and not os.path.isabs(path) and os.path.normpath(path) == path and not (
        path == ".." or path.startswith(".." + os.sep)
    )


def _valid_record(record: object) -> bool:
    if not isinstance(record, dict) or not _relative(record.get("path")):
        return False
    if record.get("folder") is True:
        return True
    fields = {"archive": str, "fate": str, "sha256": str, "size": int, "mtime_ns": int, "mode": int}
    return (
        all(isinstance(record.get(k), t) for k, t in fields.items())
        and record["fate"] in ("code", "store")
        and _relative(record["archive"])
        and 0 <= record["mode"] <= 0o7777
    )


def read_manifest(dst: str) -> Dict[str, dict]:
    """The manifest's record of each source file and folder, the latest where a file was archived
    again. A damaged line is refused; a last line without its end (a run killed as it wrote) is left out."""
    records: Dict[str, dict] = {}
    path = os.path.join(dst, MANIFEST)
    with contextlib.suppress(FileNotFoundError), open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if not line.endswith("\n"):
                break
            try:
                record = json.loads(line)
            except ValueError:
                record = None
            if not _valid_record(record):
                raise ValueError(f"{path}: line {number} is damaged")
            records[record["path"]] = record
    return records


def plan_restore(archive: str, out: str) -> Tuple[List[Job], List[str]]:
    """The jobs that give back the files that the manifest records, and the folders to make."""
    records = read_manifest(archive)
    if not records:
        raise ValueError(f"{archive} holds no {MANIFEST}: it is not an archive made by codec3d.batch")
    folders = sorted(r["path"] for r in records.values() if r.get("folder"))
    kept: Dict[str, List[dict]] = {}
    for record in records.values():
        if not record.get("folder"):
            kept.setdefault(record["archive"], []).append(record)
    jobs = []
    for archived, group in sorted(kept.items()):
        group.sort(key=lambda r: r.get("part") == "data")  # a pair's header first: its name is the output's
        first = group[0]["path"]
        target = os.path.join(out, first)
        jobs.append(
            Job("restore", first, (os.path.join(archive, archived),), target, records=tuple(map(json.dumps, group)))
        )
    return jobs, folders


# ---- files on the workers --------------------------------------------------------------------------


def _temporary(target: str, run: str, extension: str = "") -> str:
    folder, name = os.path.split(target)
    return os.path.join(folder, f".{name}.codec3d-{run}{extension}")


def _extension(name: str) -> str:
    return next((e for e in (".nii.gz", ".nii", ".hdr", ".zv3") if name.endswith(e)), "")


def _commit(temporary: str, target: str, may_replace: bool) -> None:
    """Gives the temporary its name: over an existing file only where allowed, with no race between a
    check and the rename (a hard link fails where the name exists). An existing file with the same
    bytes is kept, as another run on the same tree made it."""
    if may_replace:
        os.replace(temporary, target)
        return
    try:
        _link(temporary, target)
    except FileExistsError:
        if not (os.path.isfile(target) and not os.path.islink(target) and filecmp.cmp(temporary, target, False)):
            raise FileExistsError(
                errno.EEXIST, "exists and is not this archive's: give -f to replace it", target
            ) from None
    os.remove(temporary)


def _link(temporary: str, target: str) -> None:
    """A second name for the temporary that fails where the name exists: a hard link, or where the
    file system has none, a copy into a file created exclusively (removed again if it fails)."""
    try:
        os.link(temporary, target)
        return
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK):
            raise
    descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(descriptor, "wb") as copy, open(temporary, "rb") as made:
            while piece := made.read(PIECE):
                copy.write(piece)
        shutil.copystat(temporary, target)
    except BaseException:
        _remove(target)
        raise


def _remove(*paths: str) -> None:
    for path in paths:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


def _digests(path: str, follow: bool = False) -> Tuple[os.stat_result, str, str]:
    """The status of a regular file, its SHA-256, and that of its gunzipped content (every member of
    a .gz file; empty where it is none or damaged), read through a descriptor checked to be a regular file."""
    digest, content = hashlib.sha256(), hashlib.sha256()
    gunzipped = path.endswith(".gz")
    inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
    with os.fdopen(_open_regular(path, follow), "rb") as file:
        status = os.fstat(file.fileno())
        while piece := file.read(PIECE):
            digest.update(piece)
            while gunzipped and piece:
                try:
                    content.update(inflater.decompress(piece))
                except zlib.error:
                    gunzipped = False
                    break
                piece = inflater.unused_data if inflater.eof else b""
                if inflater.eof:
                    inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
    return status, digest.hexdigest(), content.hexdigest() if gunzipped else ""


def _source_record(path: str, relative: str, follow: bool) -> dict:
    """The record of a source file: size, time, permissions, SHA-256 (and that of a gzip file's content)."""
    status, digest, content = _digests(path, follow)
    record = {
        "path": relative,
        "size": status.st_size,
        "mtime_ns": status.st_mtime_ns,
        "mode": stat.S_IMODE(status.st_mode),
        "sha256": digest,
    }
    if content:
        record["content_sha256"] = content
    return record


def _append_records(dst: str, records: Sequence[dict]) -> None:
    """Appends records to the manifest under a lock, so that workers and runs never mix their lines."""
    text = "".join(json.dumps(r, sort_keys=True) + "\n" for r in records)
    descriptor = os.open(os.path.join(dst, MANIFEST), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        os.write(descriptor, text.encode("utf-8"))
    finally:
        os.close(descriptor)


def _done_before(sources: Sequence[dict], options: Options, previous: Earlier) -> Optional[int]:
    """The bytes kept of unchanged sources by an earlier run, whose archived files are there and
    check out (a container read whole, a copy of the source's size); None where any is not."""
    kept = 0
    for source in sources:
        earlier = previous.records.get(source["path"])
        if earlier is None or earlier["sha256"] != source["sha256"]:
            return None
        archived = os.path.join(options.dst, earlier["archive"])
        if not os.path.isfile(archived) or os.path.islink(archived):
            return None
        if earlier["fate"] == "store" and os.path.getsize(archived) != source["size"]:
            return None
        if earlier["fate"] == "code" and earlier.get("part") != "data":
            try:
                codec3d.check(archived)
            except ValueError:
                return None
        if earlier.get("part") != "data":
            kept += os.path.getsize(archived)
    return kept


def _ours(target: str, options: Options, previous: Earlier) -> bool:
    """Whether the file at target may be replaced: -f, or this archive made it."""
    return options.force or os.path.relpath(target, options.dst) in previous.archived


def _store(source: str, record: dict, target: str, follow: bool, options: Options, previous: Earlier) -> int:
    """Copies a file as it is, with its time and permissions, checked against its record; returns its size."""
    temporary = _temporary(target, options.run)
    try:
        digest = hashlib.sha256()
        with os.fdopen(_open_regular(source, follow), "rb") as file, open(temporary, "xb") as copy:
            while piece := file.read(PIECE):
                digest.update(piece)
                copy.write(piece)
            status = os.fstat(file.fileno())
        if digest.hexdigest() != record["sha256"]:
            raise OSError(errno.EAGAIN, "changed while it was archived: run again", source)
        os.chmod(temporary, stat.S_IMODE(status.st_mode))
        os.utime(temporary, ns=(status.st_atime_ns, status.st_mtime_ns))
        _commit(temporary, target, _ours(target, options, previous))
        return status.st_size
    finally:
        _remove(temporary)


def _archive_record(source: dict, fate: str, archive: str, **details) -> dict:
    return {**source, "fate": fate, "archive": archive, **details}


def run_job(job: Job, options: Options, previous: Earlier) -> Outcome:
    """Runs one job on a worker; its failure is an outcome, not an exception."""
    try:
        os.makedirs(os.path.dirname(job.target), exist_ok=True)
        if job.kind == "restore":
            return _restore(job, options)
        folder = os.path.dirname(job.relative)
        try:
            sources = [_source_record(p, os.path.join(folder, os.path.basename(p)), job.follow) for p in job.inputs]
        except OSError as error:
            return Outcome(job.relative, "failed", note=f"cannot be read: {_message(error)}")
        bytes_in = sum(s["size"] for s in sources)
        kept = _done_before(sources, options, previous)
        if kept is not None:
            return Outcome(job.relative, "done before", bytes_in, kept)
        reason = job.reason
        if job.kind == "code":
            try:
                return _code(job, options, previous, sources)
            except (ValueError, MemoryError) as error:
                reason = str(error)
        records = []
        bytes_out = 0
        for source, s in zip(job.inputs, sources):
            target = os.path.join(os.path.dirname(job.target), os.path.basename(source))
            bytes_out += _store(source, s, target, job.follow, options, previous)
            records.append(_archive_record(s, "store", os.path.relpath(target, options.dst), reason=reason))
        _append_records(options.dst, records)
        return Outcome(job.relative, "stored", bytes_in, bytes_out, reason)
    except Exception as error:  # whatever fails with one file is reported, and the others go on
        return Outcome(job.relative, "failed", note=_message(error))


def _code(job: Job, options: Options, previous: Earlier, sources: List[dict]) -> Outcome:
    temporary = _temporary(job.target, options.run, ".zv3")
    try:
        codec3d.compress(
            job.inputs[0],
            temporary,
            rate=options.rate,
            verify=options.verify,
            force=True,
            threads=options.threads,
            kind=options.kind,
            quantize=options.quantize,
        )
        info = codec3d.check(temporary)
        for path, source in zip(job.inputs, sources):
            now = os.stat(path)
            if (now.st_size, now.st_mtime_ns) != (source["size"], source["mtime_ns"]):
                raise OSError(errno.EAGAIN, "changed while it was archived: run again", path)
        _commit(temporary, job.target, _ours(job.target, options, previous))
    finally:
        _remove(temporary)
    archive = os.path.relpath(job.target, options.dst)
    replay = not info["gzipped"] or info["gzip_replay"]
    parts = ["header", "data"] if len(sources) == 2 else [""]
    records = [
        _archive_record(s, "code", archive, part=part, lossless=info["lossless"], gzip_replay=replay)
        for s, part in zip(sources, parts)
    ]
    _append_records(options.dst, records)
    note = "" if replay else "its gzip bytes cannot be made again: a restore gives the same content"
    return Outcome(job.relative, "coded", sum(s["size"] for s in sources), os.path.getsize(job.target), note)


def _restore(job: Job, options: Options) -> Outcome:
    """Gives back the files of one archived file, each checked against its record."""
    records = [json.loads(r) for r in job.records]
    folder = os.path.dirname(job.target)
    finals = [os.path.join(folder, os.path.basename(r["path"])) for r in records]
    if records[0]["fate"] == "store":
        temporaries = [_temporary(job.target, options.run)]
        with os.fdopen(_open_regular(job.inputs[0], False), "rb") as archived, open(temporaries[0], "xb") as copy:
            while piece := archived.read(PIECE):
                copy.write(piece)
    else:
        stem = os.path.basename(job.target)
        extension = _extension(stem)
        base = os.path.join(folder, f".{stem[: -len(extension)]}.codec3d-{options.run}")
        temporaries = [base + extension] + [base + r["path"][r["path"].rindex(".img") :] for r in records[1:]]
    try:
        if records[0]["fate"] == "code":
            codec3d.decompress(job.inputs[0], temporaries[0], rate=options.rate, force=True)
        notes = [_checked(t, r, options.rate is not None) for t, r in zip(temporaries, records)]
        for temporary, final, record in zip(temporaries, finals, records):
            os.chmod(temporary, record["mode"])
            os.utime(temporary, ns=(record["mtime_ns"], record["mtime_ns"]))
            _commit(temporary, final, options.force)
    finally:
        _remove(*temporaries)
    note = "; ".join(n for n in notes if n)
    return Outcome(job.relative, "restored", os.path.getsize(job.inputs[0]), sum(map(os.path.getsize, finals)), note)


def _checked(path: str, record: dict, at_a_rate: bool) -> str:
    """Compares a restored file with its record: a remark where it may differ, a failure where it must not."""
    _, digest, content = _digests(path)
    if digest == record["sha256"]:
        return ""
    if not record.get("lossless", True) or at_a_rate:
        return "lossy: the voxels approximate the source's"
    if content and content == record.get("content_sha256"):
        return "the same content as the source, other gzip bytes"
    raise ValueError(f"{record['path']} does not come back as it was archived (SHA-256 differs)")


def _message(error: BaseException) -> str:
    return str(error) if isinstance(error, (ValueError, OSError)) else f"{type(error).__name__}: {error}"


# ---- runs ------------------------------------------------------------------------------------------


@contextlib.contextmanager
def run_lock(dst: str) -> Iterator[str]:
    """A new run's id, its lock held for the run, so that later runs know its temporaries are in use."""
    run = uuid.uuid4().hex
    folder = os.path.join(dst, RUNS)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, run + ".lock")
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield run
        finally:
            _remove(path)
            with contextlib.suppress(OSError):
                os.rmdir(folder)  # where no other run holds a lock


def _run_is_over(dst: str, run: str) -> bool:
    path = os.path.join(dst, RUNS, run + ".lock")
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(descriptor)
    _remove(path)
    return True


def remove_leftovers(dst: str) -> List[str]:
    """Removes the temporaries that runs which are over left under dst (a killed worker runs no
    cleanup); those of running runs are left alone. Returns the paths removed."""
    removed = []
    over: Dict[str, bool] = {}
    for folder, folders, files in os.walk(dst):
        folders[:] = [f for f in folders if f != RUNS]
        for name in files:
            match = TEMPORARY.match(name)
            if match and over.setdefault(match[1], _run_is_over(dst, match[1])):
                _remove(os.path.join(folder, name))
                removed.append(os.path.join(folder, name))
    return removed


@contextlib.contextmanager
def cluster_client(scheduler: Optional[str], workers: int) -> Iterator["distributed.Client"]:
    """A client of the scheduler at `scheduler`, or of a LocalCluster of `workers` worker processes."""
    from distributed import Client, LocalCluster

    if scheduler:
        with Client(scheduler, timeout="30s") as client:
            client.wait_for_workers(1, timeout=60)
            yield client
        return
    # The workers' own logs (heartbeats that find the scheduler gone as the cluster closes) would bury
    # the lines of the run; whatever goes wrong with a file is reported with it.
    with LocalCluster(
        host="127.0.0.1",
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        silence_logs=logging.CRITICAL,
    ) as cluster, Client(cluster) as client:
        yield client


def _size(paths: Sequence[str]) -> int:
    with contextlib.suppress(OSError):
        return sum(os.path.getsize(p) for p in paths)
    return 0


def run_jobs(
    client: "distributed.Client", jobs: Sequence[Job], options: Options, previous: Earlier, quiet: bool
) -> List[Outcome]:
    """Runs the jobs as tasks, the largest files first; a line per file as each one ends."""
    from distributed import as_completed

    sizes = [_size(job.inputs) for job in jobs]
    [shared] = client.scatter([previous], broadcast=True)
    futures = {}
    for i in sorted(range(len(jobs)), key=lambda i: -sizes[i]):
        key = f"codec3d-{options.run}-{i}"
        futures[client.submit(run_job, jobs[i], options, shared, key=key, priority=sizes[i], pure=False)] = jobs[i]
    outcomes = []
    for future in as_completed(futures):
        try:
            outcome = future.result()
        except Exception as error:  # the worker running the job was lost
            outcome = Outcome(futures[future].relative, "failed", note=_message(error))
        outcomes.append(outcome)
        if not quiet:
            print(f"[{len(outcomes)}/{len(futures)}] {outcome.relative}: {_fate_text(outcome)}", flush=True)
    return outcomes


def _fate_text(o: Outcome) -> str:
    if o.fate == "failed":
        return f"FAILED: {o.note}"
    what = {"stored": "stored as it is"}.get(o.fate, o.fate)
    return f"{what}, {o.bytes_out} bytes" + (f" ({o.note})" if o.note else "")


def summary(outcomes: Sequence[Outcome], skipped: Sequence[Tuple[str, str]], seconds: float, workers: int) -> str:
    """The counts, the bytes of every file, and the files that need a word: stored, remarked, skipped, failed."""
    counts = [(sum(o.fate == fate for o in outcomes), fate) for fate in FATES]
    what = ", ".join(f"{n} {'stored as they are' if fate == 'stored' else fate}" for n, fate in counts if n)
    bytes_in, bytes_out = sum(o.bytes_in for o in outcomes), sum(o.bytes_out for o in outcomes)
    ratio = bytes_out / bytes_in if bytes_in else 0.0
    lines = [
        f"files: {len(outcomes)} ({what or 'none'})",
        f"bytes in: {bytes_in}",
        f"bytes out: {bytes_out} (ratio {ratio:.4f} to the input, {100 * ratio:.1f} %)",
        f"time: {seconds:.2f} s on {workers} worker(s)",
    ]
    ordered = sorted(outcomes, key=lambda o: o.relative)
    for title, chosen in (
        ("stored as they are", [o for o in ordered if o.fate == "stored" and o.note]),
        ("remarks", [o for o in ordered if o.fate in ("coded", "restored") and o.note]),
        ("failed", [o for o in ordered if o.fate == "failed"]),
    ):
        if chosen:
            lines.append(f"{title}:")
            lines += [f"  {o.relative}: {o.note}" for o in chosen]
    if skipped:
        lines.append("skipped:")
        lines += [f"  {relative}: {why}" for relative, why in sorted(skipped)]
    return "\n".join(lines)


# ---- the command -----------------------------------------------------------------------------------

ADDRESS = re.compile(r"^(?:(?:tcp|tls)://)?(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_.-]+):(\d+)$")


def _scheduler_address(text: str) -> str:
    match = ADDRESS.match(text)
    if not match:
        raise argparse.ArgumentTypeError(f"{text!r} is not a scheduler address of the form [tcp://]HOST:PORT")
    if not 1 <= int(match[2]) <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r}: port {match[2]} is not one of 1 to 65535")
    return text


def parse(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python3 -m codec3d.batch",
        description="Archives every file under SRC into DST: NIfTI files coded into .zv3 containers, the others "
        "(and what cannot be coded) stored as they are, each recorded in DST's manifest; as tasks on a "
        "dask.distributed cluster. With --restore, gives back the files of such a DST byte for byte. Reruns "
        "skip what is done.",
    )
    parser.add_argument("src", metavar="SRC", help="the dataset (with --restore: an archive)")
    parser.add_argument("dst", metavar="DST", help="the folder to write (made if missing)")
    parser.add_argument("--restore", action="store_true", help="give back the files of SRC, an archive, into DST")
    parser.add_argument(
        "--scheduler", metavar="ADDRESS", type=_scheduler_address, help="the dask scheduler (default: a LocalCluster)"
    )
    parser.add_argument(
        "--workers",
        type=int,
        metavar="N",
        default=len(os.sched_getaffinity(0)),
        help="worker processes of the LocalCluster (default: the cores available)",
    )
    parser.add_argument(
        "--rate", type=float, metavar="R", help="bits per voxel (default: lossless; with --restore: everything coded)"
    )
    parser.add_argument(
        "--threads",
        type=int,
        metavar="T",
        default=1,
        help="streams of one file coded at once, for files of several slabs or volumes (default 1)",
    )
    parser.add_argument(
        "--kind",
        choices=("auto", "image", "background", "labels", "float"),
        default="auto",
        help="how every stream is coded, as codec3D's --kind (default: auto, by the values)",
    )
    parser.add_argument(
        "--quantize", type=float, metavar="STEP", help="round float values to multiples of STEP (default: lossless)"
    )
    parser.add_argument(
        "--verify",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="decode each container and compare it with its source before it is kept (the default)",
    )
    parser.add_argument(
        "--follow-links",
        nargs="?",
        const="tree",
        choices=("tree", "anywhere"),
        metavar="tree|anywhere",
        help="follow symbolic links to files and folders within SRC (anywhere: wherever they lead)",
    )
    parser.add_argument(
        "-f", "--force", action="store_true", help="replace files under DST that this archive did not make"
    )
    parser.add_argument("--quiet", action="store_true", help="no line per file, only the summary")
    args = parser.parse_args(argv)
    if args.workers < 1 or args.threads < 1:
        parser.error("--workers and --threads must be at least 1")
    if args.rate is not None and not args.rate > 0:
        parser.error("--rate must be a positive number of bits per voxel")
    if args.quantize is not None and not args.quantize > 0:
        parser.error("--quantize must be a step above 0")
    if args.restore and args.follow_links:
        parser.error("--follow-links goes with an archiving: not with --restore")
    if not os.path.isdir(args.src):
        parser.error(f"{args.src} is not a folder")
    if os.path.realpath(args.src) == os.path.realpath(args.dst):
        parser.error("DST must be another folder than SRC")
    return args


def _plan(args: argparse.Namespace, src: str, dst: str) -> Tuple[List[Job], List[Tuple[str, str]], List[str]]:
    if args.restore:
        jobs, folders = plan_restore(src, dst)
        return jobs, [], folders
    tree = walk(src, dst, args.follow_links)
    return plan_archive(src, dst, tree), tree.skipped, tree.folders


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse(argv)
    src, dst = os.path.abspath(args.src), os.path.abspath(args.dst)
    start = time.monotonic()
    try:
        jobs, skipped, folders = _plan(args, src, dst)
        os.makedirs(dst, exist_ok=True)
        for folder in folders:
            os.makedirs(os.path.join(dst, folder), exist_ok=True)
        records = {} if args.restore else read_manifest(dst)
        previous = Earlier(records, frozenset(r["archive"] for r in records.values() if "archive" in r))
        with run_lock(dst) as run:
            remove_leftovers(dst)  # before the tasks: what they write carries this run's id
            options = Options(args.rate, args.verify, args.threads, args.force, run, dst, args.kind, args.quantize)
            if not args.restore:
                new = [{"path": f, "folder": True} for f in folders if f not in records]
                if new:
                    _append_records(dst, new)
            with cluster_client(args.scheduler, args.workers) as client:
                workers = len(client.scheduler_info()["workers"])
                outcomes = run_jobs(client, jobs, options, previous, args.quiet)
    except KeyboardInterrupt:
        print("interrupted: what was finished is kept; run the same command again to do the rest", file=sys.stderr)
        return 130
    except (OSError, TimeoutError, ValueError) as error:
        print(f"cannot run: {error}", file=sys.stderr)
        return 2
    print(summary(outcomes, skipped, time.monotonic() - start, workers), flush=True)
    return 1 if any(o.fate == "failed" for o in outcomes) else 0


if __name__ == "__main__":
    # Through the module's own name, so that the tasks the workers run are found as codec3d.batch.
    from codec3d.batch import main as batch_main

    sys.exit(batch_main())
