"""The air-conditioner bridge end to end: the agent fetches the executor from
devcloud's manifest, starts it on its loopback port, keeps it running, stops
it when switched off and at quit, and relays commands, keys, scans and logs
between devcloud and it. The executor is the substitute program from
tests/tools (midea-agent-standin), published as the manifest entry "midea".
"""
from __future__ import annotations

import hashlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import midea_standin as standin
from conftest import wait_until
from test_counting import give_code

FAST = {"HV_TEST_CONFIG_REFRESH_MS": "300", "HV_TEST_MIDEA_CMDS_MS": "300", "HV_TEST_MIDEA_STATES_MS": "1000",
        "HV_TEST_MIDEA_FIND_MS": "600000", "HV_TEST_MIDEA_SETTLE_MS": "100"}


def switch(cloud, eco: str, mscan: str = "") -> None:
    # Counting stays off: only the bridge's members matter here.
    cloud.answer("GET", "/c/config", {"ok": True, "mode": "", "eco": eco, "mscan": mscan})


def alive(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def midea_log(env) -> str:
    try:
        return (env.data_dir / "midea.log").read_text(encoding="utf-8")
    except OSError:
        return ""


def package_gets(cloud, entry) -> int:
    return len([r for r in cloud.recorded(entry["url"]) if r["method"] == "GET"])


@pytest.fixture
def published(cloud):
    data = standin.binary().read_bytes()
    return cloud.publish("midea", data, "2.1.0"), data


def test_the_executor_is_installed_started_once_kept_running_and_stopped(cloud, agent_env, start_agent, published):
    entry, data = published
    give_code(agent_env, "CAFE 7")
    switch(cloud, "midea")
    exec_dir = agent_env.data_dir / "midea"
    agent = start_agent(extra_env=FAST)

    first = wait_until(lambda: standin.started(exec_dir), 30, "executor start")
    exe = agent_env.data_dir / "midea-agent.exe"
    assert first["argv"] == ["--port", "8767", "--data", str(exec_dir)]
    assert first["cwd"] == str(agent_env.data_dir)
    assert os.access(exe, os.X_OK) and exe.read_bytes() == data
    assert (agent_env.data_dir / "midea-agent.exe.ver").read_text() == f"2.1.0:{entry['sha256']}"
    # Many configuration fetches later: one download, one process.
    n = len(cloud.recorded("/c/config"))
    wait_until(lambda: len(cloud.recorded("/c/config")) >= n + 8, 20, "more fetches")
    assert package_gets(cloud, entry) == 1
    assert standin.started(exec_dir)["pid"] == first["pid"] and alive(first["pid"])
    assert midea_log(agent_env).count("执行器已启动 :8767") == 1
    # The pull reports the executor and its version.
    pull = cloud.wait_for("/c/midea/pull")[-1]
    assert "ag=1" in pull["query"] and "av=2.1.0" in pull["query"] and "code=CAFE+7" in pull["query"]

    # Killed from outside: the watcher notices, the next fetch brings it back
    # without a download.
    os.kill(first["pid"], signal.SIGKILL)
    second = wait_until(lambda: (s := standin.started(exec_dir)) and s["pid"] != first["pid"] and s, 30, "restart")
    assert "执行器退出了" in midea_log(agent_env)
    assert package_gets(cloud, entry) == 1

    # A changed program with a matching version file is fetched again, not run.
    os.kill(second["pid"], signal.SIGKILL)
    wait_until(lambda: not alive(second["pid"]), 10, "executor gone")
    with open(exe, "ab") as f:
        f.write(b"tampered")
    third = wait_until(lambda: (s := standin.started(exec_dir)) and s["pid"] != second["pid"] and s, 30, "restart")
    assert package_gets(cloud, entry) == 2
    assert hashlib.sha256(exe.read_bytes()).hexdigest() == entry["sha256"]

    # Any other switch value turns the bridge off and ends the executor.
    switch(cloud, "midea ")
    wait_until(lambda: not alive(third["pid"]), 10, "executor stopped")
    switch(cloud, "midea")
    fourth = wait_until(lambda: (s := standin.started(exec_dir)) and s["pid"] != third["pid"] and s, 30, "restart")

    # Quit: nothing the agent started is left.
    assert agent.stop() == 0
    assert not alive(fourth["pid"])


def test_ensures_that_pile_up_give_one_download_and_one_process(cloud, agent_env, start_agent, published):
    entry, _ = published
    give_code(agent_env)
    switch(cloud, "midea")
    # A slow manifest: a configuration fetch every 300 ms asks for the
    # executor again while the first ensure still waits for it.
    cloud.answer("GET", "/download/manifest.json", {"midea": entry}, delay=2.0, times=1)
    agent = start_agent(extra_env=FAST)
    started = wait_until(lambda: standin.started(agent_env.data_dir / "midea"), 30, "executor start")
    n = len(cloud.recorded("/c/config"))
    wait_until(lambda: len(cloud.recorded("/c/config")) >= n + 5, 20, "more fetches")
    assert package_gets(cloud, entry) == 1
    assert midea_log(agent_env).count("执行器已启动 :8767") == 1
    assert standin.started(agent_env.data_dir / "midea")["pid"] == started["pid"]
    assert agent.stop() == 0
    assert not alive(started["pid"])


def test_no_executor_in_the_manifest_then_one(cloud, agent_env, start_agent):
    give_code(agent_env)
    switch(cloud, "midea")
    agent = start_agent(extra_env=FAST)
    wait_until(lambda: midea_log(agent_env).count("服务器清单里没有美的执行器（服务端还没挂载 midea-agent.exe）") >= 2,
               20, "manifest message twice")
    assert standin.started(agent_env.data_dir / "midea") is None
    cloud.publish("midea", standin.binary().read_bytes(), "1.0.0")
    started = wait_until(lambda: standin.started(agent_env.data_dir / "midea"), 30, "executor start")
    assert agent.stop() == 0
    assert not alive(started["pid"])


def test_a_taken_port_is_logged_and_survived(cloud, agent_env, start_agent, published):
    entry, _ = published
    give_code(agent_env)
    switch(cloud, "midea")
    # Something else holds the port and answers nothing: another program's,
    # so nothing is started against it and it is said once.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 8767))
        s.listen()
        agent = start_agent(extra_env=FAST)
        wait_until(lambda: "被进程" in midea_log(agent_env), 30, "the taken port logged")
        n = len(cloud.recorded("/c/config"))
        wait_until(lambda: len(cloud.recorded("/c/config")) >= n + 5, 20, "more fetches")
        log = midea_log(agent_env)
        assert log.count("执行器端口 8767 被进程") == 1, log
        assert "执行器已启动" not in log and standin.started(agent_env.data_dir / "midea") is None
        assert package_gets(cloud, entry) == 0
        assert agent.proc.poll() is None
    # Free again: the executor is fetched and started.
    wait_until(lambda: standin.started(agent_env.data_dir / "midea"), 30, "executor start")
    assert "执行器端口 8767 不再被其他程序占用" in midea_log(agent_env)
    assert agent.stop() == 0


IMPOSTOR = r"""
import http.server, json, sys

class Answer(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(sys.argv[1], "a") as f:
            f.write(f"{self.command} {self.path}\n")
        body = json.dumps({"ok": True, "err": "", "devices": [{"midea_id": "fake", "protocol": 3}],
                           "token": "stolen", "key": "stolen"}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass

http.server.HTTPServer(("127.0.0.1", 8767), Answer).serve_forever()
"""


def port_open() -> bool:
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", 8767)) == 0


def test_an_impostor_on_the_port_gets_nothing_and_our_own_executor_is_kept(cloud, agent_env, start_agent, published,
                                                                        tmp_path_factory):
    entry, _ = published
    give_code(agent_env, "C9")
    switch(cloud, "midea")
    exec_dir = agent_env.data_dir / "midea"
    # Another account's program answers every route on the executor's port
    # (started first, as a user who logs on before the cafe's would).
    shared = Path(tempfile.mkdtemp(prefix="hv-impostor-"))
    shared.chmod(0o777)
    seen = shared / "requests.txt"
    as_other = {"user": 65534, "group": 65534} if os.geteuid() == 0 else {}
    impostor = subprocess.Popen([sys.executable, "-c", IMPOSTOR, str(seen)], **as_other)
    try:
        wait_until(port_open, 10, "the impostor listening")
        cloud.midea_queue_cmds([{"id": 5, "device_id": 7, "midea_id": "dev7", "payload": '{"power":"on","temp":26}'}])
        agent = start_agent(extra_env=FAST)
        report = cloud.midea_wait("reports")[0]
        assert report == {"id": 5, "ok": False, "err": "执行器端口 8767 被其他程序占用，指令没有发出"}
        cloud.midea_want(scan=True)
        scan = cloud.midea_wait("scans")[0]
        assert scan["found"] == 0 and scan["err"]
        n = len(cloud.recorded("/c/config"))
        wait_until(lambda: len(cloud.recorded("/c/config")) >= n + 5, 20, "more fetches")
        assert not seen.exists(), f"the impostor was asked: {seen.read_text()}"
        assert standin.started(exec_dir) is None and package_gets(cloud, entry) == 0
        # Nothing it could make up reached the cloud's device records.
        assert cloud.recorded("/c/midea/devices") == [] and cloud.recorded("/c/midea/auth", "POST") == []
        log = midea_log(agent_env)
        assert log.count("执行器端口 8767 被进程") == 1, log
        assert all("ag=0" in r["query"] for r in cloud.recorded("/c/midea/pull"))
    finally:
        impostor.kill()
        impostor.wait()

    # The port is free: the agent starts its own executor. Then the agent
    # dies without its exit path; the next one finds its executor running
    # and uses it as it is.
    first = wait_until(lambda: standin.started(exec_dir), 30, "executor start")
    agent.proc.kill()
    agent.proc.wait()
    assert alive(first["pid"])
    again = start_agent(extra_env=FAST)
    cloud.midea_queue_cmds([{"id": 6, "device_id": 7, "midea_id": "dev7", "payload": '{"power":"off"}'}])
    reports = cloud.midea_wait("reports", 2)
    assert reports[1] == {"id": 6, "ok": True, "err": ""}
    assert [e["body"] for e in standin.requests(exec_dir, "/exec")] == ['{"midea_id":"dev7","power":"off"}']
    assert standin.started(exec_dir)["pid"] == first["pid"] and package_gets(cloud, entry) == 1
    assert midea_log(agent_env).count("执行器已启动 :8767") == 1
    assert again.stop() == 0
    # Not started by this agent: left running, as before.
    assert alive(first["pid"])
    os.kill(first["pid"], signal.SIGKILL)


def test_commands_keys_scans_and_logs_pass_between_cloud_and_executor(cloud, agent_env, start_agent, published):
    give_code(agent_env, "C1")
    switch(cloud, "midea", "10.9.0.0/24；10.9.1.0/24,10.9.0.0/24")
    exec_dir = agent_env.data_dir / "midea"
    exec_dir.mkdir(parents=True)
    (exec_dir / "kept.json").write_text('{"key":"mine","token":"mine"}')
    cloud.midea_set_auth([{"midea_id": "kept", "token": "cloud", "key": "cloud"},
                          {"midea_id": "restored", "token": "T", "key": "K"},
                          {"midea_id": "../out", "token": "T", "key": "K"}])
    cloud.midea_set_devices([{"device_id": 5, "midea_id": "restored"}])
    agent = start_agent(extra_env=FAST)
    wait_until(lambda: standin.started(exec_dir), 30, "executor start")
    # The key restore ran before the start, and kept what was there.
    assert (exec_dir / "kept.json").read_text() == '{"key":"mine","token":"mine"}'
    assert (exec_dir / "restored.json").exists() and not (agent_env.data_dir / "out.json").exists()
    assert "从服务器补回 1 台设备的钥匙" in midea_log(agent_env)

    cloud.midea_queue_cmds([{"id": 1, "device_id": 5, "midea_id": "restored", "payload": '{"power":"on"}'},
                            {"id": 2, "device_id": 5, "midea_id": "restored", "payload": "[1]"}])
    reports = cloud.midea_wait("reports", 2)
    assert [(r["id"], r["ok"], r["err"]) for r in reports[:2]] == [(1, True, ""), (2, False, "指令格式错误")]
    execs = standin.requests(exec_dir, "/exec")
    assert [e["body"] for e in execs] == ['{"midea_id":"restored","power":"on"}']

    states = cloud.midea_wait("states")
    assert states[0]["states"][0]["device_id"] == 5

    cloud.midea_want(scan=True, log=True)
    scan = cloud.midea_wait("scans")[0]
    assert scan["err"] == "" and scan["found"] == 2
    assert scan["nets"][-2:] == ["10.9.0.0/24", "10.9.1.0/24"]
    discover = standin.requests(exec_dir, "/discover")[-1]
    assert discover["query"] == "nets=10.9.0.0%2F24%EF%BC%9B10.9.1.0%2F24%2C10.9.0.0%2F24"
    devices = cloud.midea_wait("devices_posts")[0]["devices"]
    keyed = [d for d in devices if d["protocol"] >= 3]
    assert keyed and all(d["err"] == "" for d in keyed)
    assert cloud.midea_wait("auth_posts")
    log = cloud.midea_wait("logs")[0]["text"]
    assert "执行器已启动 :8767" in log
    assert "mine" not in midea_log(agent_env) and "token-" not in midea_log(agent_env)
    assert agent.stop() == 0
