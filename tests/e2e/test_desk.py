"""The cloud desktop on the bar PC: login with the cafe code at devcloud, the
configuration it syncs and caches, and the LAN service the cafe PCs use
(discovery on UDP 18901, HTTP on 18900), driven by the cafe-PC simulator
(tests/e2e/fakes/cafe_pc.py). The start-up delay before the first login is
200 ms in these runs (test builds only).
"""
from __future__ import annotations

import hashlib
import json
import os
import random
import re
import socket
import subprocess
import sys
import time

import pytest

import netlab
from cafe_pc import DISCOVER, DISCOVERY_PORT, LAN_PORT, CafePC, discover, request
from conftest import wait_until
from devcloud import solid_png, stand_in_clip

CODE = "CAFE-DESK-01"
FAST = {"HV_TEST_DESK_START_MS": "200"}
LOGIN = "/desk/api/bar/login"
SYNC = "/desk/api/bar/sync"
CAFE = "北极星网咖"
STATUS_APP = {"app": "Kelvo桌面 吧台端", "version": "1.7.14"}
ONLINE = "客户端上线："


# ---- a configuration with one of everything ----------------------------------------------

MEDIA = {1: solid_png(32, 18, (10, 90, 160)), 2: solid_png(32, 18, (200, 30, 90)), 3: stand_in_clip("opening", 20_000)}
SHA = {i: hashlib.sha256(data).hexdigest() for i, data in MEDIA.items()}


def desk_config(cloud, version: int = 5, cafe: str = CAFE) -> dict:
    """Two groups; media of every kind, in every spelling the cloud may use,
    and entries a PC must not get (a broken hash, a missing id, a design
    among a design's assets)."""
    for data in MEDIA.values():
        cloud.add_desk_media(data)
    return {
        "config_version": version,
        "cafe": {"id": 77, "name": cafe, "expire_at": 1900000000, "max_machines": 50, "expired": True},
        "settings": {"volume": 55, "overlay_text": "<今晚&通宵>", "unknown": 1,
                     "game_tuning": {"a": 1, "tier": "low", "group_tiers": {"7": "high"}, "b": [2]},
                     "watch": [{"id": 3, "match": "*.exe", "deep": True}], "desktop": False},
        "groups": [{"id": 7, "name": "吧台区", "scheme_id": 70}, {"id": 8, "name": "电竞区", "scheme_id": 80}],
        "default_group_id": 8,
        "schemes": [
            {"id": 70, "name": "日常", "mode": "random", "interval_sec": 45, "fit": "contain",
             "items": [1, 2, 3, 4, 5, 999]},
            {"id": 80, "name": "电竞", "mode": "", "interval_sec": 0, "fit": "", "items": [6, 1]},
        ],
        "wallpapers": [
            {"id": 1, "name": "海岸", "type": "image", "url": f"/media/{SHA[1]}.png", "sha256": SHA[1].upper(),
             "size": len(MEDIA[1]), "ext": ".PNG"},
            {"id": 2, "name": "街景", "type": "image", "url": f"{cloud.url}/desk/media/{SHA[2]}/photo.JPEG",
             "sha256": SHA[2], "size": len(MEDIA[2]), "ext": ""},
            {"id": 3, "name": "开场", "type": "video", "url": f"/media/{SHA[3]}", "sha256": SHA[3],
             "size": len(MEDIA[3]), "ext": "m*4"},
            {"id": 4, "name": "公告", "type": "url", "url": f"{cloud.url}/desk/pages/notice.html"},
            {"id": 5, "name": "海报", "type": "design", "design": {"w": 1920, "layers": [{"asset": 1}]},
             "assets": [1, 9, 404]},
            {"id": 6, "name": "坏图", "type": "image", "url": "/media/x.png", "sha256": "abc", "size": 1},
            {"id": 9, "name": "别的设计", "type": "design", "design": {"w": 800}, "assets": []},
        ],
        "machines": [
            {"mac": "00:1a:2b:3c:4d:01", "name": "吧台-01", "group_id": 7},
            {"mac": "001A2B3C4D01", "name": "重复条目", "group_id": 8},
            {"mac": "00-1A-2B-3C-4D-02", "name": "", "group_id": 0},
            {"mac": "00-1a-2b-3c-4d-03", "name": "失组-03", "group_id": 42},
        ],
        "client_release": None,
    }


