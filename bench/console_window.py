#!/usr/bin/env python3
"""The console window in both engines, side by side in one run: WebKitGTK and
Chromium driven over its DevTools pipe.

For each engine it starts `AGENT --window` N times, in turns (own data folder
each time, against devcloud on loopback, on a private Xvfb display), and
measures the time from the process start until the console page's first
bridge call (hvCode, seen as cafe-code.txt appearing), then, after the page
has settled, the proportional set size (PSS) of the window process together
with every process it started (the engine's). Ratios are of the browser
engine against WebKitGTK, run by run.

Needs a build with test hooks (the `default` preset): as root the browser
only starts without its sandbox, which only the test-only setting
HV_TEST_BROWSER_ARGS can ask for.

Usage: bench/console_window.py [AGENT] [--runs 5] [--settle 3]
Run it inside scripts/in-netns so nothing can leave the machine.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "devcloud"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "fakes"))
from devcloud import DevCloud  # noqa: E402
import xsession  # noqa: E402


def children_of() -> dict[int, list[int]]:
    tree: dict[int, list[int]] = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                ppid = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            tree.setdefault(ppid, []).append(int(d.name))
    return tree


def pss_kib(pid: int) -> int:
    """PSS of `pid` and all its descendants."""
    tree, total, todo = children_of(), 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(tree.get(p, []))
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def engine_env(engine: str) -> dict[str, str]:
    if engine == "webkitgtk":
        return {}
    args = ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return {"HV_CONSOLE_BROWSER": "chromium", "HV_TEST_BROWSER_ARGS": " ".join(args)}


def one_run(agent: str, engine: str, display: str, cloud_url: str, settle: float) -> tuple[float, int]:
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, DISPLAY=display, LOCALAPPDATA=f"{root}/lad", HOME=root, XDG_RUNTIME_DIR=root,
                   XDG_CONFIG_HOME=f"{root}/cfg", ORBIX_CLOUD_URL=cloud_url, **engine_env(engine))
        code = Path(root) / "lad" / "HalvardCounter" / "cafe-code.txt"
        t0 = time.perf_counter()
        p = subprocess.Popen([agent, "--window"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not code.exists():
                if p.poll() is not None or time.perf_counter() - t0 > 60:
                    raise RuntimeError(f"{engine}: no bridge call (exit {p.poll()})")
                time.sleep(0.005)
            first_call = time.perf_counter() - t0
            time.sleep(settle)
            return first_call, pss_kib(p.pid)
        finally:
            p.terminate()
            p.wait(30)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("agent", nargs="?", default=str(ROOT / "build/default/halvard-counter"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=3.0)
    args = ap.parse_args()

    x = xsession.Xvfb(screen="1920x1080x24", noreset=True)
    cloud = DevCloud().start()
    engines = ["webkitgtk", "chromium"]
    got: dict[str, list[tuple[float, int]]] = {e: [] for e in engines}
    try:
        one_run(args.agent, "chromium", x.display, cloud.url, 0)  # warm the page cache for both
        one_run(args.agent, "webkitgtk", x.display, cloud.url, 0)
        for _ in range(args.runs):
            for e in engines:
                got[e].append(one_run(args.agent, e, x.display, cloud.url, args.settle))
    finally:
        cloud.stop()
        x.stop()

    print(f"{'engine':<10} {'first bridge call (median)':>27} {'PSS with engine (median)':>26}")
    for e in engines:
        t = statistics.median(s[0] for s in got[e])
        m = statistics.median(s[1] for s in got[e])
        print(f"{e:<10} {t * 1000:>24.0f} ms {m / 1024:>22.1f} MiB")
    ratios_t = [c[0] / w[0] for w, c in zip(got["webkitgtk"], got["chromium"])]
    ratios_m = [c[1] / w[1] for w, c in zip(got["webkitgtk"], got["chromium"])]
    print(f"chromium / webkitgtk, run by run: time {statistics.median(ratios_t):.2f}x "
          f"(range {min(ratios_t):.2f}–{max(ratios_t):.2f}), PSS {statistics.median(ratios_m):.2f}x "
          f"(range {min(ratios_m):.2f}–{max(ratios_m):.2f})")


if __name__ == "__main__":
    main()
