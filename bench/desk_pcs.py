#!/usr/bin/env python3
"""Many cafe PCs against the cloud-desktop LAN service of one agent.

    bench/desk_pcs.py [--agent build/bench/halvard-counter] [--pcs 1000] [--seconds 30]

Starts, inside a fresh loopback-only network namespace (scripts/in-netns),
devcloud as the cloud and the agent logged in to it (the agent needs test
hooks for its short start-up delay), then simulates the PCs: each posts
"/lan/heartbeat" every 5 s with a 200-entry "have" list of 64-hex digests,
(drawn from one cafe-wide library of 256 files unless --distinct-have),
and fetches "/lan/config?mac=..&name=.." when it starts and every 30 s, over
a connection of its own that it keeps alive (--close: a new connection for
each request). The PCs' starts are spread over the first interval.

Prints requests/s, p50/p99 latency per route, failures, the agent's CPU time
over the run (from /proc/<pid>/stat) and its resident memory (VmRSS) before
the PCs, once every PC is in the machine table and at the end. Targets:
p99 < 10 ms with 1,000 PCs, and the table of 1,000 PCs grows the agent by
less than 16 MiB. With --url the PCs go to an agent already running (give
--pid for its CPU and memory).
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from benchlib import ROOT, reenter_in_netns, require_agent, start_devcloud, stop_all

LAN_PORT = 18900
INTERVAL = 5.0
CONFIG_EVERY = 30.0
P99_TARGET_MS = 10.0
GROWTH_TARGET_KIB = 16 * 1024


def proc_cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def proc_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Stats:
    def __init__(self) -> None:
        self.lat: dict[str, list[float]] = {}
        self.fail: dict[str, int] = {}

    def ok(self, route: str, seconds: float) -> None:
        self.lat.setdefault(route, []).append(seconds * 1000.0)

    def failed(self, what: str) -> None:
        self.fail[what] = self.fail.get(what, 0) + 1


class PC:
    """One simulated PC: its identity, its heartbeat body and its connection."""

    def __init__(self, n: int, host: str, port: int, keep: bool, have: list[str]) -> None:
        self.host, self.port, self.keep = host, port, keep
        self.mac = "00-1A-2B-%02X-%02X-%02X" % ((n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF)
        self.name = f"PC{n:04d}"
        self.beat = json.dumps({
            "mac": self.mac, "name": self.name, "ip": f"10.0.{n // 250}.{n % 250 + 1}", "client_version": "2.3.0",
            "wallpaper_id": 1, "screen": "1920x1080", "p2p_port": 18902, "have": have, "tuning": {"x": 1},
        }).encode()
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None

    async def close(self) -> None:
        if self.writer:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except OSError:
                pass
        self.reader = self.writer = None

    async def request(self, method: str, target: str, body: bytes = b"") -> tuple[int, bytes]:
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
        head = f"{method} {target} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        if not self.keep:
            head += "Connection: close\r\n"
        self.writer.write(head.encode() + b"\r\n" + body)
        await self.writer.drain()
        status_line = await self.reader.readuntil(b"\r\n")
        status = int(status_line.split()[1])
        length, close = 0, not self.keep
        while True:
            line = await self.reader.readuntil(b"\r\n")
            if line == b"\r\n":
                break
            name, _, value = line.decode("latin-1").partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
            elif name.strip().lower() == "connection" and "close" in value.lower():
                close = True
        data = await self.reader.readexactly(length)
        if close:
            await self.close()
        return status, data


async def run_pc(pc: PC, start: float, end: float, stats: Stats) -> None:
    await asyncio.sleep(max(0.0, start - time.monotonic()))
    next_beat = time.monotonic()
    next_config = next_beat
    while next_beat < end:
        jobs = [("config", "GET", f"/lan/config?mac={pc.mac}&name={pc.name}", b"")] if next_beat >= next_config else []
        if jobs:
            next_config += CONFIG_EVERY
        jobs.append(("heartbeat", "POST", "/lan/heartbeat", pc.beat))
        for route, method, target, body in jobs:
            t0 = time.monotonic()
            try:
                status, _ = await pc.request(method, target, body)
            except (OSError, asyncio.IncompleteReadError, ValueError) as e:
                stats.failed(f"{route}: {type(e).__name__}")
                await pc.close()
                continue
            if status == 200:
                stats.ok(route, time.monotonic() - t0)
            else:
                stats.failed(f"{route}: HTTP {status}")
        next_beat += INTERVAL
        await asyncio.sleep(max(0.0, next_beat - time.monotonic()))
    await pc.close()


def pct(vals: list[float], q: float) -> float:
    vals = sorted(vals)
    return vals[min(len(vals) - 1, int(q * len(vals)))] if vals else float("nan")


async def simulate(args, pid: int | None) -> int:
    rng = random.Random(7)
    digest = lambda: "%064x" % rng.getrandbits(256)  # noqa: E731
    # The PCs of one cafe play the same media: each holds most of one library
    # (--distinct-have: every PC its own 200 files, the worst case for the table).
    library = [digest() for _ in range(256)]
    haves = [[digest() for _ in range(200)] if args.distinct_have else rng.sample(library, 200) for _ in range(args.pcs)]
    pcs = [PC(i + 1, args.host, args.port, not args.close, haves[i]) for i in range(args.pcs)]
    stats = Stats()
    before = proc_rss_kib(pid) if pid else 0
    cpu0, wall0 = (proc_cpu_seconds(pid) if pid else 0.0), time.monotonic()
    end = wall0 + args.seconds
    starts = [wall0 + INTERVAL * i / args.pcs for i in range(args.pcs)]
    tasks = [asyncio.create_task(run_pc(pc, s, end, stats)) for pc, s in zip(pcs, starts)]
    # Every PC has sent its first heartbeat after one interval: the table is full.
    await asyncio.sleep(INTERVAL + 1.0)
    full = proc_rss_kib(pid) if pid else 0
    await asyncio.gather(*tasks)
    wall = time.monotonic() - wall0
    cpu = (proc_cpu_seconds(pid) - cpu0) if pid else 0.0
    after = proc_rss_kib(pid) if pid else 0

    total = sum(len(v) for v in stats.lat.values())
    print(f"{args.pcs} PCs, {'a new connection per request' if args.close else 'kept-alive connections'}, "
          f"{'distinct' if args.distinct_have else 'shared'} media, "
          f"{wall:.1f} s: {total} answered ({total / wall:.0f} req/s), {sum(stats.fail.values())} failed")
    print(f"{'route':<10} {'count':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    worst = 0.0
    for route, vals in sorted(stats.lat.items()):
        p99 = pct(vals, 0.99)
        worst = max(worst, p99)
        print(f"{route:<10} {len(vals):>8} {statistics.median(vals):>8.2f} {p99:>8.2f} {max(vals):>8.2f}")
    for what, n in sorted(stats.fail.items()):
        print(f"failed: {what} x{n}")
    ok = worst < P99_TARGET_MS and not stats.fail
    if pid:
        growth = full - before
        print(f"agent CPU: {cpu:.2f} s over {wall:.1f} s ({100 * cpu / wall:.1f} % of one core)")
        print(f"agent resident memory: {before} KiB before, {full} KiB with every PC in the table "
              f"(+{growth} KiB), {after} KiB at the end (+{after - before} KiB)")
        ok = ok and growth < GROWTH_TARGET_KIB
        print(f"targets: p99 < {P99_TARGET_MS:.0f} ms ({worst:.2f}), growth < {GROWTH_TARGET_KIB // 1024} MiB "
              f"({growth / 1024:.1f}), no failures: {'met' if ok else 'NOT met'}")
    return 0 if ok else 1


def wait_http(url: str, seconds: float) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(url, timeout=1) as r:
                if r.status == 200:
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", default=str(ROOT / "build" / "bench" / "halvard-counter"))
    ap.add_argument("--pcs", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--close", action="store_true", help="a new connection for each request")
    ap.add_argument("--distinct-have", action="store_true", help="no two PCs hold the same media file")
    ap.add_argument("--url", help="an agent already running, e.g. http://127.0.0.1:18900 (loopback only)")
    ap.add_argument("--pid", type=int, help="with --url: the agent's process id")
    args = ap.parse_args()
    args.host, args.port = "127.0.0.1", LAN_PORT
    # A thousand connections need more descriptors than the usual soft limit (the agent inherits it).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    if args.url:
        host, _, port = args.url.split("//", 1)[-1].rstrip("/").partition(":")
        if host not in ("127.0.0.1", "localhost"):
            sys.exit("only a loopback agent may be the target")
        args.port = int(port or LAN_PORT)
        return asyncio.run(simulate(args, args.pid))

    reenter_in_netns()
    agent = require_agent(args.agent)
    work = Path(tempfile.mkdtemp(prefix="hv-desk-pcs."))
    procs: list[subprocess.Popen] = []
    try:
        base = start_devcloud(work, procs)
        lad = work / "lad"
        (lad / "HalvardCounter").mkdir(parents=True)
        (lad / "HalvardCounter" / "cafe-code.txt").write_text("BENCH-CAFE-01")
        rt = work / "rt"
        rt.mkdir(mode=0o700)
        env = dict(os.environ, LOCALAPPDATA=str(lad), XDG_RUNTIME_DIR=str(rt), XDG_CONFIG_HOME=str(work / "cfg"),
                   HOME=str(work / "home"), ORBIX_CLOUD_URL=base,
                   HV_TEST_DESK_START_MS="200")
        log = open(work / "agent.log", "wb")
        agent_proc = subprocess.Popen([str(agent), "--headless"], env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(agent_proc)
        if not wait_http(f"http://127.0.0.1:{LAN_PORT}/lan/status", 20):
            print((work / "agent.log").read_text(errors="replace")[-2000:], file=sys.stderr)
            sys.exit("the cloud-desktop service did not open on 18900 (test hooks and a desk module needed)")
        # The configuration must be in before the PCs ask for it.
        wait_http(f"http://127.0.0.1:{LAN_PORT}/lan/config?mac=00-00-00-00-00-00", 20)
        time.sleep(1.0)
        return asyncio.run(simulate(args, agent_proc.pid))
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
