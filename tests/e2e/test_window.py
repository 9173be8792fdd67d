"""The console window for real, under an Xvfb server of the test's own, in both
engines: WebKitGTK, and Chromium driven over its DevTools pipe (the engine of
the Windows program, selected on Linux by HV_CONSOLE_BROWSER).

Pages are served by devcloud. The agent is a test build: its help page reports
what it shows through a test-only bridge function, and screenshots of the
pages go to <build>/screenshots for a reviewer.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import struct
import subprocess
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

import xsession
from conftest import Agent, end_pid, wait_until, window_pids

TITLE = "吧台端 v1.7.14"
SCREEN = (2560, 1600)
BUILD_DIR = Path(os.environ.get("HV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "default"))
SHOTS = BUILD_DIR / "screenshots"
HEAL_CONFIRM = "会清掉本机缓存并重开吧台端，需要重新登录一次。继续？"
TOOLS = ("xwininfo", "xrdb", "xdotool", "xprop")


@pytest.fixture(scope="module")
def display():
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        pytest.skip(f"missing X tools {missing} (scripts/bootstrap installs x11-utils, x11-xserver-utils, xdotool)")
    try:
        x = xsession.Xvfb(screen=f"{SCREEN[0]}x{SCREEN[1]}x24", noreset=True)
    except RuntimeError as e:
        pytest.skip(f"no X server for the console window: {e} (scripts/bootstrap installs xvfb)")
    SHOTS.mkdir(parents=True, exist_ok=True)
    (SHOTS / "window-sizes.txt").unlink(missing_ok=True)
    yield x.display
    x.stop()


def xrun(display: str, *cmd: str, stdin: str | None = None) -> str:
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(cmd, env=env, input=stdin, capture_output=True, text=True, timeout=20, check=True).stdout


def set_dpi(display: str, dpi: int | None) -> None:
    """Sets (or clears) the desktop's Xft.dpi, which GTK reads at start."""
    xrun(display, "xrdb", "-nocpp", "-load", "-", stdin=f"Xft.dpi: {dpi}\n" if dpi else "")


