"""The agent updating itself against devcloud's manifest: the patch download
and the swap of the running program, the undo and the block when a step fails,
what a crash at each step of the swap leaves behind, and the client-installer
cache that the same manifest keeps up to date.

Every test runs its own copy of the agent in a folder of its own, so the
build folder is never touched. The copy is stripped of debug information (a
package may be 64 MiB at most); the "new version" is that copy with some bytes
appended, which runs unchanged. The manifest is read 300 ms after the start
and then every 400 ms (test builds only).
"""
from __future__ import annotations

import errno
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time
from datetime import datetime
from pathlib import Path

import pytest

from conftest import AGENT, Agent, AgentEnv, end_pid, wait_until, window_pids
from seat import request, relay_up

PROGRAM = "halvard-counter"
NEW_VERSION = "1.7.15"
MANIFEST = "/download/manifest.json"
FAKES = Path(__file__).resolve().parent / "fakes"
BUILD_DIR = Path(os.environ.get("HV_BUILD_DIR") or Path(AGENT).parent)
# devcloud makes its patches with the build's patch writer.
os.environ.setdefault("HV_MKPATCH", str(BUILD_DIR / "mkpatch"))

FAST = {"HV_TEST_MANIFEST_FIRST_MS": "300", "HV_TEST_MANIFEST_EVERY_MS": "400",
        "HV_TEST_CONFIG_REFRESH_MS": "300"}
# A console window process that stays up without a display: its browser
# answers the DevTools pipe and never closes on its own.
WINDOW_ENV = {"DISPLAY": ":no-display", "HV_CONSOLE_BROWSER": str(FAKES / "idle_browser.py"), "HV_TEST_NO_DIALOGS": "1"}
DAY = 24 * 3600
HOUR = 3600


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def builds(tmp_path_factory) -> dict:
    """The program as installed (stripped), the next version of it, and the
    modules that may sit beside it."""
    d = tmp_path_factory.mktemp("builds")
    old = d / PROGRAM
    subprocess.run(["strip", "--strip-debug", "-o", str(old), AGENT], check=True, timeout=120)
    data = old.read_bytes()
    modules = sorted(Path(AGENT).parent.glob(PROGRAM + "-*.so"))
    return {"old": data, "new": data + b"\0next build\0" + os.urandom(64), "modules": modules}


def running_from(folder: Path) -> dict[int, str]:
    """Processes whose program file is (or was, before it got deleted) in `folder`."""
    found = {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            exe = os.readlink(d / "exe")
        except OSError:
            continue
        if exe.startswith(str(folder) + "/"):
            found[int(d.name)] = exe
    return found


def cmdline(pid: int) -> list[str]:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1]
    except OSError:
        return []


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Install:
    """One installation of the agent: its program folder, data and cache."""

    def __init__(self, env: AgentEnv, builds: dict):
        self.env = env
        self.old, self.new = builds["old"], builds["new"]
        self.folder = env.root / "app"
        self.folder.mkdir()
        self.program = self.folder / PROGRAM
        self.program.write_bytes(self.old)
        self.program.chmod(0o755)
        for m in builds["modules"]:
            shutil.copy2(m, self.folder / m.name)
        self.cache = env.root / "cache"
        env.env["XDG_CACHE_HOME"] = str(self.cache)
        # The block's end is written in local time with its offset.
        env.env["TZ"] = "Asia/Shanghai"
        env.data_dir.mkdir(parents=True)
        (env.data_dir / "cafe-code.txt").write_text("CAFE-UPD")

    def beside(self, suffix: str) -> Path:
        return self.folder / (PROGRAM + suffix)

    @property
    def update_dir(self) -> Path:
        return self.cache / "kelvo" / "update"

    @property
    def state_file(self) -> Path:
        return self.update_dir / "counter-update-state.json"

    def names(self) -> list[str]:
        return sorted(p.name for p in self.folder.iterdir() if not p.name.endswith(".so"))

    def processes(self) -> dict[int, str]:
        return running_from(self.folder)

    def trays(self) -> dict[int, str]:
        return {pid: exe for pid, exe in self.processes().items() if cmdline(pid)[1:2] != ["--window"]}

    def windows(self) -> dict[int, str]:
        return {pid: exe for pid, exe in self.processes().items() if cmdline(pid)[1:2] == ["--window"]}


