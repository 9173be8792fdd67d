#!/usr/bin/env python3
"""A stand-in for the cafe PCs' client program on the LAN.

What the bar's cloud-desktop LAN service sees of a PC: UDP discovery, the
configuration fetch, heartbeats (with the files it holds and its peer port;
the commands in the replies are kept), media file downloads (whole, ranged,
HEAD, held open without reading) and peer lists.

Use it from tests (import it) or by hand:

    cafe_pc.py discover [--to 127.0.0.1 | --broadcast 10.78.1.255 [--interface eth0]]
    cafe_pc.py config --bar 127.0.0.1 --mac 00-1A-2B-3C-4D-01 --name PC-01
    cafe_pc.py heartbeat --bar 127.0.0.1 --mac ... [--every 10 --count 5] [--p2p-port 18902 --have SHA]
    cafe_pc.py fetch --bar 127.0.0.1 --sha SHA [--ext png] [--range 100-] [--head] [--out FILE]
    cafe_pc.py fetch-all --bar 127.0.0.1 --mac ...    every media file of the PC's playlist, checked
    cafe_pc.py peers --bar 127.0.0.1 --mac ... --sha SHA
    cafe_pc.py hold --bar 127.0.0.1 --sha SHA --count 7 [--seconds 30]   stalled transfers
    cafe_pc.py fleet --bar 127.0.0.1 --pcs 200 --every 10 [--duration 60] [--config] [--fetch]
    cafe_pc.py status --bar 127.0.0.1
    cafe_pc.py request --bar 127.0.0.1 --method POST --path /lan/sync-now [--body '{}']
    cafe_pc.py agent --bar 127.0.0.1 --mac ... [--ip 127.0.0.1] [--port 18902] [--every 10]
                     the client's LAN agent (remote view) on --port, heartbeating with it

Without --bar, the commands that need one find the bar by discovery first
(with the discovery options). Every event is printed as one JSON line; each
command a heartbeat reply brings is printed as a "command" event of its own.

The agent answers GET /agent/<kind> (ls with ?path=, log, net, apps,
desktop, windows) with realistic JSON: small PNG program icons in Base64 and
numbers written exactly (a 20-digit integer, 1.10). Tests script each kind's
answer (status, body, size, pace) through PCAgent and read what it was sent;
the command line prints every request as an "agent" event.
Many PCs run in one process: a fleet spreads them over a few threads and,
against a loopback bar, gives each PC a loopback address of its own
(127.77.x.y) to connect from and report.
"""
from __future__ import annotations

import argparse
import base64
import concurrent.futures
import hashlib
import http.client
import json
import re
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable

LAN_PORT = 18900
DISCOVERY_PORT = 18901
DISCOVER = b"WALLCASTER_DISCOVER"
REPLY_PREFIX = b"WALLCASTER_BAR "
CLIENT_VERSION = "3.2.1"
USER_AGENT = "cafe-pc-simulator"
HEX64 = re.compile(r"[0-9a-fA-F]{64}")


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
            timeout: float = 5.0, chunked: bool = False, source: str = "",
            partial: bool = False) -> tuple[int, dict[str, str], bytes]:
    """One HTTP exchange with the bar: (status, lower-case headers, body),
    from the local address `source` when given. A server that answers before
    it has read the whole body (a refused upload) still has its answer read.
    With `partial`, a body cut short is returned as far as it came."""
    conn = http.client.HTTPConnection(bar, port, timeout=timeout, source_address=(source, 0) if source else None)
    try:
        try:
            conn.request(method, path, body=iter([body]) if chunked and body is not None else body,
                         headers=headers or {}, encode_chunked=chunked)
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = conn.getresponse()
        headers = {k.lower(): v for k, v in r.getheaders()}
        try:
            return r.status, headers, r.read()
        except http.client.IncompleteRead as e:
            if not partial:
                raise
            return r.status, headers, e.partial
    finally:
        conn.close()


def json_body(data: bytes) -> Any:
    try:
        return json.loads(data)
    except ValueError:
        return None


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def parse_content_range(value: str | None) -> tuple[int, int, int] | None:
    """ "bytes FIRST-LAST/TOTAL" as numbers; None for anything else."""
    m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", (value or "").strip(), re.ASCII)
    return (int(m[1]), int(m[2]), int(m[3])) if m else None


