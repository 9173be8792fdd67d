#!/usr/bin/env python3
"""WebSocket command round trips to Home Assistant beside the official client, in turn, in the same run.

    bench/ha_ws.py BENCH_BINARY [--count 300] [--batches 10] [--rounds 3]
    bench/ha_ws.py BENCH_BINARY --idle [--rounds 3]

Both sides talk to the same Home Assistant stand-in on loopback (inside a
loopback-only network namespace) with the same long-lived access token. A
round trip is one connection: open, authenticate, "get_config", read the
result, close. Each round runs --count of them in one process of the agent's
client (bench_ha_ws) and --count in one Node process of the official client
(home-assistant-js-websocket with ws, as pinned for the end-to-end tests; it
also sends its "supported_features" message on every connection), each
process after one untimed round trip, in --batches alternating batches so
that both sides see the same load on the machine. Prints the median (and
90th percentile) per round trip of each side per round and over all rounds,
their ratio, and the CPU time each client process spent per round trip (the
stand-in's own time is in every round trip; the CPU time is the client's).

Also prints the resident memory (VmRSS) of the bench_ha_ws process idle
before its first round trip and idle after it: a rough figure of what the
client adds once its code ran (not a measure of the agent).

With --idle, measures instead what the home-automation module keeps resident
while idle: a process that has used the platform's HTTP client (as the agent
always has) is the reference; then it wakes up as the module would (state
file with a sealed secret, log, progress and tooltip, the states read, the
version, one WebSocket command) and keeps the module's objects. Prints VmRSS
of the reference, after the first wake-up and after ten more, in each round
(a fresh process per round).
"""
from __future__ import annotations

import argparse
import http.server
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import ROOT, reenter_in_netns  # noqa: E402

sys.path.insert(0, str(ROOT / "tests" / "e2e" / "fakes"))
from ha_standin import HAStandIn  # noqa: E402

HA_JS = ROOT / "tests" / "e2e" / "fakes" / "ha_js"

# The stand-in's sockets send at once, as a real server's do: with Nagle's
# algorithm on, a client that has two commands in flight (the official one
# sends "supported_features" first) waits for the delayed ACK of the first
# answer, some 40 ms, on most round trips.
http.server.BaseHTTPRequestHandler.disable_nagle_algorithm = True


def vm_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def rss_parts_kib(pid: int) -> tuple[int, int]:
    """(RssAnon, RssFile): heap and stacks, and the program's own pages read in."""
    got = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        if k in ("RssAnon", "RssFile"):
            got[k] = int(v.split()[0])
    return got["RssAnon"], got["RssFile"]