@pytest.fixture
def install(agent_env, builds, cloud):
    # No counting scans: only the configuration request (which carries the
    # update error) matters here.
    cloud.answer("GET", "/c/config", {"ok": True, "mode": "off"})
    inst = Install(agent_env, builds)
    yield inst
    # What the agent started itself (the new program) is not our child.
    for pid in inst.processes():
        end_pid(pid)


@pytest.fixture
def mkpatch() -> str:
    tool = os.environ["HV_MKPATCH"]
    assert os.access(tool, os.X_OK), f"no patch writer at {tool}: build the mkpatch target"
    return tool


def start(start_agent, inst: Install, wait: bool = True, **extra: str) -> Agent:
    return start_agent(binary=str(inst.program), extra_env={**FAST, **extra}, wait=wait)


def start_window(start_agent, inst: Install) -> Agent:
    w = start_agent("--window", headless=False, binary=str(inst.program), extra_env=WINDOW_ENV, wait=False)
    wait_until(lambda: w.proc.pid in window_pids(inst.env) or w.proc.poll() is not None, 15, "console window up")
    assert w.proc.poll() is None, f"window process ended:\n{w.output()}"
    return w


def fetches(cloud) -> int:
    return len(cloud.recorded(MANIFEST))


def after_syncs(cloud, n: int = 2, timeout: float = 20) -> None:
    """Returns once a whole manifest sync ran after this call (n fetches on)."""
    cloud.wait_for(MANIFEST, fetches(cloud) + n, timeout)


def uerrs(cloud) -> list[str]:
    return [r["args"].get("uerr", [""])[0] for r in cloud.recorded("/c/config")]


def downloads(cloud, url: str) -> tuple[int, int]:
    """(patch requests, whole downloads) for a package."""
    return len(cloud.recorded(url + "/patch")), len(cloud.recorded(url))


def parse_time(text: str) -> float:
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)", text)
    assert m, f"not an RFC 3339 time: {text!r}"
    frac = (m.group(2) or "0")[:6].ljust(6, "0")
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    return datetime.fromisoformat(f"{m.group(1)}.{frac}{zone}").timestamp()


def check_block(inst: Install, key: str, error: str, seconds: int) -> None:
    pairs = json.loads(inst.state_file.read_text(encoding="utf-8"), object_pairs_hook=list)
    assert [k for k, _ in pairs] == ["key", "until", "error"]
    rec = dict(pairs)
    assert (rec["key"], rec["error"]) == (key, error)
    assert rec["until"].endswith("+08:00"), rec["until"]
    assert inst.state_file.stat().st_mode & 0o777 == 0o600
    left = parse_time(rec["until"]) - time.time()
    assert seconds - 300 < left <= seconds, left


# --- the happy path ---------------------------------------------------------

@pytest.mark.parametrize("headless", [True, False], ids=["headless", "with-window"])
def test_update_by_patch_closes_the_window_swaps_and_restarts(install, start_agent, cloud, mkpatch, headless):
    if headless:
        # A headless agent opens no window: the console runs on its own.
        windows = {start_window(start_agent, install).proc.pid}
        old = start(start_agent, install, wait=False)
    else:
        old = start_agent(binary=str(install.program), headless=False, extra_env={**FAST, **WINDOW_ENV}, wait=False)
        windows = set(wait_until(install.windows, 15, "the tray's console window"))
    # Offered once the console is up.
    entry = cloud.publish("counter", install.new, NEW_VERSION)
    cloud.add_base(install.old)

    assert old.wait(60) == 0, old.output()
    assert "新版吧台端已启动，旧版退出" in old.output()
    assert not any(alive(pid) for pid in windows), "the console window is closed for the swap"

    # Rebuilt from a patch against the running program, never downloaded whole.
    patch = cloud.recorded(entry["url"] + "/patch")
    assert [r["args"] for r in patch] == [{"from": [sha(install.old)], "to": [entry["sha256"]]}]
    assert cloud.recorded(entry["url"]) == []
    assert "增量升级：补丁" in old.output()
    assert install.program.read_bytes() == install.new
    assert install.program.stat().st_mode & 0o777 == 0o755
    assert (install.update_dir / f"pkg-{entry['sha256']}.exe").read_bytes() == install.new

    # The new program runs from the same place, in the old one's role and folder.
    # A console window it is starting shows as a second copy of it until the
    # child has exec'd with "--window": wait for that moment to pass.
    trays = wait_until(lambda: len(t := install.trays()) == 1 and t, 10, "the new program alone")
    assert list(trays.values()) == [str(install.program)]
    new_pid = next(iter(trays))
    assert cmdline(new_pid) == [str(install.program)] + (["--headless"] if headless else [])
    assert os.readlink(f"/proc/{new_pid}/cwd") == str(install.folder)
    if not headless:
        # ...and opens the console again.
        wait_until(lambda: set(install.windows()) - windows, 15, "the new program's console window")
    cloud.clear_recorded()
    cloud.wait_for("/c/config", timeout=10)
    wait_until(relay_up, 10, "the new program's relay")
    # It removed the previous program at its start.
    wait_until(lambda: not install.beside(".old").exists(), 10, "P.old removed")
    assert install.names() == [PROGRAM]

    # The manifest now names the running program: nothing more is due.
    after_syncs(cloud, 3)
    assert install.trays() == {new_pid: str(install.program)}
    assert install.program.read_bytes() == install.new
    assert downloads(cloud, entry["url"]) == (0, 0)
    out = old.output()
    assert out.count("新版吧台端已启动") == 1
    assert f"清单里的吧台端 {NEW_VERSION} 就是正在运行的这一版" in out
    assert set(uerrs(cloud)) == {""}
    assert not install.state_file.exists()