@dataclass
class Fetched:
    """The reply to one file request."""
    status: int
    headers: dict[str, str]    # lower-case names
    body: bytes
    method: str = "GET"

    def json(self) -> Any:
        return json_body(self.body)

    @property
    def content_range(self) -> tuple[int, int, int] | None:
        return parse_content_range(self.headers.get("content-range"))

    @property
    def digest(self) -> str:
        return sha256_hex(self.body)

    @property
    def complete(self) -> bool:
        """The body is as long as the Content-Length announced (HEAD: no body)."""
        if self.method == "HEAD":
            return not self.body
        length = self.headers.get("content-length")
        return length is None or length == str(len(self.body))

    def mismatches(self, data: bytes, first: int | None = None, last: int | None = None) -> list[str]:
        """What differs from serving `data` (the whole file when `first` is
        None, else bytes first..last, last defaulting to the end): status,
        Content-Length, Content-Range and the bytes. Empty when it is exact."""
        problems = []
        if first is None:
            want_status, part = 200, data
        else:
            end = len(data) - 1 if last is None else min(last, len(data) - 1)
            want_status, part = 206, data[first:end + 1]
            if self.content_range != (first, end, len(data)):
                problems.append(f"Content-Range {self.headers.get('content-range')!r}, "
                                f"want 'bytes {first}-{end}/{len(data)}'")
        if self.status != want_status:
            problems.append(f"status {self.status}, want {want_status}")
        if self.headers.get("content-length") != str(len(part)):
            problems.append(f"Content-Length {self.headers.get('content-length')!r}, want {len(part)}")
        if self.method == "HEAD":
            if self.body:
                problems.append(f"a HEAD reply with {len(self.body)} body bytes")
        elif self.body != part:
            problems.append(f"{len(self.body)} body bytes (sha256 {self.digest[:12]}…) differ from the "
                            f"{len(part)} wanted (sha256 {sha256_hex(part)[:12]}…)")
        return problems


def media_items(config: Any) -> list[dict[str, Any]]:
    """The playlist items of a /lan/config reply that are files to fetch
    (neither "url" nor "design", with a 64-hex sha256), designs' assets
    included, each SHA-256 once, in playlist order."""
    out: list[dict[str, Any]] = []
    seen: set[str] = set()

    def take(item: Any) -> None:
        if not isinstance(item, dict):
            return
        sha = item.get("sha256")
        if item.get("type") in ("url", "design") or not isinstance(sha, str) or not HEX64.fullmatch(sha):
            return
        if sha.lower() not in seen:
            seen.add(sha.lower())
            out.append(item)

    playlist = config.get("playlist") if isinstance(config, dict) else None
    for item in (playlist or {}).get("items") or []:
        take(item)
        assets = item.get("assets") if isinstance(item, dict) else None
        for asset in (assets.values() if isinstance(assets, dict) else assets or []):
            take(asset)
    return out


@dataclass
class FileResult:
    """One file of a fetch_all: `ok` when the bytes have the announced size and SHA-256."""
    sha256: str
    path: str
    size: int
    status: int = 0
    got: int = 0              # body bytes received
    ok: bool = False
    busy: int = 0             # 503 answers met before this one
    error: str = ""


class Transfer:
    """A GET that reads the reply head and `read` body bytes, then stops
    reading while the connection stays open: a stalled download, holding
    the server's transfer slot until close(). Its receive buffer is kept
    small; the file must still be larger than what the socket buffers on
    both ends absorb (a few MiB on loopback) for the server to stay stuck.
    An error reply (not 2xx) is read whole."""

    def __init__(self, bar: str, path: str, port: int = LAN_PORT, read: int = 1, source: str = "",
                 timeout: float = 5.0, headers: dict[str, str] | None = None):
        self.sock = socket.socket(socket.AF_INET6 if ":" in bar else socket.AF_INET, socket.SOCK_STREAM)
        self.status = 0
        self.headers: dict[str, str] = {}
        self.body = b""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.sock.settimeout(timeout)
            if source:
                self.sock.bind((source, 0))
            self.sock.connect((bar, port))
            host = f"[{bar}]" if ":" in bar else bar
            lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", f"User-Agent: {USER_AGENT}"]
            lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
            self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise ConnectionError(f"the connection closed before the reply head ({buf[:80]!r})")
                buf += chunk
            head, _, self.body = buf.partition(b"\r\n\r\n")
            status_line, *fields = head.decode("latin-1").split("\r\n")
            self.status = int(status_line.split(" ", 2)[1])
            for f in fields:
                k, _, v = f.partition(":")
                self.headers[k.strip().lower()] = v.strip()
            want = read if 200 <= self.status < 300 else int(self.headers.get("content-length") or 0)
            while len(self.body) < want:
                chunk = self.sock.recv(min(4096, want - len(self.body)))
                if not chunk:
                    break
                self.body += chunk
        except BaseException:
            self.sock.close()
            raise

    def json(self) -> Any:
        return json_body(self.body)

    def read_more(self, n: int) -> bytes:
        """Reads up to `n` more body bytes (fewer when the server closes)."""
        got = b""
        while len(got) < n:
            chunk = self.sock.recv(n - len(got))
            if not chunk:
                break
            got += chunk
        self.body += got
        return got

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "Transfer":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


# ---- the agent inside the PC's client --------------------------------------------------------

AGENT_KINDS = ("ls", "log", "net", "apps", "desktop", "windows")
AGENT_JSON = "application/json; charset=utf-8"
# The member of each kind's answer that lists elements with program icons.
ICON_MEMBERS = {"ls": "entries", "apps": "apps", "desktop": "items"}
# Numbers the default answers carry as written; a relay must keep this text.
BIG_NUMBER, DECIMAL, EXPONENT = "12345678901234567890", "1.10", "-2.50e+3"


class Num(str):
    """A JSON number written into an answer exactly as this text."""


