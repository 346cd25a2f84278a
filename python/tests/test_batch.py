"""python3 -m codec3d.batch: a BIDS-like dataset archived on a cluster of two worker processes and
restored file for file; the tree walk's refusals; files of others and of other runs left alone."""

import contextlib
import errno
import fcntl
import gzip
import json
import os
import stat
import subprocess
import sys
import threading
import time
import warnings

import nibabel as nib
import numpy as np
import pytest

import codec3d
from codec3d import batch
from conftest import nifti, phantom


def run_batch(*arguments, timeout=120):
    return subprocess.run(
        [sys.executable, "-m", "codec3d.batch", *map(str, arguments)], capture_output=True, text=True, timeout=timeout
    )


def files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and ".codec3d" not in p.name)


def folders(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_dir() and ".codec3d" not in p.name)


def fates(stdout):
    """Each file's fate as its line says it: "[k/n] path: fate, ...", without the sizes."""
    lines = [line.split("] ", 1)[1] for line in stdout.splitlines() if line.startswith("[")]
    return {path: what.split(",")[0] for path, what in (line.split(": ", 1) for line in lines)}


def series(shape, volumes, peak):
    return np.stack([phantom(shape, np.int16, peak, seed=s) for s in range(volumes)], -1)


# relative path, data, image class: written with nibabel (its .nii.gz: zlib level 1, name and time in the header)
NIFTI = [
    ("sub-01/anat/sub-01_T1w.nii.gz", phantom((48, 56, 20), np.int16, 3000) - 500, nib.Nifti1Image),
    ("sub-01/anat/sub-01_T2w.nii", phantom((40, 48, 16), np.uint16, 2000, seed=3), nib.Nifti1Image),
    ("sub-01/anat/sub-01_acq-old_T1w.hdr", phantom((30, 20, 10), np.int16, 900), nib.Nifti1Pair),
    ("sub-01/func/sub-01_task-rest_bold.nii.gz", series((24, 24, 10), 6, 1200), nib.Nifti1Image),
    ("derivatives/sub-01_desc-brain_mask.nii.gz", (phantom((48, 56, 20)) > 60).astype(np.uint8), nib.Nifti1Image),
    ("derivatives/sub-01_dseg.nii", phantom((48, 56, 20), np.uint8, 250) // 50, nib.Nifti1Image),
    ("derivatives/sub-01_T1map.nii.gz", phantom((30, 30, 10), np.float32, 1.0) * 1.37, nib.Nifti1Image),
    ("derivatives/sub-01_dose.nii", (phantom((30, 30, 10), float, 1.0) * 70000).astype(np.int32) - 5, nib.Nifti2Image),
]
STORED = {  # what cannot be coded, and why
    "sub-02/anat/sub-02_T1w.nii.gz": "truncated",
    "sub-02/anat/empty.nii": "empty.nii",
}
OTHER = {
    "dataset_description.json": '{"Name": "test", "BIDSVersion": "1.8.0"}\n',
    "participants.tsv": "participant_id\nsub-01\nsub-02\n",
    "sub-01/func/sub-01_task-rest_bold.json": '{"RepetitionTime": 2.0}\n',
}
NOT_REPLAYED = "sub-02/func/sub-02_bold.nii.gz"  # two gzip members: the same content comes back


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    src = tmp_path_factory.mktemp("bids")
    for relative, data, kind in NIFTI:
        (src / relative).parent.mkdir(parents=True, exist_ok=True)
        nifti(src / relative, data, kind)
    for relative, text in OTHER.items():
        (src / relative).write_text(text)
    (src / "sub-02/anat").mkdir(parents=True)
    whole = (src / NIFTI[0][0]).read_bytes()
    (src / "sub-02/anat/sub-02_T1w.nii.gz").write_bytes(whole[: len(whole) // 2])
    (src / "sub-02/anat/empty.nii").write_bytes(b"")
    (src / "sub-02/func").mkdir()
    plain = gzip.decompress((src / NIFTI[3][0]).read_bytes())
    (src / NOT_REPLAYED).write_bytes(gzip.compress(plain[:5000], mtime=0) + gzip.compress(plain[5000:], mtime=0))
    (src / "sub-03/anat").mkdir(parents=True)  # empty folders come back too
    return src


def scheduler_address(scheduler_file, scheduler, log):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and scheduler.poll() is None:
        with contextlib.suppress(FileNotFoundError, json.JSONDecodeError):
            return json.loads(scheduler_file.read_text())["address"]
        time.sleep(0.1)
    pytest.fail("the scheduler did not start: " + log.read_text())


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """The address of a scheduler with two workers, each a separate process on 127.0.0.1."""
    folder = tmp_path_factory.mktemp("cluster")
    scheduler_file, log_path = folder / "scheduler.json", folder / "cluster.log"
    log = open(log_path, "w")

    def start(*arguments):
        processes.append(subprocess.Popen([sys.executable, "-m", *arguments], stdout=log, stderr=log))

    processes = []
    try:
        start(
            "distributed.cli.dask_scheduler",
            *"--host 127.0.0.1 --port 0 --no-dashboard".split(),
            "--scheduler-file",
            str(scheduler_file),
        )
        address = scheduler_address(scheduler_file, processes[0], log_path)
        for _ in range(2):
            start(
                "distributed.cli.dask_worker",
                address,
                *"--host 127.0.0.1 --nthreads 1 --no-nanny --no-dashboard --death-timeout 60".split(),
            )
        from distributed import Client

        with warnings.catch_warnings():  # the event loop's deprecation notices of this dask version
            warnings.simplefilter("ignore", DeprecationWarning)
            with Client(address, timeout="30s") as client:
                client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=20)
        log.close()


@pytest.fixture(scope="module")
def archived(dataset, scheduler, tmp_path_factory):
    dst = tmp_path_factory.mktemp("archive")
    return dst, run_batch(dataset, dst, "--scheduler", scheduler)


def test_every_file_is_coded_or_stored_and_the_summary_says_which(dataset, archived):
    dst, run = archived
    assert run.returncode == 0, run.stdout + run.stderr
    every = files(dataset)
    said = fates(run.stdout)
    pair_data = "sub-01/anat/sub-01_acq-old_T1w.img"
    assert sorted(said) == [f for f in every if f != pair_data]  # a pair is one task, named by its .hdr
    for relative in said:
        expected = "stored as it is" if relative in STORED or relative in OTHER else "coded"
        assert said[relative] == expected, relative
    summary = run.stdout[run.stdout.index("files: ") :]
    counts = f"{len(NIFTI) + 1} coded, {len(STORED) + len(OTHER)} stored as they are"  # and NOT_REPLAYED
    assert summary.startswith(f"files: {len(said)} ({counts})")
    assert f"bytes in: {sum((dataset / f).stat().st_size for f in every)}\n" in summary  # every file counts
    stored = summary[summary.index("stored as they are:\n") :]
    for relative, why in STORED.items():
        assert f"  {relative}: " in stored and why in stored.split(f"  {relative}: ")[1].splitlines()[0]
    assert f"remarks:\n  {NOT_REPLAYED}: its gzip bytes cannot be made again" in summary
    kept = files(dst)
    assert "sub-01/anat/sub-01_T1w.zv3" in kept and "derivatives/sub-01_T1map.zv3" in kept


def test_a_restore_gives_back_the_same_tree_byte_for_byte(dataset, archived, scheduler, tmp_path):
    dst, _ = archived
    restore = run_batch("--restore", dst, tmp_path / "back", "--scheduler", scheduler)
    assert restore.returncode == 0, restore.stdout + restore.stderr
    back = tmp_path / "back"
    assert files(back) == files(dataset) and folders(back) == folders(dataset)
    for relative in files(dataset):
        source, restored = (dataset / relative).read_bytes(), (back / relative).read_bytes()
        if relative == NOT_REPLAYED:
            assert restored != source and gzip.decompress(restored) == gzip.decompress(source)
        else:
            assert restored == source, relative
        assert (back / relative).stat().st_mtime_ns == (dataset / relative).stat().st_mtime_ns
    assert f"{NOT_REPLAYED}: restored" in restore.stdout and "other gzip bytes" in restore.stdout
    diff = subprocess.run(["diff", "-r", str(dataset), str(back)], capture_output=True, text=True)
    assert diff.stdout.splitlines() == [f"Binary files {dataset / NOT_REPLAYED} and {back / NOT_REPLAYED} differ"]


def test_a_rerun_redoes_only_what_changed_and_removes_what_dead_runs_left(dataset, archived, scheduler, tmp_path):
    dst = tmp_path / "archive"
    subprocess.run(["cp", "-a", str(archived[0]), str(dst)], check=True)
    rerun = run_batch(dataset, dst, "--scheduler", scheduler)
    assert set(fates(rerun.stdout).values()) == {"done before"}, rerun.stdout

    damaged = dst / "derivatives/sub-01_dseg.zv3"
    damaged.write_bytes(damaged.read_bytes()[:-1])
    dead = dst / "sub-01/anat/.sub-01_T1w.zv3.codec3d-0123456789abcdef0123456789abcdef.zv3"
    dead.write_bytes(b"left by a killed worker")
    live = dst / ("sub-01/anat/.sub-01_T2w.zv3.codec3d-" + "f" * 32 + ".zv3")
    live.write_bytes(b"a running run's")
    (dst / ".codec3d-runs").mkdir(exist_ok=True)
    with open(dst / ".codec3d-runs" / ("f" * 32 + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        rerun = run_batch(dataset, dst, "--scheduler", scheduler)
        assert live.exists() and not dead.exists()
    said = fates(rerun.stdout)
    assert said.pop("derivatives/sub-01_dseg.nii") == "coded" and set(said.values()) == {"done before"}
    assert damaged.read_bytes() == (archived[0] / "derivatives/sub-01_dseg.zv3").read_bytes()


# ---- the tree walk -----------------------------------------------------------------------------------


@pytest.fixture
def hostile_tree(tmp_path):
    src, outside = tmp_path / "src", tmp_path / "outside"
    (src / "sub").mkdir(parents=True)
    outside.mkdir()
    nifti(src / "sub/labels.nii", phantom((20, 20, 8), np.uint8, 200) // 40)
    (outside / "secret.nii").write_bytes((src / "sub/labels.nii").read_bytes())
    os.mkfifo(src / "pipe.nii")
    os.symlink("/dev/zero", src / "zero.nii")
    os.symlink("sub/labels.nii", src / "in-tree.nii")
    os.symlink(outside / "secret.nii", src / "out-of-tree.nii")
    os.symlink("missing.nii", src / "dangling.nii")
    os.symlink("sub", src / "linked-folder")
    os.symlink("..", src / "sub/loop")
    with contextlib.suppress(PermissionError):  # root's, where the container lets it
        os.mknod(src / "device.nii", stat.S_IFCHR | 0o600, os.makedev(1, 5))  # as /dev/zero
    return src


LINK = "a symbolic link: give --follow-links to follow it"
OUT = "a symbolic link out of the tree"
LOOP = "a symbolic link to a folder that holds it (a loop)"
FIFO = "a named pipe (FIFO): not read"
DEVICE = "a device: not read"
DANGLING = "a symbolic link that leads nowhere (dangling, or a loop of links)"


@pytest.mark.parametrize(
    "follow, read, skipped",
    [
        (
            None,
            ["sub/labels.nii"],
            {"pipe.nii": FIFO, "zero.nii": LINK, "in-tree.nii": LINK, "out-of-tree.nii": LINK,
             "dangling.nii": LINK, "linked-folder": LINK, "sub/loop": LINK},
        ),
        (
            "tree",
            ["in-tree.nii", "linked-folder/labels.nii", "sub/labels.nii"],
            {"pipe.nii": FIFO, "zero.nii": OUT, "out-of-tree.nii": OUT, "dangling.nii": DANGLING,
             "linked-folder/loop": LOOP, "sub/loop": LOOP},
        ),
        (
            "anywhere",
            ["in-tree.nii", "linked-folder/labels.nii", "out-of-tree.nii", "sub/labels.nii"],
            {"pipe.nii": FIFO, "zero.nii": DEVICE, "dangling.nii": DANGLING, "linked-folder/loop": LOOP,
             "sub/loop": LOOP},
        ),
    ],
)
def test_the_walk_reads_regular_files_and_the_links_it_is_told_to_follow(hostile_tree, tmp_path, follow, read, skipped):
    tree = batch.walk(str(hostile_tree), str(tmp_path / "dst"), follow)
    assert sorted(f for f, _ in tree.files) == read
    found = {path: why.split(" (to ")[0] if why.startswith(OUT) else why for path, why in tree.skipped}
    if os.path.lexists(hostile_tree / "device.nii"):
        skipped = {**skipped, "device.nii": DEVICE}
    assert found == {path: why.split(" (to ")[0] if why.startswith(OUT) else why for path, why in skipped.items()}


def test_a_run_never_opens_a_fifo_and_names_every_skipped_entry(hostile_tree, scheduler, tmp_path):
    run = run_batch(hostile_tree, tmp_path / "dst", "--scheduler", scheduler, "--follow-links", timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    skipped = run.stdout[run.stdout.index("skipped:\n") :]
    for entry in ("pipe.nii", "zero.nii", "out-of-tree.nii", "dangling.nii", "sub/loop"):
        assert f"  {entry}: " in skipped
    assert files(tmp_path / "dst") == ["in-tree.zv3", "linked-folder/labels.zv3", "sub/labels.zv3"]


def test_a_file_that_became_a_fifo_after_the_walk_is_not_waited_on(tmp_path):
    os.mkfifo(tmp_path / "x.nii")
    (tmp_path / "dst").mkdir()
    job = batch.Job("code", "x.nii", (str(tmp_path / "x.nii"),), str(tmp_path / "dst/x.zv3"))
    options = batch.Options(run="0" * 32, dst=str(tmp_path / "dst"))
    outcome = batch.run_job(job, options, batch.Earlier())
    assert outcome.fate == "failed" and outcome.note.startswith("cannot be read: [Errno 22] no longer a regular file")
    assert os.listdir(tmp_path / "dst") == []


# ---- files of others, and other runs --------------------------------------------------------------------


def test_a_users_file_beside_survives_every_run_without_force(scheduler, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir(), dst.mkdir()
    nifti(src / "Y.nii", phantom((20, 20, 8)))
    (dst / "Y.zv3").write_bytes(b"the user's own file")
    nifti(src / "Z.nii", phantom((20, 20, 8)))  # beside a file of the dataset that has its container's name
    (src / "Z.zv3").write_bytes(b"the dataset's own file")
    for k in range(3):
        run = run_batch(src, dst, "--scheduler", scheduler)
        assert run.returncode == 1 and (dst / "Y.zv3").read_bytes() == b"the user's own file"
        assert fates(run.stdout)["Z.nii"] == ("done before" if k else "stored as it is")
        assert (dst / "Z.zv3").read_bytes() == b"the dataset's own file" and (dst / "Z.nii").exists()
        refusal = f"exists and is not this archive's: give -f to replace it: '{dst / 'Y.zv3'}'"
        assert f"Y.nii: FAILED: [Errno 17] {refusal}" in run.stdout
    assert run_batch(src, dst, "--scheduler", scheduler, "-f").returncode == 0
    assert (dst / "Y.zv3").read_bytes().startswith(b"\x89ZV3")


def test_without_hard_links_an_existing_file_is_still_never_replaced(tmp_path, monkeypatch):
    def no_links(*_):
        raise PermissionError(errno.EPERM, "no hard links here")

    monkeypatch.setattr(os, "link", no_links)
    made, other, target = tmp_path / ".made", tmp_path / ".other", tmp_path / "out.zv3"
    made.write_bytes(b"made by the run")
    batch._commit(str(made), str(target), False)
    other.write_bytes(b"made by another")
    with pytest.raises(FileExistsError, match="not this archive's"):
        batch._commit(str(other), str(target), False)
    assert target.read_bytes() == b"made by the run" and not made.exists()


def test_two_runs_at_once_on_one_archive_both_succeed(dataset, scheduler, tmp_path):
    dst = tmp_path / "dst"
    runs = [None, None]

    def start(k):
        runs[k] = run_batch(dataset, dst, "--scheduler", scheduler)

    threads = [threading.Thread(target=start, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for run in runs:
        assert run.returncode == 0, run.stdout + run.stderr
    assert not [p for p in dst.rglob(".*.codec3d-*")]
    back = run_batch("--restore", dst, tmp_path / "back", "--scheduler", scheduler)
    assert back.returncode == 0, back.stdout
    assert [f for f in files(dataset) if (dataset / f).read_bytes() != (tmp_path / "back" / f).read_bytes()] == [
        NOT_REPLAYED
    ]


@pytest.mark.parametrize(
    "address, message",
    [("notanaddress", "is not a scheduler address of the form [tcp://]HOST:PORT"), ("127.0.0.1:99999", "port 99999")],
)
def test_a_bad_scheduler_address_is_one_line(dataset, tmp_path, address, message):
    run = run_batch(dataset, tmp_path / "dst", "--scheduler", address)
    assert run.returncode == 2 and "Traceback" not in run.stderr
    assert message in run.stderr.strip().splitlines()[-1]  # the usage, then one line of error


RECORD = '{"path": "a.nii", "archive": "a.zv3", "fate": "code", "sha256": "0", "size": 1, "mtime_ns": 1, "mode": 420}'


@pytest.mark.parametrize(
    "line",
    [
        RECORD.replace('"a.nii"', '"../escape.nii"'),
        RECORD.replace('"a.zv3"', '"/etc/passwd"'),
        RECORD.replace('"code"', '"run"'),
        '{"path": "a.nii"}',
        "not json",
    ],
)
def test_a_damaged_manifest_is_refused_before_anything_is_written(tmp_path, line):
    (tmp_path / "archive").mkdir()
    (tmp_path / "archive" / batch.MANIFEST).write_text('{"path": "sub", "folder": true}\n' + line + "\n")
    run = run_batch("--restore", tmp_path / "archive", tmp_path / "out")
    assert run.returncode == 2 and run.stderr.strip().endswith(f"{batch.MANIFEST}: line 2 is damaged")
    assert not (tmp_path / "out").exists()


# A job codes with the kind and the quantization that the command line asks.
def test_a_job_takes_the_kind_and_the_quantization(tmp_path):
    nifti(tmp_path / "map.nii", phantom((40, 30, 12), np.float32, 100.0) * np.float32(1.37))
    args = batch.parse([str(tmp_path), str(tmp_path / "dst"), "--kind", "float", "--quantize", "0.5"])
    assert (args.kind, args.quantize) == ("float", 0.5)
    (tmp_path / "dst").mkdir()
    for name, asked, lossless in [("bits", {"kind": "float"}, True), ("quantized", {"quantize": 0.5}, False)]:
        job = batch.Job("code", "map.nii", (str(tmp_path / "map.nii"),), str(tmp_path / "dst" / f"{name}.zv3"))
        options = batch.Options(run="0" * 32, dst=str(tmp_path / "dst"), **asked)
        outcome = batch.run_job(job, options, batch.Earlier())
        assert outcome.fate == "coded", outcome
        info = codec3d.check(job.target)
        assert info["lossless"] == lossless
        assert (info["streams"][0]["kind"] == "float") == lossless
