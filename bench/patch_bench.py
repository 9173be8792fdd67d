#!/usr/bin/env python3
"""Delta-patch benchmark: mkpatch side by side with Debian's bsdiff/bspatch.

  bench/patch_bench.py [MKPATCH] [--runs N] [--size MIB] [--edits N] [--seed N] [--dir DIR] [--keep]

MKPATCH defaults to build/bench/mkpatch (cmake --preset bench && cmake --build
--preset bench --target mkpatch). Needs bsdiff (scripts/bootstrap --bench).
Run by hand; nothing here runs in CI.

What it does, in a scratch folder (default: a new one under /tmp, removed at
the end unless --keep):
 1. OLD: --size MiB (64) of a deterministic mix like a program's file: blocks
    of code-like byte sequences, text, random bytes (compressed resources) and
    zero padding. NEW: OLD with --edits (300) small changes scattered over it
    (bytes overwritten, a few inserted or deleted) and a few blocks of 64 KiB
    to 1 MiB inserted or deleted.
 2. Makes a patch with `bsdiff` and one with `mkpatch`, once each: time, peak
    memory and patch size.
 3. Applies both, `bspatch` and `mkpatch --apply` in turn (A B A B ...) for
    --runs pairs (5): wall and CPU time per run, the time ratio per pair, and
    each child's peak resident memory (ru_maxrss from wait4). Both outputs are
    checked against NEW.

Targets (reported as met or missed, never asserted):
  - apply time: mkpatch --apply <= bspatch (median of the per-pair ratios);
  - apply peak memory: <= OLD + NEW + patch + 8 MiB;
  - patch size: <= 1.1 x bsdiff's;
  - mkpatch's making time is reported beside bsdiff's (no target).
"""
from __future__ import annotations

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MiB = 1 << 20


@dataclass
class Run:
    wall: float  # seconds
    cpu: float  # user + system seconds
    peak: int  # bytes
    status: int


def measure(argv: list[str], log: Path) -> Run:
    """Runs argv to completion; its own rusage, not ours."""
    with open(log, "ab") as out:
        devnull = os.open(os.devnull, os.O_RDONLY)
        try:
            start = time.perf_counter()
            pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[
                (os.POSIX_SPAWN_DUP2, devnull, 0),
                (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                (os.POSIX_SPAWN_DUP2, out.fileno(), 2),
            ])
            _, status, ru = os.wait4(pid, 0)
            wall = time.perf_counter() - start
        finally:
            os.close(devnull)
    return Run(wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024, os.waitstatus_to_exitcode(status))


def own_rss() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def digest(path: Path) -> bytes:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").digest()


def check(run: Run, what: str, log: Path) -> None:
    if run.status != 0:
        sys.exit(f"{what} failed with status {run.status}; its output is in {log}")


# --- the files -----------------------------------------------------------------

WORDS = ("the counter seat online offline heartbeat config update package relay client name host scan "
         "probe ping error ok retry timeout return if else for while static const void int char string "
         "网吧 吧台 座位 在线 离线 配置 更新 补丁").split()


