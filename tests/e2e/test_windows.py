"""The Windows program under Wine: start, autostart value, hand-over to the
running instance, the relay, a counting pass and the quit over the control pipe.

Runs when HV_WIN_AGENT names halvard-counter.exe and HV_WIN_CONTROL the test
build's hv-control.exe (CTest of the Windows preset sets both). All tests share
one Wine prefix (booting one takes seconds); each starts with an empty data
folder and no autostart value. Wine gives its programs the profile folders of
the prefix, so the data folder lives in the prefix's drive C:.
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import Agent, AgentEnv, wait_until
from seat import beat, probe, relay_up, request

WIN_AGENT = os.environ.get("HV_WIN_AGENT", "")
WIN_CONTROL = os.environ.get("HV_WIN_CONTROL", "")

pytestmark = pytest.mark.skipif(
    not (WIN_AGENT and WIN_CONTROL and shutil.which("wine")),
    reason="needs HV_WIN_AGENT (halvard-counter.exe), HV_WIN_CONTROL (hv-control.exe) and wine")

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
RUN_VALUE = "Kelvo智能控制-吧台端"
HANDED_OVER = "吧台端已在运行，切换到已有窗口"


class WinePrefix:
    def __init__(self, path: Path):
        self.path = path
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "all_proxy")}
        self.env.update({"WINEPREFIX": str(path), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})

    def run(self, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
        return subprocess.run(["wine", *args], env=self.env, capture_output=True, timeout=timeout)

    def boot(self) -> None:
        subprocess.run(["wineboot", "-i"], env=self.env, capture_output=True, timeout=300, check=True)

    def end(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=60)

    def local_appdata(self) -> Path:
        users = [p for p in (self.path / "drive_c" / "users").iterdir()
                 if p.name != "Public" and (p / "AppData" / "Local").is_dir()]
        assert len(users) == 1, users
        return users[0] / "AppData" / "Local"

    def run_values(self) -> dict[str, str]:
        """The autostart values, from an export (reg query prints in the console's code page)."""
        out = self.path / "run.reg"
        out.unlink(missing_ok=True)
        r = self.run("reg", "export", RUN_KEY, "Z:" + str(out).replace("/", "\\"), "/y")
        if r.returncode != 0:
            return {}
        text = out.read_bytes().decode("utf-16")
        values = {}
        for line in text.splitlines():
            if line.startswith('"') and '"="' in line:
                name, _, value = line.partition('"="')
                # .reg strings escape backslashes and quotes.
                values[name[1:]] = value[:-1].replace('\\"', '"').replace("\\\\", "\\")
            elif line.startswith('"') and "=" in line:
                name, _, kind = line.partition('"=')
                values[name[1:]] = f"<{kind.split(':')[0]}>"
        return values

    def delete_run_value(self) -> None:
        self.run("reg", "delete", RUN_KEY, "/v", RUN_VALUE, "/f")


class WineEnv(AgentEnv):
    def __init__(self, root: Path, cloud_url: str, prefix: WinePrefix):
        super().__init__(root, cloud_url)
        self.prefix = prefix
        self.env.update(prefix.env)
        self._data_dir = prefix.local_appdata() / "HalvardCounter"

    @property
    def data_dir(self) -> Path:
        return self._data_dir


class WineAgent(Agent):
    def __init__(self, env: WineEnv, args: list[str]):
        super().__init__(env, [WIN_AGENT, *args], binary="wine")

    def tray(self, command: str, timeout: float = 5.0) -> str:
        r = self.env.prefix.run(WIN_CONTROL, "--wait", str(int(timeout * 1000)), command, timeout=timeout + 30)
        assert r.returncode == 0, f"control pipe: {r.stderr.decode(errors='replace')}\n{self.output()}"
        return r.stdout.decode().rstrip("\r\n")

    def wait_ready(self, timeout: float = 20.0) -> None:
        wait_until(lambda: relay_up() or self.proc.poll() is not None, timeout, "relay answering")
        assert self.proc.poll() is None, f"agent ended early:\n{self.output()}"

    def quit(self, timeout: float = 15.0) -> int:
        self.click("退出")
        code = self.wait(timeout)
        self.log.close()
        return code


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = WinePrefix(Path(tmp_path_factory.mktemp("wine")) / "prefix")
    p.boot()
    yield p
    p.end()


@pytest.fixture
def win_env(tmp_path_factory, cloud, prefix) -> WineEnv:
    env = WineEnv(Path(tmp_path_factory.mktemp("w", numbered=True)), cloud.url, prefix)
    shutil.rmtree(env.data_dir, ignore_errors=True)
    prefix.delete_run_value()
    return env


@pytest.fixture
def start_win(win_env):
    started: list[WineAgent] = []

    def start(*args: str, wait: bool = True) -> WineAgent:
        a = WineAgent(win_env, ["--headless", *args])
        started.append(a)
        if wait:
            a.wait_ready()
        return a

    yield start
    for a in started:
        if a.proc.poll() is None:
            try:
                a.quit()
            except Exception:  # noqa: BLE001 - the test failed already; do not leave it running
                a.proc.kill()
                a.proc.wait()


def test_start_writes_the_autostart_value_and_a_second_start_hands_over(start_win, win_env, cloud):
    first = start_win()
    exe = subprocess.run(["winepath", "-w", WIN_AGENT], env=win_env.env, capture_output=True,
                         text=True, check=True).stdout.strip()
    wait_until(lambda: RUN_VALUE in win_env.prefix.run_values(), 10, "autostart value")
    assert win_env.prefix.run_values()[RUN_VALUE] == f'"{exe}"'
    assert "启动，数据目录：" in first.output()

    win_env.prefix.delete_run_value()
    cloud.clear_recorded()
    second = start_win(wait=False)
    assert second.wait(timeout=30) == 0
    assert HANDED_OVER in second.output()
    assert RUN_VALUE not in win_env.prefix.run_values(), "the second instance must not touch autostart"
    assert cloud.recorded() == []
    assert first.proc.poll() is None


def test_relay_serves_beats_status_discovery_and_the_cached_installer(start_win, win_env):
    a = start_win()
    assert probe() is None, "no installer: the relay stays silent"
    assert request("GET", "/client.exe")[::2] == (503, b"no cache")
    assert beat({"no": "1", "code": "C"}) == (200, b'{"ok":true}')
    status = json.loads(request("GET", "/status")[2])
    assert list(status) == ["version", "sha256", "size", "hits", "bytes", "probes"]
    assert a.quit() == 0

    installer = b"MZ" + os.urandom(200_000)
    (win_env.data_dir / "client-cache.exe").write_bytes(installer)
    start_win()
    assert probe() == b"ORBIX-RELAY 17654"
    status, headers, data = request("GET", "/client.exe")
    assert status == 200 and data == installer
    assert headers["content-length"] == str(len(installer))


def test_a_counting_pass_reports_the_live_loopback_hosts(start_win, win_env, cloud):
    win_env.data_dir.mkdir(parents=True, exist_ok=True)
    (win_env.data_dir / "cafe-code.txt").write_text("CAFE-W", encoding="utf-8")
    cloud.answer("GET", "/c/config", {"ok": True, "mode": "ping", "from": "127.0.0.1", "to": "127.0.0.8",
                                      "every": 5})
    start_win()
    assert cloud.wait_for("/c/config", timeout=20)[0]["args"]["code"] == ["CAFE-W"]
    body = cloud.wait_for("/c/ping", timeout=40)[0]["json"]
    assert sorted(x["ip"] for x in body["alive"]) == [f"127.0.0.{i}" for i in range(1, 9)]
    assert (body["code"], body["total"], body["ver"]) == ("CAFE-W", 8, "1.7.14")


def test_quit_over_the_control_pipe_ends_cleanly_and_closes_both_ports(start_win, win_env):
    win_env.data_dir.mkdir(parents=True, exist_ok=True)
    (win_env.data_dir / "client-cache.exe").write_bytes(b"MZ")
    a = start_win()
    assert probe() == b"ORBIX-RELAY 17654"
    titles = [i["title"] for i in json.loads(a.tray("items")) if not i["separator"]]
    assert titles == ["打开吧台界面", "开机自动启动", "退出"]
    began = time.monotonic()
    assert a.quit() == 0
    assert time.monotonic() - began < 10
    assert "已退出" in a.output()
    assert "没有按时结束" not in a.output()
    assert not relay_up()
    assert probe() is None


def test_a_data_folder_that_cannot_be_made_is_reported_and_the_agent_runs_on(start_win, win_env):
    win_env.data_dir.parent.mkdir(parents=True, exist_ok=True)
    win_env.data_dir.write_text("a file where a folder should be")
    try:
        a = start_win()
        a.wait_output("数据目录不可写")
        assert beat({"no": "1", "code": "C"}) == (200, b'{"ok":true}')
        assert a.quit() == 0
    finally:
        win_env.data_dir.unlink()


def test_the_window_role_without_a_browser_says_what_to_install_and_ends(win_env):
    # No Edge or Chrome in a Wine prefix: the runtime check names them (the
    # box cannot be shown here and goes to the log).
    r = win_env.prefix.run(WIN_AGENT, "--window", timeout=60)
    err = r.stderr.decode(errors="replace")
    assert r.returncode == 1, err
    assert "浏览器窗口创建失败：没有找到 Microsoft Edge 或 Google Chrome 浏览器" in err
    assert "未检测到Microsoft Edge 或 Google Chrome 浏览器。" in err and "https://www.microsoft.com/edge/download" in err


FAKE_BROWSER = os.environ.get("HV_WIN_FAKE_BROWSER", "")
APP_PATHS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe"


@pytest.mark.skipif(not FAKE_BROWSER, reason="needs HV_WIN_FAKE_BROWSER (fake-browser.exe)")
def test_the_window_drives_the_browser_registered_as_edge_over_inherited_pipes(win_env, cloud, tmp_path):
    # Found where a real Edge registers itself; started with the pipe handles.
    exe = subprocess.run(["winepath", "-w", FAKE_BROWSER], env=win_env.env, capture_output=True, text=True,
                         check=True).stdout.strip()
    assert win_env.prefix.run("reg", "add", APP_PATHS, "/ve", "/d", exe, "/f").returncode == 0
    try:
        log = tmp_path / "browser.txt"
        r = subprocess.run(["wine", WIN_AGENT, "--window"], capture_output=True, timeout=120,
                           env={**win_env.env, "HV_FAKE_BROWSER_CODE": "CAFE-WINE-7",
                                "HV_FAKE_BROWSER_LOG": "Z:" + str(log).replace("/", "\\")})
        err = r.stderr.decode(errors="replace")
        assert r.returncode == 0, err
        assert (win_env.data_dir / "cafe-code.txt").read_text(encoding="utf-8") == "CAFE-WINE-7", err
        assert "吧台界面窗口已关闭" in err
        line = log.read_text(encoding="utf-8", errors="replace")
        assert "--remote-debugging-pipe" in line and "--remote-debugging-io-pipes=" in line
        assert "--remote-debugging-port" not in line
        assert "--user-data-dir=" in line and "console-browser" in line
        assert cloud.recorded("/counter") == [], "the fake browser loads nothing"
    finally:
        win_env.prefix.run("reg", "delete", APP_PATHS, "/f")
