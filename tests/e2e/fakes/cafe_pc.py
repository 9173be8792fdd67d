#!/usr/bin/env python3
"""A stand-in for the cafe PCs' client program on the LAN.

What the bar's cloud-desktop LAN service sees of a PC: UDP discovery, the
configuration fetch and heartbeats.

Use it from tests (import it) or by hand:

    cafe_pc.py discover [--to 127.0.0.1 | --broadcast 10.78.1.255 [--interface eth0]]
    cafe_pc.py config --bar 127.0.0.1 --mac 00-1A-2B-3C-4D-01 --name PC-01
    cafe_pc.py heartbeat --bar 127.0.0.1 --mac ... [--every 10 --count 5]
    cafe_pc.py fleet --bar 127.0.0.1 --pcs 200 --every 10 [--duration 60] [--config]
    cafe_pc.py status --bar 127.0.0.1
    cafe_pc.py request --bar 127.0.0.1 --method POST --path /lan/sync-now [--body '{}']

Without --bar, the commands that need one find the bar by discovery first
(with the discovery options). Every event is printed as one JSON line.
Many PCs run in one process: a fleet spreads them over a few threads.
"""
from __future__ import annotations

import argparse
import http.client
import json
import socket
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Callable

LAN_PORT = 18900
DISCOVERY_PORT = 18901
DISCOVER = b"WALLCASTER_DISCOVER"
REPLY_PREFIX = b"WALLCASTER_BAR "
CLIENT_VERSION = "3.2.1"


@dataclass
class Discovery:
    raw: bytes                 # the reply datagram, byte for byte
    sender: tuple[str, int]    # where it came from
    reply: Any = None          # its JSON part, when it has the prefix and parses


