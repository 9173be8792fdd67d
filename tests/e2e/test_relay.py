"""The LAN relay on port 17654 and the seat heartbeat batches."""
from __future__ import annotations

import hashlib
import json
import os
import random
import socket
import time

import pytest

from conftest import wait_until
from seat import RELAY_PORT, beat, multipart_beat, probe, relay_up, request

NOT_STARTED = "局域网中继未启动（端口可能被占用）"


def batches(cloud) -> list[dict]:
    return [r["json"] for r in cloud.recorded("/c/batch")]


def seats(batch: dict) -> dict[str, dict]:
    return {m["no"]: m for m in batch["machines"]}


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def relay_agent(start_agent):
    def start(**kw):
        a = start_agent(**kw)
        wait_until(relay_up, 10, "relay answering")
        return a
    return start


@pytest.mark.parametrize("file_code", [None, "FILE-CODE-7"])
def test_heartbeats_reach_the_cloud_in_one_batch(relay_agent, agent_env, cloud, file_code):
    if file_code:
        agent_env.data_dir.mkdir(parents=True)
        (agent_env.data_dir / "cafe-code.txt").write_text(file_code + "\n")
    relay_agent()
    began = time.monotonic()
    assert beat({"no": "12", "host": "PC-12", "ipno": "12", "ip": "10.9.0.12", "fixed": "1", "code": "LAN-CODE",
                 "g": "vip"}) == (200, b'{"ok":true}')
    assert beat({"no": "13", "host": "PC-13", "fixed": "true"}, method="PUT")[0] == 200
    assert multipart_beat({"no": "14", "g": "x" * 81}, files={"dump": os.urandom(20000)})[0] == 200

    got = cloud.wait_for("/c/batch", 1, timeout=15)[0]
    assert time.monotonic() - began < 12
    assert got["headers"]["Content-Type"] == "application/json"
    body = json.loads(got["body"], object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in body] == ["code", "machines", "ver"]
    top = dict(body)
    # The console's code wins; without one the heartbeat's code is used.
    assert top["code"] == (file_code or "LAN-CODE")
    assert top["ver"] == "1.7.14"
    machines = {dict(m)["no"]: m for m in top["machines"]}
    assert sorted(machines) == ["12", "13", "14"]
    assert machines["12"] == [("no", "12"), ("host", "PC-12"), ("ipno", "12"), ("ip", "10.9.0.12"), ("fixed", True),
                              ("g", "vip")]
    assert machines["13"] == [("no", "13"), ("host", "PC-13"), ("ipno", ""), ("ip", ""), ("fixed", False)]
    assert dict(machines["14"])["g"] == ""


def test_no_batch_until_a_heartbeat_carries_a_code(relay_agent, agent_env, cloud):
    agent_env.data_dir.mkdir(parents=True)
    (agent_env.data_dir / "cafe-code.txt").write_text("FILE-ONLY")
    relay_agent()
    assert beat({"no": "1"})[0] == 200
    time.sleep(11)
    assert cloud.recorded("/c/batch") == []


def test_a_silent_seat_leaves_the_batches_after_16_seconds(relay_agent, cloud):
    relay_agent()
    assert beat({"no": "quiet", "code": "C"})[0] == 200
    quiet_at = time.monotonic()

    def busy_seat_and_a_late_batch():
        beat({"no": "busy"})
        recent = [b for r, b in zip(cloud.recorded("/c/batch"), batches(cloud)) if r["time"] > time.time() - 1]
        return time.monotonic() - quiet_at > 17 and recent and recent[-1]

    late = wait_until(busy_seat_and_a_late_batch, 30, "a batch 17 s after the quiet seat's heartbeat", interval=2)
    assert sorted(seats(late)) == ["busy"]
    first = batches(cloud)[0]
    assert sorted(seats(first)) == ["busy", "quiet"], "still fresh in the first batch"


def test_query_fields_never_count(relay_agent):
    relay_agent()
    assert request("GET", "/beat?no=1&code=X")[::2] == (400, b"no\n")
    assert request("POST", "/beat?no=1", b"", {"Content-Type": "application/x-www-form-urlencoded"})[::2] == (400, b"no\n")
    assert request("GET", "/nothing-here")[0] == 404


