"""A small LAN of network namespaces for probe tests and benchmarks.

The namespace this runs in plays the bar PC: it gets one link, "hvl0", with
the address 10.77.1.1/24 (so 10.77.1.0/24 is its own network) and a route for
the lab's 10.77.0.0/16 (and the canary 192.0.2.1) through a router namespace.
The router forwards to host namespaces and silently drops every other lab
address (a blackhole route), like a LAN where nobody is there:

    this namespace --hvl0/up0-- router --h<i>/eth0-- host namespace i

Hosts answer ICMP echo like any Linux machine, or drop it
(`echo=False`, net.ipv4.icmp_echo_ignore_all); TCP ports without a listener
answer with a reset. Processes can run inside a host (`lab.spawn`), such as
the NetBIOS responder in nbns.py.

Safety: the lab refuses to start unless this namespace has nothing but
loopback (run it through scripts/in-netns), so nothing it routes can ever
reach a real network. Everything is removed on close, and namespaces left by
a lab whose process died are removed on the next start.
"""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

LAB_NET = "10.77.0.0/16"
AGENT_ADDR = "10.77.1.1"
AGENT_CIDR = "10.77.1.1/24"
ROUTER_ADDR = "10.77.0.254"
CANARY = "192.0.2.1"
NETNS_DIR = Path("/run/netns")
PREFIX = "hvlab"


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def unavailable() -> str | None:
    """Why a lab cannot be built here, or None when it can."""
    if os.geteuid() != 0:
        return "network namespace lab needs root"
    if shutil.which("ip") is None:
        return "the ip tool (iproute2) is not installed"
    links = _ip("-o", "link", "show", check=False).stdout.splitlines()
    names = {line.split(":")[1].strip().split("@")[0] for line in links if ":" in line}
    if names - {"lo"}:
        return "not inside an isolated network namespace (run through scripts/in-netns)"
    probe = f"{PREFIX}{os.getpid()}-probe"
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return f"`ip netns` is unavailable: {r.stderr.strip()}"
    _ip("netns", "del", probe, check=False)
    return None


def _remove_stale() -> None:
    if not NETNS_DIR.is_dir():
        return
    for entry in NETNS_DIR.iterdir():
        name = entry.name
        if not name.startswith(PREFIX):
            continue
        pid = name[len(PREFIX):].split("-", 1)[0]
        if pid.isdigit() and not Path(f"/proc/{pid}").exists():
            _ip("netns", "del", name, check=False)


@dataclass
class Host:
    name: str
    ns: str
    addrs: list[str]
    echo: bool


