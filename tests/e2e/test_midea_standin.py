"""The substitute air-conditioner executor on its own: its command line, start
record, default answers, scripted answers and faults. The agent's own Midea
tests stand on what is checked here.
"""
from __future__ import annotations

import http.client
import json
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import midea_standin as standin
from conftest import wait_until

BINARY = standin.binary()
P2, P3 = "151732605161920", "152832116842341"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Running:
    def __init__(self, root: Path, port: int):
        self.data = root / "midea"
        self.port = port
        self.proc = subprocess.Popen([str(BINARY), "--port", str(port), "--data", str(self.data)], cwd=root,
                                     stderr=subprocess.PIPE)
        wait_until(lambda: standin.started(self.data) or self.proc.poll() is not None, 10, "standin start")
        assert self.proc.poll() is None, self.proc.stderr.read().decode()

    def call(self, method: str, path: str, body: str | bytes | None = None,
             timeout: float = 5.0) -> tuple[int, bytes]:
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def json(self, method: str, path: str, body: object = None) -> tuple[int, object]:
        status, data = self.call(method, path, None if body is None else json.dumps(body, ensure_ascii=False))
        return status, json.loads(data)


@pytest.fixture
def ex(tmp_path):
    r = Running(tmp_path, free_port())
    yield r
    if r.proc.poll() is None:
        r.proc.kill()
        r.proc.wait()


BAD = {"ok": False, "err": "参数错误"}
# (method, path, body, status, reply)
DEFAULTS = [
    ("GET", "/health", None, 200, {"ok": True}),
    ("POST", "/exec", {"midea_id": P2, "power": "on"}, 200, {"ok": True, "err": ""}),
    ("POST", "/exec", {"midea_id": 17}, 200, BAD),
    ("POST", "/exec", "[1,2]", 200, BAD),
    ("POST", "/exec", "{broken", 200, BAD),
    ("POST", "/state", {"midea_id": P3}, 200, {"ok": True, "on": True, "mode": "cool", "indoor": 26.5}),
    ("POST", "/state", {}, 200, BAD),
    ("POST", "/token", {"device_id": P3, "ip": "127.0.0.22", "port": 6444, "protocol": 3, "type": "AC"}, 200,
     {"ok": True, "err": "", "token": f"token-{P3}", "key": f"key-{P3}"}),
    ("POST", "/token", {"midea_id": P3}, 200, {**BAD, "token": "", "key": ""}),
    ("POST", "/health", None, 405, None),
    ("GET", "/exec", None, 405, None),
    ("GET", "/nothing", None, 404, None),
]


def test_defaults_and_the_request_record(ex):
    for method, path, body, status, reply in DEFAULTS:
        text = body if isinstance(body, str) or body is None else json.dumps(body)
        got_status, got = ex.call(method, path, text)
        assert got_status == status, (method, path, body)
        if reply is not None:
            assert json.loads(got) == reply, (method, path, body)
    status, found = ex.json("GET", "/discover?nets=10.0.0.0%2F24%EF%BC%9B")
    assert status == 200 and found["ok"] is True and found["err"] == ""
    assert [(d["midea_id"], d["protocol"]) for d in found["devices"]] == [(P2, 2), (P3, 3)]
    for d in found["devices"]:
        assert {"ip", "port", "model", "sn", "type"} <= d.keys()

    seen = standin.requests(ex.data)
    assert len(seen) == len(DEFAULTS) + 1
    assert seen[1] == {"method": "POST", "path": "/exec", "query": "", "body": json.dumps(DEFAULTS[1][2])}
    assert seen[4]["body"] == "{broken"
    assert seen[-1] == {"method": "GET", "path": "/discover", "query": "nets=10.0.0.0%2F24%EF%BC%9B", "body": ""}


