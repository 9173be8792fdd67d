"""The Windows program under Wine: start, autostart value, hand-over to the
running instance, the relay, a counting pass, the quit over the control pipe
and the program replacing itself with a newer version.

Runs when HV_WIN_AGENT names halvard-counter.exe and HV_WIN_CONTROL the test
build's hv-control.exe (CTest of the Windows preset sets both). All tests share
one Wine prefix (booting one takes seconds); each starts with an empty data
folder and no autostart value. Wine gives its programs the profile folders of
the prefix, so the data folder lives in the prefix's drive C:.
"""
from __future__ import annotations

import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
from contextlib import contextmanager
from datetime import datetime
from pathlib import Path

import pytest

from conftest import Agent, AgentEnv, wait_until
from cafe_pc import CafePC, answer_with_icons, discover, icon_hash, png, raw_json
from cafe_pc import request as lan_request
from seat import beat, probe, relay_up, request
from test_desk_release import package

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


def test_the_cloud_desktop_logs_in_and_serves_the_pcs(start_win, win_env, cloud):
    # A client release in one top folder, unpacked on Windows paths.
    release_files = {"Frescolite.exe": b"MZ" + bytes(range(256)) * 40, "lib/render.dll": b"render" * 100}
    release = package(release_files, top="Frescolite-2.1.0/")
    release_sha = cloud.add_desk_media(release)
    config = json.loads(json.dumps(cloud.desk_config))
    config["client_release"] = {"version": "2.1.0", "url": f"/media/{release_sha}.zip", "sha256": release_sha,
                                "size": len(release)}
    cloud.set_desk_config(config)
    win_env.data_dir.mkdir(parents=True, exist_ok=True)
    (win_env.data_dir / "cafe-code.txt").write_text("CAFE-W", encoding="utf-8")
    win_env.env["HV_TEST_DESK_START_MS"] = "200"
    win_env.env["HV_TEST_DESK_STEP_MS"] = "600"
    a = start_win()
    pc = CafePC("00:1a:2b:3c:4d:5e", "PC-W")
    wait_until(lambda: _answers(pc), 40, "the PCs' configuration")
    login = cloud.recorded("/desk/api/bar/login")[0]
    assert json.loads(login["body"])["code"] == "CAFE-W"
    assert re.fullmatch(r"counter-.+", json.loads(login["body"])["bar_id"])

    status, cfg = pc.config()
    assert status == 200 and cfg["config_version"] == cloud.desk_config["config_version"]
    cafe = cloud.desk_config["cafe"]["name"]
    found = discover()
    assert found is not None
    assert found.raw == b"WALLCASTER_BAR " + json.dumps(
        {"port": 18900, "cafe": cafe, "host": False, "mac": None}, ensure_ascii=False,
        separators=(",", ":")).encode()
    status, reply = pc.heartbeat()
    assert status == 200 and reply["commands"] == [] and reply["sec_ack"] == 0
    status, _, body = lan_request("127.0.0.1", "POST", "/lan/status")
    assert json.loads(body)["cafe"] == cafe
    desk = win_env.data_dir / "desk"
    assert (desk / "last_sync.json").read_bytes() == cloud.desk_sync_body()
    assert "客户端上线：PC-W 00-1A-2B-3C-4D-5E" in (desk / "desk.log").read_text(encoding="utf-8")

    # Every media file is downloaded through WinHTTP, verified and served, whole and in part.
    media = [w for w in cloud.desk_config["wallpapers"] if w["type"] not in ("url", "design")]
    assert len(media) == 4
    for w in media:
        sha = w["sha256"].lower()
        data = cloud.desk_media[sha]
        whole = wait_until(lambda: (f := pc.fetch_file(sha)).status == 200 and f, 40, f"{w['name']} to be served")
        assert whole.body == data
        part = pc.fetch_file(sha, range=(1, 10))
        assert part.status == 206 and part.body == data[1:11]
    assert not [p.name for p in (desk / "cache").iterdir() if p.name.endswith(".part")]

    # The release is unpacked, listed and served file by file.
    wait_until(lambda: lan_request("127.0.0.1", "GET", "/lan/client/manifest")[0] == 200, 40, "the client release")
    listed = json.loads(lan_request("127.0.0.1", "GET", "/lan/client/manifest")[2])
    assert [f["path"] for f in listed["files"]] == ["Frescolite.exe", "lib/render.dll"]
    for path, data in release_files.items():
        status, _, body = lan_request("127.0.0.1", "GET", "/lan/client/2.1.0/" + path)
        assert status == 200 and body == data, path
    assert sorted(p.name for p in (desk / "cache" / "client").iterdir()) == ["2.1.0"]

    # The next report brings a command for this PC; its heartbeat takes it once.
    cloud.desk_queue_command({"id": 7, "type": "notify", "target": {"macs": ["00-1A-2B-3C-4D-5E"]},
                              "payload": {"text": "你好"}})
    wait_until(lambda: pc.heartbeat()[0] == 200 and pc.commands, 20, "the command")
    assert [(c["id"], c["payload"]) for c in pc.commands] == [(7, {"text": "你好"})]
    assert pc.heartbeat()[1]["commands"] == []

    # Remote view: the cloud's request reaches the PC's agent through WinHTTP;
    # the answer comes back compressed, its icons uploaded once.
    agent = pc.start_agent()
    try:
        assert pc.heartbeat()[0] == 200
        agent.set_answer("apps", raw=raw_json(answer_with_icons("apps", 3, seed=500)))
        rid = cloud.desk_rpc_queue({"mac": "00-1A-2B-3C-4D-5E", "method": "apps"})["id"]
        result = cloud.desk_rpc_wait(rid, 40)
        assert result["body"]["ok"] is True and result.get("gzip_level_ok") is True, result
        hashes = sorted(icon_hash(png(500 + i)) for i in range(3))
        assert sorted(x["icon_hash"] for x in result["answer"]["apps"]) == hashes
        assert not any("icon" in x for x in result["answer"]["apps"])
        wait_until(lambda: sorted(cloud.desk_icons()["stored"]) == hashes, 20, "the icons")
        assert agent.recorded("apps")[0]["headers"]["user-agent"] == "Wallcaster/1.7.14"
    finally:
        pc.stop_agent()
    rid = cloud.desk_rpc_queue({"mac": "00-1A-2B-3C-4D-5E", "method": "apps"})["id"]
    assert cloud.desk_rpc_wait(rid, 40)["body"] == {"ok": False, "error": "无法连接到该机器（可能已关机或被防火墙拦截）"}

    assert a.quit() == 0
    assert discover() is None
    with pytest.raises(OSError):
        lan_request("127.0.0.1", "GET", "/lan/status", timeout=2)