def raw_json(value: Any) -> bytes:
    """The UTF-8 JSON text of `value`, every Num written verbatim."""
    def text(v: Any) -> str:
        if isinstance(v, Num):
            return str(v)
        if isinstance(v, dict):
            return "{" + ",".join(json.dumps(str(k), ensure_ascii=False) + ":" + text(x) for k, x in v.items()) + "}"
        if isinstance(v, (list, tuple)):
            return "[" + ",".join(text(x) for x in v) + "]"
        return json.dumps(v, ensure_ascii=False)
    return text(value).encode()


def png(seed: int) -> bytes:
    """A real 16×16 RGB PNG, the same for the same seed and different for any other."""
    noise = b"".join(hashlib.sha256(b"icon:%d:%d" % (seed, i)).digest() for i in range(24))  # 768 bytes

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + noise[y * 48:(y + 1) * 48] for y in range(16))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def icon_hash(png_bytes: bytes) -> str:
    """An icon's name in the cloud: the first 16 bytes of its SHA-256, in lower-case hex."""
    return hashlib.sha256(png_bytes).digest()[:16].hex()


def icon_b64(seed: int) -> str:
    return base64.b64encode(png(seed)).decode()


def default_answer(kind: str, path: str = "") -> dict[str, Any]:
    """What a PC's agent answers for `kind` (for "ls", listing `path`)."""
    if kind == "ls":
        return {"path": path, "entries": [
            {"name": "Games", "dir": True, "size": 0, "icon": icon_b64(1)},
            {"name": "工具 & 驱动", "dir": True, "size": 0, "icon": icon_b64(1)},
            {"name": "readme <先看>.txt", "dir": False, "size": 1234, "icon": icon_b64(2)},
            {"name": "Launcher.exe", "dir": False, "size": Num(BIG_NUMBER), "icon": icon_b64(3)},
        ], "free_bytes": Num(BIG_NUMBER), "scale": Num(DECIMAL), "offset": Num(EXPONENT)}
    if kind == "apps":
        return {"apps": [
            {"name": "英雄联盟", "path": "D:\\Games\\LOL\\Client.exe", "version": "14.9", "icon": icon_b64(11)},
            {"name": "Steam", "path": "D:\\Steam\\steam.exe", "version": "2.10.91.91", "icon": icon_b64(12)},
            {"name": "记事本", "path": "C:\\Windows\\notepad.exe", "version": "10.0", "icon": icon_b64(13)},
        ], "size_total": Num(BIG_NUMBER), "load": Num(DECIMAL)}
    if kind == "desktop":
        return {"items": [
            {"name": "英雄联盟.lnk", "target": "D:\\Games\\LOL\\Client.exe", "icon": icon_b64(11)},
            {"name": "回收站", "target": "", "icon": icon_b64(21)},
        ], "dpi_scale": Num(DECIMAL)}
    if kind == "windows":
        return {"windows": [
            {"title": "<无标题> - 记事本", "pid": 4321, "exe": "notepad.exe", "rect": [0, 0, 800, 600]},
            {"title": "Steam", "pid": 5120, "exe": "steam.exe", "rect": [100, 80, 1380, 880]},
        ], "uptime_ms": Num(BIG_NUMBER)}
    if kind == "log":
        return {"log": "2024-05-01 09:00:00 客户端启动 v3.2.1\r\n2024-05-01 09:00:01 已连接吧台 127.0.0.1:18900\r\n"
                       "2024-05-01 09:00:02 壁纸已更新\r\n", "lines": 3, "rate": Num(DECIMAL)}
    if kind == "net":
        return {"connections": [
            {"proto": "tcp", "local": "127.0.0.1:50712", "remote": "127.0.0.1:18900", "state": "ESTABLISHED",
             "pid": 4321, "process": "Frescolite.exe"},
            {"proto": "udp", "local": "0.0.0.0:18901", "remote": "*:*", "state": "", "pid": 4321,
             "process": "Frescolite.exe"},
        ], "bytes_in": Num(BIG_NUMBER), "loss": Num(DECIMAL)}
    raise ValueError(f"no such kind {kind!r}")


def answer_with_icons(kind: str, count: int, seed: int = 1000, path: str = "D:\\Apps") -> dict[str, Any]:
    """An answer of `kind` ("ls", "apps" or "desktop") listing `count`
    elements, each with its own icon png(seed + i), i = 0..count-1."""
    member = ICON_MEMBERS[kind]
    if kind == "ls":
        elements = [{"name": f"程序{i}.exe", "dir": False, "size": 1000 + i, "icon": icon_b64(seed + i)}
                    for i in range(count)]
        return {"path": path, member: elements}
    if kind == "apps":
        return {member: [{"name": f"应用 {i}", "path": f"D:\\Apps\\{i}\\run.exe", "icon": icon_b64(seed + i)}
                         for i in range(count)]}
    return {member: [{"name": f"快捷方式 {i}.lnk", "icon": icon_b64(seed + i)} for i in range(count)]}


_UNSET: Any = object()
_FILLER = b"x" * (1 << 20)