def test_discovery_and_download_follow_the_cached_installer(relay_agent, agent_env):
    a = relay_agent()
    assert probe() is None, "no installer: the relay stays silent"
    assert request("GET", "/client.exe")[::2] == (503, b"no cache")
    assert json.loads(request("GET", "/status")[2])["probes"] == 1
    assert a.stop() == 0

    installer = b"MZ" + os.urandom(300_000)
    (agent_env.data_dir / "client-cache.exe").write_bytes(installer)
    relay_agent()
    assert probe() == b"ORBIX-RELAY 17654"
    assert probe(b"ORBIX-WHO-RELAY\n") is None
    assert probe(b"orbix-who-relay") is None

    status, headers, data = request("GET", "/client.exe")
    assert status == 200 and data == installer
    assert headers["content-type"] == "application/vnd.microsoft.portable-executable"
    assert headers["content-length"] == str(len(installer))

    status, headers, data = request("GET", "/status")
    assert headers["content-type"] == "application/json; charset=utf-8"
    sha = hashlib.sha256(installer).hexdigest()
    assert data == (f'{{"version":"","sha256":"{sha}","size":{len(installer)},"hits":1,'
                    f'"bytes":{len(installer)},"probes":1}}').encode()


@pytest.mark.parametrize("kind", ["tcp", "udp"])
def test_a_taken_port_is_reported_and_the_agent_runs_on(start_agent, kind):
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", RELAY_PORT))
    if kind == "tcp":
        blocker.listen()
    try:
        a = start_agent()
        if kind == "tcp":
            a.wait_output(NOT_STARTED)
        else:
            a.wait_output("局域网发现未启动")
            wait_until(relay_up, 10, "HTTP part of the relay")
        time.sleep(0.5)
        assert a.proc.poll() is None
        assert any(i["title"] == "退出" for i in a.tray_items())
    finally:
        blocker.close()


def test_bad_input_on_both_ports_leaves_the_relay_serving(relay_agent, agent_env):
    installer = b"MZ" + os.urandom(50_000)
    agent_env.data_dir.mkdir(parents=True)
    (agent_env.data_dir / "client-cache.exe").write_bytes(installer)
    a = relay_agent()
    rss_before = rss_kib(a.proc.pid)

    # Requests that never finish their headers.
    slow = []
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", RELAY_PORT))
        s.sendall(b"POST /beat HTTP/1.1\r\nX-Slow: ")
        slow.append(s)
    began = time.monotonic()
    # Bodies over the cap, broken multipart, binary garbage.
    assert request("POST", "/beat", b"no=1&g=" + b"x" * 70_000,
                   {"Content-Type": "application/x-www-form-urlencoded"})[0] == 413
    assert multipart_beat({"no": "5"}, boundary="b")[0] == 200
    assert request("POST", "/beat", b"--b\r\nContent-Disposition: form-data; name=\"no\"\r\n\r\n5",
                   {"Content-Type": "multipart/form-data; boundary=b"})[::2] == (400, b"no\n")
    rnd = random.Random(5)
    for _ in range(20):
        with socket.create_connection(("127.0.0.1", RELAY_PORT), timeout=5) as s:
            s.sendall(bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 5000))))
            s.shutdown(socket.SHUT_WR)
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass

    # About 10,000 junk datagrams a second for two seconds, with one real probe in the middle.
    junk = [bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 1400))) for _ in range(64)]
    junk += [b"ORBIX-WHO-RELAY\n", b"ORBIX-WHO-RELAY" * 2, b"ORBIX-WHO-RELAY\x00"]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.settimeout(0)
        end = time.monotonic() + 2.0
        sent = 0
        while time.monotonic() < end:
            for _ in range(100):
                u.sendto(junk[sent % len(junk)], ("127.0.0.1", RELAY_PORT))
                sent += 1
            if sent == 10_000:
                assert probe() == b"ORBIX-RELAY 17654"
            time.sleep(0.01)
        with pytest.raises(BlockingIOError):
            u.recvfrom(100)  # nothing was ever answered to the junk
    assert sent >= 10_000

    # Real clients are still served, and only real probes were counted.
    assert beat({"no": "real", "code": "C"}) == (200, b'{"ok":true}')
    assert request("GET", "/client.exe")[2] == installer
    assert json.loads(request("GET", "/status")[2])["probes"] == 1
    assert probe() == b"ORBIX-RELAY 17654"

    # The stalled requests are dropped after the 10 s header limit.
    for s in slow:
        s.settimeout(max(0.1, began + 14 - time.monotonic()))
        assert s.recv(100) == b""
        s.close()
    assert a.proc.poll() is None
    assert rss_kib(a.proc.pid) - rss_before < 32 * 1024


def test_quit_ends_both_loops_at_once_and_closes_the_ports(relay_agent):
    a = relay_agent()
    assert beat({"no": "1", "code": "C"})[0] == 200
    began = time.monotonic()
    a.click("退出")
    assert a.wait(timeout=10) == 0
    assert time.monotonic() - began < 5, "the relay and batch loops end at their next wait"
    assert "已退出" in a.output()
    assert "没有按时结束" not in a.output()
    assert not relay_up()
    assert probe() is None