def expected_items(cloud, base: str) -> dict[int, dict]:
    """The playlist items of that configuration for a PC reaching the bar at `base`."""
    shore = {"id": 1, "name": "海岸", "type": "image", "url": f"{base}/lan/files/{SHA[1]}.png", "sha256": SHA[1],
             "ext": "png", "size": len(MEDIA[1])}
    return {
        1: shore,
        2: {"id": 2, "name": "街景", "type": "image", "url": f"{base}/lan/files/{SHA[2]}.jpeg", "sha256": SHA[2],
            "ext": "jpeg", "size": len(MEDIA[2])},
        3: {"id": 3, "name": "开场", "type": "video", "url": f"{base}/lan/files/{SHA[3]}.mp4", "sha256": SHA[3],
            "ext": "mp4", "size": len(MEDIA[3])},
        4: {"id": 4, "name": "公告", "type": "url", "url": f"{cloud.url}/desk/pages/notice.html", "sha256": "",
            "ext": None, "size": 0},
        5: {"id": 5, "name": "海报", "type": "design", "url": "", "sha256": "", "ext": "", "size": 0,
            "design": {"w": 1920, "layers": [{"asset": 1}]}, "assets": {"1": shore}},
    }


def expected_settings(tier: str) -> dict:
    return {"pause_on_fullscreen": True, "muted": True, "volume": 55, "show_clock": False,
            "overlay_text": "<今晚&通宵>", "show_cafe_name": False, "no_anim": False,
            "game_tuning": {"a": 1, "b": [2], "tier": tier},
            "watch": [{"id": 3, "match": "*.exe", "deep": True}], "desktop": False}


def expected_config(cloud, base: str, machine_name: str, group: int, version: int = 5) -> dict:
    items = expected_items(cloud, base)
    if group == 7:
        playlist = {"mode": "random", "interval_sec": 45, "fit": "contain", "items": [items[i] for i in (1, 2, 3, 4, 5)]}
    else:
        playlist = {"mode": "sequence", "interval_sec": 300, "fit": "cover", "items": [items[1]]}
    return {"config_version": version, "settings": expected_settings("high" if group == 7 else "auto"),
            "cafe_name": CAFE, "machine_name": machine_name, "expired": True, "playlist": playlist}


def same_in_order(got, want) -> None:
    """Equal, and every object's members in the same order."""
    assert got == want
    assert json.dumps(got, ensure_ascii=False) == json.dumps(want, ensure_ascii=False)


def discovery_bytes(cafe: str) -> bytes:
    return b"WALLCASTER_BAR " + json.dumps({"port": 18900, "cafe": cafe, "host": False, "mac": None},
                                           ensure_ascii=False, separators=(",", ":")).encode()


# ---- the bar -------------------------------------------------------------------------------

def desk_dir(agent_env):
    return agent_env.data_dir / "desk"


def desk_log(agent_env) -> str:
    try:
        return (desk_dir(agent_env) / "desk.log").read_text(encoding="utf-8")
    except FileNotFoundError:
        return ""


def wait_log(agent_env, text: str, timeout: float = 15.0) -> str:
    return wait_until(lambda: text in desk_log(agent_env) and desk_log(agent_env), timeout,
                      f"desk.log to say {text!r}")


def lan_up() -> bool:
    try:
        return request("127.0.0.1", "GET", "/lan/status", timeout=1.0)[0] == 200
    except OSError:
        return False