def _answers(pc: CafePC) -> bool:
    try:
        return pc.config()[0] == 200
    except OSError:
        return False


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


# --- the program replacing itself -------------------------------------------
#
# Each test installs a copy of the program in C:\Kelvo (stripped of debug
# information: a package is 64 MiB at most); the "new version" is that copy
# with bytes appended, which runs unchanged. The manifest is read 300 ms after
# the start and then every 400 ms (test builds only). A Wine process maps its
# program file, and the name of that mapping follows a rename of the file: it
# tells which file a process runs from now.

PROGRAM = "halvard-counter.exe"
NEW_VERSION = "1.7.15"
MANIFEST = "/download/manifest.json"
# The block's end is written in local time with its offset. A zone of the
# POSIX form reads alike to the Linux C library (which Wine asks for the
# system's zone) and to the Windows C runtime (which reads TZ itself).
FAST = {"HV_TEST_MANIFEST_FIRST_MS": "300", "HV_TEST_MANIFEST_EVERY_MS": "400",
        "HV_TEST_CONFIG_REFRESH_MS": "300", "TZ": "CST-8"}
DAY = 24 * 3600


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def patch_writer() -> str | None:
    """The tool devcloud makes its patches with, when this machine has one."""
    from devcloud import find_mkpatch
    return find_mkpatch()


def mapped_from(folder: Path) -> dict[int, str]:
    """Processes that run a program file of `folder`: pid -> the file's name now."""
    found = {}
    inside = str(folder) + "/"
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            maps = (d / "maps").read_text(errors="replace")
        except OSError:
            continue
        for line in maps.splitlines():
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith(inside):
                found[int(d.name)] = fields[5]
                break
    return found