@dataclass
class NetLab:
    agent_cidr: str = AGENT_CIDR
    tag: str = field(default_factory=lambda: f"{PREFIX}{os.getpid()}-{time.monotonic_ns() % 100000}")
    hosts: dict[str, Host] = field(default_factory=dict)
    procs: list[subprocess.Popen] = field(default_factory=list)
    namespaces: list[str] = field(default_factory=list)

    @property
    def router(self) -> str:
        return f"{self.tag}-r"

    def __enter__(self) -> "NetLab":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _netns(self, name: str) -> str:
        _ip("netns", "add", name)
        self.namespaces.append(name)
        _ip("-n", name, "link", "set", "lo", "up")
        return name

    def sysctl(self, ns: str, key: str, value: str) -> None:
        path = "/proc/sys/" + key.replace(".", "/")
        subprocess.run(["ip", "netns", "exec", ns, "sh", "-c", f'echo "$1" > {path}', "sh", value], check=True)

    def start(self) -> None:
        reason = unavailable()
        if reason:
            raise RuntimeError(reason)
        _remove_stale()
        r = self._netns(self.router)
        try:
            _ip("link", "add", "hvl0", "type", "veth", "peer", "name", "up0", "netns", r)
            # No on-link route for the /24: everything goes through the router,
            # so an address nobody holds costs no ARP wait, just silence.
            _ip("addr", "add", self.agent_cidr, "dev", "hvl0", "noprefixroute")
            _ip("link", "set", "hvl0", "up")
            _ip("route", "add", ROUTER_ADDR, "dev", "hvl0")
            _ip("route", "add", LAB_NET, "via", ROUTER_ADDR)
            _ip("route", "add", CANARY, "via", ROUTER_ADDR)
            _ip("-n", r, "addr", "add", f"{ROUTER_ADDR}/32", "dev", "up0")
            _ip("-n", r, "link", "set", "up0", "up")
            _ip("-n", r, "route", "add", self.agent_cidr.split("/")[0], "dev", "up0")
            _ip("-n", r, "route", "add", "blackhole", LAB_NET)
            _ip("-n", r, "route", "add", "blackhole", CANARY)
            self.sysctl(r, "net.ipv4.ip_forward", "1")
            self.sysctl(r, "net.ipv4.conf.all.rp_filter", "0")
        except Exception:
            self.close()
            raise

    def host(self, name: str, *addrs: str, echo: bool = True) -> Host:
        """A host holding `addrs`; with echo=False it ignores ICMP echo."""
        idx = len(self.hosts)
        ns = self._netns(f"{self.tag}-{idx}")
        r = self.router
        link = f"h{idx}"
        _ip("-n", r, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns)
        _ip("-n", r, "addr", "add", f"{ROUTER_ADDR}/32", "dev", link)
        _ip("-n", r, "link", "set", link, "up")
        _ip("-n", ns, "link", "set", "eth0", "up")
        _ip("-n", ns, "route", "add", ROUTER_ADDR, "dev", "eth0")
        _ip("-n", ns, "route", "add", "default", "via", ROUTER_ADDR)
        for a in addrs:
            _ip("-n", ns, "addr", "add", f"{a}/32", "dev", "eth0")
            _ip("-n", r, "route", "replace", a, "dev", link)
        if not echo:
            self.sysctl(ns, "net.ipv4.icmp_echo_ignore_all", "1")
        h = Host(name, ns, list(addrs), echo)
        self.hosts[name] = h
        return h

    def add_address(self, host: Host, addr: str) -> None:
        _ip("-n", host.ns, "addr", "add", f"{addr}/32", "dev", "eth0")
        _ip("-n", self.router, "route", "replace", addr, "dev", f"h{list(self.hosts).index(host.name)}")
        host.addrs.append(addr)

    def remove_address(self, host: Host, addr: str) -> None:
        _ip("-n", host.ns, "addr", "del", f"{addr}/32", "dev", "eth0", check=False)
        _ip("-n", self.router, "route", "replace", "blackhole", addr, check=False)
        if addr in host.addrs:
            host.addrs.remove(addr)

    def spawn(self, host: Host, *cmd: str, ready: str | None = None, timeout: float = 10.0) -> subprocess.Popen:
        """Runs `cmd` inside `host`; with `ready`, waits for that line on its output."""
        p = subprocess.Popen(["ip", "netns", "exec", host.ns, *cmd], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        if ready is not None:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                line = p.stdout.readline()
                if not line:
                    break
                if line.strip() == ready:
                    return p
            raise RuntimeError(f"{cmd[0]} in {host.name} did not become ready")
        return p

    def nbns(self, host: Host, addr: str, name: str, workgroup: str, mac: str,
             decoys: bool = True) -> subprocess.Popen:
        """A NetBIOS node-status responder of our own on addr:137."""
        script = Path(__file__).with_name("nbns.py")
        args = [sys.executable, str(script), "--bind", addr, "--name", name, "--workgroup", workgroup,
                "--mac", mac]
        if decoys:
            args.append("--decoys")
        return self.spawn(host, *args, ready="ready")

    def close(self) -> None:
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        self.procs.clear()
        _ip("link", "del", "hvl0", check=False)
        for ns in reversed(self.namespaces):
            _ip("netns", "del", ns, check=False)
        self.namespaces.clear()