def tcp_refused() -> bool:
    try:
        socket.create_connection(("127.0.0.1", LAN_PORT), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def status() -> dict:
    code, headers, body = request("127.0.0.1", "GET", "/lan/status")
    assert code == 200 and headers["content-type"] == "application/json; charset=utf-8"
    return json.loads(body)


@pytest.fixture
def start_bar(start_agent, agent_env):
    """Starts the agent with the cafe code; `ready` waits for the PCs' configuration."""
    def start(ready: bool = True, code: str = CODE, extra: dict | None = None):
        agent_env.data_dir.mkdir(parents=True, exist_ok=True)
        (agent_env.data_dir / "cafe-code.txt").write_text(code, encoding="utf-8")
        a = start_agent(extra_env={**FAST, **(extra or {})})
        if ready:
            pc = CafePC("00-1A-2B-3C-4D-01", "probe")
            wait_until(lambda: lan_up() and pc.config()[0] == 200, 20, "the PCs' configuration")
        return a
    return start


# ---- tests ---------------------------------------------------------------------------------

def test_each_group_gets_its_playlist_and_settings(cloud, agent_env, start_bar):
    cloud.set_desk_config(desk_config(cloud))
    start_bar()

    login = cloud.recorded(LOGIN)[0]
    assert login["json"]["code"] == CODE and login["json"]["version"] == "1.7.14"
    assert login["json"]["bar_id"].startswith("counter-")
    assert login["headers"]["User-Agent"] == "Wallcaster/1.7.14"
    sync = cloud.recorded(SYNC)[0]
    assert sync["headers"]["Authorization"].startswith("Bearer devtok-")
    assert (desk_dir(agent_env) / "last_sync.json").read_bytes() == cloud.desk_sync_body()
    assert "云桌面已对本店开放，登录云端成功：" + CAFE in desk_log(agent_env)

    base = "http://127.0.0.1:18900"
    # (query MAC, query name, machine name, group): a listed MAC in any
    # spelling (the first entry wins), one without a name, one whose group is
    # gone and one the cloud does not know.
    pcs = [("001A2B3C4D01", "DESKTOP-1", "吧台-01", 7),
           ("00:1a:2b:3c:4d:02", "DESKTOP-2", "DESKTOP-2", 8),
           ("00-1A-2B-3C-4D-03", "DESKTOP-3", "失组-03", 8),
           ("11:22:33:44:55:66", "PC-66", "PC-66", 8)]
    for mac, name, machine_name, group in pcs:
        status_code, got = CafePC(mac, name).config()
        assert status_code == 200, mac
        same_in_order(got, expected_config(cloud, base, machine_name, group))

    # Media URLs name the address the PC used to reach the bar.
    for host, want in [("localhost:18900", "http://localhost:18900"), ("bar.lan", "http://bar.lan:18900"),
                       ("[::1]:18900", "http://[::1]:18900"), ("0.0.0.0:18900", base)]:
        got = CafePC("001A2B3C4D01", "x").config(headers={"Host": host})[1]
        same_in_order(got["playlist"]["items"], expected_config(cloud, want, "", 7)["playlist"]["items"])

    assert status() == {**STATUS_APP, "cafe": CAFE, "config_version": 5}
    assert request("127.0.0.1", "POST", "/lan/config?mac=x")[::2] == (404, '{"error":"未找到"}'.encode())
    assert request("127.0.0.1", "GET", "/lan/nothing")[::2] == (404, '{"error":"未找到"}'.encode())


def test_discovery_answers_the_exact_word_only(cloud, start_bar):
    cloud.set_desk_config(desk_config(cloud))
    a = start_bar()
    want = discovery_bytes(CAFE)
    # Padding of NUL, blank, CR and LF is trimmed, up to the whole 1024 bytes read.
    for datagram in [DISCOVER, DISCOVER + b"\r\n", b"\0\0 " + DISCOVER + b" \n\0", DISCOVER + b"\0" * 1005]:
        got = discover(payload=datagram)
        assert got is not None, datagram
        assert got.raw == want and got.sender == ("127.0.0.1", DISCOVERY_PORT)

    rnd = random.Random(7)
    ignored = [b"wallcaster_discover", DISCOVER + b"\t", DISCOVER + b"Y", DISCOVER + b" " + DISCOVER, b"",
               b"\0\r\n ", want, bytes(rnd.getrandbits(8) for _ in range(1024))]
    ignored += [bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 1500))) for _ in range(60)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as junk:
        junk.bind(("127.0.0.1", 0))
        # About 10,000 datagrams a second for two seconds; real probes from
        # another socket in the middle (one may drown in a full queue).
        for n in range(20_000):
            junk.sendto(ignored[n % len(ignored)], ("127.0.0.1", DISCOVERY_PORT))
            if n % 100 == 99:
                time.sleep(0.01)
            if n == 10_000:
                assert any(discover(wait=0.5) for _ in range(5)), "no answer during the flood"
        # Datagrams are read in order: once a probe is answered, the flood was
        # read (a probe that met a full queue is lost, so ask a few times).
        answered = next((d for d in (discover(wait=2) for _ in range(5)) if d is not None), None)
        assert answered is not None and answered.raw == want
        junk.settimeout(0.5)
        with pytest.raises(socket.timeout):
            junk.recvfrom(2048)
    assert a.proc.poll() is None and lan_up()


