"""python3 -m codec3d.batch: a small dataset compressed on a LocalCluster and on a scheduler and workers
started as separate processes, restored, and compressed again after damage."""

import contextlib
import gzip
import json
import subprocess
import sys
import time
import warnings

import nibabel as nib
import numpy as np
import pytest

import codec3d
from conftest import nifti, phantom, voxels

# relative path, (x, y, z[, t]) data, image class; each NIfTI file becomes its .zv3
SOURCES = [
    ("t1.nii.gz", phantom((60, 70, 24), np.int16, 3000) - 500, nib.Nifti1Image),
    ("a/labels.nii", phantom((40, 50, 30), np.uint8, 200) // 40, nib.Nifti1Image),
    ("a/pair.hdr", phantom((30, 20, 10), np.float32, 100).round(), nib.Nifti1Pair),
    ("a/b/series.nii", np.stack([phantom((40, 40, 8), np.uint16, 900, seed=s) for s in range(2)], -1), nib.Nifti2Image),
]
# copied unchanged: a text file, and an Analyze pair (no NIfTI magic)
COPIED = ["notes/readme.txt", "a/analyze.hdr", "a/analyze.img"]
OUTPUTS = sorted(["t1.zv3", "a/labels.zv3", "a/pair.zv3", "a/b/series.zv3", *COPIED])


def stem(name):
    return name.removesuffix(".gz").removesuffix(".nii").removesuffix(".hdr")


def batch(*arguments):
    return subprocess.run(
        [sys.executable, "-m", "codec3d.batch", *map(str, arguments)], capture_output=True, text=True, timeout=120
    )


def files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    src = tmp_path_factory.mktemp("dataset")
    for relative, data, kind in SOURCES:
        (src / relative).parent.mkdir(parents=True, exist_ok=True)
        nifti(src / relative, data, kind)
    (src / "notes").mkdir()
    (src / "notes/readme.txt").write_text("Subjects 1 to 4, scanned in 2024.\n")
    nib.save(nib.AnalyzeImage(phantom((20, 20, 5)), np.eye(4)), str(src / "a/analyze.hdr"))
    whole = (src / "a/labels.nii").read_bytes()
    (src / "bad.nii").write_bytes(whole[: len(whole) // 2])
    return src


@pytest.fixture(scope="module")
def compressed(dataset, tmp_path_factory):
    dst = tmp_path_factory.mktemp("compressed")
    return dst, batch(dataset, dst, "--workers", 2)


def test_a_local_cluster_compresses_the_dataset_and_restores_it(dataset, compressed, tmp_path):
    dst, run = compressed
    assert run.returncode == 1, run.stderr
    assert files(dst) == OUTPUTS
    summary = run.stdout[run.stdout.index("files: ") :]
    assert summary.startswith("files: 8 (4 compressed, 3 copied, 1 failed)")
    assert "failed:\n  bad.nii: " in summary and str(dataset / "bad.nii") in summary
    bytes_in = sum(p.stat().st_size for p in dataset.rglob("*") if p.is_file() and p.name != "bad.nii")
    assert f"bytes in: {bytes_in}\n" in summary

    restore = batch("--restore", dst, tmp_path, "--workers", 2)
    assert restore.returncode == 0, restore.stdout + restore.stderr
    for relative, data, kind in SOURCES:
        image = nib.load(str(tmp_path / (stem(relative) + ".nii.gz")))
        assert voxels(image).dtype == data.dtype
        np.testing.assert_array_equal(voxels(image), data)
        if kind is not nib.Nifti1Pair:
            original = (dataset / relative).read_bytes()
            if relative.endswith(".gz"):
                original = gzip.decompress(original)
            assert gzip.decompress((tmp_path / (stem(relative) + ".nii.gz")).read_bytes()) == original
    for relative in COPIED:
        assert (tmp_path / relative).read_bytes() == (dataset / relative).read_bytes()


def scheduler_address(scheduler_file, scheduler, log):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and scheduler.poll() is None:
        with contextlib.suppress(FileNotFoundError, json.JSONDecodeError):
            return json.loads(scheduler_file.read_text())["address"]
        time.sleep(0.1)
    pytest.fail("the scheduler did not start: " + log.read_text())


@pytest.fixture
def scheduler(tmp_path):
    """The address of a scheduler with two workers, each a separate process on 127.0.0.1."""
    scheduler_file, log_path = tmp_path / "scheduler.json", tmp_path / "cluster.log"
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


def test_a_scheduler_and_workers_give_the_same_containers_and_a_rerun_redoes_only_what_is_damaged(
    dataset, compressed, scheduler, tmp_path
):
    dst = tmp_path / "compressed"
    run = batch(dataset, dst, "--scheduler", scheduler)
    assert run.returncode == 1 and "bad.nii: " in run.stdout
    assert files(dst) == OUTPUTS
    for relative in OUTPUTS:
        assert (dst / relative).read_bytes() == (compressed[0] / relative).read_bytes()

    rerun = batch(dataset, dst, "--scheduler", scheduler)
    assert "files: 8 (7 done before, 1 failed)" in rerun.stdout

    damaged = dst / "a/labels.zv3"
    damaged.write_bytes(damaged.read_bytes()[:-1])
    (dst / "notes/readme.txt").write_text("changed")
    (dst / "a/.pair.zv3.Ab12Cd.zv3").write_bytes(b"left by a killed worker")
    rerun = batch(dataset, dst, "--scheduler", scheduler)
    assert "files: 8 (1 compressed, 1 copied, 5 done before, 1 failed)" in rerun.stdout
    assert "a/labels.nii: compressed" in rerun.stdout and "notes/readme.txt: copied" in rerun.stdout
    assert files(dst) == OUTPUTS
    for relative in OUTPUTS:
        assert (dst / relative).read_bytes() == (compressed[0] / relative).read_bytes()


# A job codes with the kind and the quantization that the command line asks.
def test_a_job_takes_the_kind_and_the_quantization(tmp_path):
    from codec3d import batch as command

    data = phantom((40, 30, 12), np.float32, 100.0) * np.float32(1.37)
    nifti(tmp_path / "map.nii", data)
    args = command.parse([str(tmp_path), str(tmp_path / "out"), "--kind", "float", "--quantize", "0.5"])
    assert (args.kind, args.quantize) == ("float", 0.5)
    cases = [("bits", command.Options(kind="float"), True), ("quantized", command.Options(quantize=0.5), False)]
    for name, options, lossless in cases:
        target = tmp_path / (name + ".zv3")
        outcome = command.run_job(command.Job("compress", "map.nii", (str(tmp_path / "map.nii"),), str(target)), options)
        assert outcome.action == "compressed", outcome
        info = codec3d.check(target)
        assert info["lossless"] == lossless
        assert (info["streams"][0]["kind"] == "float") == lossless
