"""A private X display (Xvfb) and session bus for tests of graphical parts."""
from __future__ import annotations

import os
import select
import shutil
import subprocess
from pathlib import Path


class Xvfb:
    def __init__(self, screen: str = "1600x1000x24", dpi: int | None = None, noreset: bool = False):
        if not shutil.which("Xvfb"):
            raise RuntimeError("Xvfb is not installed")
        r, w = os.pipe()
        args = ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"]
        if dpi:
            args += ["-dpi", str(dpi)]
        if noreset:
            # Keep the resource database (Xft.dpi) when the last client goes.
            args += ["-noreset"]
        self.proc = subprocess.Popen(args, pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)


class SessionBus:
    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)


class TrayHost:
    """The fake StatusNotifierWatcher, running on `bus`."""

    def __init__(self, bus: SessionBus):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).with_name("sni_watcher.py"))],
                                     env=env, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def next_item(self, timeout: float = 20.0) -> tuple[str, str]:
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"no tray item registered within {timeout}s")
        name, path = self.proc.stdout.readline().split()
        return name, path

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)