def command_line(pid: int) -> list[str]:
    """A Wine process's Windows command line, split as it was started."""
    try:
        words = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")
    except OSError:
        return []
    while words and not words[-1]:
        words.pop()
    return words


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class FolderWatch:
    """The creations, renames and deletions in one folder, as the kernel
    reports them: a name that exists only for a moment is seen all the same."""

    MASK = 0x100 | 0x200 | 0x40 | 0x80  # IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO

    def __init__(self, folder: Path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert libc.inotify_add_watch(self.fd, bytes(folder), self.MASK) >= 0, os.strerror(ctypes.get_errno())
        self.seen: list[tuple[str, ...]] = []
        self._moving: dict[int, str] = {}

    def events(self) -> list[tuple[str, ...]]:
        """("create", name), ("delete", name) and ("rename", from, to), in order."""
        while True:
            try:
                buf = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return list(self.seen)
            at = 0
            while at < len(buf):
                _, mask, cookie, n = struct.unpack_from("iIII", buf, at)
                name = buf[at + 16:at + 16 + n].rstrip(b"\0").decode(errors="replace")
                at += 16 + n
                if mask & 0x100:
                    self.seen.append(("create", name))
                elif mask & 0x200:
                    self.seen.append(("delete", name))
                elif mask & 0x40:
                    self._moving[cookie] = name
                elif mask & 0x80:
                    self.seen.append(("rename", self._moving.pop(cookie, "?"), name))

    def close(self) -> None:
        os.close(self.fd)


class InstalledAgent(WineAgent):
    """The program started from an installation folder rather than the build."""

    def __init__(self, env: WineEnv, program: str, args: list[str], extra_env: dict[str, str] | None = None):
        Agent.__init__(self, env, [program, *args], binary="wine", extra_env=extra_env)


class WinInstall:
    """The program installed in C:\\Kelvo, with its data and update cache."""

    def __init__(self, env: WineEnv, builds: dict[str, bytes]):
        self.env = env
        self.old, self.new = builds["old"], builds["new"]
        self.folder = env.prefix.path / "drive_c" / "Kelvo"
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir(parents=True)
        self.program = self.folder / PROGRAM
        self.program.write_bytes(self.old)
        self.win_program = "C:\\Kelvo\\" + PROGRAM
        self.update_dir = env.prefix.local_appdata() / "kelvo" / "update"
        shutil.rmtree(self.update_dir, ignore_errors=True)
        env.data_dir.mkdir(parents=True, exist_ok=True)
        (env.data_dir / "cafe-code.txt").write_text("U6-CAFE", encoding="utf-8")
        self.started: list[InstalledAgent] = []

    def start(self, *args: str, **extra: str) -> InstalledAgent:
        a = InstalledAgent(self.env, self.win_program, ["--headless", *args], {**FAST, **extra})
        self.started.append(a)
        return a

    def beside(self, suffix: str) -> Path:
        return self.folder / (PROGRAM + suffix)

    @property
    def state_file(self) -> Path:
        return self.update_dir / "counter-update-state.json"

    def names(self) -> list[str]:
        return sorted(p.name for p in self.folder.iterdir())

    def processes(self) -> dict[int, str]:
        return mapped_from(self.folder)

    def trays(self) -> dict[int, str]:
        return {pid: f for pid, f in self.processes().items() if command_line(pid)[1:2] != ["--window"]}

    def end_all(self) -> None:
        for a in self.started:
            if a.proc.poll() is None:
                a.proc.kill()
                a.proc.wait()
            a.log.close()
        # The programs the installation started itself are not our children.
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not any(alive(pid) for pid in self.processes()), 30, "the installation's processes gone")
        wait_until(lambda: not relay_up(), 30, "the relay port free")


@pytest.fixture(scope="module")
def win_builds(tmp_path_factory) -> dict[str, bytes]:
    d = tmp_path_factory.mktemp("win-builds")
    old = d / PROGRAM
    subprocess.run(["x86_64-w64-mingw32-strip", "--strip-debug", "-o", str(old), WIN_AGENT], check=True,
                   timeout=120)
    data = old.read_bytes()
    return {"old": data, "new": data + b"\0next build\0" + os.urandom(64)}


@pytest.fixture
def win_install(win_env, win_builds, cloud):
    # No counting scans: only the configuration request (which carries the
    # update error) matters here.
    cloud.answer("GET", "/c/config", {"ok": True, "mode": "off"})
    inst = WinInstall(win_env, win_builds)
    yield inst
    inst.end_all()
    # A block left behind would hold back the next test's update.
    shutil.rmtree(inst.update_dir, ignore_errors=True)
    shutil.rmtree(inst.folder, ignore_errors=True)


def fetches(cloud) -> int:
    return len(cloud.recorded(MANIFEST))


def after_syncs(cloud, n: int = 3, timeout: float = 30) -> None:
    """Returns once a whole manifest sync ran after this call (n fetches on)."""
    cloud.wait_for(MANIFEST, fetches(cloud) + n, timeout)