def test_heartbeats_fill_the_status_and_log_each_pc_once(cloud, agent_env, start_bar):
    cloud.set_desk_config(desk_config(cloud))
    start_bar()
    # A PC behind a local proxy reports its own address; one without an address is seen as loopback.
    pcs = [CafePC("00:1a:2b:3c:4d:01", "吧台电脑", ip="192.168.1.20", client_version="3.2.1"),
           CafePC("02c0fe000002", "PC-02", client_version="3.1.0")]
    for _ in range(3):
        for pc in pcs:
            assert pc.heartbeat() == (200, {"config_version": 5, "client_version": "", "commands": [],
                                            "weather": None, "sec_ack": 0})
    online = [line for line in desk_log(agent_env).splitlines() if ONLINE in line]
    assert [line.split(" ", 2)[2] for line in online] == [
        ONLINE + "吧台电脑 00-1A-2B-3C-4D-01 192.168.1.20 v3.2.1",
        ONLINE + "PC-02 02-C0-FE-00-00-02 127.0.0.1 v3.1.0"]
    raw = (desk_dir(agent_env) / "desk.log").read_bytes()
    assert raw.endswith(b"\r\n") and raw.count(b"\n") == raw.count(b"\r\n")
    assert all(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S", line) for line in desk_log(agent_env).splitlines())

    # The status answers any method, also at "/".
    for method, path in [("GET", "/lan/status"), ("POST", "/lan/status"), ("GET", "/"), ("DELETE", "/")]:
        code, _, body = request("127.0.0.1", method, path)
        assert (code, json.loads(body)) == (200, {**STATUS_APP, "cafe": CAFE, "config_version": 5})

    # Bad heartbeats: (body, chunked, status, reply).
    big = json.dumps({"mac": "00-1A-2B-3C-4D-09", "screen": "x" * (1024 * 1024)}).encode()
    bad = [(b"not json", False, 400, {"error": "请求格式错误"}),
           (b'{"mac": "00-1A', False, 400, {"error": "请求格式错误"}),
           (b'{"name": "PC"}', False, 400, {"error": "缺少 mac"}),
           (b'{"mac": "   "}', False, 400, {"error": "缺少 mac"}),
           (b'{"mac": 5, "name": "PC"}', False, 400, {"error": "缺少 mac"}),
           (b"[1, 2]", False, 400, {"error": "缺少 mac"}),
           (big, False, 413, None),
           (big, True, 413, None)]
    for body, chunked, want_status, want_reply in bad:
        code, _, reply = request("127.0.0.1", "POST", "/lan/heartbeat", body,
                                 {"Content-Type": "application/json"}, chunked=chunked)
        assert code == want_status, body[:40]
        if want_reply is not None:
            assert json.loads(reply) == want_reply
    # Members of the wrong type are skipped; the service goes on.
    assert CafePC("00-1A-2B-3C-4D-08", "PC-08").heartbeat(wallpaper_id="7", have="x", p2p_port=[1])[0] == 200
    assert desk_log(agent_env).count(ONLINE) == 3
    assert "00-1A-2B-3C-4D-09" not in desk_log(agent_env)


def test_without_a_configuration_the_pcs_wait_and_the_login_cafe_is_named(cloud, agent_env, start_bar):
    cloud.set_desk_config(desk_config(cloud, cafe="旧店名"))
    cloud.answer("GET", SYNC, {"error": "维护中"}, status=500)
    start_bar(ready=False)
    wait_log(agent_env, "云端通信失败（第 1 次）")
    pc = CafePC("00-1A-2B-3C-4D-01", "PC-01")
    assert pc.config() == (503, {"error": "吧台尚未获取到云端配置"})
    assert status() == {**STATUS_APP, "cafe": "旧店名", "config_version": 0}
    assert discover().raw == discovery_bytes("旧店名")
    assert pc.heartbeat()[1]["config_version"] == 0

    # The cafe was renamed meanwhile; the retry brings the configuration.
    cloud.set_desk_config(desk_config(cloud, version=6))
    cloud.clear_answers()
    wait_until(lambda: pc.config()[0] == 200, 20, "the configuration after the retry")
    assert pc.config()[1]["cafe_name"] == CAFE
    assert status() == {**STATUS_APP, "cafe": CAFE, "config_version": 6}
    assert discover().raw == discovery_bytes(CAFE)


def test_sync_now_from_the_bar_fetches_the_configuration_at_once(cloud, agent_env, start_bar):
    cloud.set_desk_config(desk_config(cloud))
    start_bar()
    wait_log(agent_env, "同步配置成功，版本 5")
    syncs = len(cloud.recorded(SYNC))
    new = desk_config(cloud)
    new["cafe"]["name"] = "北极星网咖·二店"
    assert cloud.set_desk_config(new) == 6

    code, headers, body = request("127.0.0.1", "POST", "/lan/sync-now", b"", {"Content-Type": "application/json"})
    assert (code, headers["content-type"], body) == (200, "application/json", b'{"ok":true}')
    # The next pass would be 30 s away; the request brings it forward.
    cloud.wait_for(SYNC, syncs + 1, timeout=20)
    wait_until(lambda: status()["config_version"] == 6, 10, "the new configuration")
    assert CafePC("00-1A-2B-3C-4D-01", "x").config()[1]["cafe_name"] == "北极星网咖·二店"
    assert (desk_dir(agent_env) / "last_sync.json").read_bytes() == cloud.desk_sync_body()
    assert len(cloud.recorded(LOGIN)) == 1, "the token is kept"


def test_a_cached_configuration_is_served_before_any_login(cloud, agent_env, start_bar):
    cloud.set_desk_config(desk_config(cloud))
    a = start_bar()
    pc = CafePC("00-1A-2B-3C-4D-01", "PC-01")
    served = pc.config()
    bar_id = cloud.recorded(LOGIN)[0]["json"]["bar_id"]
    assert a.stop() == 0

    # The cloud is down now.
    cloud.answer("POST", LOGIN, "bad gateway", status=502)
    cloud.answer("GET", SYNC, "bad gateway", status=502)
    cloud.clear_recorded()
    start_bar(ready=False)
    wait_until(lan_up, 15, "the LAN service from the cache")
    assert pc.config() == served
    assert discover().raw == discovery_bytes(CAFE)
    wait_log(agent_env, "云桌面登录失败（第 1 次）")
    assert "已加载缓存配置，版本 5" in desk_log(agent_env)
    assert [r["json"]["bar_id"] for r in cloud.recorded(LOGIN)] == [bar_id] * len(cloud.recorded(LOGIN))
    assert cloud.recorded(SYNC) == []
    assert pc.config() == served


def test_a_404_login_switches_the_desk_off_for_an_hour(cloud, agent_env, start_bar):
    cloud.set_desk_config(desk_config(cloud))
    a = start_bar()
    cache = desk_dir(agent_env) / "last_sync.json"
    cached = cache.read_bytes()
    assert a.stop() == 0

    # Enabled from the cache, then the cloud closes the desk for this cafe.
    cloud.desk_off(404, "本店未开通云桌面")
    before = int(time.time())
    earlier = len(desk_log(agent_env))
    a = start_bar(ready=False)
    log = wait_log(agent_env, "云桌面已对本店关闭（本店未开通云桌面），局域网服务已停")[earlier:]
    assert log.index("已加载缓存配置") < log.index("云桌面局域网服务已开") < log.index("云桌面已对本店关闭")
    off = (desk_dir(agent_env) / "off.txt").read_bytes()
    assert off.isdigit() and before <= int(off) <= time.time()
    assert not cache.exists()
    assert tcp_refused() and discover() is None
    assert a.stop() == 0

    # Restarted within the hour, with a cache file back in place: neither the
    # cache nor a login, and the ports stay shut.
    cache.write_bytes(cached)
    cloud.desk_on()
    logins = len(cloud.recorded(LOGIN))
    earlier = len(desk_log(agent_env))
    a = start_bar(ready=False)
    time.sleep(2)  # nothing to wait for: the desk stays quiet
    assert len(cloud.recorded(LOGIN)) == logins
    assert "已加载缓存配置" not in desk_log(agent_env)[earlier:]
    assert tcp_refused() and discover() is None
    assert a.stop() == 0

    # An hour later (the switch-off dates back 61 minutes) it logs in again.
    (desk_dir(agent_env) / "off.txt").write_text(str(int(time.time()) - 3660))
    start_bar()
    cloud.wait_for(LOGIN, logins + 1)
    wait_until(lambda: not (desk_dir(agent_env) / "off.txt").exists(), 5, "off.txt to go")


def test_a_cafe_the_desk_was_never_open_for_is_told_so(cloud, agent_env, start_bar):
    cloud.desk_off(403, "本店云桌面已停用")
    a = start_bar(ready=False)
    wait_log(agent_env, "云桌面未对本店开放（本店云桌面已停用），一小时后再问")
    assert (desk_dir(agent_env) / "off.txt").read_bytes().isdigit()
    assert "云桌面局域网服务已开" not in desk_log(agent_env)
    assert tcp_refused() and discover() is None
    assert a.proc.poll() is None


@pytest.mark.parametrize("kind", ["tcp", "udp"])
def test_a_taken_port_is_retried(cloud, agent_env, start_bar, kind):
    # The ports are tried again at a pass of the main loop; failing syncs
    # keep the passes a few seconds apart.
    cloud.answer("GET", SYNC, {"error": "维护中"}, status=500)
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    if kind == "tcp":
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # earlier tests' closed connections
    blocker.bind(("0.0.0.0", LAN_PORT if kind == "tcp" else DISCOVERY_PORT))
    if kind == "tcp":
        blocker.listen()
    try:
        start_bar(ready=False, extra={"HV_TEST_DESK_LAN_RETRY_MS": "1500"})
        if kind == "tcp":
            wait_log(agent_env, "云桌面局域网端口 18900 开不起来")
        else:
            wait_log(agent_env, "云桌面发现端口 UDP 18901 开不起来")
            wait_until(tcp_refused, 5, "the HTTP port to be given back")
    finally:
        blocker.close()
    wait_until(lan_up, 20, "the LAN service on the retry")
    assert discover().raw == discovery_bytes(cloud.desk_config["cafe"]["name"])


# ---- a LAN of two network namespaces ------------------------------------------------------

LAN_REASON = netlab.unavailable()
BAR_IP, PC_IP = "10.78.1.1", "10.78.1.20"
SIMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes", "cafe_pc.py")


@pytest.fixture
def lan():
    """This namespace (the bar) and a PC namespace on one veth link,
    10.78.1.0/24. Yields the PC namespace's name (named like the lab's, so
    that a lab started later removes it should this process die)."""
    ns = f"{netlab.PREFIX}{os.getpid()}-desk-pc"

    def ip(*args: str) -> None:
        subprocess.run(["ip", *args], check=True, capture_output=True)

    ip("netns", "add", ns)
    try:
        ip("link", "add", "hvd0", "type", "veth", "peer", "name", "eth0", "netns", ns)
        ip("addr", "add", f"{BAR_IP}/24", "dev", "hvd0")
        ip("link", "set", "hvd0", "up")
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", ns, "addr", "add", f"{PC_IP}/24", "dev", "eth0")
        ip("-n", ns, "link", "set", "eth0", "up")
        yield ns
    finally:
        subprocess.run(["ip", "link", "del", "hvd0"], capture_output=True)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def simulate(ns: str, *args: str) -> list[dict]:
    """Runs the simulator's command line in the PC namespace; its events."""
    r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, SIMULATOR, *args], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