class PCAgent:
    """The LAN agent of a PC's client program: GET /agent/<kind> for the
    kinds of AGENT_KINDS, anything else 404 {"error":"未找到"}.

    Each kind answers its default_answer (the raw JSON text, numbers as
    written) unless set_answer scripted something else. Every request is
    recorded (see `requests`); `in_flight` counts the requests being answered
    now and `max_in_flight` the most there ever were at once."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0,
                 on_request: Callable[[dict[str, Any]], None] | None = None):
        self.host = host
        self.on_request = on_request
        self.changed = threading.Condition()
        self.requests: list[dict[str, Any]] = []
        self.in_flight = 0
        self.max_in_flight = 0
        self.answers: dict[str, list[dict[str, Any]]] = {}
        self.closing = threading.Event()
        agent = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt: str, *args: Any) -> None:  # quiet
                pass

            def setup(self) -> None:
                super().setup()
                self.hv_count = 0  # requests seen on this connection

            def _any(self) -> None:
                self.hv_count += 1
                agent._serve(self)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _any

        class Server(ThreadingHTTPServer):
            request_queue_size = 64
            daemon_threads = True
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self.server = Server((host, port), Handler)
        # A short poll interval: tests close dozens of agents.
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    @property
    def port(self) -> int:
        return self.server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    def close(self) -> None:
        """Stops serving (the port is closed: connections are refused); slow
        and held answers end at once."""
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self) -> "PCAgent":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- scripting -----------------------------------------------------------
    def set_answer(self, kind: str, *, status: int = 200, json: Any = _UNSET, raw: bytes | None = None,
                   stream: int = 0, chunked: bool = False, stall: int | None = None, delay: float = 0.0,
                   content_type: str = AGENT_JSON, times: int | None = None) -> None:
        """Scripts the answer of `kind` (newest first; `times` limits how
        often it is used, then the one before it, finally the default).

        The body is `raw` (bytes as they are), else `json` (any JSON value;
        Num for exact numbers), else with `stream` that many bytes of a valid
        JSON object sent in 1 MiB blocks without being held in memory, else
        the default answer for a 2xx status and nothing for others. `chunked`
        sends it in chunked encoding instead of with Content-Length. `delay`
        seconds pass before the reply; `stall` sends the head and that many
        body bytes, then nothing until the client leaves."""
        if kind not in AGENT_KINDS:
            raise ValueError(f"no such kind {kind!r}")
        if times is not None and times <= 0:
            raise ValueError("times must be above 0 (or None: until reset)")
        body = raw if raw is not None else (None if json is _UNSET else raw_json(json))
        rule = {"status": status, "body": body, "stream": stream, "chunked": chunked, "stall": stall,
                "delay": delay, "content_type": content_type, "times": times}
        with self.changed:
            self.answers.setdefault(kind, []).insert(0, rule)

    def reset(self, kind: str | None = None) -> None:
        """Back to the default answer (of one kind, or all)."""
        with self.changed:
            if kind is None:
                self.answers.clear()
            else:
                self.answers.pop(kind, None)

    # -- what it saw -----------------------------------------------------------
    def recorded(self, kind: str | None = None) -> list[dict[str, Any]]:
        """The requests, oldest first: {"time", "method", "target" (as sent),
        "path", "kind" (None for other paths), "query" (decoded: name → list of
        values), "headers" (lower-case names), "remote" ([address, port]),
        "on_connection" (1 for the first request on its connection), "status",
        "sent" (body bytes written), "aborted" (the client left early), "done"}."""
        with self.changed:
            return [dict(r) for r in self.requests if kind is None or r["kind"] == kind]

    def wait_requests(self, count: int, timeout: float = 30.0, kind: str | None = None,
                      done: bool = False) -> list[dict[str, Any]]:
        """Waits until `count` requests (of `kind`; answered ones only when `done`) came."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                got = [r for r in self.requests if (kind is None or r["kind"] == kind) and (r["done"] or not done)]
                if len(got) >= count:
                    return [dict(r) for r in got]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"agent {self.url}: {count} request(s) not seen in {timeout}s "
                                       f"(saw {len(got)})")
                self.changed.wait(left)

    def wait_in_flight(self, count: int, timeout: float = 30.0) -> None:
        """Waits until `count` requests are being answered at once."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.in_flight < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"agent {self.url}: {count} requests in flight not seen in {timeout}s "
                                       f"(now {self.in_flight}, at most {self.max_in_flight})")
                self.changed.wait(left)

    # -- serving -----------------------------------------------------------------
    def _take_rule(self, kind: str) -> dict[str, Any] | None:
        rules = self.answers.get(kind) or []
        if not rules:
            return None
        rule = rules[0]
        if rule["times"] is not None:
            rule["times"] -= 1
            if rule["times"] <= 0:
                rules.pop(0)
        return dict(rule)

    def _serve(self, h: BaseHTTPRequestHandler) -> None:
        split = urllib.parse.urlsplit(h.path)
        kind = split.path[len("/agent/"):] if split.path.startswith("/agent/") else None
        if kind not in AGENT_KINDS or h.command != "GET":
            kind = None
        rec: dict[str, Any] = {
            "time": time.time(), "method": h.command, "target": h.path, "path": split.path,
            "kind": kind,
            "query": urllib.parse.parse_qs(split.query, keep_blank_values=True),
            "headers": {k.lower(): v for k, v in h.headers.items()},
            "remote": list(h.client_address[:2]), "on_connection": getattr(h, "hv_count", 1),
            "status": None, "sent": 0, "aborted": False, "done": False}
        with self.changed:
            self.requests.append(rec)
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
            rule = self._take_rule(kind) if kind else None
            self.changed.notify_all()
        try:
            length = int(h.headers.get("Content-Length") or 0)
            if length > 0:
                h.rfile.read(length)
            if kind is None:
                self._reply(h, rec, {"status": 404, "body": raw_json({"error": "未找到"})})
            else:
                self._answer(h, rec, rule, split.query)
        except OSError:
            rec["aborted"] = True
            h.close_connection = True
        finally:
            with self.changed:
                rec["done"] = True
                self.in_flight -= 1
                self.changed.notify_all()
            if self.on_request:
                self.on_request(dict(rec))

    def _answer(self, h: BaseHTTPRequestHandler, rec: dict[str, Any], rule: dict[str, Any] | None,
                query: str) -> None:
        rule = rule or {"status": 200, "body": None, "stream": 0, "chunked": False, "stall": None,
                        "delay": 0.0, "content_type": AGENT_JSON}
        if rule["delay"] and self.closing.wait(rule["delay"]):
            raise ConnectionAbortedError("the agent is closing")
        if rule["body"] is None and not rule["stream"] and 200 <= rule["status"] < 300:
            path = rec["query"].get("path", [""])[0]
            rule["body"] = raw_json(default_answer(rec["kind"], path))
        self._reply(h, rec, rule)

    def _reply(self, h: BaseHTTPRequestHandler, rec: dict[str, Any], rule: dict[str, Any]) -> None:
        body: bytes = rule.get("body") or b""
        stream: int = rule.get("stream") or 0
        chunked: bool = rule.get("chunked", False)
        stall: int | None = rule.get("stall")
        head, tail = b'{"log":"', b'"}'
        length = max(stream, len(head) + len(tail)) if stream else len(body)
        rec["status"] = rule["status"]
        h.send_response(rule["status"])
        h.send_header("Content-Type", rule.get("content_type", AGENT_JSON))
        if chunked:
            h.send_header("Transfer-Encoding", "chunked")
        else:
            h.send_header("Content-Length", str(length))
        h.end_headers()

        def pieces():
            if not stream:
                yield body
                return
            yield head
            left = length - len(head) - len(tail)
            while left > 0:
                n = min(left, len(_FILLER))
                yield _FILLER[:n] if n < len(_FILLER) else _FILLER
                left -= n
            yield tail

        limit = length if stall is None else min(stall, length)
        for piece in pieces():
            if self.closing.is_set():
                raise ConnectionAbortedError("the agent is closing")
            piece = piece[:max(0, limit - rec["sent"])]
            if piece:
                h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                rec["sent"] += len(piece)
            if rec["sent"] >= limit:
                break
        if stall is not None:
            h.wfile.flush()
            self._hold(h, rec)
            h.close_connection = True
            return
        if chunked:
            h.wfile.write(b"0\r\n\r\n")

    def _hold(self, h: BaseHTTPRequestHandler, rec: dict[str, Any]) -> None:
        """Silence with the connection open, until the client leaves or the agent closes."""
        sock: socket.socket = h.connection
        while not self.closing.is_set():
            readable, _, _ = select.select([sock], [], [], 0.2)
            if readable:
                try:
                    gone = not sock.recv(1, socket.MSG_PEEK)
                except OSError:
                    gone = True
                if gone:
                    rec["aborted"] = True
                    return
                self.closing.wait(0.2)


@dataclass
class CafePC:
    """One simulated PC. `bar` is the address it reaches the bar at; `source`
    the local address it connects from (any of 127/8 against a loopback bar).
    `have` lists the SHA-256 of the files it holds (fetched and checked) and
    goes with its heartbeats, with `p2p_port`; `commands` collects the
    commands of every heartbeat reply, oldest first. start_agent() runs the
    client's LAN agent (`agent`) and reports its port as `p2p_port`."""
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
    source: str = ""
    last_reply: Any = field(default=None, repr=False)
    commands: list[dict[str, Any]] = field(default_factory=list, repr=False)
    agent: PCAgent | None = field(default=None, repr=False)

    def start_agent(self, host: str | None = None, port: int = 0, **kw: Any) -> PCAgent:
        """Runs this PC's LAN agent on `host` (its `ip`, else `source`, else
        127.0.0.1) and `port` (0: any); the next heartbeats report its port as
        `p2p_port`, and its address as `ip` when none was set."""
        if self.agent is not None:
            raise RuntimeError(f"{self.mac} already runs an agent at {self.agent.url}")
        host = host or self.ip or self.source or "127.0.0.1"
        self.agent = PCAgent(host, port, **kw)
        self.p2p_port = self.agent.port
        self.ip = self.ip or host
        return self.agent

    def stop_agent(self) -> None:
        """Closes the agent (its port then refuses connections); `p2p_port` stays as reported."""
        if self.agent is not None:
            self.agent.close()
            self.agent = None

    def request(self, method: str, path: str, body: bytes | None = None,
                headers: dict[str, str] | None = None, partial: bool = False) -> tuple[int, dict[str, str], bytes]:
        return request(self.bar, method, path, body, headers, self.port, self.timeout, source=self.source,
                       partial=partial)

    def get(self, path: str, headers: dict[str, str] | None = None) -> tuple[int, Any]:
        status, _, data = self.request("GET", path, headers=headers)
        return status, json_body(data)

    def config(self, headers: dict[str, str] | None = None) -> tuple[int, Any]:
        """GET /lan/config for this PC: (status, parsed reply)."""
        q = urllib.parse.urlencode({"mac": self.mac, "name": self.name})
        return self.get(f"/lan/config?{q}", headers)

    def beat_body(self, **override: Any) -> dict[str, Any]:
        body = {"mac": self.mac, "name": self.name, "ip": self.ip, "client_version": self.client_version,
                "wallpaper_id": self.wallpaper_id, "screen": self.screen, "p2p_port": self.p2p_port}
        if self.have is not None:
            body["have"] = list(self.have)
        if self.tuning is not None:
            body["tuning"] = self.tuning
        body.update(override)
        return body

    def heartbeat(self, **override: Any) -> tuple[int, Any]:
        """POST /lan/heartbeat with this PC's state (members in `override`
        replace or add to it): (status, parsed reply). The reply's commands
        are added to `commands`."""
        data = json.dumps(self.beat_body(**override), ensure_ascii=False).encode()
        status, _, reply = self.request("POST", "/lan/heartbeat", data, {"Content-Type": "application/json"})
        parsed = json_body(reply)
        if status == 200:
            self.last_reply = parsed
            got = parsed.get("commands") if isinstance(parsed, dict) else None
            if isinstance(got, list):
                self.commands.extend(got)
        return status, parsed

    def remember(self, sha: str) -> None:
        """Counts the file as held (sent in `have` from the next heartbeat on)."""
        if self.have is None:
            self.have = []
        if sha.lower() not in self.have:
            self.have.append(sha.lower())

    @staticmethod
    def file_path(sha: str, ext: str = "") -> str:
        return f"/lan/files/{sha}" + (f".{ext.lstrip('.')}" if ext else "")

    def fetch_file(self, sha: str, ext: str = "", range: tuple[int, int | None] | str | None = None,
                   head: bool = False, headers: dict[str, str] | None = None,
                   path: str | None = None) -> Fetched:
        """GET (or HEAD) /lan/files/<sha>[.<ext>] (or `path`). `range` is
        (first, last or None) or a Range header value. A body cut short comes
        back as far as it came (see Fetched.complete). A whole 200 body whose
        SHA-256 is `sha` is remembered as held."""
        send = dict(headers or {})
        if range is not None:
            send["Range"] = range if isinstance(range, str) else \
                f"bytes={range[0]}-{'' if range[1] is None else range[1]}"
        method = "HEAD" if head else "GET"
        status, got_headers, body = self.request(method, path or self.file_path(sha, ext), headers=send,
                                                 partial=True)
        if method == "GET" and range is None and status == 200 and sha256_hex(body) == sha.lower():
            self.remember(sha)
        return Fetched(status, got_headers, body, method)

    def fetch_all(self, config: Any = None, busy_retries: int = 40, busy_wait: float = 0.25) -> list[FileResult]:
        """Fetches every media file of this PC's playlist (`config`, else GET
        /lan/config now) from the path of its URL, at the bar, and checks size
        and SHA-256 byte for byte. A 503 is asked again up to `busy_retries`
        times, `busy_wait` s apart, as the real client does. Files that pass
        are remembered as held. Raises when the configuration cannot be had."""
        if config is None:
            status, config = self.config()
            if status != 200:
                raise RuntimeError(f"{self.mac}: /lan/config answered {status}: {config}")
        results = []
        for item in media_items(config):
            sha = item["sha256"].lower()
            url = urllib.parse.urlsplit(item.get("url") or "")
            path = (url.path + (f"?{url.query}" if url.query else "")) if url.path else \
                self.file_path(sha, item.get("ext") or "")
            size = item.get("size") if isinstance(item.get("size"), int) else -1
            res = FileResult(sha, path, size)
            while True:
                try:
                    reply = self.fetch_file(sha, path=path)
                except OSError as e:
                    res.error = str(e)
                    break
                res.status, res.got = reply.status, len(reply.body)
                if reply.status == 503 and res.busy < busy_retries:
                    res.busy += 1
                    time.sleep(busy_wait)
                    continue
                if reply.status != 200:
                    res.error = f"HTTP {reply.status}: {reply.body[:200].decode('utf-8', 'replace')}"
                elif size >= 0 and len(reply.body) != size:
                    res.error = f"{len(reply.body)} bytes, the playlist says {size}"
                elif reply.digest != sha:
                    res.error = f"sha256 {reply.digest}"
                else:
                    res.ok = True
                break
            results.append(res)
        return results

    def peers(self, sha: str) -> tuple[int, Any]:
        """GET /lan/peers?sha256=<sha>&mac=<own MAC>: (status, parsed reply)."""
        return self.get("/lan/peers?" + urllib.parse.urlencode({"sha256": sha, "mac": self.mac}))

    def open_transfer(self, sha: str, ext: str = "", read: int = 1, path: str | None = None,
                      headers: dict[str, str] | None = None) -> Transfer:
        """Starts downloading a file and stalls after `read` body bytes (see Transfer)."""
        return Transfer(self.bar, path or self.file_path(sha, ext), self.port, read, self.source, self.timeout,
                        headers)

    def open_transfers(self, sha: str, ext: str = "", count: int = 7, read: int = 1) -> list[Transfer]:
        """`count` stalled transfers of one file, opened one after another
        (each has its reply head before the next starts), all left open."""
        held: list[Transfer] = []
        try:
            for _ in range(count):
                held.append(self.open_transfer(sha, ext, read))
        except BaseException:
            for t in held:
                t.close()
            raise
        return held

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


