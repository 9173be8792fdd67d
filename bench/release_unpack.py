#!/usr/bin/env python3
"""Unpacking a client release package beside unzip, in turn, in the same run.

    bench/release_unpack.py BENCH_BINARY [--mib 200] [--files 5000] [--rounds 3]

Makes a deflated package of --files files totalling --mib MiB (half of each
file random, half repeated text, so that it compresses like real programs),
then unpacks it with `unzip -q` and with the agent's unpacker (which also
writes the manifest with every file's SHA-256), round by round. Prints the
wall time and the peak resident memory of each, and the median ratio.
Targets: at most 1.2x unzip's time, peak memory under 32 MiB.
"""
from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path


def make_package(path: Path, mib: int, files: int) -> None:
    rng = random.Random(7)
    size = mib * 1024 * 1024 // files
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(files):
            data = rng.randbytes(size // 2) + (f"line {i} of the client program\n".encode() * size)[: size - size // 2]
            z.writestr(f"Frescolite-bench/dir{i % 50:02d}/file{i:05d}.bin", data)
        z.writestr("Frescolite-bench/Frescolite.exe", b"MZ" + rng.randbytes(4096))


def run(cmd: list[str]) -> tuple[float, int]:
    """Wall seconds and peak resident memory (KiB) of one run. The memory is
    taken by /usr/bin/time: a child forked from this Python would count
    Python's own memory as its peak."""
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    wall = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr.strip()}")
    return wall, int(p.stderr.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--files", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if not shutil.which("unzip") or not os.access("/usr/bin/time", os.X_OK):
        sys.exit("needs unzip and /usr/bin/time")
    work = Path(tempfile.mkdtemp(prefix="hv-unpack."))
    try:
        pkg = work / "client.zip"
        make_package(pkg, args.mib, args.files)
        print(f"package: {pkg.stat().st_size / 2**20:.0f} MiB packed, {args.mib} MiB in {args.files + 1} files")
        print("round  tool      wall s   peak RSS KiB")
        ratios, peaks = [], []
        for r in range(1, args.rounds + 1):
            for d in ("u", "a"):
                shutil.rmtree(work / d, ignore_errors=True)
            subprocess.run(["sync"], check=False)
            uw, um = run(["unzip", "-q", str(pkg), "-d", str(work / "u")])
            aw, am = run([args.binary, str(pkg), str(work / "a")])
            print(f"{r:<6} unzip   {uw:8.2f} {um:14}")
            print(f"{r:<6} agent   {aw:8.2f} {am:14}   {aw / uw:.2f}x unzip")
            ratios.append(aw / uw)
            peaks.append(am)
        med = statistics.median(ratios)
        print(f"median time vs unzip: {med:.2f}x (target <= 1.2); agent peak memory {max(peaks)} KiB (target < 32768)")
        return 0 if med <= 1.2 and max(peaks) < 32768 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