def make_old(rng: random.Random, size: int) -> bytes:
    # Code-like: a fixed pool of short "instruction" sequences, recombined.
    pool = [rng.randbytes(rng.randint(2, 12)) for _ in range(4096)]
    words = [w.encode() for w in WORDS]
    out = bytearray()
    while len(out) < size:
        kind = rng.random()
        n = rng.randint(16 << 10, 1 << 20)
        if kind < 0.40:
            out += b"".join(rng.choices(pool, k=n // 7))
        elif kind < 0.65:
            out += b" ".join(rng.choices(words, k=n // 6))
        elif kind < 0.90:
            out += rng.randbytes(n)
        else:
            out += bytes(n // 8)
    return bytes(out[:size])


def make_new(rng: random.Random, old: bytes, edits: int) -> bytes:
    spots = sorted(rng.sample(range(len(old)), edits))
    # A few larger moves: blocks inserted or dropped at some of the spots.
    big = set(rng.sample(range(edits), 7))
    out = bytearray()
    at = 0
    for i, spot in enumerate(spots):
        if spot < at:
            continue
        out += old[at:spot]
        if i in big:
            n = rng.randint(64 << 10, 1 << 20)
            if rng.random() < 0.5:
                out += rng.randbytes(n)
                at = spot
            else:
                at = spot + n
            continue
        kind = rng.random()
        if kind < 0.7:
            n = rng.randint(1, 16)
            out += rng.randbytes(n)
            at = spot + n
        elif kind < 0.85:
            out += rng.randbytes(rng.randint(1, 256))
            at = spot
        else:
            at = spot + rng.randint(1, 256)
    out += old[at:]
    return bytes(out)


# --- report ----------------------------------------------------------------------

def mib(n: float) -> str:
    return f"{n / MiB:.1f} MiB"


def spread(xs: list[float], fmt: str = "{:.3f}") -> str:
    return f"median {fmt.format(statistics.median(xs))} (min {fmt.format(min(xs))}, max {fmt.format(max(xs))})"


def verdict(ok: bool) -> str:
    return "met" if ok else "MISSED"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mkpatch", nargs="?", default=str(ROOT / "build" / "bench" / "mkpatch"))
    ap.add_argument("--runs", type=int, default=5, help="apply pairs (default 5)")
    ap.add_argument("--size", type=int, default=64, help="OLD in MiB (default 64)")
    ap.add_argument("--edits", type=int, default=300, help="scattered edits (default 300)")
    ap.add_argument("--seed", type=int, default=20240601)
    ap.add_argument("--dir", type=Path, help="scratch folder (default: a new one under /tmp)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    ap.add_argument("--generate", type=Path, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.generate:
        rng = random.Random(args.seed)
        old = make_old(rng, args.size * MiB)
        (args.generate / "old").write_bytes(old)
        (args.generate / "new").write_bytes(make_new(rng, old, args.edits))
        return 0

    mkpatch = str(Path(args.mkpatch).resolve())
    if not os.access(mkpatch, os.X_OK):
        print(f"no mkpatch at {mkpatch}", file=sys.stderr)
        return 2
    if not (shutil.which("bsdiff") and shutil.which("bspatch")):
        print("needs bsdiff and bspatch: scripts/bootstrap --bench", file=sys.stderr)
        return 2

    work = args.dir or Path(tempfile.mkdtemp(prefix="hv-patch-bench."))
    work.mkdir(parents=True, exist_ok=True)
    log = work / "log"
    try:
        # Made by a child: a child's peak memory counts this process's size
        # when it was started, so this one stays small.
        subprocess.run([sys.executable, __file__, "--generate", str(work), "--size", str(args.size),
                        "--edits", str(args.edits), "--seed", str(args.seed)], check=True)
        old_size = (work / "old").stat().st_size
        new_size = (work / "new").stat().st_size
        want = digest(work / "new")
        print(f"OLD {mib(old_size)}, NEW {mib(new_size)} ({args.edits} edits, seed {args.seed}) in {work}")

        bs_make = measure(["bsdiff", str(work / "old"), str(work / "new"), str(work / "p.bsdiff")], log)
        check(bs_make, "bsdiff", log)
        our_make = measure([mkpatch, str(work / "old"), str(work / "new"), str(work / "p.ord1")], log)
        check(our_make, "mkpatch", log)
        bs_size = (work / "p.bsdiff").stat().st_size
        our_size = (work / "p.ord1").stat().st_size

        print("\nmaking the patch        wall s     cpu s     peak memory   patch size")
        for name, r, size in (("bsdiff", bs_make, bs_size), ("mkpatch", our_make, our_size)):
            print(f"  {name:<18} {r.wall:9.2f} {r.cpu:9.2f} {mib(r.peak):>15} {size:>12,} B")
        print(f"  mkpatch / bsdiff: wall {our_make.wall / bs_make.wall:.3f}, cpu {our_make.cpu / bs_make.cpu:.3f}"
              " (one run each)")

        bs_cmd = ["bspatch", str(work / "old"), str(work / "out.bs"), str(work / "p.bsdiff")]
        our_cmd = [mkpatch, "--apply", str(work / "old"), str(work / "p.ord1"), str(work / "out.ord1")]
        bs_runs: list[Run] = []
        our_runs: list[Run] = []
        for i in range(args.runs):
            for cmd, runs, out, name in ((bs_cmd, bs_runs, "out.bs", "bspatch"),
                                         (our_cmd, our_runs, "out.ord1", "mkpatch --apply")):
                (work / out).unlink(missing_ok=True)
                r = measure(cmd, log)
                check(r, name, log)
                if i == 0 and digest(work / out) != want:
                    sys.exit(f"{name} did not rebuild NEW")
                runs.append(r)

        ratios = [o.wall / b.wall for o, b in zip(our_runs, bs_runs)]
        print(f"\napplying ({args.runs} pairs, alternating)")
        for name, runs in (("bspatch", bs_runs), ("mkpatch --apply", our_runs)):
            print(f"  {name:<16} wall s {spread([r.wall for r in runs])}")
            print(f"  {'':<16} cpu s  {spread([r.cpu for r in runs])}")
            print(f"  {'':<16} peak   {spread([r.peak / MiB for r in runs], '{:.1f}')} MiB")
        print(f"  time ratio mkpatch/bspatch per pair: {', '.join(f'{x:.3f}' for x in ratios)}")

        budget = old_size + new_size + our_size + 8 * MiB
        our_peak = max(r.peak for r in our_runs)
        ratio = statistics.median(ratios)
        floor = own_rss()
        print(f"  (a child's peak counts at least this script's size when it started, {mib(floor)}:"
              " a peak near that is an upper bound)")
        print("\ntargets")
        print(f"  apply time <= bspatch's:            ratio {ratio:.3f}  {verdict(ratio <= 1.0)}")
        print(f"  apply peak <= old+new+patch+8 MiB:  {mib(our_peak)} of {mib(budget)}  {verdict(our_peak <= budget)}")
        print(f"  patch size <= 1.1 x bsdiff's:       {our_size / bs_size:.3f} x  {verdict(our_size <= 1.1 * bs_size)}")
        return 0
    finally:
        if not args.keep and args.dir is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