def fleet_ip(i: int) -> str:
    """A loopback address of its own for the i-th simulated PC (i < 65536)."""
    return "127.77.%d.%d" % ((i >> 8) & 0xFF, i & 0xFF)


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
    def make(cls, count: int, bar: str = "127.0.0.1", every: float = 10.0, first: int = 1,
             p2p_port: int = 0, own_address: bool | None = None, **kw: Any) -> "Fleet":
        """PCs `first`.. with distinct MACs. With `own_address` (the default
        against a 127.x bar) each connects from and reports fleet_ip(i)."""
        if own_address is None:
            own_address = bar.startswith("127.")
        pcs = [CafePC(fleet_mac(i), f"PC-{i:04d}", bar, p2p_port=p2p_port,
                      ip=fleet_ip(i) if own_address else "", source=fleet_ip(i) if own_address else "")
               for i in range(first, first + count)]
        return cls(pcs, every, **kw)

    def fetch_all(self, threads: int = 8) -> dict[str, list[FileResult]]:
        """Every PC fetches its configuration and all its files, `threads` PCs
        at a time; results by MAC (a PC whose configuration failed has one
        result with the error)."""
        def one(pc: CafePC) -> list[FileResult]:
            try:
                results = pc.fetch_all()
            except (OSError, RuntimeError) as e:
                results = [FileResult("", "/lan/config", -1, error=str(e))]
            if self.emit:
                for r in results:
                    self.emit({"event": "file", "mac": pc.mac, **r.__dict__})
            return results

        with concurrent.futures.ThreadPoolExecutor(max(1, threads)) as pool:
            return dict(zip((pc.mac for pc in self.pcs), pool.map(one, self.pcs)))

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