def uerrs(cloud) -> list[str]:
    return [r["args"].get("uerr", [""])[0] for r in cloud.recorded("/c/config")]


def downloads(cloud, url: str) -> tuple[int, int]:
    """(patch requests, whole downloads) for a package."""
    return len(cloud.recorded(url + "/patch")), len(cloud.recorded(url))


def quit_tray(prefix: WinePrefix) -> None:
    """Quits whichever tray of the prefix answers its control pipe, by its menu."""
    r = prefix.run(WIN_CONTROL, "--wait", "10000", "items", timeout=60)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    item = next(i for i in json.loads(r.stdout) if i["title"] == "退出")
    r = prefix.run(WIN_CONTROL, "--wait", "10000", f"click {item['id']}", timeout=60)
    assert r.stdout.decode().strip() == "ok", r.stderr.decode(errors="replace")


def check_block(inst: WinInstall, key: str, error: str, seconds: int) -> None:
    pairs = json.loads(inst.state_file.read_text(encoding="utf-8"), object_pairs_hook=list)
    assert [k for k, _ in pairs] == ["key", "until", "error"]
    rec = dict(pairs)
    assert (rec["key"], rec["error"]) == (key, error)
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?([+-]\d\d:\d\d)", rec["until"])
    assert m, f"not an RFC 3339 time with a zone offset: {rec['until']!r}"
    assert m.group(3) == "+08:00", "written in the local zone"
    frac = (m.group(2) or "0")[:6].ljust(6, "0")
    left = datetime.fromisoformat(f"{m.group(1)}.{frac}{m.group(3)}").timestamp() - time.time()
    assert seconds - 300 < left <= seconds, left


@pytest.mark.parametrize("by_patch", [True, False], ids=["patch", "whole"])
def test_the_update_replaces_the_running_program_and_the_new_one_takes_over(win_install, cloud, by_patch):
    inst = win_install
    if by_patch and patch_writer() is None:
        pytest.skip("no patch writer (mkpatch) on this machine")
    cloud.patch_enabled = by_patch
    entry = cloud.publish("counter", inst.new, NEW_VERSION)
    cloud.add_base(inst.old)
    watch = FolderWatch(inst.folder)
    try:
        old = inst.start()
        assert old.wait(90) == 0, old.output()
        assert "新版吧台端已启动，旧版退出" in old.output()
        # The new program removes the moved-aside one at its start.
        wait_until(lambda: not inst.beside(".old").exists(), 30, "P.old removed")
        events = watch.events()
    finally:
        watch.close()
    if by_patch:
        # Rebuilt from a patch against the running program.
        patch = cloud.recorded(entry["url"] + "/patch")
        assert [r["args"] for r in patch] == [{"from": [sha(inst.old)], "to": [entry["sha256"]]}]
        assert cloud.recorded(entry["url"]) == []
    else:
        assert downloads(cloud, entry["url"]) == (1, 1)  # the patch refused, then the whole package
    assert inst.program.read_bytes() == inst.new
    assert (inst.update_dir / f"pkg-{entry['sha256']}.exe").read_bytes() == inst.new

    # On disk: the running program moved aside, the new one put in its place,
    # and the moved one deleted - nothing else.
    p, new, prev = PROGRAM, PROGRAM + ".new", PROGRAM + ".old"
    swap = [e for e in events if e in (("rename", p, prev), ("rename", new, p), ("delete", prev))]
    assert swap == [("rename", p, prev), ("rename", new, p), ("delete", prev)], events
    present = set()
    for e in events[:events.index(("rename", p, prev))]:
        present.discard(e[1])
        if e[0] != "delete":
            present.add(e[-1])
    assert new in present, "the new program is written before anything is renamed"
    touched = {name for e in events for name in e[1:]}
    assert all(n in (p, new, prev) or (n.startswith(new + ".") and n.endswith(".tmp")) for n in touched), touched

    # The new program runs from the same file, headless as the old one was.
    trays = wait_until(lambda: inst.trays(), 30, "the new program")
    assert list(trays.values()) == [str(inst.program)]
    new_pid = next(iter(trays))
    assert command_line(new_pid) == [inst.win_program, "--headless"]
    cloud.clear_recorded()
    assert cloud.wait_for("/c/config", timeout=30)[0]["args"]["code"] == ["U6-CAFE"]
    wait_until(relay_up, 30, "the new program's relay")
    assert inst.names() == [PROGRAM]

    # The manifest now names the running program: nothing more is due.
    after_syncs(cloud)
    assert inst.trays() == {new_pid: str(inst.program)}
    assert inst.program.read_bytes() == inst.new
    assert downloads(cloud, entry["url"]) == (0, 0)
    assert set(uerrs(cloud)) == {""}
    assert not inst.state_file.exists()
    # (The new program writes to the old one's output.)
    out = old.output()
    assert out.count("新版吧台端已启动") == 1
    assert f"清单里的吧台端 {NEW_VERSION} 就是正在运行的这一版" in out

    # A whole tray: it answers its control pipe and quits when asked.
    quit_tray(inst.env.prefix)
    wait_until(lambda: not alive(new_pid), 30, "the new program to quit")
    assert not relay_up()
    assert "吧台端已退出" in old.output()


