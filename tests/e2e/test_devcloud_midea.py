"""devcloud's Midea cloud, which the air-conditioner bridge's tests stand on:
commands and flags handed out once, the bar's posts kept, keys stored by
device, the cafe code required, scripted answers first, and the executor
published through the manifest. Driven over HTTP, as a test in another
process would; the agent is not involved.
"""
from __future__ import annotations

import hashlib
import json
import urllib.error
import urllib.request

import pytest

CODE = "?code=CAFE-7"


def call(cloud, method: str, path: str, body: object = None, raw: bytes | None = None) -> tuple[int, object]:
    data = raw if raw is not None else None if body is None else json.dumps(body, ensure_ascii=False).encode()
    req = urllib.request.Request(cloud.url + path, data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            status, text = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def test_commands_and_flags_are_handed_out_once_in_order(cloud):
    cmds = [{"id": 41, "device_id": 7, "midea_id": "151732605161920", "payload": '{"power":"on"}'},
            {"device_id": 8, "midea_id": "152832116842341", "payload": '{"mode":"cool","temp":24}'}]
    status, queued = call(cloud, "POST", "/__dev/midea/cmds", {"cmds": cmds})
    assert status == 200 and queued["cmds"][0] == cmds[0] and isinstance(queued["cmds"][1]["id"], int)
    assert call(cloud, "POST", "/__dev/midea/want", {"log": True, "scan": True})[0] == 200
    later = cloud.midea_queue_cmds([{"id": 43, "device_id": 7, "midea_id": "151732605161920", "payload": "[]"}])

    first = call(cloud, "GET", "/c/midea/pull?code=CAFE-7&ag=1&av=1.2.0")
    assert first == (200, {"ok": True, "cmds": queued["cmds"] + later, "want_log": True, "want_scan": True})
    assert [c["id"] for c in first[1]["cmds"]] == [41, queued["cmds"][1]["id"], 43]
    assert call(cloud, "GET", "/c/midea/pull?code=CAFE-7&ag=0&av=") == \
        (200, {"ok": True, "cmds": [], "want_log": False, "want_scan": False})
    # One flag alone, and a False clears a flag set before.
    cloud.midea_want(log=True, scan=True)
    call(cloud, "POST", "/__dev/midea/want", {"scan": False})
    assert call(cloud, "GET", "/c/midea/pull" + CODE)[1]["want_log"] is True

    pulls = call(cloud, "GET", "/__dev/midea")[1]["pulls"]
    assert [(p["ag"], p["av"], len(p["cmds"]), p["want_scan"]) for p in pulls] == \
        [("1", "1.2.0", 3, True), ("0", "", 0, False), (None, None, 0, False)]


def test_posts_are_kept_and_keys_replaced_by_device(cloud):
    devices = [{"device_id": 7, "midea_id": "151732605161920"}, {"device_id": 8, "midea_id": "152832116842341"}]
    call(cloud, "PUT", "/__dev/midea/devices", {"devices": devices})
    call(cloud, "PUT", "/__dev/midea/auth", {"auth": [{"midea_id": "A", "token": "t1", "key": "k1"},
                                                      {"midea_id": "B", "token": "t2", "key": "k2"}]})
    assert call(cloud, "GET", "/c/midea/list" + CODE) == (200, {"ok": True, "devices": devices})

    posts = {"report": {"id": 41, "ok": False, "err": "执行器无响应"},
             "state": {"states": [{"device_id": 7, "on": True, "mode": "cool", "indoor": 26.5}]},
             "auth": {"midea_id": "A", "token": "t9", "key": "k9"},
             "devices": {"devices": [{"midea_id": "152832116842341", "protocol": 3, "err": "auth_cloud"}]},
             "scan": {"found": 2, "nets": ["10.0.0.0/24"], "err": ""},
             "log": {"text": "（这台机器上还没有美的日志：模块可能没跑起来）"}}
    for endpoint, body in posts.items():
        assert call(cloud, "POST", f"/c/midea/{endpoint}" + CODE, body) == (200, {"ok": True}), endpoint
    call(cloud, "POST", "/c/midea/auth" + CODE, {"midea_id": "C", "token": "t3", "key": "k3"})

    assert call(cloud, "GET", "/c/midea/auth" + CODE)[1]["auth"] == [
        {"midea_id": "B", "token": "t2", "key": "k2"}, {"midea_id": "A", "token": "t9", "key": "k9"},
        {"midea_id": "C", "token": "t3", "key": "k3"}]
    state = call(cloud, "GET", "/__dev/midea")[1]
    for name, endpoint in (("reports", "report"), ("states", "state"), ("devices_posts", "devices"),
                           ("scans", "scan"), ("logs", "log")):
        assert state[name] == [posts[endpoint]], name
    assert state["auth_posts"] == [posts["auth"], {"midea_id": "C", "token": "t3", "key": "k3"}]
    assert cloud.midea_wait("reports") == [posts["report"]]

    assert call(cloud, "DELETE", "/__dev/midea")[0] == 200
    after = call(cloud, "GET", "/__dev/midea")[1]
    assert all(after[k] == [] for k in after if k != "want") and after["want"] == {"log": False, "scan": False}
    assert call(cloud, "GET", "/c/midea/auth" + CODE)[1] == {"ok": True, "auth": []}


@pytest.mark.parametrize("method,path,body", [
    ("GET", "/c/midea/pull?ag=1&av=", None),
    ("GET", "/c/midea/list?code=", None),
    ("GET", "/c/midea/auth", None),
    ("POST", "/c/midea/report", b'{"id":1,"ok":true,"err":""}'),
    ("POST", "/c/midea/state?code=CAFE-7", b"[]"),
    ("POST", "/c/midea/log?code=CAFE-7", b"{not json"),
    ("POST", "/c/midea/auth?code=CAFE-7", b""),
])
def test_requests_without_code_or_object_are_refused(cloud, method, path, body):
    assert call(cloud, method, path, raw=body) == (400, {"ok": False})
    assert call(cloud, "GET", "/__dev/midea")[1]["reports"] == []
    assert cloud.recorded(path.split("?")[0])  # still in the request log


def test_scripted_answers_come_first_and_the_executor_is_published(cloud, tmp_path):
    cloud.midea_queue_cmds([{"id": 1, "device_id": 7, "midea_id": "X", "payload": "{}"}])
    call(cloud, "POST", "/__dev/answers", {"method": "GET", "path": "/c/midea/pull", "body": "{ok", "times": 1})
    assert call(cloud, "GET", "/c/midea/pull" + CODE) == (200, b"{ok")
    # The command waited for the next pull.
    assert call(cloud, "GET", "/c/midea/pull" + CODE)[1]["cmds"][0]["id"] == 1

    exe = tmp_path / "midea-agent.exe"
    exe.write_bytes(b"\x7fELF stand-in executor")
    status, entry = call(cloud, "POST", "/__dev/publish", {"name": "midea", "version": "2.3.1", "path": str(exe)})
    assert status == 200
    manifest = call(cloud, "GET", "/download/manifest.json")[1]
    assert manifest["midea"] == entry and entry["version"] == "2.3.1" and entry["size"] == len(exe.read_bytes())
    assert entry["sha256"] == hashlib.sha256(exe.read_bytes()).hexdigest()
    with urllib.request.urlopen(cloud.url + entry["url"], timeout=10) as r:
        assert r.read() == exe.read_bytes()