def cpu_ms(pid: int) -> float:
    """User and system CPU time of a process so far (clock-tick resolution)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def times_of(line: str, who: str) -> list[float]:
    """Milliseconds from a line of microseconds; anything else ends the run."""
    if not line or line.startswith("error"):
        sys.exit(f"{who}: {line.strip() or 'no output'}")
    return [int(x) / 1000 for x in line.split()]


class Stepped:
    """A client process (bench_ha_ws, or ha_ws.mjs under Node) stepped
    through its stdin, one request line, one answer line."""

    def __init__(self, who: str, cmd: list[str]):
        self.who = who
        self.cpu = 0.0
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ask(None, "ready")

    def ask(self, request: str | None, want: str | None = None) -> str:
        if request is not None:
            self.p.stdin.write(request + "\n")
            self.p.stdin.flush()
        line = self.p.stdout.readline().strip()
        if want is not None and line != want:
            sys.exit(f"{self.who}: {line or 'no output'}")
        return line

    def times(self, count: int) -> list[float]:
        """The milliseconds of `count` round trips; their CPU time is added up in `cpu`."""
        before = cpu_ms(self.p.pid)
        got = times_of(self.ask(f"run {count}"), self.who)
        self.cpu += cpu_ms(self.p.pid) - before
        return got

    def close(self) -> None:
        self.p.stdin.close()
        self.p.wait(timeout=30)


def p90(xs: list[float]) -> float:
    return statistics.quantiles(xs, n=10)[-1]


def idle(binary: str, rounds: int) -> int:
    import tempfile
    with HAStandIn(users={"orbix": "bench-password"}) as ha, tempfile.TemporaryDirectory() as tmp:
        ha.set_state("light.bar", "on", {})
        ha.set_state("binary_sensor.seat_1", "off", {"device_class": "occupancy"})
        token = ha.long_lived_token("orbix")
        os.environ["XDG_DATA_HOME"] = str(Path(tmp) / "xdg")
        added = []
        for r in range(1, rounds + 1):
            data = Path(tmp) / f"data{r}"
            ours = Stepped("bench_ha_ws", [binary, ha.url, token])
            for _ in range(3):
                ours.ask("http", "ok")
            ref, (ref_anon, ref_file) = vm_rss_kib(ours.p.pid), rss_parts_kib(ours.p.pid)
            ours.ask(f"module {data}", "ok")
            first = vm_rss_kib(ours.p.pid)
            for _ in range(10):
                ours.ask(f"module {data}", "ok")
            steady, (anon, file) = vm_rss_kib(ours.p.pid), rss_parts_kib(ours.p.pid)
            ours.close()
            added.append(steady - ref)
            print(f"round {r}: VmRSS after HTTP only {ref} KiB, after the first wake-up {first} KiB "
                  f"(+{first - ref}), after 10 more {steady} KiB (+{steady - ref} KiB kept by the idle module: "
                  f"+{anon - ref_anon} KiB heap and stacks, +{file - ref_file} KiB program pages read in)")
        print(f"median resident memory added by the idle module: {statistics.median(added)} KiB "
              f"(target < 1024 KiB)")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--batches", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", action="store_true", help="measure the idle module's resident memory instead")
    args = ap.parse_args()
    if args.idle:
        reenter_in_netns()
        return idle(args.binary, args.rounds)
    node = shutil.which("node")
    if node is None or not (HA_JS / "node_modules" / "home-assistant-js-websocket").is_dir():
        sys.exit(f"needs node and the client packages: scripts/bootstrap runs npm ci in {HA_JS}")
    reenter_in_netns()
    batch = max(1, args.count // args.batches)

    ours_all, theirs_all, rss, cpu_all = [], [], [], [0.0, 0.0]
    with HAStandIn(users={"orbix": "bench-password"}) as ha:
        token = ha.long_lived_token("orbix")
        print(f"{batch * args.batches} round trips per side and round (open, auth, get_config, close) to {ha.url}, "
              f"in {args.batches} alternating batches")
        print("round  client      median ms   p90 ms   CPU ms per round trip   median ratio")
        for r in range(1, args.rounds + 1):
            ours = Stepped("bench_ha_ws", [args.binary, ha.url, token])
            theirs = Stepped("ha_ws.mjs", [node, str(ROOT / "bench" / "ha_ws.mjs"), ha.url, token])
            before = vm_rss_kib(ours.p.pid)
            ours.ask("once", "ok")
            rss.append((before, vm_rss_kib(ours.p.pid)))
            theirs.ask("once", "ok")
            mine, official = [], []
            for _ in range(args.batches):
                ha.clear_records()
                mine += ours.times(batch)
                ha.clear_records()
                official += theirs.times(batch)
            ours.close()
            theirs.close()
            m, t = statistics.median(mine), statistics.median(official)
            n = len(mine)
            print(f"{r:<6} agent    {m:12.3f} {p90(mine):8.3f} {ours.cpu / n:12.3f}            {m / t:.2f}x official")
            print(f"{r:<6} official {t:12.3f} {p90(official):8.3f} {theirs.cpu / n:12.3f}")
            cpu_all[0] += ours.cpu
            cpu_all[1] += theirs.cpu
            ours_all += mine
            theirs_all += official

    m, t = statistics.median(ours_all), statistics.median(theirs_all)
    print(f"all    agent {m:.3f} ms, official {t:.3f} ms per round trip (median): {m / t:.2f}x official")
    print(f"all    CPU per round trip: agent {cpu_all[0] / len(ours_all):.3f} ms, "
          f"official {cpu_all[1] / len(theirs_all):.3f} ms")
    for r, (before, after) in enumerate(rss, 1):
        print(f"round {r}: bench_ha_ws VmRSS idle before its first round trip {before} KiB, "
              f"idle after it {after} KiB (+{after - before} KiB: a rough figure of what the client adds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
