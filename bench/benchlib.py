"""Start-up shared by the Python benchmarks that drive the agent against devcloud."""
from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def reenter_in_netns() -> None:
    """Runs this script again inside a fresh loopback-only network namespace."""
    if os.environ.get("HV_IN_NETNS") != "1":
        netns = str(ROOT / "scripts" / "in-netns")
        os.execv(netns, [netns, sys.executable, *sys.argv])


def require_agent(path: str) -> Path:
    agent = Path(path)
    if not os.access(agent, os.X_OK):
        sys.exit(f"no agent binary at {agent}")
    return agent


def start_devcloud(work: Path, procs: list[subprocess.Popen]) -> str:
    """Starts devcloud on a free loopback port; returns its base URL."""
    port_file = work / "cloud.port"
    procs.append(subprocess.Popen([sys.executable, str(ROOT / "tools" / "devcloud" / "devcloud.py"), "--port", "0",
                                   "--port-file", str(port_file)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL))
    for _ in range(100):
        if port_file.exists() and port_file.read_text().strip():
            break
        time.sleep(0.1)
    else:
        sys.exit("devcloud did not start")
    return f"http://127.0.0.1:{port_file.read_text().strip()}"


def stop_all(procs: list[subprocess.Popen]) -> None:
    """Ends the processes, the last started first."""
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