def test_a_new_program_that_cannot_start_is_rolled_back_and_blocks_every_update(win_install, cloud):
    inst = win_install
    cloud.patch_enabled = False
    garbage = b"NOT A PROGRAM\r\n" + os.urandom(4096)
    entry = cloud.publish("counter", garbage, NEW_VERSION)
    a = inst.start()
    a.wait_output("吧台端升级失败，保持原版本运行，24 小时内不再试", 90)
    text = wait_until(lambda: next((u for u in uerrs(cloud) if u), None), 30, "the error reported to the cloud")
    cause = text.removeprefix(f"升到 {NEW_VERSION} 失败：无法启动 {inst.win_program}：")
    assert cause and cause != text, text
    check_block(inst, "", text, DAY)

    # The old program is back under its name and runs on from it; the new one
    # waits beside it, and in the package cache.
    assert inst.program.read_bytes() == inst.old
    assert inst.beside(".new").read_bytes() == garbage
    assert inst.names() == [PROGRAM, PROGRAM + ".new"]
    assert (inst.update_dir / f"pkg-{entry['sha256']}.exe").read_bytes() == garbage
    assert inst.processes() == {a.proc.pid: str(inst.program)}
    assert relay_up()

    # Not tried again; the error goes with every configuration request.
    after_syncs(cloud)
    assert a.output().count("吧台端升级失败") == 1
    assert downloads(cloud, entry["url"]) == (1, 1)
    assert uerrs(cloud)[-1] == text
    assert a.quit() == 0


@contextmanager
def fake_edge(prefix: WinePrefix):
    """The fake browser registered where a real Edge registers itself."""
    exe = subprocess.run(["winepath", "-w", FAKE_BROWSER], env=prefix.env, capture_output=True, text=True,
                         check=True).stdout.strip()
    assert prefix.run("reg", "add", APP_PATHS, "/ve", "/d", exe, "/f").returncode == 0
    try:
        yield
    finally:
        prefix.run("reg", "delete", APP_PATHS, "/f")


@pytest.mark.skipif(not FAKE_BROWSER, reason="needs HV_WIN_FAKE_BROWSER (fake-browser.exe)")
def test_the_console_window_is_ended_before_the_swap_and_a_restart_finishes_from_the_cache(
        win_install, cloud, tmp_path):
    inst = win_install
    cloud.patch_enabled = False
    with fake_edge(inst.env.prefix):
        # Without a cloud address the console page never loads, and the fake
        # browser keeps its window open.
        log = tmp_path / "browser.txt"
        window = InstalledAgent(inst.env, inst.win_program, ["--window"],
                                {"ORBIX_CLOUD_URL": "", "HV_FAKE_BROWSER_LOG": "Z:" + str(log).replace("/", "\\")})
        inst.started.append(window)
        wait_until(lambda: log.exists() and log.read_text() or window.proc.poll() is not None, 60, "console window up")
        assert window.proc.poll() is None, window.output()

        a = inst.start(HV_TEST_SWAP_PAUSE="written")
        # With nothing to update, the window is left alone.
        after_syncs(cloud)
        assert window.proc.poll() is None, window.output()
        assert set(inst.processes()) == {window.proc.pid, a.proc.pid}
        entry = cloud.publish("counter", inst.new, NEW_VERSION)
        a.wait_output("升级测试暂停：written", 90)
        # By now the window has been ended (it did not close by itself), and
        # nothing has been renamed yet.
        assert window.proc.poll() == 0, window.output()
        assert "吧台界面窗口已关闭" not in window.output()
        assert inst.program.read_bytes() == inst.old
        assert inst.beside(".new").read_bytes() == inst.new
        assert inst.names() == [PROGRAM, PROGRAM + ".new"]
        assert inst.processes() == {a.proc.pid: str(inst.program)}
    assert downloads(cloud, entry["url"]) == (1, 1)

    # The agent dies right there; the next start finishes the update with the
    # package it kept, without downloading it again.
    a.proc.kill()
    a.wait()
    b = inst.start()
    assert b.wait(90) == 0, b.output()
    assert "新版吧台端已启动，旧版退出" in b.output()
    assert downloads(cloud, entry["url"]) == (1, 1)
    assert inst.program.read_bytes() == inst.new
    trays = wait_until(lambda: inst.trays(), 30, "the new program")
    assert list(trays.values()) == [str(inst.program)]
    wait_until(lambda: inst.names() == [PROGRAM], 30, "P.old removed")


