"""Real probing on a LAN of network namespaces that these tests build
(tests/e2e/fakes/netlab.py): a host that answers echo, one that drops echo but
resets TCP connections, addresses with nobody, a NetBIOS responder of our own
and reverse names from a private /etc/hosts. Nothing outside those namespaces
and loopback is ever a target."""
import os
import subprocess
from pathlib import Path

import pytest

import netlab
from conftest import AGENT

REASON = netlab.unavailable()
pytestmark = pytest.mark.skipif(REASON is not None, reason=REASON or "")

FAST = {"HV_TEST_CONFIG_REFRESH_MS": "300"}
PC10, PC11, PC12 = "10.77.1.10", "10.77.1.11", "10.77.1.12"
OUTSIDE = "10.77.0.251"  # a live host outside the agent's own /24


@pytest.fixture(scope="module")
def lab():
    with netlab.NetLab() as lab:
        echo = lab.host("echo", PC10, PC12, OUTSIDE)
        lab.host("quiet", PC11, echo=False)
        lab.nbns(echo, PC10, "PC-10", "WORKGROUP", "00-1A-2B-3C-4D-5E")
        yield lab


@pytest.fixture
def icmp_kind():
    """Sets how this namespace lets processes send echoes; restored afterwards."""
    path = Path("/proc/sys/net/ipv4/ping_group_range")
    before = path.read_text().split()

    def choose(kind: str) -> tuple[str, list[str]]:
        path.write_text("0 2147483647" if kind == "datagram" else "1 0")
        if kind == "off":  # neither ping socket nor raw socket
            return "setpriv", ["--bounding-set=-net_raw", "--inh-caps=-net_raw", "--", AGENT, "--headless"]
        return AGENT, ["--headless"]

    yield choose
    path.write_text(" ".join(before))


def give_code(agent_env):
    agent_env.data_dir.mkdir(parents=True, exist_ok=True)
    (agent_env.data_dir / "cafe-code.txt").write_text("CAFE-LAB", encoding="utf-8")


def one_scan(cloud, config):
    """Serves `config` with test true once (one extra scan), nothing afterwards."""
    cloud.answer("GET", "/c/config", {"mode": "off"})
    cloud.answer("GET", "/c/config", dict(config, test=True, mode="off"), times=1)


def by_ip(body):
    return {a["ip"]: a["via"] for a in body["alive"] or []}


@pytest.mark.parametrize("kind,line", [("raw", "ICMP 探测：使用原始套接字"),
                                       ("datagram", "ICMP 探测：使用 ping 套接字"),
                                       ("off", "ICMP 不可用")])
def test_range_scan_finds_hosts_by_echo_and_by_reset(lab, cloud, agent_env, start_agent, icmp_kind, kind, line):
    give_code(agent_env)
    one_scan(cloud, {"from": "10.77.1.14", "to": "10.77.1.9"})
    binary, args = icmp_kind(kind)
    agent = start_agent(*args, headless=False, binary=binary, extra_env=FAST)
    body = cloud.wait_for("/c/ping", timeout=20)[0]["json"]
    assert cloud.recorded("/c/config")[0]["args"]["lan"] == [netlab.AGENT_ADDR]
    agent.wait_output(line)
    if kind == "off":
        assert by_ip(body) == {PC10: "tcp", PC11: "tcp", PC12: "tcp"}
        assert (body["icmp"], body["tcp"]) == (0, 3)
    else:
        assert by_ip(body) == {PC10: "icmp", PC11: "tcp", PC12: "icmp"}
        assert (body["icmp"], body["tcp"]) == (2, 1)
        # Finishing order: the TCP-only host waited out its echo first.
        assert body["alive"][-1]["ip"] == PC11
    assert body["total"] == 6


def test_restricted_range_probes_only_the_own_network(lab, cloud, agent_env, start_agent):
    give_code(agent_env)
    one_scan(cloud, {"from": "10.77.0.250", "to": PC12, "fallback": True})
    start_agent(extra_env=FAST)
    body = cloud.wait_for("/c/ping", timeout=20)[0]["json"]
    # The bar PC itself is in its own network; OUTSIDE is not probed.
    assert by_ip(body) == {netlab.AGENT_ADDR: "icmp", PC10: "icmp", PC11: "tcp", PC12: "icmp"}
    assert body["total"] == 19


def test_list_scan_and_the_canary(lab, cloud, agent_env, start_agent):
    give_code(agent_env)
    config = {"fallback": True, "from": "10.77.1.1", "to": "10.77.1.254",
              "ips": [f" {PC10} ", PC11, "10.77.1.13", PC10, "10.77.1.255", "127.0.0.1", "pc-12"]}
    one_scan(cloud, config)
    start_agent(extra_env=FAST)
    body = cloud.wait_for("/c/ping", timeout=20)[0]["json"]
    assert by_ip(body) == {PC10: "icmp", PC11: "tcp"}
    assert body["total"] == 3

    # Something now answers echo for the canary, as a gateway answering for
    # every address would: the list scan reports nobody.
    lab.add_address(lab.hosts["echo"], netlab.CANARY)
    try:
        cloud.answer("GET", "/c/config", dict(config, test=True, mode="off"), times=1)
        body = cloud.wait_for("/c/ping", 2, timeout=20)[1]["json"]
        assert (body["alive"], body["icmp"], body["tcp"], body["total"]) == (None, 0, 0, 3)
    finally:
        lab.remove_address(lab.hosts["echo"], netlab.CANARY)


def test_name_scan_reads_netbios_and_reverse_names(lab, cloud, agent_env, start_agent, tmp_path):
    give_code(agent_env)
    cloud.answer("GET", "/c/config", {"namescan": "N1", "from": "10.77.1.9", "to": "10.77.1.13"})
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n{PC10} pc-10.lab\n{PC11} pc-11.lab\n")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("")  # no name server: lookups end at the hosts file
    script = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"'
    start_agent("--mount", "--", "sh", "-c", script, "sh", str(hosts), str(resolv), AGENT, "--headless",
                headless=False, binary="unshare", extra_env=FAST)
    body = cloud.wait_for("/c/namescan", timeout=30)[0]["json"]
    assert body["token"] == "N1"
    assert body["rows"] == [
        {"ip": PC10, "name": "PC-10", "mac": "00-1A-2B-3C-4D-5E", "workgroup": "WORKGROUP", "rdns": "pc-10.lab",
         "alive": True, "via": "icmp"},
        {"ip": PC11, "name": "", "mac": "", "workgroup": "", "rdns": "pc-11.lab", "alive": True, "via": "tcp"},
        {"ip": PC12, "name": "", "mac": "", "workgroup": "", "rdns": "", "alive": True, "via": "icmp"},
    ]