def discover(to: str = "127.0.0.1", broadcast: bool = False, interface: str | None = None,
             payload: bytes = DISCOVER, wait: float = 1.0, port: int = DISCOVERY_PORT,
             bind: str = "") -> Discovery | None:
    """Sends one discovery datagram to `to` (a broadcast address when
    `broadcast`, optionally out of `interface`) and returns the first reply
    within `wait` seconds, or None when nobody answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if interface:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
        s.bind((bind, 0))
        s.settimeout(wait)
        s.sendto(payload, (to, port))
        try:
            data, sender = s.recvfrom(65535)
        except (socket.timeout, ConnectionRefusedError):
            # Refused: loopback's "port unreachable" for a closed port.
            return None
    reply = None
    if data.startswith(REPLY_PREFIX):
        try:
            reply = json.loads(data[len(REPLY_PREFIX):])
        except ValueError:
            pass
    return Discovery(data, sender, reply)


def request(bar: str, method: str, path: str, body: bytes | None = None,
            headers: dict[str, str] | None = None, port: int = LAN_PORT,
            timeout: float = 5.0, chunked: bool = False) -> tuple[int, dict[str, str], bytes]:
    """One HTTP exchange with the bar: (status, lower-case headers, body).
    A server that answers before it has read the whole body (a refused
    upload) still has its answer read."""
    conn = http.client.HTTPConnection(bar, port, timeout=timeout)
    try:
        try:
            conn.request(method, path, body=iter([body]) if chunked and body is not None else body,
                         headers=headers or {}, encode_chunked=chunked)
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def json_body(data: bytes) -> Any:
    try:
        return json.loads(data)
    except ValueError:
        return None


@dataclass
class CafePC:
    """One simulated PC. `bar` is the address it reaches the bar at."""
    mac: str
    name: str
    bar: str = "127.0.0.1"
    port: int = LAN_PORT
    ip: str = ""
    client_version: str = CLIENT_VERSION
    wallpaper_id: int = 0
    screen: str = "1920x1080@144"
    p2p_port: int = 0
    have: list[str] | None = None
    tuning: Any = None
    timeout: float = 5.0
    last_reply: Any = field(default=None, repr=False)

    def get(self, path: str, headers: dict[str, str] | None = None) -> tuple[int, Any]:
        status, _, data = request(self.bar, "GET", path, headers=headers, port=self.port, timeout=self.timeout)
        return status, json_body(data)

    def config(self, headers: dict[str, str] | None = None) -> tuple[int, Any]:
        """GET /lan/config for this PC: (status, parsed reply)."""
        q = urllib.parse.urlencode({"mac": self.mac, "name": self.name})
        return self.get(f"/lan/config?{q}", headers)

    def beat_body(self, **override: Any) -> dict[str, Any]:
        body = {"mac": self.mac, "name": self.name, "ip": self.ip, "client_version": self.client_version,
                "wallpaper_id": self.wallpaper_id, "screen": self.screen, "p2p_port": self.p2p_port}
        if self.have is not None:
            body["have"] = self.have
        if self.tuning is not None:
            body["tuning"] = self.tuning
        body.update(override)
        return body

    def heartbeat(self, **override: Any) -> tuple[int, Any]:
        """POST /lan/heartbeat with this PC's state (members in `override`
        replace or add to it): (status, parsed reply)."""
        data = json.dumps(self.beat_body(**override), ensure_ascii=False).encode()
        status, _, reply = request(self.bar, "POST", "/lan/heartbeat", data,
                                   {"Content-Type": "application/json"}, self.port, self.timeout)
        parsed = json_body(reply)
        if status == 200:
            self.last_reply = parsed
        return status, parsed

    def beat_loop(self, every: float, stop: threading.Event, count: int | None = None,
                  emit: Callable[[dict[str, Any]], None] | None = None) -> int:
        """Heartbeats every `every` seconds until `stop` is set (or `count`
        beats were sent); returns the number sent."""
        sent = 0
        while not stop.is_set() and (count is None or sent < count):
            event = self._beat_event()
            sent += 1
            if emit:
                emit(event)
            if count is not None and sent >= count:
                break
            stop.wait(every)
        return sent

    def _beat_event(self) -> dict[str, Any]:
        try:
            status, reply = self.heartbeat()
            return {"event": "heartbeat", "mac": self.mac, "status": status, "reply": reply}
        except OSError as e:
            return {"event": "heartbeat", "mac": self.mac, "error": str(e)}


def fleet_mac(i: int) -> str:
    """A locally administered MAC for the i-th simulated PC."""
    return "02-C0-FE-%02X-%02X-%02X" % ((i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF)


class Fleet:
    """Many PCs heartbeating from one process. Each of `threads` workers owns
    a slice of the PCs and beats each of them once per `every` seconds, the
    beats spread evenly over the period."""

    def __init__(self, pcs: list[CafePC], every: float, threads: int = 16,
                 emit: Callable[[dict[str, Any]], None] | None = None):
        self.pcs, self.every, self.emit = pcs, every, emit
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.beats = 0
        self.failures = 0
        n = max(1, min(threads, len(pcs)))
        self.workers = [threading.Thread(target=self._work, args=(pcs[i::n],), daemon=True) for i in range(n)]

    @classmethod
    def make(cls, count: int, bar: str = "127.0.0.1", every: float = 10.0, first: int = 1, **kw: Any) -> "Fleet":
        pcs = [CafePC(fleet_mac(i), f"PC-{i:04d}", bar) for i in range(first, first + count)]
        return cls(pcs, every, **kw)

    def start(self) -> "Fleet":
        for w in self.workers:
            w.start()
        return self

    def stop(self) -> None:
        self.stop_event.set()
        for w in self.workers:
            w.join()

    def _work(self, mine: list[CafePC]) -> None:
        gap = self.every / max(1, len(mine))
        while not self.stop_event.is_set():
            for pc in mine:
                event = pc._beat_event()
                with self.lock:
                    self.beats += 1
                    self.failures += event.get("status") != 200
                if self.emit:
                    self.emit(event)
                if self.stop_event.wait(gap):
                    return


_PRINT_LOCK = threading.Lock()


def _print(event: dict[str, Any]) -> None:
    with _PRINT_LOCK:
        print(json.dumps(event, ensure_ascii=False), flush=True)


def _discovery_event(d: Discovery | None) -> dict[str, Any]:
    if d is None:
        return {"event": "discover", "reply": None}
    return {"event": "discover", "from": list(d.sender), "raw": d.raw.decode("utf-8", "replace"),
            "reply": d.reply}


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p: argparse.ArgumentParser, pc: bool) -> None:
        p.add_argument("--bar", help="the bar's address (default: found by discovery)")
        p.add_argument("--port", type=int, default=LAN_PORT)
        p.add_argument("--to", default="127.0.0.1", help="discovery target address")
        p.add_argument("--broadcast", metavar="ADDR", help="discover by broadcast to ADDR")
        p.add_argument("--interface", help="send discovery out of this interface")
        p.add_argument("--wait", type=float, default=2.0, help="seconds to wait for a discovery reply")
        if pc:
            p.add_argument("--mac", default=fleet_mac(1))
            p.add_argument("--name", default="PC-0001")
            p.add_argument("--ip", default="")
            p.add_argument("--client-version", default=CLIENT_VERSION)
            p.add_argument("--wallpaper-id", type=int, default=0)

    common(sub.add_parser("discover", help="send one discovery datagram"), False)
    sub.choices["discover"].add_argument("--payload", default=DISCOVER.decode(), help="datagram text")
    common(sub.add_parser("config", help="fetch a PC's configuration"), True)
    common(sub.add_parser("status", help="fetch the service status"), False)
    hb = sub.add_parser("heartbeat", help="heartbeat once or in a loop")
    common(hb, True)
    hb.add_argument("--every", type=float, default=0, help="repeat every N seconds")
    hb.add_argument("--count", type=int, help="stop after N heartbeats")
    fl = sub.add_parser("fleet", help="many PCs heartbeating")
    common(fl, False)
    fl.add_argument("--pcs", type=int, default=10)
    fl.add_argument("--every", type=float, default=10.0)
    fl.add_argument("--duration", type=float, help="seconds to run (default: until interrupted)")
    fl.add_argument("--threads", type=int, default=16)
    fl.add_argument("--config", action="store_true", help="each PC fetches its configuration first")
    fl.add_argument("--quiet", action="store_true", help="print only the summary")
    rq = sub.add_parser("request", help="one HTTP request of your own")
    common(rq, False)
    rq.add_argument("--method", default="GET")
    rq.add_argument("--path", required=True)
    rq.add_argument("--body", help="request body (sent as JSON)")
    args = ap.parse_args(argv)

    def find(payload: bytes = DISCOVER) -> Discovery | None:
        return discover(args.broadcast or args.to, bool(args.broadcast), args.interface, payload, args.wait)

    if args.cmd == "discover":
        _print(_discovery_event(find(args.payload.encode())))
        return 0
    bar = args.bar
    if not bar:
        d = find()
        _print(_discovery_event(d))
        if d is None:
            return 1
        bar = d.sender[0]
    try:
        if args.cmd == "status":
            status, _, data = request(bar, "GET", "/lan/status", port=args.port)
            _print({"event": "status", "status": status, "reply": json_body(data)})
            return 0
        if args.cmd == "request":
            body = None if args.body is None else args.body.encode()
            headers = {} if body is None else {"Content-Type": "application/json"}
            status, _, data = request(bar, args.method, args.path, body, headers, args.port)
            _print({"event": "request", "status": status, "reply": json_body(data),
                     "raw": data.decode("utf-8", "replace")})
            return 0
        if args.cmd == "fleet":
            fleet = Fleet.make(args.pcs, bar, args.every, threads=args.threads,
                               emit=None if args.quiet else _print)
            for pc in fleet.pcs:
                pc.port = args.port
                if args.config:
                    status, reply = pc.config()
                    if not args.quiet:
                        _print({"event": "config", "mac": pc.mac, "status": status, "reply": reply})
            fleet.start()
            try:
                fleet.stop_event.wait(args.duration)
            except KeyboardInterrupt:
                pass
            fleet.stop()
            _print({"event": "fleet", "pcs": len(fleet.pcs), "beats": fleet.beats, "failures": fleet.failures})
            return 0
        pc = CafePC(args.mac, args.name, bar, args.port, args.ip, args.client_version, args.wallpaper_id)
        if args.cmd == "config":
            status, reply = pc.config()
            _print({"event": "config", "mac": pc.mac, "status": status, "reply": reply})
            return 0
        stop = threading.Event()
        try:
            pc.beat_loop(args.every, stop, args.count if args.every else 1, _print)
        except KeyboardInterrupt:
            pass
        return 0
    except OSError as e:
        _print({"event": "error", "error": str(e)})
        return 1


if __name__ == "__main__":
    sys.exit(main())
