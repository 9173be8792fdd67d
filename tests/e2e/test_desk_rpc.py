"""Remote view: the bar long-polls devcloud for requests about a cafe PC,
asks the agent in that PC's client (the simulator's PCAgent, one loopback
address per PC) and posts the answer back gzip-compressed in Base64, with
the program icons taken out and uploaded once each. Every failure is
answered with a message the console shows.
"""
from __future__ import annotations

import base64
import json
import socket
import time

import pytest

from cafe_pc import (BIG_NUMBER, DECIMAL, EXPONENT, CafePC, PCAgent, answer_with_icons, default_answer, icon_b64,
                     icon_hash, png, raw_json, request)
from conftest import wait_until
from test_desk import LAN_PORT, SYNC, desk_log, lan_up, start_bar, wait_log  # noqa: F401 (fixture)
from test_desk_media import FAST, media_config

RPC = "/desk/api/bar/rpc"
UPLOADED = "已上传 {} 个程序图标"
POLL_FAILED = "远程查看轮询失败（第 {} 次）："
# Every kind's time limit cut to 3 s (test builds only).
SHORT_LIMIT = {**FAST, "HV_TEST_DESK_RPC_MS": "3000"}

OFFLINE = "机器已离线"
NO_SERVICE = "该机器的客户端局域网服务未启动（端口被占用？）"
UNREACHABLE = "无法连接到该机器（可能已关机或被防火墙拦截）"
TIMEOUT = "机器没有响应（超时）"
OLD_LOG = "客户端版本过旧，不支持提取日志（请先更新客户端）"
OLD_NET = "客户端版本过旧，不支持查看网络连接（请先更新到 1.9.33 以上）"
OLD_VIEW = "客户端版本过旧，不支持浏览（请先更新客户端）"
REJECTED = "客户端拒绝了吧台的请求（吧台地址与客户端记录的不一致）"
BUSY = "客户端正忙，请稍后再试"
LOG_TIMEOUT = "客户端提取日志超时，请稍后再试"
UNREADABLE = "客户端返回的数据无法识别"
HUGE = 96 << 20


def pc_mac(n: int) -> str:
    return "02-C0-FE-00-01-%02X" % n


@pytest.fixture
def lan_pcs():
    """Makes PC n (MAC pc_mac(n), address 127.77.1.n) with its client's agent
    running unless `agent` is false; the agents close at the end."""
    made: list[CafePC] = []

    def make(n: int, agent: bool = True, name: str = "") -> CafePC:
        ip = f"127.77.1.{n}"
        pc = CafePC(pc_mac(n), name or f"PC-{n:02d}", ip=ip, source=ip)
        made.append(pc)
        if agent:
            pc.start_agent()
        return pc

    yield make
    for pc in made:
        pc.stop_agent()


def as_logged(text: str) -> str:
    """A value from the LAN as the log writes it (escaped: a backslash doubled)."""
    return text.replace("\\", "\\\\")


def without_icons(answer) -> dict:
    """A well-formed answer as the cloud must get it: each listed element's
    icon replaced by its hash."""
    value = json.loads(raw_json(answer))
    for member in ("apps", "entries", "items"):
        for element in value.get(member, []):
            element["icon_hash"] = icon_hash(base64.b64decode(element.pop("icon")))
    return value


def ok_answer(result: dict):
    """The PC's answer inside a successful result (the body has nothing else)."""
    assert result["body"].keys() == {"ok", "data_gz"} and result["body"]["ok"] is True, result["body"]
    assert "answer_error" not in result, result
    return result["answer"]


def failure(result: dict) -> str:
    assert result["body"].keys() == {"ok", "error"} and result["body"]["ok"] is False, result["body"]
    return result["body"]["error"]


