"""Compresses a dataset on a dask.distributed cluster, and restores it.

    python3 -m codec3d.batch SRC DST [--scheduler ADDRESS] [--workers N] [--rate R] [--verify] [--threads T]
    python3 -m codec3d.batch --restore DST OUT [--scheduler ADDRESS] [--workers N] [--rate R]

Every NIfTI file under SRC (.nii, .nii.gz, and .hdr with its .img or .img.gz) becomes a .zv3
container at the same relative path under DST, named as the NIfTI file with .nii, .nii.gz or
.hdr replaced by .zv3; every other file (an Analyze or other .hdr/.img pair without the NIfTI
magic among them) is copied unchanged. Each file is one task: on a LocalCluster of N worker
processes (by default one per core), or on the cluster whose scheduler is at ADDRESS, whose
workers must import codec3d and see SRC and DST at the same paths.

A line per file tells what became of it, and a summary ends the run: the files, the bytes in and
out, the ratio to the input, and each failure with its file and message. A file that fails does
not stop the others; the exit status is then 1. A rerun skips the outputs that exist, are not
older than their source, and check out (a container is read whole and its CRCs checked; a copy
has the source's size and time), and redoes the rest: outputs are written under a temporary name
and renamed when complete, so an interrupted run leaves no partial output, and the temporaries
that a killed worker leaves are removed by the next run.

--restore turns a compressed dataset back into NIfTI files: each .zv3 into a .nii.gz (a pair
comes back as one file), other files copied.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import logging
import os
import shutil
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass
from typing import TYPE_CHECKING, Dict, Iterator, List, Optional, Sequence, Tuple

import codec3d

if TYPE_CHECKING:
    import distributed

NIFTI_SUFFIXES = (".nii.gz", ".nii", ".hdr")
PAIR_DATA_SUFFIXES = (".img", ".img.gz")


@dataclass(frozen=True)
class Job:
    """One file of the dataset and what to make of it: "compress", "restore" or "copy"."""

    kind: str
    relative: str  # of the source file, for messages
    inputs: Tuple[str, ...]  # the source file first, then the .img of a pair
    target: str


@dataclass(frozen=True)
class Options:
    rate: Optional[float] = None
    verify: bool = False
    threads: int = 1  # streams of one file coded at once
    kind: str = "auto"  # as codec3d.compress takes them
    quantize: Optional[float] = None


# What became of a file that did not fail, in the order of the summary.
ACTIONS = ("compressed", "restored", "copied", "done before")


@dataclass(frozen=True)
class Outcome:
    relative: str
    action: str  # one of ACTIONS, or "failed"
    bytes_in: int = 0
    bytes_out: int = 0
    error: str = ""


def _is_nifti_pair_header(path: str) -> bool:
    """A .hdr of a NIfTI pair carries the magic "ni1" (NIfTI-1) or "ni2" (NIfTI-2)."""
    try:
        with open(path, "rb") as file:
            head = file.read(348)
    except OSError:
        return True  # let the compression say what is wrong with it
    return head[344:347] == b"ni1" or head[4:7] == b"ni2"


def _nifti_stem(name: str) -> Optional[str]:
    for suffix in NIFTI_SUFFIXES:
        if name.endswith(suffix) and len(name) > len(suffix):
            return name[: -len(suffix)]
    return None


def _walk(root: str, skip: str) -> Iterator[Tuple[str, List[str]]]:
    """Each folder under root (relative) with its file names, in a fixed order; the folder `skip` left out."""
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(f for f in folders if os.path.realpath(os.path.join(folder, f)) != skip)
        yield os.path.relpath(folder, root), sorted(files)


def plan_compression(src: str, dst: str) -> List[Job]:
    """The jobs that compress the dataset under src into dst."""
    jobs = []
    for folder, files in _walk(src, os.path.realpath(dst)):
        names = set(files)
        paired = {}
        for name in files:
            if name.endswith(".hdr") and _is_nifti_pair_header(os.path.join(src, folder, name)):
                data = [name[:-4] + s for s in PAIR_DATA_SUFFIXES if name[:-4] + s in names]
                paired[name] = data[:1]
        claimed = {data for pair in paired.values() for data in pair}
        for name in files:
            if name in claimed:
                continue
            relative = os.path.normpath(os.path.join(folder, name))
            source = os.path.join(src, relative)
            stem = _nifti_stem(name)
            if stem is not None and (not name.endswith(".hdr") or name in paired):
                inputs = (source, *(os.path.join(src, folder, d) for d in paired.get(name, [])))
                jobs.append(Job("compress", relative, inputs, os.path.join(dst, folder, stem + ".zv3")))
            else:
                jobs.append(Job("copy", relative, (source,), os.path.join(dst, relative)))
    return jobs


def plan_restore(src: str, dst: str) -> List[Job]:
    """The jobs that turn the compressed dataset under src back into NIfTI files under dst."""
    jobs = []
    for folder, files in _walk(src, os.path.realpath(dst)):
        for name in files:
            relative = os.path.normpath(os.path.join(folder, name))
            source = os.path.join(src, relative)
            if name.endswith(".zv3") and len(name) > 4:
                jobs.append(Job("restore", relative, (source,), os.path.join(dst, folder, name[:-4] + ".nii.gz")))
            else:
                jobs.append(Job("copy", relative, (source,), os.path.join(dst, relative)))
    return jobs


def colliding(jobs: Sequence[Job]) -> Tuple[List[Job], List[Outcome]]:
    """The jobs whose target no earlier job takes, and a failure for each of the others."""
    kept: List[Job] = []
    failures: List[Outcome] = []
    owner: Dict[str, str] = {}
    for job in jobs:
        if job.target in owner:
            message = f"{owner[job.target]} is written to the same {job.target}: rename one of them"
            failures.append(Outcome(job.relative, "failed", error=message))
        else:
            owner[job.target] = job.relative
            kept.append(job)
    return kept, failures


def _size(paths: Sequence[str]) -> int:
    return sum(os.path.getsize(p) for p in paths)


def _remove_leftovers(target: str) -> None:
    """Removes the temporaries of target that an interrupted run left (a killed worker runs no cleanup)."""
    folder, name = os.path.split(target)
    extension = next((e for e in (".nii.gz", ".zv3") if name.endswith(e)), "")
    prefix = glob.escape(os.path.join(folder, "." + name + "."))
    for pattern in (prefix + "?" * 6 + extension, prefix + "*.partial"):
        for leftover in glob.glob(pattern):
            with contextlib.suppress(FileNotFoundError):
                os.remove(leftover)


def _done_before(job: Job) -> bool:
    if not os.path.isfile(job.target):
        return False
    if job.kind == "copy":
        source, target = os.stat(job.inputs[0]), os.stat(job.target)
        return source.st_size == target.st_size and source.st_mtime_ns == target.st_mtime_ns
    if any(os.path.getmtime(p) > os.path.getmtime(job.target) for p in job.inputs):
        return False
    if job.kind == "compress":
        try:
            codec3d.check(job.target)
        except ValueError:
            return False
    return True


def _copy(source: str, target: str) -> None:
    folder, name = os.path.split(target)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".partial", dir=folder)
    os.close(descriptor)
    try:
        shutil.copy2(source, temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        raise


def _message(error: BaseException) -> str:
    return str(error) if isinstance(error, (ValueError, OSError)) else f"{type(error).__name__}: {error}"


def run_job(job: Job, options: Options) -> Outcome:
    """Runs one job on a worker; its failure is an outcome, not an exception."""
    try:
        bytes_in = _size(job.inputs)
        os.makedirs(os.path.dirname(job.target) or ".", exist_ok=True)
        _remove_leftovers(job.target)
        if _done_before(job):
            action = "done before"
        elif job.kind == "compress":
            codec3d.compress(
                job.inputs[0],
                job.target,
                rate=options.rate,
                verify=options.verify,
                force=True,
                threads=options.threads,
                kind=options.kind,
                quantize=options.quantize,
            )
            action = "compressed"
        elif job.kind == "restore":
            codec3d.decompress(job.inputs[0], job.target, rate=options.rate, force=True)
            action = "restored"
        else:
            _copy(job.inputs[0], job.target)
            action = "copied"
        return Outcome(job.relative, action, bytes_in, os.path.getsize(job.target))
    except Exception as error:  # whatever fails with one file is reported, and the others go on
        return Outcome(job.relative, "failed", error=_message(error))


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


def run_jobs(client: "distributed.Client", jobs: Sequence[Job], options: Options, quiet: bool) -> List[Outcome]:
    """Runs the jobs as tasks, the largest files first; a line per file as each one ends."""
    from distributed import as_completed

    run = uuid.uuid4().hex
    sizes = {job: _size(job.inputs) if all(os.path.exists(p) for p in job.inputs) else 0 for job in jobs}
    futures = {
        client.submit(run_job, job, options, key=f"codec3d-{run}-{i}", priority=sizes[job], pure=False): job
        for i, job in enumerate(sorted(jobs, key=lambda j: -sizes[j]))
    }
    outcomes = []
    for future in as_completed(futures):
        try:
            outcome = future.result()
        except Exception as error:  # the worker running the job was lost
            outcome = Outcome(futures[future].relative, "failed", error=_message(error))
        outcomes.append(outcome)
        if not quiet:
            what = f"FAILED: {outcome.error}" if outcome.error else f"{outcome.action}, {outcome.bytes_out} bytes"
            print(f"[{len(outcomes)}/{len(futures)}] {outcome.relative}: {what}", flush=True)
    return outcomes


def summary(outcomes: Sequence[Outcome], seconds: float, workers: int) -> str:
    done = [o for o in outcomes if not o.error]
    failed = sorted((o for o in outcomes if o.error), key=lambda o: o.relative)
    counts = [(sum(o.action == action for o in done), action) for action in ACTIONS]
    bytes_in, bytes_out = sum(o.bytes_in for o in done), sum(o.bytes_out for o in done)
    ratio = bytes_out / bytes_in if bytes_in else 0.0
    what = ", ".join(f"{n} {action}" for n, action in counts if n)
    lines = [
        f"files: {len(outcomes)} ({what + ', ' if what else ''}{len(failed)} failed)",
        f"bytes in: {bytes_in}",
        f"bytes out: {bytes_out} (ratio {ratio:.4f} to the input, {100 * ratio:.1f} %)",
        f"time: {seconds:.2f} s on {workers} worker(s)",
    ]
    if failed:
        lines.append("failed:")
        lines += [f"  {o.relative}: {o.error}" for o in failed]
    return "\n".join(lines)


def parse(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python3 -m codec3d.batch",
        description="Compresses every NIfTI file under SRC into a .zv3 container at the same path under DST "
        "(other files copied), as tasks on a dask.distributed cluster; with --restore, turns such a DST back "
        "into NIfTI files (.nii.gz). Reruns skip what is done.",
    )
    parser.add_argument("src", metavar="SRC", help="the dataset (with --restore: a compressed dataset)")
    parser.add_argument("dst", metavar="DST", help="the folder to write (made if missing)")
    parser.add_argument("--restore", action="store_true", help="decompress SRC, a compressed dataset, into DST")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="the dask scheduler (default: a LocalCluster)")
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
    parser.add_argument("--verify", action="store_true", help="decode each container and compare it with its source")
    parser.add_argument("--quiet", action="store_true", help="no line per file, only the summary")
    args = parser.parse_args(argv)
    if args.workers < 1 or args.threads < 1:
        parser.error("--workers and --threads must be at least 1")
    if args.rate is not None and not args.rate > 0:
        parser.error("--rate must be a positive number of bits per voxel")
    if args.quantize is not None and not args.quantize > 0:
        parser.error("--quantize must be a step above 0")
    if args.restore and args.verify:
        parser.error("--verify checks a compression: it does not go with --restore")
    if not os.path.isdir(args.src):
        parser.error(f"{args.src} is not a folder")
    return args


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse(argv)
    src, dst = os.path.abspath(args.src), os.path.abspath(args.dst)
    jobs = plan_restore(src, dst) if args.restore else plan_compression(src, dst)
    jobs, outcomes = colliding(jobs)
    start = time.monotonic()
    try:
        with cluster_client(args.scheduler, args.workers) as client:
            workers = len(client.scheduler_info()["workers"])
            outcomes += run_jobs(client, jobs, Options(args.rate, args.verify, args.threads, args.kind, args.quantize), args.quiet)
    except KeyboardInterrupt:
        print("interrupted: what was finished is kept; run the same command again to do the rest", file=sys.stderr)
        return 130
    except (OSError, TimeoutError) as error:
        print(f"cannot run on the cluster: {error}", file=sys.stderr)
        return 2
    print(summary(outcomes, time.monotonic() - start, workers), flush=True)
    return 1 if any(o.error for o in outcomes) else 0


if __name__ == "__main__":
    # Through the module's own name, so that the tasks the workers run are found as codec3d.batch.
    from codec3d.batch import main as batch_main

    sys.exit(batch_main())