def _print_beat(event: dict[str, Any]) -> None:
    """A heartbeat event, then one event per command its reply brought."""
    _print(event)
    reply = event.get("reply")
    for command in (reply.get("commands") if isinstance(reply, dict) else None) or []:
        _print({"event": "command", "mac": event.get("mac"), "command": command})


def _range_arg(text: str | None) -> tuple[int, int | None] | None:
    if text is None:
        return None
    first, _, last = text.partition("-")
    return int(first), int(last) if last else None


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p: argparse.ArgumentParser, pc: bool, bar_port: str = "--port") -> None:
        p.add_argument("--bar", help="the bar's address (default: found by discovery)")
        p.add_argument(bar_port, type=int, default=LAN_PORT, dest="port", help="the bar's LAN port")
        p.add_argument("--to", default="127.0.0.1", help="discovery target address")
        p.add_argument("--broadcast", metavar="ADDR", help="discover by broadcast to ADDR")
        p.add_argument("--interface", help="send discovery out of this interface")
        p.add_argument("--wait", type=float, default=2.0, help="seconds to wait for a discovery reply")
        if pc:
            p.add_argument("--mac", default=fleet_mac(1))
            p.add_argument("--name", default="PC-0001")
            p.add_argument("--ip", default="")
            p.add_argument("--source", default="", help="local address to connect from")
            p.add_argument("--client-version", default=CLIENT_VERSION)
            p.add_argument("--wallpaper-id", type=int, default=0)
            p.add_argument("--p2p-port", type=int, default=0)
            p.add_argument("--have", action="append", metavar="SHA256", help="a file held (repeatable)")

    common(sub.add_parser("discover", help="send one discovery datagram"), False)
    sub.choices["discover"].add_argument("--payload", default=DISCOVER.decode(), help="datagram text")
    common(sub.add_parser("config", help="fetch a PC's configuration"), True)
    common(sub.add_parser("status", help="fetch the service status"), False)
    hb = sub.add_parser("heartbeat", help="heartbeat once or in a loop")
    common(hb, True)
    hb.add_argument("--every", type=float, default=0, help="repeat every N seconds")
    hb.add_argument("--count", type=int, help="stop after N heartbeats")
    fe = sub.add_parser("fetch", help="fetch one media file")
    common(fe, True)
    fe.add_argument("--sha", required=True, help="the file's SHA-256")
    fe.add_argument("--ext", default="", help="extension to ask for")
    fe.add_argument("--range", help="FIRST-[LAST]")
    fe.add_argument("--head", action="store_true", help="HEAD instead of GET")
    fe.add_argument("--out", help="write the body to this file")
    common(sub.add_parser("fetch-all", help="fetch and check every media file of the PC's playlist"), True)
    pe = sub.add_parser("peers", help="ask which PCs hold a file")
    common(pe, True)
    pe.add_argument("--sha", required=True)
    ho = sub.add_parser("hold", help="open stalled transfers of one file and keep them open")
    common(ho, True)
    ho.add_argument("--sha", required=True)
    ho.add_argument("--ext", default="")
    ho.add_argument("--count", type=int, default=7)
    ho.add_argument("--read", type=int, default=1, help="body bytes each reads before it stalls")
    ho.add_argument("--seconds", type=float, help="how long to hold (default: until interrupted)")
    fl = sub.add_parser("fleet", help="many PCs heartbeating")
    common(fl, False)
    fl.add_argument("--pcs", type=int, default=10)
    fl.add_argument("--every", type=float, default=10.0)
    fl.add_argument("--duration", type=float, help="seconds to run (default: until interrupted)")
    fl.add_argument("--threads", type=int, default=16)
    fl.add_argument("--config", action="store_true", help="each PC fetches its configuration first")
    fl.add_argument("--fetch", action="store_true", help="each PC fetches all its files first")
    fl.add_argument("--p2p-port", type=int, default=0, help="the peer port every PC reports")
    fl.add_argument("--quiet", action="store_true", help="print only the summary")
    ag = sub.add_parser("agent", help="serve the client's LAN agent and heartbeat with its port")
    common(ag, True, bar_port="--bar-port")
    ag.add_argument("--host", help="address to serve on (default: --ip, else 127.0.0.1)")
    ag.add_argument("--port", type=int, default=0, dest="agent_port",
                    help="port to serve on, reported as p2p_port (0 picks a free one)")
    ag.add_argument("--every", type=float, default=10.0, help="heartbeat every N seconds")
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
            fleet = Fleet.make(args.pcs, bar, args.every, threads=args.threads, p2p_port=args.p2p_port,
                               emit=None if args.quiet else _print_beat)
            for pc in fleet.pcs:
                pc.port = args.port
                if args.config and not args.fetch:
                    status, reply = pc.config()
                    if not args.quiet:
                        _print({"event": "config", "mac": pc.mac, "status": status, "reply": reply})
            failed_files = 0
            if args.fetch:
                results = fleet.fetch_all(args.threads)
                failed_files = sum(not r.ok for rs in results.values() for r in rs)
                _print({"event": "fetched", "pcs": len(results), "files": sum(map(len, results.values())),
                        "failed": failed_files})
            fleet.start()
            try:
                fleet.stop_event.wait(args.duration)
            except KeyboardInterrupt:
                pass
            fleet.stop()
            _print({"event": "fleet", "pcs": len(fleet.pcs), "beats": fleet.beats, "failures": fleet.failures})
            return 1 if failed_files else 0
        pc = CafePC(args.mac, args.name, bar, args.port, args.ip, args.client_version, args.wallpaper_id,
                    p2p_port=args.p2p_port, have=[h.lower() for h in args.have] if args.have else None,
                    source=args.source)
        if args.cmd == "config":
            status, reply = pc.config()
            _print({"event": "config", "mac": pc.mac, "status": status, "reply": reply})
            return 0
        if args.cmd == "fetch":
            got = pc.fetch_file(args.sha, args.ext, _range_arg(args.range), args.head)
            if args.out:
                with open(args.out, "wb") as f:
                    f.write(got.body)
            _print({"event": "fetch", "status": got.status, "headers": got.headers, "bytes": len(got.body),
                    "sha256": got.digest, "matches": got.digest == args.sha.lower(),
                    "reply": got.json() if got.status >= 300 else None})
            return 0
        if args.cmd == "fetch-all":
            results = pc.fetch_all()
            for r in results:
                _print({"event": "file", "mac": pc.mac, **r.__dict__})
            _print({"event": "fetched", "files": len(results), "failed": sum(not r.ok for r in results),
                    "have": pc.have or []})
            return 0 if all(r.ok for r in results) else 1
        if args.cmd == "peers":
            status, reply = pc.peers(args.sha)
            _print({"event": "peers", "status": status, "reply": reply})
            return 0
        if args.cmd == "hold":
            held: list[Transfer] = []
            try:
                for n in range(args.count):
                    t = pc.open_transfer(args.sha, args.ext, args.read)
                    held.append(t)
                    _print({"event": "transfer", "n": n + 1, "status": t.status, "bytes": len(t.body),
                            "reply": t.json() if t.status >= 300 else None})
                threading.Event().wait(args.seconds)
            except KeyboardInterrupt:
                pass
            finally:
                for t in held:
                    t.close()
            return 0
        stop = threading.Event()
        if args.cmd == "agent":
            agent = pc.start_agent(args.host, args.agent_port,
                                   on_request=lambda r: _print({"event": "agent", **r}))
            _print({"event": "agent-up", "mac": pc.mac, "url": agent.url, "p2p_port": agent.port})
            try:
                pc.beat_loop(args.every, stop, emit=_print_beat)
            except KeyboardInterrupt:
                pass
            finally:
                pc.stop_agent()
            return 0
        try:
            pc.beat_loop(args.every, stop, args.count if args.every else 1, _print_beat)
        except KeyboardInterrupt:
            pass
        return 0
    except (OSError, RuntimeError) as e:
        _print({"event": "error", "error": str(e)})
        return 1


if __name__ == "__main__":
    sys.exit(main())
