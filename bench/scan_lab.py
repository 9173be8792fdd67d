#!/usr/bin/env python3
"""Counting-scan benchmark on a network-namespace lab (tests/e2e/fakes/netlab.py).

  bench/scan_lab.py [BENCH_SCAN] [--rounds N] [--icmp raw,datagram]

BENCH_SCAN defaults to build/bench/bench/bench_scan. Runs inside a fresh
loopback-only network namespace (scripts/in-netns), builds the lab there and
measures, for each way of sending echoes:

 (a) 1,025 addresses where nothing answers (the lab drops them silently):
     wall time against the worst-case bound ceil(1025 / 64) x (300 ms + 3 x
     250 ms) = 17.85 s, CPU time, and the most threads the process had;
 (b) a /24 with a known set of live hosts, side by side with Debian's
     `fping -a -g` on the same lab: the live sets must match, and the time
     ratio is reported (N rounds, medians).

Targets: same live set as fping; (a) within 5 % of the bound; at most 4
threads with 64 probes in flight. Needs root and fping
(scripts/bootstrap --bench).
"""
from __future__ import annotations

import argparse
import json
import math
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "fakes"))

import netlab  # noqa: E402

DEAD_FROM, DEAD_TO, DEAD_COUNT = "10.77.16.0", "10.77.20.0", 1025
SLOTS, PER_ADDRESS_S = 64, 0.300 + 3 * 0.250
BOUND_S = math.ceil(DEAD_COUNT / SLOTS) * PER_ADDRESS_S
LIVE_NET = "10.77.2"
LIVE = sorted(f"{LIVE_NET}.{i}" for i in random.Random(7).sample(range(1, 255), 24))


def set_icmp(kind: str) -> None:
    Path("/proc/sys/net/ipv4/ping_group_range").write_text("0 2147483647" if kind == "datagram" else "1 0")


def bench_scan(binary: str, first: str, last: str) -> dict:
    out = subprocess.run([binary, first, last], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def fping(first: str, last: str) -> tuple[float, float, list[str]]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    out = subprocess.run(["fping", "-a", "-g", first, last], capture_output=True, text=True)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, sorted(line.strip() for line in out.stdout.splitlines() if line.strip())


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bench_scan", nargs="?", default=str(ROOT / "build" / "bench" / "bench" / "bench_scan"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--icmp", default="raw,datagram", help="ways of sending echoes to measure")
    args = ap.parse_args()

    if os.environ.get("HV_IN_NETNS") != "1":
        os.execv(str(ROOT / "scripts" / "in-netns"),
                 [str(ROOT / "scripts" / "in-netns"), sys.executable, *sys.argv])
    reason = netlab.unavailable()
    if reason:
        print(f"scan_lab: cannot build the lab: {reason}", file=sys.stderr)
        return 2
    if not os.access(args.bench_scan, os.X_OK):
        print(f"scan_lab: no {args.bench_scan} (cmake --preset bench && cmake --build --preset bench "
              "--target bench_scan)", file=sys.stderr)
        return 2
    if shutil.which("fping") is None:
        print("scan_lab: fping is missing (scripts/bootstrap --bench)", file=sys.stderr)
        return 2

    ok = True
    with netlab.NetLab() as lab:
        lab.host("live", *LIVE)
        for kind in args.icmp.split(","):
            set_icmp(kind)
            a = bench_scan(args.bench_scan, DEAD_FROM, DEAD_TO)
            ratio = a["wall_s"] / BOUND_S
            print(f"[{kind}] (a) {DEAD_COUNT} silent addresses: wall {a['wall_s']:.2f} s, bound {BOUND_S:.2f} s "
                  f"(ratio {ratio:.3f}), CPU {a['cpu_s']:.2f} s, peak threads {a['peak_threads']} "
                  f"(runtime {a['runtime_threads']}), alive {len(a['alive'])}, total {a['total']}")
            ok &= a["total"] == DEAD_COUNT and not a["alive"] and ratio <= 1.05 and a["peak_threads"] <= 4

            ours_wall, ours_cpu, theirs_wall, theirs_cpu = [], [], [], []
            same = True
            for _ in range(args.rounds):
                b = bench_scan(args.bench_scan, f"{LIVE_NET}.1", f"{LIVE_NET}.254")
                fw, fc, fset = fping(f"{LIVE_NET}.1", f"{LIVE_NET}.254")
                ours = sorted(x.split("/")[0] for x in b["alive"])
                same &= ours == LIVE and fset == LIVE
                ours_wall.append(b["wall_s"])
                ours_cpu.append(b["cpu_s"])
                theirs_wall.append(fw)
                theirs_cpu.append(fc)
            ow, tw = statistics.median(ours_wall), statistics.median(theirs_wall)
            print(f"[{kind}] (b) /24 with {len(LIVE)} live hosts, {args.rounds} rounds (medians): "
                  f"scan {ow:.2f} s (CPU {statistics.median(ours_cpu):.3f} s), "
                  f"fping {tw:.2f} s (CPU {statistics.median(theirs_cpu):.3f} s), "
                  f"time ratio scan/fping {ow / tw:.2f}, same live set as fping: {'yes' if same else 'NO'}")
            ok &= same
    set_icmp("raw")
    print("scan_lab: targets met" if ok else "scan_lab: TARGETS MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
