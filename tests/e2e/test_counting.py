"""Counting: the online configuration, counting scans of loopback addresses and
their reports, the extra test scans and name-scan tokens."""
import json
import socket
import time

from conftest import wait_until

# The configuration is fetched every 300 ms instead of every minute.
FAST = {"HV_TEST_CONFIG_REFRESH_MS": "300"}
PING_KEYS = ["alive", "code", "icmp", "tcp", "test", "total", "ver"]
ROW_KEYS = ["ip", "name", "mac", "workgroup", "rdns", "alive", "via"]


def give_code(agent_env, code="CAFE-7"):
    agent_env.data_dir.mkdir(parents=True, exist_ok=True)
    (agent_env.data_dir / "cafe-code.txt").write_text(code, encoding="utf-8")


def keys_in_order(raw: str) -> list[str]:
    return list(json.loads(raw, object_pairs_hook=lambda pairs: dict(pairs)).keys())


def test_periodic_scan_reports_live_loopback_hosts(cloud, agent_env, start_agent):
    give_code(agent_env, "  CAFE 7\n")
    # A failing status with a usable body is still a configuration.
    cloud.answer("GET", "/c/config", {"ok": True, "mode": "ping", "from": "127.0.0.3", "to": "127.0.0.1",
                                      "every": 5}, status=500)
    start_agent(extra_env=FAST)
    fetch = cloud.wait_for("/c/config")[0]
    assert fetch["query"] == "code=CAFE+7"  # no private address here, no update error

    # Refreshes every 300 ms keep the 5 s ticker, so the first scan comes 5 s in.
    report = cloud.wait_for("/c/ping", timeout=20)[0]
    assert report["headers"]["Content-Type"] == "application/json"
    assert keys_in_order(report["body"]) == PING_KEYS
    body = report["json"]
    assert sorted(a["ip"] for a in body["alive"]) == ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
    assert {a["via"] for a in body["alive"]} == {"icmp"}
    assert (body["code"], body["icmp"], body["tcp"], body["test"], body["total"], body["ver"]) == \
        ("CAFE 7", 3, 0, False, 3, "1.7.14")
    assert len(cloud.recorded("/c/config")) > 5


def test_without_a_cafe_code_nothing_is_requested(cloud, agent_env, start_agent):
    start_agent(extra_env=FAST)
    time.sleep(1.5)  # five refreshes
    assert [r["path"] for r in cloud.recorded() if r["path"].startswith("/c/")] == []
    give_code(agent_env)
    assert cloud.wait_for("/c/config", timeout=5)[0]["args"]["code"] == ["CAFE-7"]


def test_each_fetch_with_test_starts_one_extra_reported_scan(cloud, agent_env, start_agent):
    give_code(agent_env)
    cloud.answer("GET", "/c/config", {"mode": "off"})
    # Members of the wrong type are skipped; the rest of the configuration holds.
    cloud.answer("GET", "/c/config", {"mode": "off", "from": "127.0.0.1", "to": "127.0.0.2", "test": True,
                                      "every": "often", "prefix": 7, "ips": "127.0.0.9"}, times=3)
    start_agent(extra_env=FAST)
    cloud.wait_for("/c/ping", 3, timeout=20)
    cloud.wait_for("/c/config", len(cloud.recorded("/c/config")) + 5, timeout=10)
    reports = [r["json"] for r in cloud.recorded("/c/ping")]
    assert len(reports) == 3
    for body in reports:
        assert (body["test"], body["total"], body["icmp"], body["tcp"]) == (True, 2, 2, 0)


def test_bad_ranges_give_an_empty_report(cloud, agent_env, start_agent):
    give_code(agent_env)
    cloud.answer("GET", "/c/config", {"mode": "off"})
    cloud.answer("GET", "/c/config", {"from": "::1", "to": "127.0.0.1", "test": True}, times=1)
    start_agent(extra_env=FAST)
    body = cloud.wait_for("/c/ping", timeout=10)[0]["json"]
    assert (body["alive"], body["icmp"], body["tcp"], body["total"]) == (None, 0, 0, 0)


def test_a_name_scan_token_starts_exactly_one_report(cloud, agent_env, start_agent):
    give_code(agent_env)
    cloud.answer("GET", "/c/config", {"namescan": "T1", "from": "127.0.0.1", "to": "127.0.0.2"})
    agent = start_agent(extra_env=FAST)
    first = cloud.wait_for("/c/namescan", timeout=20)[0]
    # Many more fetches with the same token start nothing more.
    cloud.wait_for("/c/config", len(cloud.recorded("/c/config")) + 8, timeout=10)
    assert len(cloud.recorded("/c/namescan")) == 1

    assert keys_in_order(first["body"]) == ["code", "rows", "token", "ver"]
    body = first["json"]
    assert (body["code"], body["token"], body["ver"]) == ("CAFE-7", "T1", "1.7.14")
    assert [r["ip"] for r in body["rows"]] == ["127.0.0.1", "127.0.0.2"]
    rows = json.loads(first["body"], object_pairs_hook=lambda p: p)[1][1]
    assert [k for k, _ in rows[0]] == ROW_KEYS
    row = body["rows"][0]
    expected_rdns = socket.gethostbyaddr("127.0.0.1")[0]
    assert (row["name"], row["mac"], row["workgroup"], row["rdns"], row["alive"], row["via"]) == \
        ("", "", "", expected_rdns, True, "icmp")
    agent.wait_output("名称扫描 T1 完成")

    cloud.answer("GET", "/c/config", {"namescan": "T2", "from": "127.0.0.1", "to": "127.0.0.1"})
    second = cloud.wait_for("/c/namescan", 2, timeout=20)[1]["json"]
    assert second["token"] == "T2"
    assert [r["ip"] for r in second["rows"]] == ["127.0.0.1"]
