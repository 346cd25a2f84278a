#!/usr/bin/python3
"""Damaged inputs against the decoders: a real coded file and a real container cut at every 1 % of
their length, with a bit flipped at every 1 %, random files and crafted headers. Prints a Markdown
table of the outcomes; any crash, hang or allocation above the limit makes the exit status 1.

Usage: bench/damage_table.py BUILD CODED_FILE CONTAINER   (for example the 128-slice ch2 file of
bench/run_bench.sh and `codec3D compress ch2.nii.gz ch2.zv3`)."""
import collections
import os
import random
import resource
import subprocess
import sys
import tempfile

LIMIT_BYTES = 4 << 30  # address space a decoding may take
TIMEOUT = 60


def run(command, folder):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT_BYTES, LIMIT_BYTES))

    try:
        r = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=TIMEOUT, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return "hang"
    if r.returncode < 0:
        return "crash (signal %d)" % -r.returncode
    if r.returncode == 0:
        return "decoded, with the notice" if "Notice" in r.stderr else "decoded"
    text = r.stderr.strip().splitlines()
    last = text[-2] if len(text) >= 2 and "terminated" in text[-1] else (text[-1] if text else "")
    if "insufficient memory" in r.stderr or "not enough memory" in r.stderr:
        return "out of memory refused"
    return "error: " + last.replace("-> Error:", "").replace("codec3D: error:", "").strip()[:70]


def variants(data, seed):
    rng = random.Random(seed)
    for p in range(1, 100):
        yield "cut at %d %%" % p, data[: len(data) * p // 100]
    for p in range(0, 100):
        b = bytearray(data)
        at = len(b) * p // 100
        b[at] ^= 1 << rng.randrange(8)
        yield "bit flipped at %d %%" % p, bytes(b)
    for n in (0, 1, 5, 17, 100, 4096, 65536):
        yield "random %d bytes" % n, bytes(rng.randrange(256) for _ in range(n))


def crafted_headers():
    # marker, then header fields most significant bit first, each byte from its least significant bit
    widths = [6, 6, 8, 8, 8, 5, 1, 3, 4, 10, 3, 3, 9, 9]

    def header(fields):
        bits = []
        for w, v in zip(widths, fields):
            bits += [(v >> k) & 1 for k in range(w - 1, -1, -1)]
        out = bytearray(b"o")
        for i in range(0, len(bits), 8):
            out.append(sum(bit << j for j, bit in enumerate(bits[i : i + 8])))
        return bytes(out) + b"\x00" * 4

    yield "header 8192 x 8192 x 254", header([32, 32, 0, 0, 254, 10, 0, 0, 0, 0, 1, 1, 0, 253])
    yield "header 8192 x 8192 x 8", header([32, 32, 0, 0, 8, 10, 0, 0, 0, 0, 1, 1, 0, 7])
    yield "header of 0 frames", header([0, 0, 128, 128, 0, 10, 0, 0, 0, 0, 1, 1, 0, 0])
    yield "header 63 x 63", header([0, 0, 63, 63, 4, 10, 0, 0, 0, 0, 1, 1, 0, 3])
    yield "header of 31 planes", header([0, 0, 128, 128, 4, 31, 0, 0, 0, 0, 1, 1, 0, 3])
    yield "header of 7 levels", header([0, 0, 128, 128, 4, 10, 0, 0, 0, 0, 7, 7, 0, 3])


def main():
    build, coded_path, container_path = sys.argv[1:4]
    decoder = os.path.realpath(os.path.join(build, "src/zeriduda3D"))
    codec = os.path.realpath(os.path.join(build, "src/codec3D"))
    bad = 0
    print("| input | kind | outcomes |")
    print("|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for name, path, command in (
            ("coded file", coded_path, lambda f: [decoder, "-s", f, "r", "0"]),
            ("container", container_path, lambda f: [codec, "decompress", f, "out.nii", "-f", "-q"]),
        ):
            data = open(path, "rb").read()
            outcomes = collections.defaultdict(collections.Counter)
            cases = list(variants(data, 7))
            if name == "coded file":
                cases += list(crafted_headers())
            for label, content in cases:
                kind = label.split(" at ")[0].split(" ")[0] if "header" not in label else "crafted header"
                target = os.path.join(folder, "input")
                open(target, "wb").write(content)
                outcome = run(command(target), folder)
                if outcome.startswith(("crash", "hang")):
                    bad += 1
                    print("FINDING: %s %s: %s" % (name, label, outcome), file=sys.stderr)
                outcomes[kind][outcome.split(":")[0] if outcome.startswith("error") else outcome] += 1
            for kind, counter in outcomes.items():
                print("| %s | %s | %s |" % (name, kind, ", ".join("%s %d" % (o, n) for o, n in counter.most_common())))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