@pytest.mark.skipif(LAN_REASON is not None, reason=LAN_REASON or "")
def test_a_pc_across_the_lan_finds_the_bar_and_is_served(cloud, agent_env, start_bar, lan):
    cloud.set_desk_config(desk_config(cloud))
    start_bar()
    want = discovery_bytes(CAFE).decode()
    for target in (["--broadcast", "10.78.1.255"], ["--broadcast", "255.255.255.255", "--interface", "eth0"]):
        [found] = simulate(lan, "discover", *target)
        assert (found["raw"], found["from"]) == (want, [BAR_IP, DISCOVERY_PORT]), target

    # Found by discovery, then asked over the LAN address: URLs name it.
    events = simulate(lan, "config", "--broadcast", "10.78.1.255", "--mac", "00:1a:2b:3c:4d:01", "--name", "X")
    assert [e["event"] for e in events] == ["discover", "config"]
    assert events[1]["status"] == 200
    same_in_order(events[1]["reply"], expected_config(cloud, f"http://{BAR_IP}:18900", "吧台-01", 7))

    # A PC's reported address does not count when it is not local to the bar.
    [beat] = simulate(lan, "heartbeat", "--bar", BAR_IP, "--mac", "02-C0-FE-00-00-20", "--name", "PC-20",
                      "--ip", "10.78.1.99")
    assert beat["status"] == 200 and beat["reply"]["config_version"] == 5
    assert ONLINE + f"PC-20 02-C0-FE-00-00-20 {PC_IP} v3.2.1" in desk_log(agent_env)

    syncs = len(cloud.recorded(SYNC))
    [refused] = simulate(lan, "request", "--bar", BAR_IP, "--method", "POST", "--path", "/lan/sync-now")
    assert (refused["status"], refused["reply"]) == (403, {"error": "仅限本机"})
    assert len(cloud.recorded(SYNC)) == syncs