def test_the_air_conditioner_executor_is_downloaded_started_and_ended_at_quit(start_win, win_env, cloud):
    standin = Path(WIN_AGENT).parent / "tests" / "midea-agent-standin.exe"
    if not standin.exists():
        pytest.fail(f"{standin} is missing: build the windows preset first")
    entry = cloud.publish("midea", standin.read_bytes(), "3.0.1")
    win_env.data_dir.mkdir(parents=True, exist_ok=True)
    (win_env.data_dir / "cafe-code.txt").write_text("CAFE-W", encoding="utf-8")
    cloud.answer("GET", "/c/config", {"ok": True, "mode": "", "eco": "midea"})
    win_env.env.update({"HV_TEST_CONFIG_REFRESH_MS": "500", "HV_TEST_MIDEA_CMDS_MS": "500"})
    a = start_win()

    exec_dir = win_env.data_dir / "midea"
    started = wait_until(lambda: (exec_dir / "standin-started.json").exists()
                         and json.loads((exec_dir / "standin-started.json").read_text(encoding="utf-8")), 90,
                         "executor start")
    assert started["argv"][:3] == ["--port", "8767", "--data"]
    assert started["argv"][3].endswith("\\HalvardCounter\\midea") and started["cwd"].endswith("\\HalvardCounter")
    assert (win_env.data_dir / "midea-agent.exe.ver").read_text() == f"3.0.1:{entry['sha256']}"
    # The bridge talks to it: the pull says the executor answers.
    wait_until(lambda: any("ag=1" in r["query"] for r in cloud.recorded("/c/midea/pull")), 30, "pull with ag=1")
    assert a.quit() == 0

    def port_closed() -> bool:
        with socket.socket() as s:
            s.settimeout(2)
            return s.connect_ex(("127.0.0.1", 8767)) != 0
    wait_until(port_closed, 10, "executor gone")
    assert "执行器已启动 :8767" in (win_env.data_dir / "midea.log").read_text(encoding="utf-8")


def test_a_dll_beside_the_program_is_never_loaded(win_env, cloud):
    """A DLL named like a system DLL in the program's folder (a Downloads
    folder anyone can write to) never runs inside the agent: the program
    imports only the system's known DLLs and loads the others from the system
    folder, even where the user's settings would prefer a native copy."""
    plant = os.environ.get("HV_WIN_PLANT_DLL", "")
    if not plant:
        pytest.skip("needs HV_WIN_PLANT_DLL (the test build's tests/plant/winhttp.dll)")
    folder = win_env.prefix.path / "drive_c" / "Downloads"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    program = folder / "halvard-counter.exe"
    shutil.copy2(WIN_AGENT, program)
    for name in ("winhttp.dll", "iphlpapi.dll", "mswsock.dll"):
        shutil.copy2(plant, folder / name)
    marker = folder / "loaded.txt"
    win_env.data_dir.mkdir(parents=True, exist_ok=True)
    (win_env.data_dir / "cafe-code.txt").write_text("CAFE-D", encoding="utf-8")
    overrides = win_env.env["WINEDLLOVERRIDES"] + ";winhttp,iphlpapi,mswsock=n,b"
    a = InstalledAgent(win_env, str(program), ["--headless"],
                       {"WINEDLLOVERRIDES": overrides, "HV_PLANT_MARKER": r"C:\Downloads\loaded.txt"})
    try:
        a.wait_ready()
        # WinHTTP works (from the system folder): the configuration is fetched.
        assert cloud.wait_for("/c/config", timeout=40)[0]["args"]["code"] == ["CAFE-D"]
        assert relay_up()
    finally:
        assert a.quit() == 0
    assert not marker.exists(), "loaded from beside the program: " + marker.read_bytes().decode("utf-16-le")