def test_leftovers_of_earlier_swaps_are_removed_at_start(install, start_agent):
    removed = {".old": True, ".old-123": True, ".old-1700000000": True,
               ".new": False, ".older": False, ".old.txt": False, "-notes.old-1": False}
    for suffix in removed:
        install.beside(suffix).write_bytes(b"left over " + suffix.encode())
    (install.folder / "other.old").write_bytes(b"not ours")
    start(start_agent, install)  # ready: the start-up clean-up is behind it
    assert install.names() == sorted([PROGRAM, "other.old"] + [PROGRAM + s for s, gone in removed.items() if not gone])


# --- failures ---------------------------------------------------------------

def test_read_only_program_folder_blocks_that_version_for_a_day(install, start_agent, cloud):
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespaces here (root ignores a folder's mode bits, so a read-only mount is needed)")
    entry = cloud.publish("counter", install.new, NEW_VERSION)
    cloud.add_base(install.old)
    # The program's folder is a read-only mount for the agent alone.
    ro = 'd=$(dirname "$0") && mount --bind "$d" "$d" && mount -o remount,bind,ro "$d" && exec "$0" "$@"'
    a = start_agent("--mount", "--propagation", "private", "--", "sh", "-c", ro, str(install.program), "--headless",
                    headless=False, binary="unshare", extra_env=FAST)
    text = (f"升到 {NEW_VERSION} 失败：程序所在位置没有写权限：{os.strerror(errno.EROFS)}"
            "（把吧台端挪到一个普通文件夹再打开一次）")
    wait_until(lambda: text in uerrs(cloud), 20, "the error reported to the cloud")
    check_block(install, "counter:" + entry["sha256"], text, DAY)

    after_syncs(cloud, 3)
    assert a.proc.poll() is None
    assert a.output().count("不下载新版吧台端") == 1, "blocked, not tried again"
    assert downloads(cloud, entry["url"]) == (0, 0), "nothing is downloaded for a place it cannot go"
    assert install.program.read_bytes() == install.old
    assert install.processes() == {a.proc.pid: str(install.program)}


def test_package_failing_its_digest_blocks_that_digest_for_an_hour(install, start_agent, cloud):
    cloud.patch_enabled = False
    wrong = sha(b"another build")
    entry = cloud.publish("counter", install.new, NEW_VERSION, sha256=wrong)
    a = start(start_agent, install)

    def failed(expected: str) -> str:
        return f"升到 {NEW_VERSION} 失败：安装包没下下来（校验不符：期望 {expected} 实际 {sha(install.new)}）"

    text = failed(wrong)
    wait_until(lambda: text in uerrs(cloud), 20, "the error reported to the cloud")
    check_block(install, "counter:" + wrong, text, HOUR)
    assert downloads(cloud, entry["url"]) == (1, 1)  # the patch was asked for first

    after_syncs(cloud, 3)
    assert downloads(cloud, entry["url"]) == (1, 1), "the same digest is not tried again"
    assert uerrs(cloud)[-1] == text

    # Another digest is not held back by that block: tried at the next sync.
    other = sha(b"yet another build").upper()
    cloud.set_manifest_entry("counter", {**entry, "sha256": other})
    text2 = failed(other)
    wait_until(lambda: text2 in uerrs(cloud), 20, "the second digest tried")
    assert downloads(cloud, entry["url"]) == (2, 2)
    check_block(install, "counter:" + other.lower(), text2, HOUR)
    assert a.proc.poll() is None
    assert install.program.read_bytes() == install.old
    assert install.names() == [PROGRAM]

    # Once no newer version is offered, the error and the block are cleared.
    cloud.set_manifest_entry("counter", {**entry, "version": "1.7.14"})
    after_syncs(cloud)
    cloud.clear_recorded()
    cloud.wait_for("/c/config", timeout=10)
    assert set(uerrs(cloud)) == {""}
    assert not install.state_file.exists()


def test_new_program_that_cannot_start_is_rolled_back_and_blocks_every_update(install, start_agent, cloud):
    cloud.patch_enabled = False
    garbage = b"NOT A PROGRAM\n" + os.urandom(4096)
    a = start_agent(binary=str(install.program), headless=False, extra_env={**FAST, **WINDOW_ENV})
    first = set(wait_until(install.windows, 15, "the console window"))
    entry = cloud.publish("counter", garbage, NEW_VERSION)
    a.wait_output("吧台端升级失败，保持原版本运行，24 小时内不再试", 30)
    text = wait_until(lambda: next((u for u in uerrs(cloud) if u), None), 20, "the error reported to the cloud")
    assert text.startswith(f"升到 {NEW_VERSION} 失败：") and len(text) > len(f"升到 {NEW_VERSION} 失败：")
    check_block(install, "", text, DAY)

    # The old program is back under its name; the new one waits beside it.
    assert install.program.read_bytes() == install.old
    assert install.beside(".new").read_bytes() == garbage
    assert install.names() == [PROGRAM, PROGRAM + ".new"]
    assert a.proc.poll() is None
    # (Linux shows the running image as deleted: its first name was replaced
    # and then given back.)
    assert set(install.trays()) == {a.proc.pid}
    assert relay_up()
    # The swap closed the console; the failed swap opens it again.
    reopened = wait_until(lambda: set(install.windows()) - first, 15, "the console reopened")
    assert not any(alive(pid) for pid in first)
    assert [cmdline(pid) for pid in reopened] == [[str(install.program), "--window"]]

    after_syncs(cloud, 3)
    assert a.output().count("吧台端升级失败") == 1
    assert downloads(cloud, entry["url"]) == (1, 1)  # one attempt: the patch refused, the whole package
    assert a.stop() == 0
    for pid in install.windows():
        end_pid(pid)

    # The block outlives the process; the error text does not.
    cloud.clear_recorded()
    b = start(start_agent, install)
    after_syncs(cloud, 3)
    assert downloads(cloud, entry["url"]) == (0, 0)
    assert "吧台端发现新版本" not in b.output()
    assert cloud.recorded("/c/config") and set(uerrs(cloud)) == {""}
    assert b.stop() == 0

    # A day later the update is tried again, with the package kept from the
    # first attempt: nothing is downloaded.
    rec = json.loads(install.state_file.read_text(encoding="utf-8"))
    rec["until"] = "2020-01-01T08:00:00+08:00"
    install.state_file.write_text(json.dumps(rec, ensure_ascii=False), encoding="utf-8")
    cloud.clear_recorded()
    c = start(start_agent, install)
    c.wait_output("吧台端升级失败", 20)
    wait_until(lambda: text in uerrs(cloud), 20, "the error reported again")
    assert downloads(cloud, entry["url"]) == (0, 0)
    check_block(install, "", text, DAY)
    assert install.program.read_bytes() == install.old


# --- a full disk ------------------------------------------------------------

class SmallDisks:
    """Small tmpfs mounts seen only by the agents started here: a sleeping
    holder keeps a mount namespace of their own alive, and the test reaches
    the mounts through the holder's root."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--",
                                        "sh", "-c", "echo up && exec sleep infinity"], stdout=subprocess.PIPE)
        if self.holder.stdout.readline() != b"up\n":
            self.holder.kill()
            self.holder.wait()
            pytest.fail("the mount namespace holder did not start")
        self.ns = f"/proc/{self.holder.pid}/ns/mnt"

    def mount(self, folder: Path, spare: int) -> None:
        """Puts `folder` on a tmpfs that holds copies of its files and `spare` bytes more."""
        page = os.sysconf("SC_PAGE_SIZE")
        files = [f for f in folder.iterdir() if f.is_file()]
        size = sum(-(-f.stat().st_size // page) * page for f in files) + spare
        subprocess.run(["nsenter", "--mount=" + self.ns, "--", "mount", "-t", "tmpfs",
                        "-o", f"size={size},mode=0755", "tmpfs", str(folder)], check=True, timeout=20)
        for f in files:
            shutil.copy2(f, self.see(f))
        assert self.free(folder) == spare

    def see(self, path: Path) -> Path:
        return Path(f"/proc/{self.holder.pid}/root") / path.relative_to("/")

    def free(self, folder: Path) -> int:
        st = os.statvfs(self.see(folder))
        return st.f_bavail * st.f_frsize

    def start(self, start_agent, inst: Install, wait: bool = True) -> Agent:
        return start_agent("--mount=" + self.ns, "--", str(inst.program), "--headless", headless=False,
                           binary="nsenter", extra_env=FAST, wait=wait)


@pytest.fixture
def disks(start_agent):
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespaces here (a full disk is a small tmpfs mounted for the agent alone)")
    d = SmallDisks()
    try:
        yield d
    finally:
        d.holder.kill()
        d.holder.wait()


def test_program_folder_too_full_for_the_new_program_blocks_updates_for_a_day(install, start_agent, cloud, disks):
    # Room for an empty probe file, not for a second program.
    spare = 256 * 1024
    assert len(install.new) > 2 * spare
    disks.mount(install.folder, spare)
    folder = disks.see(install.folder)
    entry = cloud.publish("counter", install.new, NEW_VERSION)
    cloud.add_base(install.old)
    a = disks.start(start_agent, install)

    a.wait_output("吧台端升级失败，保持原版本运行，24 小时内不再试", 30)
    text = wait_until(lambda: next((u for u in uerrs(cloud) if u), None), 20, "the error reported to the cloud")
    assert text.startswith(f"升到 {NEW_VERSION} 失败：") and os.strerror(errno.ENOSPC) in text, text
    check_block(install, "", text, DAY)
    # The package came (by patch) and is kept for the next try.
    assert downloads(cloud, entry["url"]) == (1, 0)
    assert (install.update_dir / f"pkg-{entry['sha256']}.exe").read_bytes() == install.new

    # The old program stays in place and runs; the cut-short copy is gone,
    # and so is the room it took.
    assert (folder / PROGRAM).read_bytes() == install.old
    assert sorted(p.name for p in folder.iterdir() if not p.name.endswith(".so")) == [PROGRAM]
    assert disks.free(install.folder) == spare
    assert a.proc.poll() is None
    assert install.processes() == {a.proc.pid: str(install.program)}, "no console window either"
    assert relay_up()

    after_syncs(cloud, 3)
    assert a.output().count("吧台端升级失败") == 1
    assert downloads(cloud, entry["url"]) == (1, 0)
    assert uerrs(cloud)[-1] == text
    assert (folder / PROGRAM).read_bytes() == install.old


def test_package_cache_too_full_does_not_hold_the_update_back(install, start_agent, cloud, disks):
    spare = 64 * 1024
    install.cache.mkdir()
    disks.mount(install.cache, spare)
    entry = cloud.publish("counter", install.new, NEW_VERSION)
    cloud.add_base(install.old)
    old = disks.start(start_agent, install, wait=False)

    assert old.wait(60) == 0, old.output()
    assert "新版吧台端已启动，旧版退出" in old.output()
    assert install.program.read_bytes() == install.new
    trays = wait_until(install.trays, 10, "the new program")
    assert [cmdline(pid) for pid in trays] == [[str(install.program), "--headless"]]
    cloud.clear_recorded()
    after_syncs(cloud)
    assert downloads(cloud, entry["url"]) == (0, 0)

    # The cache lived on the small disk alone and keeps no part of the package.
    assert not install.update_dir.exists()
    assert [p.name for p in disks.see(install.update_dir).iterdir()] == []
    assert disks.free(install.cache) == spare
    assert set(install.trays()) == set(trays)


def test_client_installer_that_cannot_be_cached_is_served_from_memory(install, start_agent, cloud, disks):
    data = install.env.data_dir
    v1 = b"MZ" + os.urandom(200_000)
    v2 = v1[:1000] + os.urandom(100) + v1[1100:] + os.urandom(300_000)
    (data / "client-cache.exe").write_bytes(v1)
    # Room for what is there and a little more, not for the next installer.
    spare = 64 * 1024
    disks.mount(data, spare)
    cached = disks.see(data / "client-cache.exe")
    a = disks.start(start_agent, install)
    wait_until(lambda: relay_up() and json.loads(request("GET", "/status")[2])["sha256"] == sha(v1), 20,
               "the cached installer loaded")

    cloud.add_base(v1)
    cloud.publish("machine", v2, "3.3.0")
    wait_until(lambda: json.loads(request("GET", "/status")[2])["sha256"] == sha(v2), 20, "the new installer taken")
    line = next(s for s in a.output().splitlines() if "写入缓存失败: " in s)
    assert os.strerror(errno.ENOSPC) in line, line
    status, _, body = request("GET", "/client.exe")
    assert (status, body) == (200, v2)
    st = json.loads(request("GET", "/status")[2])
    assert (st["version"], st["size"]) == ("3.3.0", len(v2))

    # The file on disk is still the whole previous installer.
    assert cached.read_bytes() == v1
    assert sorted(p.name for p in disks.see(data).iterdir()) == ["cafe-code.txt", "client-cache.exe"]
    assert disks.free(data) == spare
    assert a.proc.poll() is None


# --- a crash at every step of the swap --------------------------------------

# Step -> (what P holds then, what P.new holds, whether P.old holds the old program).
STEPS = {
    "written": ("old", "new", False),
    "old-moved": ("old", "new", True),
    "new-in-place": ("new", None, True),
    "before-start": ("new", None, True),
    "started": ("new", None, None),  # the new program may have removed it already
}


@pytest.mark.parametrize("step", list(STEPS))
def test_a_crash_at_any_step_leaves_a_program_that_starts(install, start_agent, cloud, step):
    want_p, want_new, old_kept = STEPS[step]
    content = {"old": install.old, "new": install.new}
    cloud.publish("counter", install.new, NEW_VERSION)
    cloud.add_base(install.old)
    a = start(start_agent, install, wait=False, HV_TEST_SWAP_PAUSE=step)
    a.wait_output(f"升级测试暂停：{step}", 30)
    a.proc.send_signal(signal.SIGKILL)
    a.wait()

    assert install.program.read_bytes() == content[want_p]
    new_file = install.beside(".new")
    assert (new_file.read_bytes() if new_file.exists() else None) == (want_new and content[want_new])
    if old_kept is not None:
        assert install.beside(".old").exists() == old_kept
    if old_kept:
        assert install.beside(".old").read_bytes() == install.old
    if step == "started":
        new_pids = list(install.processes())
        assert len(new_pids) == 1 and cmdline(new_pids[0]) == [str(install.program), "--headless"]
        end_pid(new_pids[0])

    r = subprocess.run([str(install.program), "--version"], env=install.env.env, capture_output=True, timeout=20)
    assert (r.returncode, r.stdout) == (0, b"halvard-counter 1.7.14 (counter)\n")

    # A fresh start runs and clears what the swap left behind.
    cloud.clear_published()
    b = start(start_agent, install)
    wait_until(relay_up, 10, "relay of the fresh start")
    assert install.names() == [PROGRAM] + ([PROGRAM + ".new"] if want_new else [])
    assert install.processes() == {b.proc.pid: str(install.program)}


# --- the client installer ---------------------------------------------------

def test_client_installer_is_cached_served_and_patched_forward(install, start_agent, cloud, mkpatch):
    v1 = b"MZ" + os.urandom(300_000)
    e1 = cloud.publish("machine", v1, "3.2.0")
    start(start_agent, install)
    wait_until(lambda: relay_up() and json.loads(request("GET", "/status")[2])["sha256"], 20, "installer cached")
    status, headers, data = request("GET", "/client.exe")
    assert (status, data) == (200, v1)
    assert headers["content-type"] == "application/vnd.microsoft.portable-executable"
    st = json.loads(request("GET", "/status")[2])
    assert (st["version"], st["sha256"], st["size"]) == ("3.2.0", sha(v1), len(v1))
    # Nothing to patch from yet: one whole download.
    assert downloads(cloud, e1["url"]) == (0, 1)
    cache = install.env.data_dir / "client-cache.exe"
    assert cache.read_bytes() == v1
    assert cache.stat().st_mode & 0o777 == 0o644

    # The next installer is rebuilt from the cached one and replaces the file
    # whole: a reader of the old file still reads the old installer.
    v2 = bytearray(v1)
    v2[1000:1100] = os.urandom(100)
    v2 = bytes(v2) + os.urandom(5000)
    with open(cache, "rb") as reader:
        e2 = cloud.publish("machine", v2, "3.3.0")
        wait_until(lambda: json.loads(request("GET", "/status")[2])["sha256"] == sha(v2), 20, "new installer cached")
        assert reader.read() == v1
    patch = cloud.recorded(e2["url"] + "/patch")
    assert [r["args"] for r in patch] == [{"from": [sha(v1)], "to": [sha(v2)]}]
    assert cloud.recorded(e2["url"]) == []
    assert request("GET", "/client.exe")[2] == v2
    assert cache.read_bytes() == v2
    st = json.loads(request("GET", "/status")[2])
    assert (st["version"], st["size"], st["hits"]) == ("3.3.0", len(v2), 2)

    # The same digest in other letters is the same installer.
    cloud.set_manifest_entry("machine", {**e2, "sha256": sha(v2).upper(), "version": "3.3.1"})
    after_syncs(cloud, 3)
    assert downloads(cloud, e2["url"]) == (1, 0)
    st = json.loads(request("GET", "/status")[2])
    assert (st["version"], st["sha256"]) == ("3.3.0", sha(v2))


# --- manifests the agent must not act on ----------------------------------

def bad_manifests(cloud, inst: Install) -> dict[str, bytes]:
    pkg = cloud.publish("machine", b"MZ installer", "9.9.9")
    cloud.set_manifest_entry("machine", None)  # served at its address, listed nowhere
    good = {"sha256": pkg["sha256"], "size": pkg["size"], "url": pkg["url"]}
    counter = {"version": NEW_VERSION, "sha256": sha(inst.new), "size": len(inst.new), "url": "/download/c.exe"}

    def body(value) -> bytes:
        return json.dumps(value).encode()

    return {
        "not JSON": b'{"machine": {"version": "9.9.9",',
        "a JSON array": body([{"machine": {**good, "version": "9.9.9"}}]),
        "entries that are not objects": body({"counter": "1.7.15", "machine": ["9.9.9", good["sha256"]]}),
        "fields of the wrong type": body({"machine": {**good, "sha256": 7, "version": 9},
                                          "counter": {**counter, "sha256": None}}),
        "a path leaving the cloud": body({"machine": {**good, "url": "//evil.example/m.exe"},
                                          "counter": {**counter, "url": "//evil.example/c.exe"}}),
        "a full address": body({"machine": {**good, "url": cloud.url + pkg["url"]},
                                "counter": {**counter, "url": cloud.url + "/download/c.exe"}}),
        "a relative path": body({"machine": {**good, "url": pkg["url"].lstrip("/")}}),
        "a version that is no number": body({"counter": {**counter, "version": "abc"}}),
        "larger than 1 MiB": body({"machine": {**good, "version": "9.9.9"}, "pad": "x" * (1 << 20)}),
    }


def test_bad_manifests_neither_crash_nor_download(install, start_agent, cloud):
    cases = bad_manifests(cloud, install)
    a = start(start_agent, install)
    for what, raw in cases.items():
        cloud.clear_answers()
        cloud.answer("GET", "/c/config", {"ok": True, "mode": "off"})
        cloud.answer("GET", MANIFEST, raw=raw, headers={"Content-Type": "application/json"})
        cloud.clear_recorded()
        after_syncs(cloud, 3)
        assert a.proc.poll() is None, f"{what}: agent ended\n{a.output()}"
        others = [r["path"] for r in cloud.recorded() if r["path"] != MANIFEST and not r["path"].startswith("/c/")]
        assert others == [], f"{what}: requests {others}"
        assert json.loads(request("GET", "/status")[2])["sha256"] == "", what
    out = a.output()
    for line in ("吧台端发现新版本", "缓存客户端安装包失败", "下载新版吧台端失败"):
        assert line not in out
    assert not install.state_file.exists()

    # The same loop still acts on a good manifest.
    cloud.clear_answers()
    cloud.answer("GET", "/c/config", {"ok": True, "mode": "off"})
    cloud.publish("machine", b"MZ installer", "9.9.9")
    wait_until(lambda: json.loads(request("GET", "/status")[2])["version"] == "9.9.9", 20, "good manifest acted on")
