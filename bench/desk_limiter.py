#!/usr/bin/env python3
"""The cloud desktop's download limiter: two media downloads at once from
devcloud, sampled for a minute.

    bench/desk_limiter.py [--agent build/bench/halvard-counter] [--seconds 60]

Starts, inside a fresh loopback-only network namespace (scripts/in-netns),
devcloud as the cloud with two large media files (large enough not to finish
within the run) and the agent logged in to it (test hooks are needed for the
short start-up delay). The agent downloads both at once; the sizes of their
".part" files are sampled every 20 ms. Prints the total rate from the end of
the first second to the end of the run, and the largest number of bytes that
arrived within any 1 s window after the first second. Targets: the rate
within 3 % of 4 MiB/s (4,194,304 bytes/s), no 1 s window above 4 MiB.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from benchlib import ROOT, reenter_in_netns, require_agent, start_devcloud, stop_all

RATE = 4 << 20


def call(base: str, method: str, path: str, body: object) -> object:
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", default=str(ROOT / "build" / "bench" / "halvard-counter"))
    ap.add_argument("--seconds", type=float, default=60.0)
    args = ap.parse_args()
    reenter_in_netns()
    agent = require_agent(args.agent)
    work = Path(tempfile.mkdtemp(prefix="hv-desk-limiter."))
    procs: list[subprocess.Popen] = []
    try:
        base = start_devcloud(work, procs)
        # Each file alone would take longer than the run at the full rate.
        size = int(RATE * (args.seconds + 10))
        media = [call(base, "POST", "/__dev/desk/media", {"size": size, "seed": seed}) for seed in (1, 2)]
        config = {
            "config_version": 1, "cafe": {"id": 1, "name": "bench"},
            "groups": [], "default_group_id": 0, "schemes": [], "machines": [],
            "wallpapers": [{"id": i + 1, "name": f"m{i + 1}", "type": "video", "url": m["url"],
                            "sha256": m["sha256"], "size": m["size"], "ext": "mp4"} for i, m in enumerate(media)],
        }
        call(base, "PUT", "/__dev/desk/config", config)

        lad = work / "lad"
        (lad / "HalvardCounter").mkdir(parents=True)
        (lad / "HalvardCounter" / "cafe-code.txt").write_text("BENCH-CAFE-01")
        rt = work / "rt"
        rt.mkdir(mode=0o700)
        env = dict(os.environ, LOCALAPPDATA=str(lad), XDG_RUNTIME_DIR=str(rt), XDG_CONFIG_HOME=str(work / "cfg"),
                   HOME=str(work / "home"), ORBIX_CLOUD_URL=base, HV_TEST_DESK_START_MS="200")
        log = open(work / "agent.log", "wb")
        procs.append(subprocess.Popen([str(agent), "--headless"], env=env, stdout=log, stderr=subprocess.STDOUT))
        cache = lad / "HalvardCounter" / "desk" / "cache"
        parts = [cache / f"{m['sha256']}.mp4.part" for m in media]

        def total() -> int:
            n = 0
            for p in parts:
                try:
                    n += p.stat().st_size
                except FileNotFoundError:
                    pass
            return n

        deadline = time.monotonic() + 30
        while total() == 0:
            if time.monotonic() > deadline:
                print((work / "agent.log").read_text(errors="replace")[-2000:], file=sys.stderr)
                sys.exit("no download started (test hooks and a desk module needed)")
            time.sleep(0.005)
        start = time.monotonic()
        samples: list[tuple[float, int]] = []
        while (now := time.monotonic()) - start < args.seconds + 1:
            samples.append((now - start, total()))
            time.sleep(0.02)
        both = all(p.exists() for p in parts)
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)

    # From the end of the first second on.
    first = next(i for i, (t, _) in enumerate(samples) if t >= 1.0)
    t0, b0 = samples[first]
    t1, b1 = samples[-1]
    rate = (b1 - b0) / (t1 - t0)
    worst, j = 0, first
    for i in range(first, len(samples)):
        while samples[i][0] - samples[j][0] > 1.0:
            j += 1
        worst = max(worst, samples[i][1] - samples[j][1])
    print(f"two downloads at once: {'both' if both else 'NOT both'} running; {t1 - t0:.1f} s sampled after the first")
    print(f"total rate {rate:,.0f} bytes/s = {rate / RATE:.4f} x 4 MiB/s (target 0.97-1.03)")
    print(f"largest 1 s window: {worst:,} bytes = {worst / RATE:.4f} x 4 MiB (target <= 1)")
    return 0 if 0.97 <= rate / RATE <= 1.03 and worst <= RATE else 1


if __name__ == "__main__":
    sys.exit(main())