def test_start_record_and_command_line(ex, tmp_path):
    rec = standin.started(ex.data)
    assert rec["pid"] == ex.proc.pid
    assert rec["argv"] == ["--port", str(ex.port), "--data", str(ex.data)]
    assert Path(rec["cwd"]) == tmp_path

    # The port is taken: status 3, and the first one's record stays.
    other = subprocess.run([str(BINARY), "--port", str(ex.port), "--data", str(tmp_path / "two")],
                           capture_output=True, timeout=10)
    assert other.returncode == 3 and str(ex.port) in other.stderr.decode()
    assert standin.started(ex.data)["pid"] == ex.proc.pid
    for args in ([], ["--port", "8767"], ["--data", "d"], ["--port", "x", "--data", "d"],
                 ["--port", "8767", "--data", "d", "--verbose"], ["--port", "8767", "--data"]):
        assert subprocess.run([str(BINARY), *args], capture_output=True, cwd=tmp_path, timeout=10).returncode == 2, args

    # A request that is not HTTP is answered 400 and harms nothing.
    with socket.create_connection(("127.0.0.1", ex.port), timeout=5) as s:
        s.sendall(b"NOT HTTP AT ALL\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 400")
    assert ex.json("GET", "/health") == (200, {"ok": True})

    ex.proc.send_signal(signal.SIGTERM)
    assert ex.proc.wait(10) == 0


def test_scripted_list_by_id_and_restart(ex):
    standin.script(ex.data, {
        "/exec": [{"status": 500}, {"body": {"ok": False, "err": "设备离线"}}, {"raw": "not json"}],
        "/state": {"body": {"ok": False}, "by_id": {P3: {"body": {"ok": True, "on": False, "mode": "heat",
                                                                 "indoor": None}}}},
    })
    exec_body = json.dumps({"midea_id": P2})
    answers = [ex.call("POST", "/exec", exec_body) for _ in range(4)]
    assert answers[0][0] == 500 and json.loads(answers[0][1]) == {"ok": True, "err": ""}  # default body
    assert json.loads(answers[1][1]) == {"ok": False, "err": "设备离线"}
    assert answers[2] == answers[3] == (200, b"not json")  # the last one sticks
    assert ex.json("POST", "/state", {"midea_id": P3})[1] == {"ok": True, "on": False, "mode": "heat", "indoor": None}
    assert ex.json("POST", "/state", {"midea_id": P2})[1] == {"ok": False}

    # A changed entry starts its list again; a removed script restores the defaults.
    standin.script(ex.data, {"/exec": [{"status": 502}, {"status": 503}]})
    assert [ex.call("POST", "/exec", exec_body)[0] for _ in range(3)] == [502, 503, 503]
    assert ex.json("POST", "/state", {"midea_id": P2})[1]["mode"] == "cool"
    standin.script(ex.data, None)
    assert ex.call("POST", "/exec", exec_body)[0] == 200

    # A script the test got wrong is answered 500 with the reason.
    (ex.data / standin.SCRIPT).write_text("{", encoding="utf-8")
    status, reply = ex.json("GET", "/health")
    assert status == 500 and "standin-script.json" in reply["err"]


def test_hang_close_huge_delay(ex):
    standin.script(ex.data, {"/discover": {"hang": True}, "/token": {"close": True}, "/exec": {"huge": 70_000},
                             "/state": {"delay_ms": 300}})
    hung = socket.create_connection(("127.0.0.1", ex.port), timeout=5)
    hung.sendall(b"GET /discover HTTP/1.1\r\nHost: x\r\n\r\n")
    wait_until(lambda: standin.requests(ex.data, "/discover"), 5, "the hanging request")
    try:
        # Others are answered while it hangs.
        assert ex.json("GET", "/health") == (200, {"ok": True})
        status, body = ex.call("POST", "/exec", json.dumps({"midea_id": P2}))
        assert status == 200 and body == b"x" * 70_000
        with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
            ex.call("POST", "/token", json.dumps({"device_id": P3}))
        began = time.monotonic()
        assert ex.json("POST", "/state", {"midea_id": P2})[1]["mode"] == "cool"
        assert time.monotonic() - began >= 0.3
        hung.settimeout(0.5)
        with pytest.raises(socket.timeout):
            hung.recv(1)
    finally:
        hung.close()
    # Its thread notices the client leaving; the program still ends at once.
    ex.proc.send_signal(signal.SIGTERM)
    assert ex.proc.wait(10) == 0


def test_data_folder_is_created_with_its_parents(tmp_path):
    data = tmp_path / "a" / "b" / "数据"
    proc = subprocess.Popen([str(BINARY), "--port", str(free_port()), "--data", str(data)], stderr=subprocess.PIPE)
    try:
        rec = wait_until(lambda: standin.started(data), 10, "start record")
        assert rec["argv"][-1] == str(data)
    finally:
        proc.kill()
        proc.wait()
    assert not any(p.name.endswith(".tmp") for p in data.iterdir())
