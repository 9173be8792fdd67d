"""Fixtures for end-to-end tests: the real agent binary against devcloud.

Every test gets its own data, runtime and config folders, so agents of
different tests never meet. CTest runs these tests inside a network namespace
that has only loopback (scripts/in-netns).
"""
from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import pytest

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("HV_SOURCE_DIR", HERE.parent.parent))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "devcloud"))
sys.path.insert(0, str(HERE / "fakes"))

from devcloud import DevCloud  # noqa: E402

AGENT = os.environ.get("HV_AGENT", str(SOURCE_DIR / "build" / "default" / "halvard-counter"))


def wait_until(pred: Callable[[], object], timeout: float = 10.0, what: str = "condition",
               interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class AgentEnv:
    """The folders and environment of one agent installation."""

    def __init__(self, root: Path, cloud_url: str | None):
        self.root = root
        self.localappdata = root / "lad"
        self.runtime = root / "rt"
        self.config = root / "cfg"
        self.home = root / "home"
        for d in (self.runtime, self.config, self.home):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                 "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy")}
        self.env.update({
            "LOCALAPPDATA": str(self.localappdata),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_CONFIG_HOME": str(self.config),
            "HOME": str(self.home),
        })
        if cloud_url:
            self.env["ORBIX_CLOUD_URL"] = cloud_url

    @property
    def data_dir(self) -> Path:
        return self.localappdata / "HalvardCounter"

    @property
    def autostart_file(self) -> Path:
        return self.config / "autostart" / "kelvo-counter.desktop"

    @property
    def sockets(self) -> Path:
        return self.runtime / "HalvardCounter"


class Agent:
    """One running agent process."""

    def __init__(self, env: AgentEnv, args: list[str], binary: str = AGENT,
                 extra_env: dict[str, str] | None = None):
        self.env = env
        self.log_path = env.root / f"agent-{time.monotonic_ns()}.log"
        self.log = open(self.log_path, "wb")
        run_env = dict(env.env)
        run_env.update(extra_env or {})
        self.proc = subprocess.Popen([binary, *args], env=run_env, stdout=self.log, stderr=subprocess.STDOUT)

    def output(self) -> str:
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def wait_output(self, text: str, timeout: float = 10.0) -> str:
        return wait_until(lambda: text in self.output() and self.output(), timeout, f"agent output {text!r}")

    def tray(self, command: str, timeout: float = 5.0) -> str:
        path = self.env.sockets / "tray.sock"
        wait_until(path.exists, timeout, "tray socket")
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(timeout)
            s.connect(str(path))
            s.sendall(command.encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.decode().rstrip("\n")

    def tray_items(self) -> list[dict]:
        return json.loads(self.tray("items"))

    def click(self, title: str) -> None:
        item = next(i for i in self.tray_items() if i["title"] == title)
        assert self.tray(f"click {item['id']}") == "ok"

    def wait_ready(self, timeout: float = 10.0) -> None:
        wait_until(lambda: (self.env.sockets / "tray.sock").exists() or self.proc.poll() is not None,
                   timeout, "agent start")
        assert self.proc.poll() is None, f"agent ended early:\n{self.output()}"

    def wait(self, timeout: float = 15.0) -> int:
        return self.proc.wait(timeout)

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 15.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError(f"agent did not end within {timeout}s after signal {sig}:\n{self.output()}")
        self.log.close()
        return self.proc.returncode


@pytest.fixture
def cloud():
    c = DevCloud().start()
    yield c
    c.stop()


@pytest.fixture
def agent_env(tmp_path_factory, cloud) -> AgentEnv:
    # Short paths: socket file names must stay below the 108-byte limit.
    root = Path(tmp_path_factory.mktemp("a", numbered=True))
    return AgentEnv(root, cloud.url)


@pytest.fixture
def start_agent(agent_env):
    started: list[Agent] = []

    def start(*args: str, headless: bool = True, env: AgentEnv | None = None, binary: str = AGENT,
              extra_env: dict[str, str] | None = None, wait: bool = True) -> Agent:
        a = Agent(env or agent_env, (["--headless"] if headless else []) + list(args), binary, extra_env)
        started.append(a)
        if wait:
            a.wait_ready()
        return a

    yield start
    for a in started:
        if a.proc.poll() is None:
            a.stop()
    # Console windows that a tray process opened are not our children.
    for env in {id(a.env): a.env for a in started}.values():
        for pid in window_pids(env):
            end_pid(pid)


def window_pids(env: AgentEnv) -> list[int]:
    """Console window processes of this installation (by their activation sockets)."""
    return [int(p.name[4:-5]) for p in env.sockets.glob("win-*.sock")]


def end_pid(pid: int, timeout: float = 15.0) -> None:
    """Ends a process that may not be our child and waits until it is gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return

    def gone() -> bool:
        try:
            return Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z"
        except (FileNotFoundError, ProcessLookupError):
            return True

    wait_until(gone, timeout, f"process {pid} to end")


def copy_agent(dest_dir: Path) -> str:
    """A copy of the agent binary in another folder (a "moved" installation)."""
    dest_dir.mkdir(parents=True, exist_ok=True)
    dest = dest_dir / "halvard-counter"
    shutil.copy2(AGENT, dest)
    return str(dest)