def console_windows(display: str) -> list[dict]:
    out = xrun(display, "xwininfo", "-root", "-children")
    found = []
    for m in re.finditer(r'(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out):
        if m.group(2) == TITLE:
            wid, _, w, h, x, y = m.groups()
            found.append({"id": wid, "w": int(w), "h": int(h), "x": int(x), "y": int(y)})
    return found


def reports(agent: Agent, page: str) -> list[dict]:
    """The pages' self-reports (test builds) found in the agent's output."""
    got = []
    for line in agent.output().splitlines():
        _, sep, tail = line.partition("页面自检：")
        if sep:
            data = json.loads(tail)
            if data.get("page") == page:
                got.append(data)
    return got


def click(display: str, window: dict, rect: list[float], view: list[float] | None = None) -> None:
    """Clicks the middle of `rect` (page coordinates). A browser's app window
    draws its own title bar above the page: `view` (the page's inner size)
    tells how high it is."""
    top = window["h"] - int(view[1]) if view else 0
    x = window["x"] + int(rect[0] + rect[2] / 2)
    y = window["y"] + top + int(rect[1] + rect[3] / 2)
    xrun(display, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")


def png_pixel(path: Path, x: int, y: int) -> tuple[int, int, int]:
    """The RGB value of one pixel of an 8-bit RGB or RGBA PNG."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    width = ctype = 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, _, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6)
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    bpp = 4 if ctype == 6 else 3
    stride = width * bpp
    prev = bytearray(stride)
    for row in range(y + 1):
        start = row * (stride + 1)
        f, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
    px = prev[x * bpp:x * bpp + 3]
    # Cairo writes BGRA memory as RGBA PNG already; the order here is RGB.
    return px[0], px[1], px[2]


def close_to(got: tuple[int, int, int], want: tuple[int, int, int], tol: int = 6) -> bool:
    return all(abs(a - b) <= tol for a, b in zip(got, want))


class DeskPort:
    """Stands in for the tray's cloud-desktop port 18900 on loopback."""

    def __init__(self):
        self.requests: list[dict] = []
        port = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                port.requests.append({"path": self.path, "headers": dict(self.headers),
                                      "body": self.rfile.read(n) if n else b""})
                body = b'{"ok":true}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 18900), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# Each engine's own folder in the data directory.
PROFILE = {"webkitgtk": "webkitgtk", "chromium": "console-browser"}


def engine_env(engine: str) -> dict[str, str]:
    if engine == "webkitgtk":
        return {}
    # The test machines have no network beyond loopback, and run as root,
    # where Chromium's sandbox cannot start.
    args = ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return {"HV_CONSOLE_BROWSER": "chromium", "HV_TEST_BROWSER_ARGS": " ".join(args)}


@pytest.fixture(params=["webkitgtk", "chromium"])
def engine(request) -> str:
    if request.param == "chromium" and not shutil.which("chromium"):
        pytest.skip("no chromium (scripts/bootstrap installs it)")
    return request.param


@pytest.fixture
def x11(display, agent_env, engine):
    set_dpi(display, None)
    (SHOTS / engine).mkdir(parents=True, exist_ok=True)
    return {"DISPLAY": display, "HV_TEST_SNAPSHOT_DIR": str(SHOTS / engine), **engine_env(engine)}


def start_window(start_agent, x11: dict, **extra: str) -> Agent:
    return start_agent("--window", headless=False, extra_env={**x11, **extra}, wait=False)


def test_console_hands_over_the_code_and_keeps_its_page(start_agent, agent_env, cloud, x11, display, engine):
    cloud.console.update(code="CAFE-7788", call_ok=True, desk_sync=True, title="页面自己的标题")
    desk = DeskPort()
    try:
        a = start_window(start_agent, x11)
        code_file = agent_env.data_dir / "cafe-code.txt"
        wait_until(lambda: code_file.exists() and code_file.read_text() == "CAFE-7788", 30, "cafe code saved")
        wait_until(lambda: desk.requests, 10, "sync request on the desk port")
        req = desk.requests[0]
        assert req["path"] == "/lan/sync-now" and req["body"] == b""
        assert req["headers"].get("Content-Type") == "application/json"

        a.wait_output(f"页面截图：{SHOTS / engine / 'console.png'}", 20)
        # The page set its own title and called hvTitle: the window keeps its own.
        wins = console_windows(display)
        assert len(wins) == 1, wins
        if engine == "webkitgtk":  # a browser's app window shows the page's icon instead
            assert "_NET_WM_ICON(CARDINAL) = " in xrun(display, "xprop", "-id", wins[0]["id"], "_NET_WM_ICON")

        # The engine keeps its data in its own folder of the data directory.
        assert (agent_env.data_dir / PROFILE[engine]).is_dir()
        for stray in (agent_env.home / ".local" / "share" / "webkitgtk", agent_env.home / ".cache" / "webkitgtk",
                      agent_env.home / ".config" / "chromium"):
            assert not stray.exists(), stray

        # Past the 12-second watch: the console stays.
        loaded = cloud.recorded("/counter")[0]["time"]
        time.sleep(max(0.0, loaded + 14 - time.time()))
        assert reports(a, "fallback") == []
        assert len(cloud.recorded("/counter")) == 1
        assert a.proc.poll() is None
        assert a.stop() == 0
        assert window_pids(agent_env) == [], "the activation socket goes with the window"
    finally:
        desk.close()


def test_the_console_asks_the_running_tray_for_a_desk_sync(start_agent, agent_env, cloud, x11, engine):
    if engine != "webkitgtk":
        pytest.skip("the bridge call is the same with either engine; one is enough here")
    agent_env.data_dir.mkdir(parents=True, exist_ok=True)
    (agent_env.data_dir / "cafe-code.txt").write_text("CAFE-7788", encoding="utf-8")
    start_agent(extra_env={"HV_TEST_DESK_START_MS": "200"})
    syncs = lambda: len(cloud.recorded("/desk/api/bar/sync"))  # noqa: E731
    wait_until(lambda: syncs() == 1, 30, "the tray's first desk sync")
    cloud.console.update(code="CAFE-7788", call_ok=True, desk_sync=True)
    start_window(start_agent, x11)
    # The next sync of its own would be a report 30 s later: this one is the page's.
    wait_until(lambda: syncs() == 2, 20, "a sync asked for by the console page")


@pytest.mark.parametrize("dpi,size", [(None, (1280, 820)), (144, (1920, 1230))])
def test_window_size_follows_the_dpi_and_is_centred(start_agent, agent_env, x11, display, dpi, size):
    set_dpi(display, dpi)
    a = start_window(start_agent, x11)
    want = (*size, (SCREEN[0] - size[0]) // 2, (SCREEN[1] - size[1]) // 2)
    wait_until(lambda: console_windows(display), 30, "console window")
    # The window is mapped first and placed a moment later: wait for it to settle.
    try:
        wait_until(lambda: any((w["w"], w["h"], w["x"], w["y"]) == want for w in console_windows(display)), 10,
                   "final geometry")
    except TimeoutError:
        pass  # the assertions below say what it is instead
    w = wait_until(lambda: console_windows(display), 10, "console window")[0]
    with open(SHOTS / "window-sizes.txt", "a", encoding="utf-8") as f:
        f.write(f"{x11.get('HV_CONSOLE_BROWSER') or 'webkitgtk'} Xft.dpi={dpi or 'unset'}: {w['w']}x{w['h']}+{w['x']}+{w['y']} on {SCREEN[0]}x{SCREEN[1]}\n")
    assert (w["w"], w["h"]) == size
    # A browser places windows in its own units (pixels / scale): centred to
    # within that rounding.
    slack = 2 if x11.get("HV_CONSOLE_BROWSER") else 0
    assert abs(w["x"] - (SCREEN[0] - size[0]) // 2) <= slack and abs(w["y"] - (SCREEN[1] - size[1]) // 2) <= slack, w
    assert a.stop() == 0


def test_blank_console_gets_the_help_page_and_reload_rearms_the_watch(start_agent, agent_env, cloud, x11, display,
                                                                     engine):
    cloud.console.update(code="", call_ok=False)
    a = start_window(start_agent, x11)
    first = wait_until(lambda: reports(a, "fallback"), 40, "help page")[0]
    # A browser's app window shows the document's title, so there the fixed
    # window title is pinned over the page's own.
    assert first["title"] == ("吧台端" if engine == "webkitgtk" else TITLE)
    assert first["lang"] == "zh-CN" and first["charset"] == "UTF-8"
    texts = [(tag, text) for tag, text, _ in first["parts"]]
    assert texts == [
        ("h1", "界面没能加载出来"),
        ("p", "吧台端连上了，但页面没画出来。常见的原因有三个："),
        ("li", "店里网络不通，或者被路由器/防火墙拦住了"),
        ("li", "这台机器的浏览器组件（WebView2）需要修复"),
        ("li", "安全软件把它拦了，把吧台端加进白名单就好"),
        ("button", "重新加载"),
        ("button", "修复后重启"),
        ("p", "两个都试过还是这样，联系客服：微信 kelvo-support，电话 400-000-0000"),
    ]
    rects = [rect for _, _, rect in first["parts"]]
    reload_btn, heal_btn = rects[5], rects[6]
    assert reload_btn[1] == heal_btn[1] and reload_btn[0] + reload_btn[2] <= heal_btn[0], "buttons side by side"
    card = first["card"]
    assert card[2] == 560 and abs(card[0] + card[2] / 2 - first["view"][0] / 2) <= 1, "a centred 560 px card"
    assert first["primary_bg"] == "rgb(63, 81, 181)"
    assert first["font"].startswith('"Microsoft YaHei UI"')

    # It really is on screen: the picture has the indigo button and the pale background.
    shot = SHOTS / engine / "fallback.png"
    a.wait_output(f"页面截图：{shot}", 20)
    assert close_to(png_pixel(shot, int(reload_btn[0] + 6), int(reload_btn[1] + reload_btn[3] / 2)), (63, 81, 181))
    assert close_to(png_pixel(shot, 4, 4), (238, 242, 247))

    window = console_windows(display)[0]
    click(display, window, reload_btn, first["view"])
    wait_until(lambda: len(cloud.recorded("/counter")) == 2, 15, "console loaded again")
    # The watch is armed again: 12 s later the help page is back.
    wait_until(lambda: len(reports(a, "fallback")) == 2, 40, "help page again")
    assert a.proc.poll() is None


@pytest.mark.parametrize("answer", ["no", "yes"])
def test_repair_wipes_only_the_engine_folder_and_restarts_the_window(start_agent, agent_env, cloud, x11, display,
                                                                     engine, answer):
    cloud.console.update(code="", call_ok=False)
    data = agent_env.data_dir
    (data / "desk").mkdir(parents=True)
    (data / "desk" / "last_sync.json").write_text("{}")
    (data / "ha").mkdir()
    (data / "ha" / "state.json").write_text("{}")
    (data / "cafe-code.txt").write_text("KEEP-1")

    a = start_window(start_agent, x11, HV_TEST_CONFIRM=answer)
    report = wait_until(lambda: reports(a, "fallback"), 40, "help page")[0]
    marker = data / PROFILE[engine] / "login-marker"
    marker.write_text("logged in")
    reload_btn, heal_btn = report["parts"][5][2], report["parts"][6][2]
    window = console_windows(display)[0]
    click(display, window, heal_btn, report["view"])
    a.wait_output(f"确认对话框“{HEAL_CONFIRM}”：{answer}", 15)

    if answer == "no":
        # Anything the click asked for is handled before a later reload.
        click(display, window, reload_btn, report["view"])
        wait_until(lambda: len(cloud.recorded("/counter")) == 2, 15, "console loaded again")
        assert a.proc.poll() is None
        assert marker.exists()
        assert list(window_pids(agent_env)) == [a.proc.pid]
        return

    assert a.wait(20) == 0
    wait_until(lambda: [p for p in window_pids(agent_env) if p != a.proc.pid], 30, "a new window")
    assert not marker.exists()
    assert (data / "cafe-code.txt").read_text() == "KEEP-1"
    assert (data / "desk" / "last_sync.json").exists() and (data / "ha" / "state.json").exists()
    wait_until(lambda: len(cloud.recorded("/counter")) == 2, 30, "the new window loads the console")


def test_page_of_another_origin_cannot_use_the_bridge(start_agent, agent_env, cloud, x11):
    foreign = f"http://localhost:{cloud.port}"
    cloud.console.update(code="GOOD-1", call_ok=True, go_to=f"{foreign}/foreign?code=EVIL-9")
    a = start_window(start_agent, x11)
    cloud.wait_for("/foreign-done", 1, timeout=30)
    for name in ("hvCode", "hvTitle", "hvDeskSync", "hvOK", "hvReload", "hvHeal", "hvTestReport"):
        a.wait_output(f"忽略来自 {foreign} 的页面调用 {name}", 10)
    assert (agent_env.data_dir / "cafe-code.txt").read_text() == "GOOD-1"
    assert len(cloud.recorded("/counter")) == 1, "no reload"
    assert a.proc.poll() is None, "no repair"
    assert list(window_pids(agent_env)) == [a.proc.pid]


def test_second_tray_start_raises_the_window_or_opens_one(start_agent, agent_env, cloud, x11):
    tray = start_agent(headless=False, extra_env=x11)
    first = wait_until(lambda: window_pids(agent_env), 30, "window at start")
    assert len(first) == 1
    cloud.wait_for("/counter", 1, timeout=30)

    second = start_agent(headless=False, extra_env=x11, wait=False)
    assert second.wait(20) == 0
    tray.wait_output("收到激活请求，吧台界面切到前台", 10)
    assert window_pids(agent_env) == first
    assert len(cloud.recorded("/counter")) == 1

    end_pid(first[0])
    wait_until(lambda: not window_pids(agent_env), 10, "window gone")
    third = start_agent(headless=False, extra_env=x11, wait=False)
    assert third.wait(20) == 0
    reopened = wait_until(lambda: window_pids(agent_env), 30, "a window again")
    assert reopened != first
    cloud.wait_for("/counter", 2, timeout=30)

    # The window and its engine processes outlive the tray without holding
    # its instance lock: the next tray starts at once.
    assert tray.stop() == 0
    assert window_pids(agent_env) == reopened
    fresh = start_agent(headless=False, extra_env=x11, wait=False)
    fresh.wait_ready(timeout=5)
    wait_until(lambda: len(window_pids(agent_env)) == 2, 30, "the new tray's window")
    assert "已在运行" not in fresh.output()


def test_broken_browser_retries_twice_then_explains(start_agent, agent_env):
    data = agent_env.data_dir
    (data / "webkitgtk").mkdir(parents=True)
    (data / "webkitgtk" / "login-marker").write_text("x")
    (data / "cafe-code.txt").write_text("KEEP-2")
    # No display here: the last message goes to the log instead of a dialog.
    a = start_agent("--window", headless=False, extra_env={"HV_TEST_BREAK_BROWSER": "1"}, wait=False)
    assert a.wait(20) == 0, "the first window relaunches and ends"
    a.wait_output("浏览器组件（WebView2）已安装但无法启动。", 30)
    assert a.output().count("浏览器窗口创建失败") == 3
    assert not (data / "webkitgtk" / "login-marker").exists(), "the profile was wiped before the last try"
    assert (data / "cafe-code.txt").read_text() == "KEEP-2"


def test_window_without_display_ends_without_touching_the_profile(start_agent, agent_env, engine):
    marker = agent_env.data_dir / PROFILE[engine] / "login-marker"
    marker.parent.mkdir(parents=True)
    marker.write_text("x")
    a = start_agent("--window", headless=False, wait=False, extra_env=engine_env(engine))
    assert a.wait(20) == 1
    assert "无法打开吧台界面" in a.output()
    assert marker.exists()


# --- The browser engine only ---------------------------------------------

FAKES = Path(__file__).resolve().parent / "fakes"


@pytest.fixture
def chromium(display, agent_env) -> dict[str, str]:
    if not shutil.which("chromium"):
        pytest.skip("no chromium (scripts/bootstrap installs it)")
    set_dpi(display, None)
    (SHOTS / "chromium").mkdir(parents=True, exist_ok=True)
    return {"DISPLAY": display, "HV_TEST_SNAPSHOT_DIR": str(SHOTS / "chromium"), **engine_env("chromium")}


def processes_running(needle: str) -> list[int]:
    found = []
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                if needle in (d / "cmdline").read_bytes().decode(errors="replace"):
                    found.append(int(d.name))
            except OSError:
                pass
    return found


def browser_of(window_pid: int) -> int:
    """The browser process a window process started (the one holding the pipe)."""
    for pid in processes_running("--remote-debugging-pipe"):
        try:
            if int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1]) == window_pid:
                return pid
        except (OSError, IndexError, ValueError):
            pass
    raise AssertionError(f"no browser started by {window_pid}")


def test_a_browser_that_never_answers_takes_the_runtime_check_path(start_agent, agent_env, display, tmp_path):
    marker = agent_env.data_dir / "console-browser" / "login-marker"
    marker.parent.mkdir(parents=True)
    marker.write_text("x")
    seen = tmp_path / "launches.txt"
    env = {"DISPLAY": display, "HV_CONSOLE_BROWSER": str(FAKES / "silent_browser.py"),
           "HV_TEST_BROWSER_ANSWER_MS": "1500", "HV_TEST_NO_DIALOGS": "1", "SILENT_BROWSER_LOG": str(seen)}
    a = start_agent("--window", headless=False, extra_env=env, wait=False)
    assert a.wait(20) == 0, "the first window relaunches and ends"
    a.wait_output("Chromium 浏览器已安装但无法启动。", 40)
    out = a.output()
    assert out.count("浏览器窗口创建失败") == 3 and "秒内没有应答" in out
    assert not marker.exists(), "the profile was wiped before the last try"
    launches = seen.read_text().splitlines()
    assert len(launches) == 3
    assert all("--remote-debugging-pipe" in l and "--remote-debugging-port" not in l for l in launches)
    wait_until(lambda: not processes_running(str(FAKES / "silent_browser.py")), 10, "silent browsers ended")


def test_a_browser_killed_while_the_window_runs_is_started_again(start_agent, agent_env, cloud, chromium):
    a = start_window(start_agent, chromium)
    cloud.wait_for("/counter", 1, timeout=30)
    os.kill(browser_of(a.proc.pid), 9)
    # Soon after its start: counted as a runtime that fell over, so the
    # window comes back through the runtime check's first retry.
    assert a.wait(20) == 0
    assert "Chromium 意外退出" in a.output()
    wait_until(lambda: len(cloud.recorded("/counter")) == 2, 40, "a new window loads the console")
    wait_until((agent_env.data_dir / "cafe-code.txt").exists, 20, "the new window's bridge works")


def test_closing_the_window_ends_the_window_process(start_agent, agent_env, cloud, chromium, display):
    a = start_window(start_agent, chromium)
    cloud.wait_for("/counter", 1, timeout=30)
    a.wait_output("页面截图：", 20)
    win = wait_until(lambda: console_windows(display), 20, "console window")[0]
    browser = browser_of(a.proc.pid)
    xrun(display, "xdotool", "windowfocus", "--sync", str(int(win["id"], 16)), "key", "--clearmodifiers", "ctrl+w")
    assert a.wait(20) == 0
    assert "吧台界面窗口已关闭" in a.output() and "意外退出" not in a.output()
    wait_until(lambda: not Path(f"/proc/{browser}").exists() or
               Path(f"/proc/{browser}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z", 10, "browser gone")
    assert window_pids(agent_env) == []


def test_a_window_the_page_opens_is_closed(start_agent, agent_env, cloud, chromium, display):
    cloud.console.update(code="GOOD-3", popup=f"http://127.0.0.1:{cloud.port}/foreign?code=EVIL-3")
    a = start_window(start_agent, chromium)
    report = wait_until(lambda: reports(a, "console"), 30, "console report")[0]
    win = wait_until(lambda: console_windows(display), 20, "console window")[0]
    click(display, win, [0, 0, 300, 120], report["view"])
    a.wait_output("关闭页面打开的新窗口", 15)
    assert (agent_env.data_dir / "cafe-code.txt").read_text() == "GOOD-3"
    assert len(console_windows(display)) == 1
    assert a.proc.poll() is None


def test_an_iframe_of_the_same_site_cannot_use_the_bridge(start_agent, agent_env, cloud, x11, engine):
    from devcloud import DevCloud
    other = DevCloud().start()  # same host, another port: same site, another origin
    try:
        cloud.console.update(code="GOOD-4", frame=f"http://127.0.0.1:{other.port}/foreign?code=EVIL-4")
        a = start_window(start_agent, x11)
        other.wait_for("/foreign-done", 1, timeout=30)
        wait_until(lambda: (agent_env.data_dir / "cafe-code.txt").exists(), 20, "console's code")
        time.sleep(1)
        assert (agent_env.data_dir / "cafe-code.txt").read_text() == "GOOD-4"
        if engine == "chromium":
            a.wait_output("忽略页面调用：来自内嵌页面", 10)
        assert len(cloud.recorded("/counter")) == 1, "no reload"
        assert a.proc.poll() is None, "no repair"
    finally:
        other.stop()


def test_a_crashed_page_is_replaced_by_the_help_page(start_agent, agent_env, cloud, chromium):
    a = start_window(start_agent, chromium)
    wait_until(lambda: reports(a, "console"), 30, "console drawn")
    browser = browser_of(a.proc.pid)
    renderers = [p for p in processes_running("--type=renderer") if descends_from(p, browser)]
    assert renderers, "no renderer of ours"
    for p in renderers:
        os.kill(p, 9)
    a.wait_output("页面进程意外结束，显示帮助页", 15)
    wait_until(lambda: reports(a, "fallback"), 20, "help page")
    assert a.proc.poll() is None


def descends_from(pid: int, ancestor: int) -> bool:
    while pid > 1:
        try:
            pid = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return False
        if pid == ancestor:
            return True
    return False
