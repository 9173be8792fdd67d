#!/usr/bin/env python3
"""The Windows program beside the Linux one, on this machine, in one run.

- the size of the stripped .exe (target: at most 8 MiB);
- start-up of the headless agent until the relay answers GET /status on
  127.0.0.1:17654, median of N starts, the Windows program under Wine (a
  prefix booted once beforehand, its wineserver kept running, as on a PC
  where the system is up) beside the Linux program;
- resident memory and threads 10 s after start, against devcloud with a
  cafe code so the counting loop works as in a cafe (target: the Windows
  process at most 1.5 x the Linux one). Under Wine the process is a Linux
  process too, so /proc tells both the same way; Wine's own helper
  processes (wineserver, services) are not counted.

Usage (as root, inside a namespace of its own: the relay binds port 17654):
  scripts/in-netns python3 bench/windows_startup.py LINUX_AGENT WINDOWS_EXE [--runs 10] [--idle 10]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "devcloud"))
from devcloud import DevCloud  # noqa: E402


def status_answers() -> bool:
    try:
        with urllib.request.urlopen("http://127.0.0.1:17654/status", timeout=0.5) as r:
            return r.status == 200
    except OSError:
        return False


def proc_figures(pid: int) -> tuple[float, int]:
    rss = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return rss / 1024, len(os.listdir(f"/proc/{pid}/task"))


def find_wine_pid(exe_name: str, prefix: str) -> int:
    """The process that runs the .exe in our Wine prefix: Wine names it by
    the .exe's path (argv[0]); it is often the launcher itself, which Wine
    execs into. Others' agents under Wine on the same machine are not ours."""
    for _ in range(200):
        found = []
        for p in Path("/proc").iterdir():
            if not p.name.isdigit():
                continue
            try:
                argv0 = (p / "cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
                env = (p / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if argv0.replace("\\", "/").endswith(exe_name) and f"WINEPREFIX={prefix}".encode() in env:
                found.append(int(p.name))
        if found:
            return max(found, key=lambda pid: proc_figures(pid)[0])
        time.sleep(0.05)
    raise SystemExit(f"no process runs {exe_name}")


class Agent:
    def __init__(self, argv: list[str], env: dict, windows: bool):
        self.argv, self.env, self.windows = argv, env, windows

    def start(self, root: Path, cloud: DevCloud) -> subprocess.Popen:
        data = root / "lad" / "HalvardCounter"
        data.mkdir(parents=True)
        (data / "cafe-code.txt").write_text("BENCH-CAFE")
        env = dict(self.env, ORBIX_CLOUD_URL=cloud.url)
        if self.windows:
            env["LOCALAPPDATA"] = "Z:" + str(root / "lad").replace("/", "\\")
        else:
            rt = root / "rt"
            rt.mkdir(mode=0o700)
            env.update(LOCALAPPDATA=str(root / "lad"), XDG_RUNTIME_DIR=str(rt), XDG_CONFIG_HOME=str(root / "cfg"),
                       HOME=str(root))
        return subprocess.Popen(self.argv + ["--headless"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)


def measure(agent: Agent, cloud: DevCloud, runs: int, idle: float, stop) -> tuple[list[float], tuple[float, int]]:
    starts, figures = [], (0.0, 0)
    for i in range(runs):
        with tempfile.TemporaryDirectory(prefix="hvw") as root:
            t0 = time.perf_counter()
            p = agent.start(Path(root), cloud)
            while not status_answers():
                if p.poll() is not None:
                    raise SystemExit(f"the agent ended early ({p.returncode})")
                time.sleep(0.002)
            starts.append(time.perf_counter() - t0)
            if i == runs - 1:
                time.sleep(max(0.0, idle - (time.perf_counter() - t0)))
                pid = find_wine_pid("halvard-counter.exe", agent.env["WINEPREFIX"]) if agent.windows else p.pid
                figures = proc_figures(pid)
            stop(p)
            while status_answers():
                time.sleep(0.05)
    return starts, figures


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("linux_agent")
    ap.add_argument("windows_exe")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--idle", type=float, default=10.0)
    args = ap.parse_args()

    exe = Path(args.windows_exe)
    with tempfile.TemporaryDirectory(prefix="hvw-strip") as d:
        stripped = Path(d, "halvard-counter.exe")
        subprocess.run(["x86_64-w64-mingw32-strip", "-o", str(stripped), str(exe)], check=True)
        size = stripped.stat().st_size
    print(f"stripped .exe: {size / 1048576:.2f} MiB ({size} bytes; target at most 8 MiB)")

    prefix_root = Path(tempfile.mkdtemp(prefix="hvw-prefix"))
    wenv = dict(os.environ, WINEPREFIX=str(prefix_root / "prefix"), WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=")
    wenv.pop("DISPLAY", None)
    subprocess.run(["wineboot", "-i"], env=wenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    # A running wineserver, as on a PC whose system is up.
    subprocess.run(["wineserver", "-p"], env=wenv)  # 2 when one runs already: fine
    lenv = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}

    def stop_linux(p: subprocess.Popen) -> None:
        p.terminate()
        p.wait(15)

    def stop_windows(p: subprocess.Popen) -> None:
        # A GUI program under Wine has no orderly path from a signal: end
        # this prefix's programs (the server stays for the next start).
        subprocess.run(["wineserver", "-k"], env=wenv)
        p.wait(15)
        subprocess.run(["wineserver", "-p"], env=wenv)

    cloud = DevCloud().start()
    try:
        lin, lin_fig = measure(Agent([args.linux_agent], lenv, False), cloud, args.runs, args.idle, stop_linux)
        win, win_fig = measure(Agent(["wine", str(exe)], wenv, True), cloud, args.runs, args.idle, stop_windows)
    finally:
        cloud.stop()

    # The floor under Wine: its own shell started and ended, in the same prefix.
    ref = []
    for _ in range(args.runs):
        t0 = time.perf_counter()
        subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=wenv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        ref.append(time.perf_counter() - t0)
    ml, mw = statistics.median(lin), statistics.median(win)
    subprocess.run(["wineserver", "-k"], env=wenv)
    shutil.rmtree(prefix_root, ignore_errors=True)
    print(f"start-up until /status answers, median of {args.runs}: Linux {ml * 1000:.1f} ms, "
          f"Windows under Wine {mw * 1000:.1f} ms ({mw / ml:.1f}x); reference: Wine's own cmd.exe started and "
          f"ended {statistics.median(ref) * 1000:.1f} ms")
    print(f"{args.idle:.0f} s after start: Linux {lin_fig[0]:.1f} MiB, {lin_fig[1]} threads; "
          f"Windows under Wine {win_fig[0]:.1f} MiB, {win_fig[1]} threads "
          f"(memory {win_fig[0] / lin_fig[0]:.2f}x; target at most 1.5x)")


if __name__ == "__main__":
    main()