def test_answers_come_back_compressed_without_icons_which_are_uploaded_once(cloud, agent_env, start_bar,
                                                                             lan_pcs):
    # A proxy in the environment must not be used for the PCs.
    trap = PCAgent()
    proxies = {k: trap.url for k in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY")}
    # The apps answer has 40 icons; the cloud holds 9 of them already.
    apps = answer_with_icons("apps", 40, seed=1000)
    app_hashes = sorted(icon_hash(png(1000 + i)) for i in range(40))
    known = app_hashes[::4][:9]
    cloud.desk_icons_set_known(known)
    cloud.set_desk_config(media_config(cloud, []))
    try:
        start_bar(extra={**FAST, **proxies})
        pc = lan_pcs(5, name="前台-05")
        agent = pc.agent
        assert pc.heartbeat()[0] == 200

        # A directory, asked for with the MAC in another spelling, under an id
        # that must be escaped as a path segment.
        path = "D:\\游戏 & 工具\\新 文件夹+1#?a=%20"
        asked = cloud.desk_rpc_queue({"id": "ls 1/目录?#", "mac": "02:c0:fe:00:01:05", "method": "ls",
                                      "path": path})
        result = cloud.desk_rpc_wait(asked["id"], 20)
        assert ok_answer(result) == without_icons(default_answer("ls", path))
        assert result["gzip_level_ok"] is True, "not gzip at best compression"
        text = result["answer_text"]
        # Numbers keep their text; "&" and "<" are not escaped.
        for member, number in [("size", BIG_NUMBER), ("free_bytes", BIG_NUMBER), ("scale", DECIMAL),
                               ("offset", EXPONENT)]:
            assert f'"{member}":{number}' in text, (member, text)
        assert "工具 & 驱动" in text and "readme <先看>.txt" in text
        [seen] = agent.recorded()
        assert (seen["method"], seen["path"], seen["query"]) == ("GET", "/agent/ls", {"path": [path]})
        assert seen["headers"]["user-agent"] == "Wallcaster/1.7.14"
        assert seen["headers"]["accept"] == "application/json"
        wait_log(agent_env, f"远程浏览：前台-05（127.77.1.5）ls {as_logged(path)}")
        # Two folders share an icon: three icons, asked about in hash order, all uploaded.
        ls_hashes = sorted(icon_hash(png(s)) for s in (1, 2, 3))
        wait_log(agent_env, UPLOADED.format(3))
        icons = cloud.desk_icons()
        assert [q["hashes"] for q in icons["missing_queries"]] == [ls_hashes]
        assert [b["hashes"] for b in icons["batches"]] == [ls_hashes]

        # 40 icons, 31 of them missing: batches of 15, 15 and 1 in the cloud's order.
        agent.set_answer("apps", json=apps)
        result = cloud.desk_rpc_wait(cloud.desk_rpc_queue({"mac": "02c0fe000105", "method": "apps"})["id"], 20)
        assert ok_answer(result) == without_icons(apps)
        wait_log(agent_env, UPLOADED.format(31))
        icons = cloud.desk_icons()
        query = icons["missing_queries"][1]
        assert query["hashes"] == app_hashes and len(query["missing"]) == 31
        batches = [b["hashes"] for b in icons["batches"][1:]]
        assert [len(b) for b in batches] == [15, 15, 1]
        assert sum(batches, []) == query["missing"]
        assert icons["bad"] == []
        for i in range(40):
            digest = icon_hash(png(1000 + i))
            assert cloud.desk_icon(digest) == (None if digest in known else png(1000 + i)), i

        # Asked again: the cloud lacks none of them, nothing is uploaded.
        again = cloud.desk_rpc_queue({"mac": pc.mac, "method": "apps"})
        assert ok_answer(cloud.desk_rpc_wait(again["id"], 20)) == without_icons(apps)
        wait_until(lambda: len(cloud.desk_icons()["missing_queries"]) == 3, 10, "the third missing-icons query")
        time.sleep(1)  # an upload would follow the query at once
        icons = cloud.desk_icons()
        query = icons["missing_queries"][2]
        assert (query["hashes"], query["missing"]) == (app_hashes, [])
        assert len(icons["batches"]) == 4
        assert desk_log(agent_env).count("已上传") == 2

        # Icons that are no Base64 go; only listed object elements with a
        # non-empty string icon are touched.
        odd = {
            "items": [{"name": "坏图标", "icon": "不是 Base64!!"}, {"name": "好图标", "icon": icon_b64(77)},
                      {"name": "空图标", "icon": ""}, {"name": "数字", "icon": 5}, "字符串", {"name": "无图标"},
                      [{"icon": icon_b64(78)}]],
            "apps": {"icon": icon_b64(79)},
            "windows": [{"icon": icon_b64(80)}],
        }
        agent.set_answer("desktop", json=odd)
        result = cloud.desk_rpc_wait(cloud.desk_rpc_queue({"mac": pc.mac, "method": "desktop"})["id"], 20)
        assert ok_answer(result) == {**odd, "items": [
            {"name": "坏图标"}, {"name": "好图标", "icon_hash": icon_hash(png(77))}, {"name": "空图标", "icon": ""},
            {"name": "数字", "icon": 5}, "字符串", {"name": "无图标"}, [{"icon": icon_b64(78)}]]}
        wait_log(agent_env, UPLOADED.format(1))
        assert cloud.desk_icons()["missing_queries"][3]["hashes"] == [icon_hash(png(77))]
        # An answer that is not an object is passed on as it is.
        agent.set_answer("windows", raw=b'[{"icon":"QUJD"},1.10]')
        result = cloud.desk_rpc_wait(cloud.desk_rpc_queue({"mac": pc.mac, "method": "windows"})["id"], 20)
        assert ok_answer(result) == [{"icon": "QUJD"}, 1.1] and result["answer_text"].endswith(",1.10]")

        # A request without a path lists "".
        result = cloud.desk_rpc_wait(cloud.desk_rpc_queue({"mac": pc.mac, "method": "ls"})["id"], 20)
        assert ok_answer(result)["path"] == ""
        assert agent.recorded()[-1]["query"] == {"path": [""]}

        # One connection per request, closed after it; never through the proxy.
        seen = agent.recorded()
        assert len(seen) == 6
        assert all(r["on_connection"] == 1 and r["headers"].get("connection") == "close" for r in seen), seen
        assert not [r for r in trap.recorded() if "/agent/" in r["target"]]
    finally:
        trap.close()


# Each case: name, kind, path, what PC n (the case's place in the list) has
# (UNKNOWN: never heard of; NO_PORT: reports no peer port; CLOSED: its agent
# is gone; else set_answer arguments), and the error the cloud must get.
UNKNOWN, NO_PORT, CLOSED = "unknown", "no port", "closed"
FAILURES = [
    ("kind outside the list", "shell", "", UNKNOWN, "不支持的请求：shell"),
    ("no kind", "", "", {}, "不支持的请求："),
    ("PC never heard of", "log", "", UNKNOWN, OFFLINE),
    ("no LAN service", "apps", "", NO_PORT, NO_SERVICE),
    ("PC switched off", "windows", "", CLOSED, UNREACHABLE),
    ("no answer in time", "net", "", {"delay": 10}, TIMEOUT),
    ("body stops midway", "log", "", {"stall": 10}, TIMEOUT),
    ("old client, log", "log", "", {"status": 404, "json": {"error": "没有这个接口"}}, OLD_LOG),
    ("old client, net", "net", "", {"status": 404, "json": {"error": "未找到"}}, OLD_NET),
    ("old client, windows", "windows", "", {"status": 404}, OLD_VIEW),
    ("old client, ls", "ls", "C:\\", {"status": 404, "json": {"error": "未找到"}}, OLD_VIEW),
    ("missing directory", "ls", "E:\\不存在 & 的目录", {"status": 404, "json": {"error": "目录不存在"}}, "目录不存在"),
    ("bar address mismatch", "desktop", "", {"status": 403, "json": {"error": "只接受吧台的请求"}}, REJECTED),
    ("other refusal", "apps", "", {"status": 403, "json": {"error": "没有权限"}}, "没有权限"),
    ("busy", "apps", "", {"status": 503, "json": {"error": "busy"}}, BUSY),
    ("log extraction timed out", "log", "", {"status": 504}, LOG_TIMEOUT),
    ("504 of another kind", "net", "", {"status": 504, "json": {"error": "网关超时"}}, "网关超时"),
    ("server error", "desktop", "", {"status": 500, "json": {"error": "读取桌面失败"}}, "读取桌面失败"),
    ("server error as text", "ls", "D:\\", {"status": 500, "raw": b"Internal Server Error",
                                           "content_type": "text/plain"}, "Internal Server Error"),
    ("server error without a body", "windows", "", {"status": 502}, "HTTP 502"),
    ("not JSON", "apps", "", {"raw": b"<html>oops</html>", "content_type": "text/html"}, UNREADABLE),
    ("empty body", "desktop", "", {"raw": b""}, UNREADABLE),
    ("two JSON values", "windows", "", {"raw": b'{"windows":[]} {"windows":[]}'}, UNREADABLE),
    ("cut-off JSON", "log", "", {"raw": b'{"log":"2024-05-01 09:00'}, UNREADABLE),
    # Over 64 MiB (valid JSON but for its size), with a length and chunked: some error.
    ("over 64 MiB", "log", "", {"stream": HUGE}, None),
    ("over 64 MiB, chunked", "ls", "F:\\", {"stream": HUGE, "chunked": True}, None),
]
# The MAC of each request in turn: as the PC wrote it, in lower case with
# colons, and bare.
SPELLINGS = [lambda m: m, lambda m: m.lower().replace("-", ":"), lambda m: m.replace("-", "")]


def test_failures_are_answered_with_the_consoles_texts_and_bad_requests_are_dropped(cloud, agent_env,
                                                                                  start_bar, lan_pcs):
    cloud.set_desk_config(media_config(cloud, []))
    cloud.desk_rpc_set_hold(0.5)
    start_bar(extra=SHORT_LIMIT)
    pcs = {}
    for n, (name, kind, path, setup, _) in enumerate(FAILURES, start=1):
        if setup == UNKNOWN:
            continue
        pc = lan_pcs(n, agent=setup != NO_PORT)
        if setup == CLOSED:
            pc.stop_agent()
        elif isinstance(setup, dict) and kind and setup:
            pc.agent.set_answer(kind, **setup)
        assert pc.heartbeat()[0] == 200, name
        pcs[n] = pc
    ok_pc = lan_pcs(100)
    assert ok_pc.heartbeat()[0] == 200
    # Empty polls ({"request": null}) come and go meanwhile.
    wait_until(lambda: sum(p["status"] == 200 for p in cloud.desk_rpc_polls()) >= 2, 15, "two empty polls")

    # Requests that are not objects, or have no id, are dropped without an answer.
    junk = [{"mac": ok_pc.mac, "method": "log"}, {"id": "", "mac": ok_pc.mac, "method": "log"},
            json.dumps({"id": "s1", "mac": ok_pc.mac, "method": "log"}), 42, ["x"], None]
    for value in junk:
        cloud.desk_rpc_queue_raw(value)
    asked = []
    for n, (name, kind, path, setup, _) in enumerate(FAILURES, start=1):
        mac = SPELLINGS[n % 3](pc_mac(n))
        asked.append(cloud.desk_rpc_queue({"mac": mac, "method": kind, "path": path}))

    for n, (case, want) in enumerate(zip(FAILURES, asked), start=1):
        name, kind, path, setup, error = case
        result = cloud.desk_rpc_wait(want["id"], 40)
        if error is not None:
            assert failure(result) == error, name
            wait_log(agent_env, f"远程浏览 {kind} {as_logged(path)} → {pc_mac(n)} 失败：{error}", 5)
        else:
            assert failure(result), name
            [seen] = pcs[n].agent.wait_requests(1, 10, done=True)
            # The bar stopped reading: the PC could not send it all.
            assert seen["aborted"] and seen["sent"] < HUGE, (name, seen)
    # No PC behind an error was asked twice; none was asked for a kind outside the list.
    for n, pc in pcs.items():
        if pc.agent is not None:
            assert len(pc.agent.recorded()) == (FAILURES[n - 1][1] != ""), FAILURES[n - 1][0]

    # The bar carries on, and the junk got no answer.
    result = cloud.desk_rpc_wait(cloud.desk_rpc_queue({"mac": ok_pc.mac, "method": "log"})["id"], 20)
    assert ok_answer(result) == json.loads(raw_json(default_answer("log")))
    posted = [r for r in cloud.recorded(method="POST") if r["path"].startswith(RPC + "/")]
    assert len(posted) == len(FAILURES) + 1
    assert {r["id"] for r in cloud.desk_rpc_results()} == {a["id"] for a in asked} | {result["id"]}
    assert cloud.desk_rpc_pending_requests() == []


def test_eight_requests_run_at_once_and_the_rest_wait_in_the_cloud(cloud, agent_env, start_bar, lan_pcs):
    cloud.set_desk_config(media_config(cloud, []))
    start_bar(extra=FAST)
    slow, other = lan_pcs(7), lan_pcs(8)
    slow.agent.set_answer("windows", delay=3.0)
    for pc in (slow, other):
        assert pc.heartbeat()[0] == 200
    asked = [cloud.desk_rpc_queue({"mac": slow.mac, "method": "windows"}) for _ in range(20)]

    slow.agent.wait_in_flight(8, 15)
    time.sleep(1)  # time for a ninth request, were one taken
    assert slow.agent.in_flight == 8
    assert len(cloud.desk_rpc_pending_requests()) == 12
    assert [p for p in cloud.desk_rpc_polls() if p["status"] is None] == [], "a poll while eight run"
    # The LAN service is not held up meanwhile.
    assert other.config()[0] == 200

    want = json.loads(raw_json(default_answer("windows")))
    for a in asked:
        assert ok_answer(cloud.desk_rpc_wait(a["id"], 30)) == want
    assert slow.agent.max_in_flight == 8
    assert len(slow.agent.recorded()) == 20


def test_the_poll_waits_for_the_lan_service_and_backs_off_after_failures(cloud, agent_env, start_bar):
    cloud.set_desk_config(media_config(cloud, []))
    cloud.desk_rpc_fault(500, times=3, error="维护中")
    cloud.desk_rpc_set_hold(0.5)
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", LAN_PORT))
    blocker.listen()
    try:
        start_bar(ready=False, extra={**FAST, "HV_TEST_DESK_LAN_RETRY_MS": "1500"})
        wait_log(agent_env, "云桌面局域网端口 18900 开不起来")
        cloud.wait_for(SYNC)
        time.sleep(2)  # logged in, but no LAN service: no poll
        assert cloud.desk_rpc_polls() == []
    finally:
        blocker.close()
    wait_until(lan_up, 20, "the LAN service on the retry")

    # Three failures 2 s and 4 s apart; the log speaks from the third on.
    polls = cloud.desk_rpc_wait_polls(4, 30)
    assert [p["status"] for p in polls[:4]] == [500, 500, 500, 200]
    assert polls[1]["time"] - polls[0]["time"] >= 1.8
    assert polls[2]["time"] - polls[1]["time"] >= 3.8
    assert polls[3]["time"] - polls[2]["time"] >= 5.8
    log = wait_log(agent_env, POLL_FAILED.format(3) + "HTTP 500：维护中")
    assert POLL_FAILED.format(1) not in log and POLL_FAILED.format(2) not in log

    # A cloud without remote view (404) is asked again 12 s later, unlogged.
    cloud.desk_rpc_fault(404, times=1)
    [at] = wait_until(lambda: [i for i, p in enumerate(cloud.desk_rpc_polls()) if p["status"] == 404], 10,
                      "the 404 poll")
    polls = wait_until(lambda: len(cloud.desk_rpc_polls()) > at + 1 and cloud.desk_rpc_polls(), 20, "the next poll")
    assert polls[at + 1]["time"] - polls[at]["time"] >= 11
    assert desk_log(agent_env).count("远程查看轮询失败") == 1


# ---- the fakes themselves ------------------------------------------------------------------
# The checks above lean on these: an agent that could not tell connections
# apart, or a cloud that took any icon, would let a faulty bar pass.

def test_the_agent_fake_counts_connections_and_requests_in_flight_and_ends_cut_streams():
    import http.client
    import threading

    with PCAgent("127.77.3.1") as agent:
        conn = http.client.HTTPConnection(agent.host, agent.port, timeout=5)
        for kind in ("log", "nope"):
            conn.request("GET", f"/agent/{kind}")
            conn.getresponse().read()
        conn.close()
        assert [(r["kind"], r["on_connection"]) for r in agent.recorded()] == [("log", 1), (None, 2)]
        assert agent.recorded()[1]["status"] == 404

        agent.set_answer("net", delay=0.5, times=3)
        threads = [threading.Thread(target=request, args=(agent.host, "GET", "/agent/net"),
                                    kwargs={"port": agent.port}) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert agent.max_in_flight == 3 and agent.in_flight == 0

        agent.set_answer("log", stream=HUGE)
        with socket.create_connection((agent.host, agent.port)) as s:
            s.sendall(b"GET /agent/log HTTP/1.1\r\nHost: x\r\n\r\n")
            got = 0
            while got < 1 << 20:
                got += len(s.recv(65536))
        [seen] = agent.wait_requests(2, 10, kind="log", done=True)[1:]
        assert seen["aborted"] and seen["sent"] < HUGE


def test_the_cloud_fake_hands_out_requests_and_keeps_only_true_icons(cloud):
    token = json.loads(request("127.0.0.1", "POST", "/desk/api/bar/login", b'{"code":"C"}', port=cloud.port)[2])
    auth = {"Authorization": "Bearer " + token["token"]}

    def call(method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        status, _, reply = request("127.0.0.1", method, path, data, auth, cloud.port, timeout=10)
        return status, json.loads(reply)

    assert request("127.0.0.1", "GET", RPC, port=cloud.port)[0] == 401
    cloud.desk_rpc_set_hold(5)
    import threading
    threading.Timer(0.3, cloud.desk_rpc_queue, [{"mac": "m", "method": "log"}]).start()
    assert call("GET", RPC) == (200, {"request": {"id": "r1", "mac": "m", "method": "log"}})
    assert call("POST", RPC + "/a/b", {"ok": True})[0] == 404
    assert [p["status"] for p in cloud.desk_rpc_polls()] == [401, 200]

    good, other = png(1), png(2)
    cloud.desk_icons_set_known([icon_hash(other)])
    wanted = [icon_hash(png(3)), icon_hash(other), icon_hash(good)]
    assert call("POST", "/desk/api/bar/icons/missing", {"hashes": wanted}) == (200, {"missing": [wanted[0], wanted[2]]})
    icons = [{"hash": icon_hash(good), "png": base64.b64encode(good).decode()},
             {"hash": icon_hash(png(3)), "png": base64.b64encode(other).decode()},
             {"hash": "00" * 16, "png": "!!"}]
    assert call("POST", "/desk/api/bar/icons", {"icons": icons}) == (200, {})
    state = cloud.desk_icons()
    assert state["stored"] == {icon_hash(good): len(good)}
    assert [b["hash"] for b in state["bad"]] == [icon_hash(png(3)), "00" * 16]
