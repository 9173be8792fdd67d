#!/usr/bin/env python3
"""Start-up time and idle memory of the headless tray process.

Starts the agent N times (own data, runtime and config folders each time,
against devcloud on loopback, with a cafe code, so the counting loop fetches
its configuration and scans as in a cafe) and measures the time from process
start until its tray control socket answers, then its resident memory and
thread count 10 s after start. As a reference on the same machine in the same
run, it times `/bin/true` and the agent's own `--version`.

With --desktop it also starts the agent once as a desktop tray (private Xvfb
display, session bus and a tray host of our own from tests/e2e/fakes) and
reports when the icon registered and the resident memory after idling.

Usage: bench/tray_startup.py [AGENT] [--runs 10] [--idle 10] [--desktop]
Run it inside scripts/in-netns so nothing can leave the machine.
"""
import argparse
import os
import socket
import statistics
import sys
import subprocess
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools" / "devcloud"))
from devcloud import DevCloud  # noqa: E402


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def threads(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


def time_cmd(argv: list[str], runs: int) -> float:
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("agent", nargs="?", default=str(Path(__file__).resolve().parent.parent / "build/default/halvard-counter"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--desktop", action="store_true")
    args = ap.parse_args()
    if args.desktop:
        desktop(args)

    cloud = DevCloud().start()
    starts, rss, nthreads = [], [], []
    for i in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="hvb") as root:
            rt = Path(root, "rt")
            rt.mkdir(mode=0o700)
            env = dict(os.environ, LOCALAPPDATA=f"{root}/lad", XDG_RUNTIME_DIR=str(rt), XDG_CONFIG_HOME=f"{root}/cfg",
                       HOME=root, ORBIX_CLOUD_URL=cloud.url)
            env.pop("DISPLAY", None)
            data = Path(root, "lad", "HalvardCounter")
            data.mkdir(parents=True)
            (data / "cafe-code.txt").write_text("BENCH-CAFE")
            sock = rt / "HalvardCounter" / "tray.sock"
            t0 = time.perf_counter()
            p = subprocess.Popen([args.agent, "--headless"], env=env, stderr=subprocess.DEVNULL)
            while True:
                try:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.connect(str(sock))
                        s.sendall(b"tooltip\n")
                        if s.recv(100):
                            break
                except OSError:
                    time.sleep(0.001)
            starts.append(time.perf_counter() - t0)
            if i == 0 or i == args.runs - 1:
                time.sleep(max(0.0, args.idle - (time.perf_counter() - t0)))
                rss.append(rss_kib(p.pid))
                nthreads.append(threads(p.pid))
            p.terminate()
            p.wait(15)

    cloud.stop()
    configs = sum(1 for r in cloud.requests if r.get("path", "").startswith("/c/config"))
    ref_true = time_cmd(["/bin/true"], args.runs)
    ref_version = time_cmd([args.agent, "--version"], args.runs)
    print(f"tray start-up (spawn -> control socket answers), median of {args.runs}: "
          f"{statistics.median(starts) * 1000:.1f} ms (min {min(starts) * 1000:.1f}, max {max(starts) * 1000:.1f})")
    print(f"reference: /bin/true {ref_true * 1000:.1f} ms, agent --version {ref_version * 1000:.1f} ms; "
          f"start-up / --version = {statistics.median(starts) / ref_version:.2f}")
    print(f"idle resident memory {args.idle:.0f} s after start: {', '.join(f'{r / 1024:.1f} MiB' for r in rss)}; "
          f"threads: {', '.join(map(str, nthreads))} (devcloud saw {configs} configuration requests)")


def desktop(args) -> None:
    import sys
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests/e2e/fakes"))
    import xsession
    x = xsession.Xvfb()
    bus = xsession.SessionBus()
    host = xsession.TrayHost(bus)
    try:
        with tempfile.TemporaryDirectory(prefix="hvb") as root:
            rt = Path(root, "rt")
            rt.mkdir(mode=0o700)
            env = dict(os.environ, DISPLAY=x.display, DBUS_SESSION_BUS_ADDRESS=bus.address, NO_AT_BRIDGE="1",
                       LOCALAPPDATA=f"{root}/lad", XDG_RUNTIME_DIR=str(rt), XDG_CONFIG_HOME=f"{root}/cfg", HOME=root,
                       ORBIX_CLOUD_URL="http://127.0.0.1:9")
            t0 = time.perf_counter()
            p = subprocess.Popen([args.agent], env=env, stderr=subprocess.DEVNULL)
            host.next_item()
            t1 = time.perf_counter()
            time.sleep(args.idle)
            print(f"desktop tray: icon registered {(t1 - t0) * 1000:.0f} ms after start; idle resident memory after "
                  f"{args.idle:.0f} s {rss_kib(p.pid) / 1024:.1f} MiB; threads {threads(p.pid)}")
            p.terminate()
            p.wait(15)
    finally:
        host.stop()
        bus.stop()
        x.stop()


if __name__ == "__main__":
    main()
