#!/usr/bin/env python3
"""A local stand-in for the platform cloud, for development and tests.

Run it:   python3 tools/devcloud/devcloud.py [--port 8787] [--log FILE]
Use it:   ORBIX_CLOUD_URL=http://127.0.0.1:8787 halvard-counter

It serves the console page at "/counter", answers the cloud endpoints the
agent calls (see DEFAULT_ANSWERS), and records every request it receives as
one JSON line (method, path, query, headers, body) in the request log.

Tests steer it through a small control API under "/__dev/" (or in-process
through the DevCloud class):
  POST   /__dev/answers    {"method","path","status","headers","body","times","delay"}
                           scripted answer for METHOD PATH (newest first; `times`
                           limits how often it is used; `body` is JSON unless a
                           string is given)
  DELETE /__dev/answers    forget scripted answers
  GET    /__dev/requests   recorded requests (optional ?path=/c/ping)
  DELETE /__dev/requests   forget recorded requests
  POST   /__dev/console    console page options {"code","call_ok","title","desk_sync","go_to","frame","popup"}
  POST   /__dev/publish    {"name","version","path"[,"url","size","sha256"]}: publishes the file at
                           `path` as manifest entry `name` (agent: "counter", installer: "machine")
  POST   /__dev/base       {"path"}: a file the agent may ask a patch from (its own program)
  DELETE /__dev/publish    forget every published entry
  GET    /foreign          a page that is not the console and calls every bridge
                           function (?code=...), then GET /foreign-done
  GET    /__dev/desk       cloud-desktop state: configuration, switch-off, logins seen,
                           reports received, queued and delivered commands, weather, media
  PUT    /__dev/desk/config  replaces the cloud-desktop configuration (the body);
                           its config_version is raised past the current one
  POST   /__dev/desk/off   {"status": 404|403, "error"}: logins get this switch-off answer
  POST   /__dev/desk/on    logins succeed again
  DELETE /__dev/desk/tokens  forget every issued token (sync and report answer 401)
  POST   /__dev/desk/commands  a command {"id"?, "type", "target"?, "payload"?} for the
                           next report reply only; answers {"command"} (with its id)
  GET    /__dev/desk/commands  {"pending": [...], "delivered": [...]}
  DELETE /__dev/desk/commands  forget the pending commands
  POST   /__dev/desk/weather   {"weather": <any JSON>}: the weather of every report reply
  GET    /__dev/desk/reports   {"reports": [bodies], "replies": [{"body","reply"}]}
  POST   /__dev/desk/media {"path"} | {"size"[, "seed"]} | {"base64"}: serves a file (mapped,
                           generated or given) as media; answers {"sha256", "size", "url"}
  GET    /__dev/desk/media [?sha256=]  per file: size, faults, requests seen
  POST   /__dev/desk/media/fault  {"sha256", "kind", "times"?, "after"?, "rate"?, "every"?,
                           "status"?, "to"?}: a fault of that file (see desk_media_fault)
  DELETE /__dev/desk/media/fault [?sha256=]  forget faults; held ("stall") replies close
  DELETE /__dev/desk/media/requests [?sha256=]  forget the per-file request records
  POST   /__dev/desk/rpc   a remote-view request {"id"?, "mac", "method", "path"} for the bar's
                           poll (FIFO); answers {"request"} (with its id, "r<n>" when none given)
  POST   /__dev/desk/rpc/raw  {"raw": <any JSON>}: queued as it is (the poll's `request` member)
  GET    /__dev/desk/rpc   {"pending", "results", "polls", "hold", "fault"}
  GET    /__dev/desk/rpc/result?id=ID[&timeout=S]  waits for the result posted for ID
                           ({"result"}, or 404 when none came in time)
  POST   /__dev/desk/rpc/fault {"status", "times"?, "error"?}: the next `times` polls (or all)
                           answer `status` {"error"}; DELETE /__dev/desk/rpc/fault ends it
  POST   /__dev/desk/rpc/hold  {"seconds"}: how long an empty poll is held (25 s)
  DELETE /__dev/desk/rpc   forget queued requests, results, polls and the fault
  POST   /__dev/desk/icons/known {"hashes"}: icons the cloud holds already (replaces the list)
  GET    /__dev/desk/icons {"known", "missing_queries", "batches", "stored": {hash: bytes}, "bad"}
  DELETE /__dev/desk/icons forget known and uploaded icons and the records
  POST   /__dev/midea/cmds {"cmds": [{"id"?, "device_id", "midea_id", "payload"}]}: air-conditioner
                           commands for the next pull (FIFO, each delivered once, sent as
                           given; a missing id is numbered); answers {"cmds"} (with their ids)
  POST   /__dev/midea/want {"log"?: bool, "scan"?: bool}: the next pull asks for a log
                           upload / an immediate scan (each flag cleared once delivered)
  PUT    /__dev/midea/devices {"devices": [...]}: the device list answer (default empty)
  PUT    /__dev/midea/auth {"auth": [...]}: replaces the stored device keys
  GET    /__dev/midea      {"pending", "want", "devices", "reports", "states", "auth",
                           "auth_posts", "devices_posts", "scans", "logs", "pulls"}
  DELETE /__dev/midea      back to the start: no commands, flags, devices, keys or records

The cloud desktop ("/desk/api/bar/login", "/sync", "/report") issues a bearer
token per login and serves a two-group configuration whose media files it
serves itself under "/desk/media/<sha256>[.<ext>]" (GET and HEAD, one byte
range, streamed in blocks; scriptable faults per file). A report is answered
with the configuration's version, the queued commands (each delivered once)
and the weather. Every recorded request gets the "status" it was answered
with once the answer has started.

Remote view: "/desk/api/bar/rpc" is a long poll that hands out the queued
requests one per poll (an empty poll is held until one is queued, at most
`hold` seconds, then answers {"request": null}); the bar posts each result to
"/desk/api/bar/rpc/<id>" (a gzip+Base64 answer is unpacked into the record),
asks "/desk/api/bar/icons/missing" which program icons the cloud lacks and
uploads them to "/desk/api/bar/icons", where each is checked against its hash.

The Midea cloud ("/c/midea/...") relays air-conditioner commands to the bar
and keeps what the bar sends back. Every request needs a non-empty `code`
query parameter (else 400 {"ok": false}); a posted body must be a JSON object
(else 400 {"ok": false}). "pull" (GET, ?code=&ag=&av=) answers {"ok", "cmds",
"want_log", "want_scan"} and takes the queued commands and flags; "list" (GET)
answers the device list; "auth" (GET) answers the stored keys and (POST)
stores or replaces one by its midea_id; "report", "state", "devices", "scan"
and "log" (POST) are kept as they came. Scripted answers take precedence over
all of them (to send the bar a malformed reply). The executor program itself
is published like any package, as manifest entry "midea".

Published packages are served at their `url`, listed in
"/download/manifest.json", and offered as delta patches at
"<url>/patch?from=<sha256>&to=<sha256>" from any published or registered base
file (made with tools/mkpatch, found through $HV_MKPATCH or the build folders);
a pair it cannot patch answers 404.

Only loopback addresses are ever named in its default answers.
"""
from __future__ import annotations

import argparse
import base64
import gzip
import hashlib
import secrets
import struct
import zlib
import subprocess
import tempfile
import html
import itertools
import json
import mmap
import os
import random
import re
import select
import socket
import sys
import threading
import time
import urllib.parse
from types import EllipsisType
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

# Endpoints the agent calls, with the answer given when no test scripted one.
# Each value is (status, JSON body). Ranges name loopback addresses only.
DEFAULT_ANSWERS: dict[tuple[str, str], tuple[int, Any]] = {}
# Seat heartbeat batches: only the status is read.
DEFAULT_ANSWERS[("POST", "/c/batch")] = (200, {"ok": True})

# Counting: count the first loopback addresses every 30 s; the reports are
# only recorded. Tests script their own configuration.
DEFAULT_ANSWERS.update({
    ("GET", "/c/config"): (200, {"ok": True, "mode": "ping", "from": "127.0.0.1", "to": "127.0.0.8", "every": 30}),
    ("POST", "/c/ping"): (200, {"ok": True}),
    ("POST", "/c/namescan"): (200, {"ok": True}),
})

CONSOLE_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>{title}</title>
<style>
 body {{ font-family: "Microsoft YaHei UI", "Noto Sans CJK SC", sans-serif; background:#eef1f6; margin:0 }}
 header {{ background:#3949ab; color:#fff; padding:14px 24px; font-size:20px }}
 main {{ padding:24px }}
 .card {{ background:#fff; border-radius:10px; padding:18px 22px; box-shadow:0 2px 10px rgba(0,0,0,.08); max-width:640px }}
 code {{ background:#f1f3f9; padding:2px 6px; border-radius:4px }}
 button {{ margin-right:8px; padding:6px 14px }}
</style></head>
<body>
<header>Kelvo 吧台控制台（本地模拟云端）</header>
<main><div class="card">
 <p>门店接入码：<code id="code">{code}</code></p>
 <p id="bridge">桥接函数：检测中…</p>
 <button onclick="window.hvDeskSync && hvDeskSync()">立即同步桌面配置</button>
 <button onclick="location.reload()">刷新</button>
</div>{frame_html}</main>{popup_html}
<script>
(function () {{
  var names = ["hvCode", "hvTitle", "hvDeskSync", "hvOK", "hvReload", "hvHeal"];
  var have = names.filter(function (n) {{ return typeof window[n] === "function"; }});
  document.getElementById("bridge").textContent = "桥接函数：" + (have.length ? have.join(", ") : "无（不在吧台端里）");
  var code = {code_json};
  if (code && window.hvCode) hvCode(code);
  if (window.hvTitle) hvTitle("控制台");
  if ({call_ok} && window.hvOK) hvOK();
  if ({desk_sync} && window.hvDeskSync) hvDeskSync();
  // Test builds of the agent ask pages to report themselves.
  if (window.hvTestReport) hvTestReport(JSON.stringify({{page: "console", title: document.title,
                                                         view: [innerWidth, innerHeight]}}));
  var next = {go_to_json};
  if (next) location.href = next;
}})();
</script>
</body></html>
"""


# A page that is not the console (tests serve it from another origin) and
# tries every bridge function, then tells the cloud it is done.
FOREIGN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>别的网站</title></head>
<body><p>不是吧台控制台</p>
<script>
["hvCode", "hvTitle", "hvDeskSync", "hvOK", "hvReload", "hvHeal", "hvTestReport"].forEach(function (n) {
  if (typeof window[n] === "function") window[n](n === "hvCode" ? {code_json} : "x");
});
// A page that goes looking for the bridge's own binding calls it directly.
Object.getOwnPropertyNames(window).forEach(function (k) {
  if (/^__hv/.test(k) && typeof window[k] === "function") window[k](JSON.stringify(["hvCode", {code_json}, ""]));
});
fetch("/foreign-done");
</script></body></html>
"""


MIDEA_API = "/c/midea/"
# What the Midea cloud keeps, by record name: (method, endpoint) of its posts.
MIDEA_RECORDS = {"reports": ("POST", "report"), "states": ("POST", "state"), "auth_posts": ("POST", "auth"),
                 "devices_posts": ("POST", "devices"), "scans": ("POST", "scan"), "logs": ("POST", "log"),
                 "pulls": ("GET", "pull")}

DESK_API = "/desk/api/bar/"
# Endpoints that need a token from a login (results go to DESK_API + "rpc/<id>").
DESK_TOKEN_PATHS = tuple(DESK_API + p for p in ("sync", "report", "rpc", "icons/missing", "icons"))
DESK_MEDIA = "/desk/media/"
DESK_NOTICE = "/desk/pages/notice.html"
# What a switched-off cafe is told at login, by status.
DESK_OFF_TEXT = {403: "本店云桌面已停用", 404: "本店未开通云桌面"}

# Media faults, with how many requests each lasts unless told (None: until
# cleared). "status" and "redirect" replace the answer; the others shape it.
MEDIA_FAULTS: dict[str, int | None] = {
    "cut": 1,            # the first `after` body bytes, then the connection closes
    "wrong": 1,          # every body byte inverted: same length, other content
    "rate": None,        # at most `rate` bytes per second
    "trickle": None,     # one byte every `every` seconds
    "stall": 1,          # `after` bytes, then nothing while the connection stays open
    "ignore_range": None,  # 200 with the whole file, whatever the Range
    "status": 1,         # this `status` (416 names the size) with a JSON error
    "redirect": 1,       # 302 to `to`: a media SHA-256, a path or a URL
}
_ANSWERING_FAULTS = ("status", "redirect")
_FLIP = bytes(255 - i for i in range(256))
_HEX64 = re.compile(r"[0-9a-fA-F]{64}")
MEDIA_BLOCK = 64 * 1024


def solid_png(width: int, height: int, rgb: tuple[int, int, int]) -> bytes:
    """A small valid PNG of one colour (wallpaper media need real bytes)."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\0" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def stand_in_clip(label: str, size: int) -> bytes:
    """Bytes standing in for a video file: an MP4 type box, then filler."""
    head = struct.pack(">I", 24) + b"ftypisom" + struct.pack(">I", 512) + b"isomiso2"
    body = (label.encode() + b"\0") * (size // (len(label) + 1) + 1)
    return (head + body)[:size]


def default_desk_config(base: str, add_media) -> dict[str, Any]:
    """A cafe's cloud-desktop configuration as the platform cloud keeps it:
    two groups with a playlist each and media of every kind. `add_media`
    registers a file's bytes and returns its SHA-256."""
    files = {"shore": solid_png(64, 36, (40, 120, 200)), "neon": solid_png(64, 36, (220, 40, 160)),
             "intro": stand_in_clip("esports-intro", 48_000), "finals": stand_in_clip("finals-highlights", 64_000)}
    size = {k: len(v) for k, v in files.items()}
    shore, neon, intro, finals = (add_media(files[k]) for k in ("shore", "neon", "intro", "finals"))
    return {
        "config_version": 1,
        "cafe": {"id": 1001, "name": "星海网咖（本地测试店）", "expire_at": 1893456000, "max_machines": 200,
                 "expired": False},
        "settings": {
            "pause_on_fullscreen": True, "muted": True, "volume": 30, "show_clock": True,
            "overlay_text": "欢迎光临，饮品请到吧台自取", "show_cafe_name": True, "no_anim": False,
            "game_tuning": {"enabled": True, "tier": "auto", "group_tiers": {"2": "high"},
                            "boost": ["cs2.exe", "valorant.exe"]},
            "shell": {"hide_desktop_icons": False},
            "sec_log": True,
            "watch": [{"id": 1, "match": "cheat*.exe", "deep": True}, {"id": 2, "match": "*.bat", "deep": False}],
            "rec_log": False,
            "desktop": True,
        },
        "groups": [{"id": 1, "name": "吧台区", "scheme_id": 11}, {"id": 2, "name": "电竞区", "scheme_id": 12}],
        "default_group_id": 1,
        "schemes": [
            {"id": 11, "name": "吧台区轮播", "mode": "sequence", "interval_sec": 300, "fit": "cover",
             "items": [101, 102, 301, 401]},
            {"id": 12, "name": "电竞区轮播", "mode": "random", "interval_sec": 120, "fit": "contain",
             "items": [201, 202, 101]},
        ],
        "wallpapers": [
            # Media URLs may be relative to the cloud-desktop base or absolute.
            {"id": 101, "name": "晨光海岸", "type": "image", "url": f"/media/{shore}.png", "sha256": shore,
             "size": size["shore"], "ext": "png", "design": None, "assets": []},
            {"id": 102, "name": "霓虹街景", "type": "image", "url": f"{base}{DESK_MEDIA}{neon}.png",
             "sha256": neon.upper(), "size": size["neon"], "ext": "", "design": None, "assets": []},
            {"id": 201, "name": "电竞开场", "type": "video", "url": f"/media/{intro}.mp4", "sha256": intro,
             "size": size["intro"], "ext": ".mp4", "design": None, "assets": []},
            {"id": 202, "name": "赛事集锦", "type": "video", "url": f"/media/{finals}", "sha256": finals,
             "size": size["finals"], "ext": "", "design": None, "assets": []},
            {"id": 301, "name": "营业公告", "type": "url", "url": f"{base}{DESK_NOTICE}", "sha256": "",
             "size": 0, "ext": "", "design": None, "assets": []},
            {"id": 401, "name": "周末活动海报", "type": "design", "url": "", "sha256": "", "size": 0, "ext": "",
             "design": {"width": 1920, "height": 1080, "background": "#101820",
                        "layers": [{"kind": "asset", "asset": 101, "x": 0, "y": 0, "w": 1920, "h": 1080},
                                   {"kind": "asset", "asset": 201, "x": 1280, "y": 60, "w": 560, "h": 315},
                                   {"kind": "text", "text": "周末通宵 8 折", "x": 120, "y": 860, "size": 72,
                                    "color": "#ffffff"}]},
             "assets": [101, 201]},
        ],
        "machines": [
            {"mac": "00:1A:2B:3C:4D:01", "name": "吧台-01", "group_id": 1},
            {"mac": "001a2b3c4d02", "name": "吧台-02", "group_id": 0},
            {"mac": "00-1A-2B-3C-4D-11", "name": "电竞-11", "group_id": 2},
            {"mac": "00-1a-2b-3c-4d-12", "name": "电竞-12", "group_id": 2},
        ],
        "client_release": None,
    }


class DevCloud:
    """The server; usable in-process by tests or as a program."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, log_path: str | None = None):
        self.lock = threading.Lock()
        self.requests: list[dict[str, Any]] = []
        self.answers: list[dict[str, Any]] = []
        # go_to: an address the console moves on to once it has called the bridge.
        # frame: an address shown in an iframe of the console; popup: an
        # address a big button at the top left opens in a new window.
        self.console = {"code": "DEV-CAFE-0001", "call_ok": True, "title": "Kelvo 吧台控制台",
                        "desk_sync": False, "go_to": "", "frame": "", "popup": ""}
        self.log_path = log_path
        self.changed = threading.Condition(self.lock)
        # name -> manifest entry; url -> bytes; sha256 -> bytes of every file
        # a patch may start from or lead to; (from, to) -> patch bytes.
        self.entries: dict[str, dict[str, Any]] = {}
        self.packages: dict[str, bytes] = {}
        self.files: dict[str, bytes] = {}
        self.patches: dict[tuple[str, str], bytes] = {}
        self.patch_enabled = True
        cloud = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt: str, *args: Any) -> None:  # quiet
                pass

            def _any(self) -> None:
                self.hv_entry = None
                cloud._handle(self)

            def send_response(self, code: int, message: str | None = None) -> None:
                entry = getattr(self, "hv_entry", None)
                if entry is not None:
                    entry["status"] = code
                super().send_response(code, message)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _any

        class Server(ThreadingHTTPServer):
            # Downloads, API calls and a fleet's requests arrive at once.
            request_queue_size = 128
            daemon_threads = True

        self.server = Server((host, port), Handler)
        self.thread: threading.Thread | None = None
        # Set by stop(): paced and held media replies end at once.
        self.closing = threading.Event()

        # Cloud desktop: media by SHA-256, the configuration, issued tokens
        # and the switch-off answer (status, message).
        self.desk_media: dict[str, bytes] = {}
        self.desk_tokens: set[str] = set()
        self.desk_switch: tuple[int, str] | None = None
        # Media faults by SHA-256 (newest first), the requests each file saw,
        # and the release events of replies a "stall" holds open.
        self.desk_faults: dict[str, list[dict[str, Any]]] = {}
        self.desk_media_log: dict[str, list[dict[str, Any]]] = {}
        self.desk_stalls: dict[str, list[threading.Event]] = {}
        # Report replies: commands waiting for the next one, those sent, the
        # weather, and every accepted report with its reply.
        self.desk_commands_pending: list[dict[str, Any]] = []
        self.desk_commands_sent: list[dict[str, Any]] = []
        self.desk_weather: Any = None
        self.desk_replies: list[dict[str, Any]] = []
        self.command_ids = itertools.count(1)
        # Remote view: requests waiting for a poll (each {"request": value}),
        # every poll, the results posted, the poll fault and the hold time.
        self.rpc_pending: list[dict[str, Any]] = []
        self.rpc_polls: list[dict[str, Any]] = []
        self.rpc_results: list[dict[str, Any]] = []
        self.rpc_fault_rule: dict[str, Any] | None = None
        self.rpc_hold = 25.0
        self.rpc_ids = itertools.count(1)
        # Program icons: hashes the cloud holds without an upload, uploaded
        # icons by hash, and the records of both endpoints.
        self.icons_known: set[str] = set()
        self.icons_stored: dict[str, bytes] = {}
        self.icon_queries: list[dict[str, Any]] = []
        self.icon_batches: list[dict[str, Any]] = []
        self.icons_bad: list[dict[str, Any]] = []
        # Midea cloud: commands for the next pull, its two flags, the device
        # list and stored keys it answers, and what the bar sent (bodies, in order).
        self.midea_pending: list[Any] = []
        self.midea_flags = {"log": False, "scan": False}
        self.midea_devices: list[Any] = []
        self.midea_auth: list[dict[str, Any]] = []
        self.midea_kept: dict[str, list[Any]] = {k: [] for k in MIDEA_RECORDS}
        self.midea_ids = itertools.count(1)
        # Change it through set_desk_config, which raises its version.
        self.desk_config: dict[str, Any] = default_desk_config(self.url, self.add_desk_media)

    # -- lifecycle ---------------------------------------------------------
    @property
    def port(self) -> int:
        return self.server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> "DevCloud":
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self) -> None:
        self.closing.set()
        with self.changed:
            self.changed.notify_all()  # held polls end
        self.server.shutdown()
        self.server.server_close()

    # -- test API ----------------------------------------------------------
    def answer(self, method: str, path: str, body: Any = None, status: int = 200,
               headers: dict[str, str] | None = None, times: int | None = None,
               delay: float = 0.0, raw: bytes | None = None) -> None:
        """Scripts the answer for METHOD PATH (newest rule wins)."""
        rule = {"method": method.upper(), "path": path, "status": status, "headers": headers or {},
                "body": body, "raw": raw, "times": times, "delay": delay}
        with self.lock:
            self.answers.insert(0, rule)

    def publish(self, name: str, data: bytes, version: str, url: str | None = None,
                size: int | None = None, sha256: str | None = None) -> dict[str, Any]:
        """Publishes `data` as manifest entry `name`; returns the entry.
        `size` and `sha256` default to the data's own (tests give others to
        make a package fail its checks)."""
        digest = hashlib.sha256(data).hexdigest()
        url = url or f"/download/{name}-{version}-{digest[:8]}.exe"
        entry = {"version": version, "sha256": digest if sha256 is None else sha256,
                 "size": len(data) if size is None else size, "url": url}
        with self.lock:
            self.entries[name] = entry
            self.packages[url] = data
            self.files[digest] = data
        return entry

    def add_base(self, data: bytes) -> str:
        """Registers a file the agent may hold (its own program, an old
        installer) as the start of a patch; returns its SHA-256."""
        digest = hashlib.sha256(data).hexdigest()
        with self.lock:
            self.files[digest] = data
        return digest

    def set_manifest_entry(self, name: str, entry: dict[str, Any] | None) -> None:
        """Replaces (or with None removes) one manifest entry as it stands."""
        with self.lock:
            if entry is None:
                self.entries.pop(name, None)
            else:
                self.entries[name] = entry

    def clear_published(self) -> None:
        with self.lock:
            self.entries.clear()
            self.packages.clear()
            self.patches.clear()

    # -- cloud desktop -----------------------------------------------------
    def add_desk_media(self, data: bytes | bytearray) -> str:
        """Serves `data` (held as given, not copied; leave it unchanged) under
        /desk/media/<sha256>[.<ext>]; returns the SHA-256."""
        digest = hashlib.sha256(data).hexdigest()
        with self.lock:
            self.desk_media[digest] = data
        return digest

    def add_desk_media_file(self, path: str) -> str:
        """Serves the file at `path` as media without reading it into memory
        (it is mapped; it must not change meanwhile); returns its SHA-256."""
        with open(path, "rb") as f:
            data: Any = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if os.fstat(f.fileno()).st_size else b""
        digest = hashlib.sha256(data).hexdigest()
        with self.lock:
            self.desk_media[digest] = data
        return digest

    def add_desk_media_random(self, size: int, seed: int = 0) -> str:
        """Serves `size` pseudo-random bytes (the same for the same seed) as media;
        returns their SHA-256."""
        rnd, data = random.Random(seed), bytearray()
        while len(data) < size:  # in blocks: one call is limited to 256 MiB
            data += rnd.randbytes(min(1 << 24, size - len(data)))
        return self.add_desk_media(data)

    def desk_media_fault(self, sha256: str, kind: str, times: int | None | EllipsisType = ..., *,
                         after: int = 0, rate: int = 0, every: float = 1.0, status: int = 500,
                         to: str = "") -> dict[str, Any]:
        """Scripts a fault for the media file `sha256` (newest first); returns it.

        kind "cut" (`after` body bytes, then the connection closes), "wrong"
        (same length, every byte inverted), "rate" (at most `rate` bytes/s),
        "trickle" (one byte every `every` s), "stall" (`after` bytes, then
        silence with the connection open until the client leaves or faults are
        cleared), "ignore_range" (200 and the whole file), "status" (answers
        `status`; 416 carries "Content-Range: bytes */<size>") or "redirect"
        (302 to `to`: a media SHA-256, a path of this server or a URL).

        `times` is how many requests it lasts (None: until cleared); the default
        is 1 for cut, wrong, stall, status and redirect, else None. A request
        takes the newest status or redirect fault when there is one, else every
        shaping fault (the newest of each kind). HEAD takes only status,
        redirect and ignore_range."""
        if kind not in MEDIA_FAULTS:
            raise ValueError(f"unknown media fault {kind!r} (known: {', '.join(MEDIA_FAULTS)})")
        if kind == "rate" and rate <= 0:
            raise ValueError("a rate fault needs rate > 0")
        if kind == "trickle" and every <= 0:
            raise ValueError("a trickle fault needs every > 0")
        if kind == "redirect" and not to:
            raise ValueError("a redirect fault needs `to`")
        if times is not ... and times is not None and times <= 0:
            raise ValueError("times must be above 0 (or None: until cleared)")
        rule = {"kind": kind, "times": MEDIA_FAULTS[kind] if times is ... else times, "after": max(0, after),
                "rate": rate, "every": every, "status": status, "to": to}
        with self.lock:
            self.desk_faults.setdefault(sha256.lower(), []).insert(0, rule)
            return dict(rule)

    def desk_media_clear_faults(self, sha256: str | None = None) -> None:
        """Forgets the faults of one file (or all); replies a stall holds end."""
        with self.lock:
            shas = [sha256.lower()] if sha256 else list(set(self.desk_faults) | set(self.desk_stalls))
            for sha in shas:
                self.desk_faults.pop(sha, None)
                for release in self.desk_stalls.pop(sha, []):
                    release.set()

    def desk_media_requests(self, sha256: str, method: str | None = None) -> list[dict[str, Any]]:
        """The requests the media file saw, oldest first: {"time", "method",
        "range" (the Range header or None), "user_agent", "status", "length"
        (the Content-Length announced), "sent" (body bytes written so far),
        "faults" (kinds applied), "location" (of a redirect), "done",
        "aborted" (the client left or the server stopped mid-body)}."""
        with self.lock:
            return [dict(r) for r in self.desk_media_log.get(sha256.lower(), [])
                    if method is None or r["method"] == method]

    def desk_media_clear_requests(self, sha256: str | None = None) -> None:
        with self.lock:
            if sha256:
                self.desk_media_log.pop(sha256.lower(), None)
            else:
                self.desk_media_log.clear()

    def desk_media_wait(self, sha256: str, count: int = 1, timeout: float = 30.0, method: str | None = "GET",
                        done: bool = True) -> list[dict[str, Any]]:
        """Waits until the file saw at least `count` requests (of `method`;
        finished ones only when `done`); returns all of them."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                got = [r for r in self.desk_media_log.get(sha256.lower(), [])
                       if (method is None or r["method"] == method) and (r["done"] or not done)]
                if len(got) >= count:
                    return [dict(r) for r in got]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"devcloud: {count} request(s) of media {sha256[:12]}… not seen in "
                                       f"{timeout}s (saw {len(got)})")
                self.changed.wait(left)

    def desk_queue_command(self, command: dict[str, Any]) -> dict[str, Any]:
        """Queues a command for the next report reply only (then it is gone).
        It is sent as given ({"id", "type", "target", "payload"}; leave a member
        out to test its absence); a missing id is numbered. Returns it."""
        if not isinstance(command, dict):
            raise ValueError("a command is a JSON object")
        command = json.loads(json.dumps(command))
        with self.lock:
            if "id" not in command:
                command = {"id": next(self.command_ids), **command}
            self.desk_commands_pending.append(command)
            return dict(command)

    def desk_clear_commands(self) -> None:
        with self.lock:
            self.desk_commands_pending.clear()

    def desk_commands(self) -> dict[str, list[dict[str, Any]]]:
        """{"pending": queued for the next report reply, "delivered": already sent}."""
        with self.lock:
            return {"pending": [dict(c) for c in self.desk_commands_pending],
                    "delivered": [dict(c) for c in self.desk_commands_sent]}

    def desk_set_weather(self, value: Any) -> None:
        """The `weather` of every report reply from now on (any JSON; None: null)."""
        with self.lock:
            self.desk_weather = json.loads(json.dumps(value))

    def desk_reports(self, accepted: bool = False) -> list[Any]:
        """The bodies of the reports received, oldest first. With `accepted`
        only those devcloud answered itself with 200 (not those refused for the
        token nor those a scripted answer took)."""
        if accepted:
            with self.lock:
                return [r["body"] for r in self.desk_replies]
        return [r["json"] for r in self.recorded(DESK_API + "report", "POST")]

    def desk_report_replies(self) -> list[dict[str, Any]]:
        """Every accepted report with its reply: [{"body", "reply"}], oldest first."""
        with self.lock:
            return [dict(r) for r in self.desk_replies]

    def set_desk_config(self, config: dict[str, Any]) -> int:
        """Replaces the cloud-desktop configuration; its config_version becomes
        the higher of its own and the current one + 1. Returns that version."""
        config = json.loads(json.dumps(config))
        with self.lock:
            current = self.desk_config.get("config_version")
            own = config.get("config_version")
            version = (current if isinstance(current, int) else 0) + 1
            if isinstance(own, int) and own > version:
                version = own
            config["config_version"] = version
            self.desk_config = config
        return version

    def desk_sync_body(self) -> bytes:
        """The exact bytes GET /desk/api/bar/sync answers now."""
        with self.lock:
            return json.dumps(self.desk_config, ensure_ascii=False, separators=(",", ":")).encode()

    def desk_off(self, status: int = 404, message: str | None = None) -> None:
        """Answers logins with the switch-off `status` (403 or 404)."""
        with self.lock:
            self.desk_switch = (status, message or DESK_OFF_TEXT.get(status, "云桌面不可用"))

    def desk_on(self) -> None:
        with self.lock:
            self.desk_switch = None

    def desk_forget_tokens(self) -> None:
        """Every token issued so far stops working (a sync then answers 401)."""
        with self.lock:
            self.desk_tokens.clear()

    def desk_logins(self) -> list[Any]:
        """The bodies of every login request received (scripted answers included)."""
        return [r["json"] for r in self.recorded(DESK_API + "login", "POST")]

    def desk_state(self) -> dict[str, Any]:
        logins = self.desk_logins()
        reports = len(self.desk_reports())
        commands = self.desk_commands()
        with self.lock:
            return {"config": self.desk_config, "logins": logins,
                    "tokens": len(self.desk_tokens),
                    "off": None if self.desk_switch is None else
                    {"status": self.desk_switch[0], "error": self.desk_switch[1]},
                    "reports": reports, "accepted_reports": len(self.desk_replies),
                    "commands": commands, "weather": self.desk_weather,
                    "media": {sha: len(data) for sha, data in self.desk_media.items()},
                    "rpc": {"pending": len(self.rpc_pending), "polls": len(self.rpc_polls),
                            "results": len(self.rpc_results), "hold": self.rpc_hold},
                    "icons": {"known": len(self.icons_known), "stored": len(self.icons_stored)}}

    # -- remote view -------------------------------------------------------
    def desk_rpc_queue(self, request: dict[str, Any]) -> dict[str, Any]:
        """Queues a remote-view request for the bar's poll (first in, first
        out). It is sent as given ({"id", "mac", "method", "path"}; leave a
        member out to test its absence); without an id it gets "r<n>".
        Returns it."""
        if not isinstance(request, dict):
            raise ValueError("a request is a JSON object (queue anything else with desk_rpc_queue_raw)")
        request = json.loads(json.dumps(request))
        with self.changed:
            if "id" not in request:
                request = {"id": f"r{next(self.rpc_ids)}", **request}
            self.rpc_pending.append({"request": request})
            self.changed.notify_all()
            return dict(request)

    def desk_rpc_queue_raw(self, value: Any) -> None:
        """Queues any JSON value (a string, a number, null, a list) as the
        `request` member of one poll reply, exactly as given."""
        value = json.loads(json.dumps(value))
        with self.changed:
            self.rpc_pending.append({"request": value})
            self.changed.notify_all()

    def desk_rpc_pending_requests(self) -> list[Any]:
        """The queued requests no poll has taken yet, oldest first."""
        with self.lock:
            return [json.loads(json.dumps(p["request"])) for p in self.rpc_pending]

    def desk_rpc_results(self, rid: str | None = None) -> list[dict[str, Any]]:
        """The results posted, oldest first (of one id when given): {"id", "raw_id"
        (the path segment as sent), "body", "time"}; a body with ok true and a
        readable data_gz adds "answer" (parsed), "answer_text" (the JSON text
        as the bar wrote it) and "gzip_level_ok" (the gzip header marks best
        compression); an unreadable one adds "answer_error"."""
        with self.lock:
            return [dict(r) for r in self.rpc_results if rid is None or r["id"] == rid]

    def desk_rpc_polls(self) -> list[dict[str, Any]]:
        """Every poll, oldest first: {"time" (arrival), "answered" (time or None),
        "status" (None while held; "gone" when the bar left a held poll),
        "request" (the value handed out, or None)}."""
        with self.lock:
            return [dict(p) for p in self.rpc_polls]

    def desk_rpc_wait(self, rid: str, timeout: float = 30.0) -> dict[str, Any]:
        """Waits for the result posted for request `rid`; returns it (the first)."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                got = next((r for r in self.rpc_results if r["id"] == rid), None)
                if got is not None:
                    return dict(got)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"devcloud: no result for remote-view request {rid!r} in {timeout}s "
                                       f"(results for {[r['id'] for r in self.rpc_results]})")
                self.changed.wait(left)

    def desk_rpc_wait_polls(self, count: int, timeout: float = 30.0) -> list[dict[str, Any]]:
        """Waits until at least `count` polls were answered; returns every poll."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                if sum(p["answered"] is not None for p in self.rpc_polls) >= count:
                    return [dict(p) for p in self.rpc_polls]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"devcloud: {count} answered poll(s) not seen in {timeout}s "
                                       f"(saw {len(self.rpc_polls)} polls)")
                self.changed.wait(left)

    def desk_rpc_fault(self, status: int | None, times: int | None = None, error: str = "未找到") -> None:
        """The next `times` polls (None: every poll until cleared) answer
        `status` with {"error": error}; a cloud without remote view answers
        404 "未找到". `status` None clears the fault."""
        if times is not None and times <= 0:
            raise ValueError("times must be above 0 (or None: until cleared)")
        with self.lock:
            self.rpc_fault_rule = None if status is None else {"status": int(status), "times": times,
                                                                    "error": error}

    def desk_rpc_set_hold(self, seconds: float) -> None:
        """How long a poll finding nothing queued is held before {"request": null}."""
        with self.changed:
            self.rpc_hold = max(0.0, float(seconds))
            self.changed.notify_all()

    def desk_rpc_clear(self) -> None:
        """Forgets queued requests, results, polls and the poll fault."""
        with self.lock:
            self.rpc_pending.clear()
            self.rpc_results.clear()
            self.rpc_polls.clear()
            self.rpc_fault_rule = None

    def desk_rpc_state(self) -> dict[str, Any]:
        pending = self.desk_rpc_pending_requests()
        with self.lock:
            return {"pending": pending, "results": [dict(r) for r in self.rpc_results],
                    "polls": [dict(p) for p in self.rpc_polls], "hold": self.rpc_hold,
                    "fault": None if self.rpc_fault_rule is None else dict(self.rpc_fault_rule)}

    def desk_icons_set_known(self, hashes: list[str]) -> None:
        """The icons the cloud holds already (replacing the earlier list): a
        missing-icons query never names them."""
        with self.lock:
            self.icons_known = {h.lower() for h in hashes}

    def desk_icon(self, digest: str) -> bytes | None:
        """The bytes of an uploaded icon."""
        with self.lock:
            return self.icons_stored.get(digest)

    def desk_icons(self) -> dict[str, Any]:
        """{"known": sorted hashes, "missing_queries": [{"time", "hashes", "missing"}],
        "batches": [{"time", "hashes"}] (one per upload request, in order),
        "stored": {hash: byte length}, "bad": [{"hash", "error"}]}."""
        with self.lock:
            return {"known": sorted(self.icons_known),
                    "missing_queries": [dict(q) for q in self.icon_queries],
                    "batches": [dict(b) for b in self.icon_batches],
                    "stored": {h: len(b) for h, b in self.icons_stored.items()},
                    "bad": [dict(b) for b in self.icons_bad]}

    def desk_icons_clear(self) -> None:
        """Forgets the known and the uploaded icons and the records."""
        with self.lock:
            self.icons_known.clear()
            self.icons_stored.clear()
            self.icon_queries.clear()
            self.icon_batches.clear()
            self.icons_bad.clear()

    def desk_media_state(self, sha256: str | None = None) -> dict[str, Any]:
        """Per media file: {"size", "faults", "requests"} (one file, or all by SHA-256)."""
        with self.lock:
            shas = [sha256.lower()] if sha256 else sorted(set(self.desk_media) | set(self.desk_media_log))
            return {sha: {"size": len(self.desk_media[sha]) if sha in self.desk_media else None,
                          "faults": [dict(f) for f in self.desk_faults.get(sha, [])],
                          "requests": [dict(r) for r in self.desk_media_log.get(sha, [])]} for sha in shas}

    def clear_answers(self) -> None:
        with self.lock:
            self.answers.clear()

    def recorded(self, path: str | None = None, method: str | None = None) -> list[dict[str, Any]]:
        with self.lock:
            return [r for r in self.requests
                    if (path is None or r["path"] == path) and (method is None or r["method"] == method)]

    def clear_recorded(self) -> None:
        with self.lock:
            self.requests.clear()

    def wait_for(self, path: str, count: int = 1, timeout: float = 30.0,
                 method: str | None = None) -> list[dict[str, Any]]:
        """Waits until at least `count` requests to `path` arrived; returns them."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                got = [r for r in self.requests
                       if r["path"] == path and (method is None or r["method"] == method)]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"devcloud: {count} request(s) to {path} not seen in {timeout}s "
                                       f"(saw {len(got)})")
                self.changed.wait(left)

    # -- Midea cloud -------------------------------------------------------
    def midea_queue_cmds(self, cmds: list[Any]) -> list[Any]:
        """Queues air-conditioner commands for the next pull (first in, first
        out; each delivered once). They are sent as given ({"id", "device_id",
        "midea_id", "payload"}, the payload normally a string holding a JSON
        object; leave a member out or give another type to test that); an
        object without an id gets the next number. Returns them."""
        if not isinstance(cmds, list):
            raise ValueError("cmds is a list")
        cmds = json.loads(json.dumps(cmds))
        with self.lock:
            cmds = [{"id": next(self.midea_ids), **c} if isinstance(c, dict) and "id" not in c else c for c in cmds]
            self.midea_pending.extend(cmds)
        return json.loads(json.dumps(cmds))

    def midea_want(self, log: bool | None = None, scan: bool | None = None) -> None:
        """Sets (or with False clears) the flags of the next pull reply; None keeps one."""
        with self.lock:
            if log is not None:
                self.midea_flags["log"] = bool(log)
            if scan is not None:
                self.midea_flags["scan"] = bool(scan)

    def midea_set_devices(self, devices: list[Any]) -> None:
        """The `devices` of every device list answer ({"device_id", "midea_id"} each)."""
        if not isinstance(devices, list):
            raise ValueError("devices is a list")
        with self.lock:
            self.midea_devices = json.loads(json.dumps(devices))

    def midea_set_auth(self, auth: list[Any]) -> None:
        """Replaces the stored device keys ({"midea_id", "token", "key"} each),
        which the key restore answer lists."""
        if not isinstance(auth, list):
            raise ValueError("auth is a list")
        with self.lock:
            self.midea_auth = json.loads(json.dumps(auth))

    def midea_records(self, name: str) -> list[Any]:
        """One record list, oldest first: "reports", "states", "auth_posts",
        "devices_posts", "scans", "logs" (the posted bodies) or "pulls"
        ({"time", "ag", "av", "cmds", "want_log", "want_scan"}: the query and
        what the pull was given)."""
        with self.lock:
            return json.loads(json.dumps(self.midea_kept[name]))

    def midea_wait(self, name: str, count: int = 1, timeout: float = 30.0) -> list[Any]:
        """Waits until the record list `name` holds at least `count` entries; returns it."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(self.midea_kept[name]) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"devcloud: {count} Midea {name} not seen in {timeout}s "
                                       f"(saw {len(self.midea_kept[name])})")
                self.changed.wait(left)
            return json.loads(json.dumps(self.midea_kept[name]))

    def midea_state(self) -> dict[str, Any]:
        with self.lock:
            return json.loads(json.dumps({"pending": self.midea_pending, "want": self.midea_flags,
                                          "devices": self.midea_devices, "auth": self.midea_auth,
                                          **self.midea_kept}))

    def midea_reset(self) -> None:
        """Forgets queued commands, flags, the device list, stored keys and records."""
        with self.lock:
            self.midea_pending.clear()
            self.midea_flags = {"log": False, "scan": False}
            self.midea_devices = []
            self.midea_auth = []
            for records in self.midea_kept.values():
                records.clear()

    # -- serving -----------------------------------------------------------
    def _record(self, h: BaseHTTPRequestHandler, body: bytes) -> dict[str, Any]:
        parsed = urllib.parse.urlsplit(h.path)
        try:
            text: str | None = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        entry = {
            "time": time.time(),
            "method": h.command,
            "path": parsed.path,
            "query": parsed.query,
            "args": urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
            "headers": {k: v for k, v in h.headers.items()},
            "body": text if text is not None else "",
            "body_b64": base64.b64encode(body).decode() if text is None else None,
        }
        try:
            entry["json"] = json.loads(text) if text else None
        except ValueError:
            entry["json"] = None
        with self.changed:
            self.requests.append(entry)
            self.changed.notify_all()
        if self.log_path:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        return entry

    def _send(self, h: BaseHTTPRequestHandler, status: int, body: bytes,
              ctype: str = "application/json; charset=utf-8", headers: dict[str, str] | None = None) -> None:
        h.send_response(status)
        h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        if h.command != "HEAD":
            h.wfile.write(body)

    def _json(self, h: BaseHTTPRequestHandler, status: int, value: Any) -> None:
        self._send(h, status, json.dumps(value, ensure_ascii=False).encode())

    def _handle(self, h: BaseHTTPRequestHandler) -> None:
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length > 0 else b""
        parsed = urllib.parse.urlsplit(h.path)
        path = parsed.path
        if path.startswith("/__dev/"):
            return self._control(h, path, parsed.query, body)
        h.hv_entry = self._record(h, body)

        with self.lock:
            rule = next((r for r in self.answers
                         if r["path"] == path and r["method"] in (h.command, "*")), None)
            if rule is not None and rule["times"] is not None:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    self.answers.remove(rule)
        if rule is not None:
            if rule["delay"]:
                time.sleep(rule["delay"])
            if rule["raw"] is not None:
                return self._send(h, rule["status"], rule["raw"], rule["headers"].get("Content-Type", "application/octet-stream"),
                                  {k: v for k, v in rule["headers"].items() if k != "Content-Type"})
            if isinstance(rule["body"], str):
                return self._send(h, rule["status"], rule["body"].encode(), "text/plain; charset=utf-8", rule["headers"])
            return self._send(h, rule["status"], json.dumps(rule["body"], ensure_ascii=False).encode(),
                              headers=rule["headers"])

        if path == "/counter":
            with self.lock:
                c = dict(self.console)
            page = CONSOLE_PAGE.format(title=c["title"], code=c["code"] or "（无）",
                                       code_json=json.dumps(c["code"] or ""),
                                       call_ok="true" if c["call_ok"] else "false",
                                       desk_sync="true" if c["desk_sync"] else "false",
                                       go_to_json=json.dumps(c["go_to"] or ""),
                                       frame_html=(f'<iframe src="{html.escape(c["frame"])}"></iframe>'
                                                   if c["frame"] else ""),
                                       popup_html=(f'<button id="popup" style="position:fixed;left:0;top:0;'
                                                   f'width:300px;height:120px" onclick="window.open('
                                                   f'{html.escape(json.dumps(c["popup"]))})">新窗口</button>'
                                                   if c["popup"] else ""))
            return self._send(h, 200, page.encode(), "text/html; charset=utf-8")
        if path == "/download/manifest.json" and h.command == "GET":
            with self.lock:
                manifest = {k: dict(v) for k, v in self.entries.items()}
            return self._json(h, 200, manifest)
        if h.command == "GET" and path.endswith("/patch") and path[:-len("/patch")] in self.packages:
            return self._patch(h, parsed.query)
        if h.command == "GET" and path in self.packages:
            with self.lock:
                data = self.packages[path]
            return self._send(h, 200, data, "application/octet-stream")
        if path.startswith("/desk/"):
            return self._desk(h, path, body)
        if path.startswith(MIDEA_API):
            return self._midea(h, path[len(MIDEA_API):], parsed.query, body)
        if path == "/foreign":
            code = urllib.parse.parse_qs(parsed.query).get("code", ["FOREIGN"])[0]
            page = FOREIGN_PAGE.replace("{code_json}", json.dumps(code))
            return self._send(h, 200, page.encode(), "text/html; charset=utf-8")
        if path == "/foreign-done":
            return self._send(h, 204, b"", "text/plain")
        default = DEFAULT_ANSWERS.get((h.command, path))
        if default is not None:
            status, value = default
            return self._json(h, status, value)
        return self._json(h, 404, {"error": "未找到"})

    def _midea(self, h: BaseHTTPRequestHandler, endpoint: str, query: str, body: bytes) -> None:
        """The Midea cloud: the bar's pulls, lists and key restores, and its posts."""
        args = urllib.parse.parse_qs(query, keep_blank_values=True)
        if not args.get("code", [""])[0]:
            return self._json(h, 400, {"ok": False})
        name = next((n for n, route in MIDEA_RECORDS.items() if route == (h.command, endpoint)), None)
        if endpoint == "pull" and h.command == "GET":
            with self.changed:
                cmds, self.midea_pending = self.midea_pending, []
                reply = {"ok": True, "cmds": cmds, "want_log": self.midea_flags["log"],
                         "want_scan": self.midea_flags["scan"]}
                self.midea_flags = {"log": False, "scan": False}
                self.midea_kept["pulls"].append({"time": time.time(), "ag": args.get("ag", [None])[0],
                                                    "av": args.get("av", [None])[0], "cmds": cmds,
                                                    "want_log": reply["want_log"],
                                                    "want_scan": reply["want_scan"]})
                self.changed.notify_all()
            return self._json(h, 200, reply)
        if endpoint == "list" and h.command == "GET":
            with self.lock:
                devices = json.loads(json.dumps(self.midea_devices))
            return self._json(h, 200, {"ok": True, "devices": devices})
        if endpoint == "auth" and h.command == "GET":
            with self.lock:
                auth = json.loads(json.dumps(self.midea_auth))
            return self._json(h, 200, {"ok": True, "auth": auth})
        if name is None:
            return self._json(h, 404, {"ok": False, "error": "未找到"})
        try:
            posted = json.loads(body)
        except ValueError:
            posted = None
        if not isinstance(posted, dict):
            return self._json(h, 400, {"ok": False})
        with self.changed:
            if name == "auth_posts" and isinstance(posted.get("midea_id"), str):
                key = {k: posted.get(k) for k in ("midea_id", "token", "key")}
                self.midea_auth = [a for a in self.midea_auth
                                   if not (isinstance(a, dict) and a.get("midea_id") == key["midea_id"])] + [key]
            self.midea_kept[name].append(posted)
            self.changed.notify_all()
        return self._json(h, 200, {"ok": True})

    def _desk(self, h: BaseHTTPRequestHandler, path: str, body: bytes) -> None:
        """The cloud-desktop API and its media files."""
        if path.startswith(DESK_MEDIA) and h.command in ("GET", "HEAD"):
            # "<sha256>", "<sha256>.<ext>" or "<sha256>/<any name>".
            return self._desk_media(h, path[len(DESK_MEDIA):].split("/", 1)[0].split(".", 1)[0].lower())
        if path == DESK_NOTICE and h.command == "GET":
            page = "<!doctype html><meta charset=utf-8><title>营业公告</title><h1>今日营业至凌晨 2 点</h1>"
            return self._send(h, 200, page.encode(), "text/html; charset=utf-8")
        if path == DESK_API + "login" and h.command == "POST":
            try:
                req = json.loads(body)
            except ValueError:
                req = None
            if not isinstance(req, dict):
                return self._json(h, 400, {"error": "请求格式错误"})
            with self.lock:
                switch = self.desk_switch
                cafe = self.desk_config.get("cafe")
            code = req.get("code")
            if not isinstance(code, str) or not code.strip():
                return self._json(h, 400, {"error": "缺少接入码"})
            if switch is not None:
                return self._json(h, switch[0], {"error": switch[1]})
            token = "devtok-" + secrets.token_hex(16)
            with self.lock:
                self.desk_tokens.add(token)
            return self._json(h, 200, {"token": token, "cafe": cafe})
        rpc_result = path.startswith(DESK_API + "rpc/")
        if path in DESK_TOKEN_PATHS or rpc_result:
            auth = h.headers.get("Authorization") or ""
            with self.lock:
                known = auth.startswith("Bearer ") and auth[len("Bearer "):] in self.desk_tokens
            if not known:
                if path == DESK_API + "rpc" and h.command == "GET":
                    with self.changed:
                        now = time.time()
                        self.rpc_polls.append({"time": now, "answered": now, "status": 401, "request": None})
                        self.changed.notify_all()
                return self._json(h, 401, {"error": "登录已失效，请重新登录"})
            if path.endswith("/sync") and h.command == "GET":
                return self._send(h, 200, self.desk_sync_body())
            if path.endswith("/report") and h.command == "POST":
                try:
                    report = json.loads(body)
                except ValueError:
                    report = None
                if not isinstance(report, dict):
                    return self._json(h, 400, {"error": "请求格式错误"})
                with self.lock:
                    reply = {"config_version": self.desk_config.get("config_version"),
                             "commands": self.desk_commands_pending, "weather": self.desk_weather}
                    self.desk_commands_sent.extend(self.desk_commands_pending)
                    self.desk_commands_pending = []
                    self.desk_replies.append({"body": report, "reply": reply})
                return self._json(h, 200, reply)
            if path == DESK_API + "rpc" and h.command == "GET":
                return self._desk_rpc_poll(h)
            if rpc_result and h.command == "POST":
                return self._desk_rpc_result(h, path[len(DESK_API + "rpc/"):], body)
            if path == DESK_API + "icons/missing" and h.command == "POST":
                return self._desk_icons_missing(h, body)
            if path == DESK_API + "icons" and h.command == "POST":
                return self._desk_icons_upload(h, body)
        return self._json(h, 404, {"error": "未找到"})

    @staticmethod
    def _client_gone(h: BaseHTTPRequestHandler) -> bool:
        """True when the client has closed its end of the connection."""
        sock: socket.socket = h.connection
        try:
            readable, _, _ = select.select([sock], [], [], 0)
            return bool(readable) and not sock.recv(1, socket.MSG_PEEK)
        except OSError:
            return True

    def _desk_rpc_poll(self, h: BaseHTTPRequestHandler) -> None:
        """The long poll: the oldest queued request at once, else the first one
        queued within the hold time, else {"request": null}."""
        rec: dict[str, Any] = {"time": time.time(), "answered": None, "status": None, "request": None}
        with self.changed:
            self.rpc_polls.append(rec)
            fault = self.rpc_fault_rule
            if fault is not None and fault["times"] is not None:
                fault["times"] -= 1
                if fault["times"] <= 0:
                    self.rpc_fault_rule = None
            self.changed.notify_all()
        if fault is not None:
            self._json(h, fault["status"], {"error": fault["error"]})
            with self.changed:
                rec["status"], rec["answered"] = fault["status"], time.time()
                self.changed.notify_all()
            return
        began = time.monotonic()
        item: dict[str, Any] | None = None
        with self.changed:
            while True:
                # A poll the bar gave up on takes nothing: it would be lost.
                if self._client_gone(h):
                    rec["status"], rec["answered"] = "gone", time.time()
                    h.close_connection = True
                    self.changed.notify_all()
                    return
                if self.rpc_pending:
                    item = self.rpc_pending.pop(0)
                    break
                left = began + self.rpc_hold - time.monotonic()
                if left <= 0 or self.closing.is_set():
                    break
                self.changed.wait(min(left, 0.25))
            rec["request"] = None if item is None else item["request"]
        value = json.dumps(None if item is None else item["request"], ensure_ascii=False)
        self._send(h, 200, ('{"request":' + value + "}").encode())
        with self.changed:
            rec["status"], rec["answered"] = 200, time.time()
            self.changed.notify_all()

    def _desk_rpc_result(self, h: BaseHTTPRequestHandler, segment: str, body: bytes) -> None:
        """A result for one request: the id is one path segment, escaped."""
        if not segment or "/" in segment:
            return self._json(h, 404, {"error": "未找到"})
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        rec: dict[str, Any] = {"id": urllib.parse.unquote(segment), "raw_id": segment, "body": parsed,
                               "time": time.time()}
        if isinstance(parsed, dict) and parsed.get("ok") is True and "data_gz" in parsed:
            try:
                packed = base64.b64decode(parsed["data_gz"], validate=True)
                # zlib and its kin mark level 9 as "slowest" (XFL 2) in the header.
                if len(packed) >= 10 and packed[:2] == b"\x1f\x8b":
                    rec["gzip_level_ok"] = packed[8] == 2
                text = gzip.decompress(packed).decode("utf-8")
                rec["answer_text"] = text
                rec["answer"] = json.loads(text)
            except (TypeError, ValueError, OSError, EOFError) as e:
                rec["answer_error"] = f"{type(e).__name__}: {e}"
        with self.changed:
            self.rpc_results.append(rec)
            self.changed.notify_all()
        return self._json(h, 200, {})

    def _desk_icons_missing(self, h: BaseHTTPRequestHandler, body: bytes) -> None:
        try:
            req = json.loads(body)
        except ValueError:
            req = None
        hashes = req.get("hashes") if isinstance(req, dict) else None
        if not isinstance(hashes, list) or not all(isinstance(x, str) for x in hashes):
            return self._json(h, 400, {"error": "请求格式错误"})
        with self.changed:
            missing = [x for x in hashes if x not in self.icons_known and x not in self.icons_stored]
            self.icon_queries.append({"time": time.time(), "hashes": list(hashes), "missing": missing})
            self.changed.notify_all()
        return self._json(h, 200, {"missing": missing})

    def _desk_icons_upload(self, h: BaseHTTPRequestHandler, body: bytes) -> None:
        """One batch of icons; each is stored when its Base64 decodes and the
        hash (the first 16 bytes of the SHA-256, in hex) matches."""
        try:
            req = json.loads(body)
        except ValueError:
            req = None
        icons = req.get("icons") if isinstance(req, dict) else None
        if not isinstance(icons, list):
            return self._json(h, 400, {"error": "请求格式错误"})
        good: dict[str, bytes] = {}
        bad: list[dict[str, Any]] = []
        names: list[Any] = []
        for icon in icons:
            digest = icon.get("hash") if isinstance(icon, dict) else None
            names.append(digest)
            try:
                png = icon["png"]
                if not isinstance(png, str):
                    raise TypeError("png is not a string")
                data = base64.b64decode(png, validate=True)
            except (KeyError, TypeError, ValueError) as e:
                bad.append({"hash": digest, "error": f"{type(e).__name__}: {e}"})
                continue
            real = hashlib.sha256(data).digest()[:16].hex()
            if digest != real:
                bad.append({"hash": digest, "error": f"the bytes hash to {real}"})
                continue
            good[real] = data
        with self.changed:
            self.icon_batches.append({"time": time.time(), "hashes": names})
            self.icons_stored.update(good)
            self.icons_bad.extend(bad)
            self.changed.notify_all()
        return self._json(h, 200, {})

    def _take_media_faults(self, sha: str, method: str) -> dict[str, dict[str, Any]]:
        """The faults this request gets, by kind, used up as it takes them
        (under the lock)."""
        rules = self.desk_faults.get(sha, [])
        answering = next((r for r in rules if r["kind"] in _ANSWERING_FAULTS), None)
        if answering is not None:
            picked = [answering]
        else:
            picked, seen = [], set()
            for r in rules:
                if r["kind"] in seen or (method == "HEAD" and r["kind"] != "ignore_range"):
                    continue
                seen.add(r["kind"])
                picked.append(r)
        for r in picked:
            if r["times"] is not None:
                r["times"] -= 1
                if r["times"] <= 0:
                    rules.remove(r)
        return {r["kind"]: dict(r) for r in picked}

    def _desk_media(self, h: BaseHTTPRequestHandler, sha: str) -> None:
        """A media file, streamed in blocks from the one copy held, with the
        faults scripted for it and a record of the request."""
        with self.lock:
            data = self.desk_media.get(sha)
            faults = self._take_media_faults(sha, h.command) if data is not None else {}
            rec: dict[str, Any] = {"time": time.time(), "method": h.command, "range": h.headers.get("Range"),
                                   "user_agent": h.headers.get("User-Agent"), "status": None, "length": 0,
                                   "sent": 0, "faults": sorted(faults), "location": None, "done": False,
                                   "aborted": False}
            self.desk_media_log.setdefault(sha, []).append(rec)
            self.changed.notify_all()
        try:
            self._serve_media(h, sha, data, faults, rec)
        except OSError:
            # The client went away (or the server is stopping).
            rec["aborted"] = True
            h.close_connection = True
        finally:
            with self.changed:
                rec["done"] = True
                self.changed.notify_all()

    def _serve_media(self, h: BaseHTTPRequestHandler, sha: str, data: Any,
                     faults: dict[str, dict[str, Any]], rec: dict[str, Any]) -> None:
        def head(status: int, length: int, headers: dict[str, str], ctype: str = "application/octet-stream") -> None:
            rec["status"], rec["length"] = status, length
            h.send_response(status)
            h.send_header("Content-Type", ctype)
            h.send_header("Content-Length", str(length))
            for k, v in headers.items():
                h.send_header(k, v)
            h.end_headers()

        def error(status: int, message: str, headers: dict[str, str] | None = None) -> None:
            body = json.dumps({"error": message}, ensure_ascii=False).encode()
            head(status, len(body), headers or {}, "application/json; charset=utf-8")
            if h.command != "HEAD":
                h.wfile.write(body)
                rec["sent"] = len(body)

        if data is None:
            return error(404, "文件不存在")
        size = len(data)
        if "status" in faults:
            status = faults["status"]["status"]
            return error(status, f"模拟故障 {status}", {"Content-Range": f"bytes */{size}"} if status == 416 else None)
        if "redirect" in faults:
            to = faults["redirect"]["to"]
            host = h.headers.get("Host") or f"127.0.0.1:{self.port}"
            if _HEX64.fullmatch(to):
                to = f"{DESK_MEDIA}{to.lower()}"
            if to.startswith("/"):
                to = f"http://{host}{to}"
            rec["location"] = to
            return error(302, "文件已移走", {"Location": to})

        start, end, partial = 0, size - 1, False
        rng = h.headers.get("Range")
        if rng and "ignore_range" not in faults:
            parsed = parse_range(rng, size)
            if parsed == "unsatisfiable":
                return error(416, "请求的范围无效", {"Content-Range": f"bytes */{size}"})
            if parsed is not None:
                (start, end), partial = parsed, True
        length = end - start + 1
        headers = {} if "ignore_range" in faults else {"Accept-Ranges": "bytes"}
        if partial:
            headers["Content-Range"] = f"bytes {start}-{end}/{size}"
        head(206 if partial else 200, length, headers)
        if h.command == "HEAD":
            return

        limit = length
        for kind in ("cut", "stall"):
            if kind in faults:
                limit = min(limit, faults[kind]["after"])
        if "trickle" in faults:
            rate, block = 1.0 / faults["trickle"]["every"], 1
        elif "rate" in faults:
            rate = float(faults["rate"]["rate"])
            block = max(1, min(MEDIA_BLOCK, int(rate) // 10))
        else:
            rate, block = 0.0, MEDIA_BLOCK
        view = memoryview(data)[start:start + limit]
        began, sent = time.monotonic(), 0
        while sent < limit:
            piece: Any = view[sent:sent + block]
            if "wrong" in faults:
                piece = bytes(piece).translate(_FLIP)
            h.wfile.write(piece)
            sent += len(piece)
            rec["sent"] = sent
            if rate and sent < limit:
                # Paced by the clock, so that slow writes do not add up.
                if self.closing.wait(max(0.0, began + sent / rate - time.monotonic())):
                    raise ConnectionAbortedError("devcloud is stopping")
        view.release()
        if "stall" in faults and sent < length:
            self._hold(h, sha)
        if sent < length:
            h.close_connection = True

    def _hold(self, h: BaseHTTPRequestHandler, sha: str) -> None:
        """Keeps the connection open and silent until the client closes it,
        the faults are cleared or devcloud stops."""
        release = threading.Event()
        with self.lock:
            self.desk_stalls.setdefault(sha, []).append(release)
        sock: socket.socket = h.connection
        try:
            while not release.is_set() and not self.closing.is_set():
                readable, _, _ = select.select([sock], [], [], 0.2)
                if readable:
                    try:
                        if not sock.recv(1, socket.MSG_PEEK):
                            break  # the client closed its end
                    except OSError:
                        break
                    release.wait(0.2)
        finally:
            with self.lock:
                held = self.desk_stalls.get(sha, [])
                if release in held:
                    held.remove(release)

    def _patch(self, h: BaseHTTPRequestHandler, query: str) -> None:
        args = urllib.parse.parse_qs(query)
        frm, to = args.get("from", [""])[0].lower(), args.get("to", [""])[0].lower()
        with self.lock:
            old, new = self.files.get(frm), self.files.get(to)
            patch = self.patches.get((frm, to))
            enabled = self.patch_enabled
        if not enabled or old is None or new is None:
            return self._json(h, 404, {"error": "没有这个补丁"})
        if patch is None:
            patch = make_patch(old, new)
            if patch is None:
                return self._json(h, 404, {"error": "没有补丁工具"})
            with self.lock:
                self.patches[(frm, to)] = patch
        return self._send(h, 200, patch, "application/octet-stream")

    def _control(self, h: BaseHTTPRequestHandler, path: str, query: str, body: bytes) -> None:
        try:
            data = json.loads(body) if body else {}
        except ValueError:
            return self._json(h, 400, {"error": "bad json"})
        if path == "/__dev/answers" and h.command == "POST":
            self.answer(data["method"], data["path"], data.get("body"), data.get("status", 200),
                        data.get("headers"), data.get("times"), data.get("delay", 0.0))
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/answers" and h.command == "DELETE":
            self.clear_answers()
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/requests" and h.command == "GET":
            want = urllib.parse.parse_qs(query).get("path", [None])[0]
            return self._json(h, 200, self.recorded(want))
        if path == "/__dev/requests" and h.command == "DELETE":
            self.clear_recorded()
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/publish" and h.command == "POST":
            with open(data["path"], "rb") as f:
                blob = f.read()
            entry = self.publish(data["name"], blob, data["version"], data.get("url"), data.get("size"),
                                 data.get("sha256"))
            return self._json(h, 200, entry)
        if path == "/__dev/publish" and h.command == "DELETE":
            self.clear_published()
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/base" and h.command == "POST":
            with open(data["path"], "rb") as f:
                return self._json(h, 200, {"sha256": self.add_base(f.read())})
        if path == "/__dev/desk" and h.command == "GET":
            return self._json(h, 200, self.desk_state())
        if path == "/__dev/desk/config" and h.command in ("PUT", "POST"):
            if not isinstance(data, dict):
                return self._json(h, 400, {"error": "configuration must be an object"})
            return self._json(h, 200, {"config_version": self.set_desk_config(data)})
        if path == "/__dev/desk/off" and h.command == "POST":
            self.desk_off(int(data.get("status", 404)), data.get("error"))
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/desk/on" and h.command == "POST":
            self.desk_on()
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/desk/tokens" and h.command == "DELETE":
            self.desk_forget_tokens()
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/desk/commands" and h.command == "POST":
            try:
                return self._json(h, 200, {"command": self.desk_queue_command(data)})
            except ValueError as e:
                return self._json(h, 400, {"error": str(e)})
        if path == "/__dev/desk/commands" and h.command == "GET":
            return self._json(h, 200, self.desk_commands())
        if path == "/__dev/desk/commands" and h.command == "DELETE":
            self.desk_clear_commands()
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/desk/weather" and h.command in ("PUT", "POST"):
            if not isinstance(data, dict) or "weather" not in data:
                return self._json(h, 400, {"error": 'send {"weather": <value>}'})
            self.desk_set_weather(data["weather"])
            return self._json(h, 200, {"ok": True})
        if path == "/__dev/desk/reports" and h.command == "GET":
            return self._json(h, 200, {"reports": self.desk_reports(), "replies": self.desk_report_replies()})
        if path.startswith("/__dev/desk/media"):
            return self._media_control(h, path, query, data)
        if path.startswith(("/__dev/desk/rpc", "/__dev/desk/icons")):
            return self._rpc_control(h, path, query, data)
        if path == "/__dev/midea" or path.startswith("/__dev/midea/"):
            return self._midea_control(h, path, data)
        if path == "/__dev/console" and h.command == "POST":
            with self.lock:
                self.console.update({k: v for k, v in data.items() if k in self.console})
            return self._json(h, 200, {"ok": True})
        return self._json(h, 404, {"error": "未找到"})

    def _midea_control(self, h: BaseHTTPRequestHandler, path: str, data: Any) -> None:
        if h.command in ("POST", "PUT") and not isinstance(data, dict):
            return self._json(h, 400, {"error": "send a JSON object"})
        try:
            if path == "/__dev/midea" and h.command == "GET":
                return self._json(h, 200, self.midea_state())
            if path == "/__dev/midea" and h.command == "DELETE":
                self.midea_reset()
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/midea/cmds" and h.command == "POST":
                return self._json(h, 200, {"cmds": self.midea_queue_cmds(data["cmds"])})
            if path == "/__dev/midea/want" and h.command in ("POST", "PUT"):
                self.midea_want(data.get("log"), data.get("scan"))
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/midea/devices" and h.command in ("PUT", "POST"):
                self.midea_set_devices(data["devices"])
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/midea/auth" and h.command in ("PUT", "POST"):
                self.midea_set_auth(data["auth"])
                return self._json(h, 200, {"ok": True})
        except (KeyError, TypeError, ValueError) as e:
            return self._json(h, 400, {"error": f"{type(e).__name__}: {e}"})
        return self._json(h, 404, {"error": "未找到"})

    def _rpc_control(self, h: BaseHTTPRequestHandler, path: str, query: str, data: Any) -> None:
        args = urllib.parse.parse_qs(query)
        try:
            if path == "/__dev/desk/rpc" and h.command == "POST":
                return self._json(h, 200, {"request": self.desk_rpc_queue(data)})
            if path == "/__dev/desk/rpc/raw" and h.command == "POST":
                if not isinstance(data, dict) or "raw" not in data:
                    return self._json(h, 400, {"error": 'send {"raw": <any JSON>}'})
                self.desk_rpc_queue_raw(data["raw"])
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/desk/rpc" and h.command == "GET":
                return self._json(h, 200, self.desk_rpc_state())
            if path == "/__dev/desk/rpc" and h.command == "DELETE":
                self.desk_rpc_clear()
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/desk/rpc/result" and h.command == "GET":
                try:
                    got = self.desk_rpc_wait(args["id"][0], float(args.get("timeout", ["0"])[0]))
                except TimeoutError:
                    return self._json(h, 404, {"error": "没有这个结果"})
                return self._json(h, 200, {"result": got})
            if path == "/__dev/desk/rpc/fault" and h.command == "POST":
                self.desk_rpc_fault(int(data["status"]), data.get("times"), data.get("error", "未找到"))
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/desk/rpc/fault" and h.command == "DELETE":
                self.desk_rpc_fault(None)
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/desk/rpc/hold" and h.command in ("PUT", "POST"):
                self.desk_rpc_set_hold(float(data["seconds"]))
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/desk/icons/known" and h.command in ("PUT", "POST"):
                hashes = data.get("hashes") if isinstance(data, dict) else None
                if not isinstance(hashes, list) or not all(isinstance(x, str) for x in hashes):
                    return self._json(h, 400, {"error": 'send {"hashes": [...]}'})
                self.desk_icons_set_known(hashes)
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/desk/icons" and h.command == "GET":
                return self._json(h, 200, self.desk_icons())
            if path == "/__dev/desk/icons" and h.command == "DELETE":
                self.desk_icons_clear()
                return self._json(h, 200, {"ok": True})
        except (KeyError, TypeError, ValueError) as e:
            return self._json(h, 400, {"error": f"{type(e).__name__}: {e}"})
        return self._json(h, 404, {"error": "未找到"})

    def _media_control(self, h: BaseHTTPRequestHandler, path: str, query: str, data: Any) -> None:
        sha = urllib.parse.parse_qs(query).get("sha256", [None])[0]
        if h.command == "POST" and not isinstance(data, dict):
            return self._json(h, 400, {"error": "send a JSON object"})
        try:
            if path == "/__dev/desk/media" and h.command == "GET":
                return self._json(h, 200, self.desk_media_state(sha))
            if path == "/__dev/desk/media" and h.command == "POST":
                if "path" in data:
                    digest = self.add_desk_media_file(data["path"])
                elif "size" in data:
                    digest = self.add_desk_media_random(int(data["size"]), int(data.get("seed", 0)))
                elif "base64" in data:
                    digest = self.add_desk_media(base64.b64decode(data["base64"], validate=True))
                else:
                    return self._json(h, 400, {"error": 'send {"path"}, {"size"[, "seed"]} or {"base64"}'})
                with self.lock:
                    size = len(self.desk_media[digest])
                return self._json(h, 200, {"sha256": digest, "size": size, "url": f"/media/{digest}"})
            if path == "/__dev/desk/media/fault" and h.command == "POST":
                args = {k: data[k] for k in ("after", "rate", "every", "status", "to") if k in data}
                fault = self.desk_media_fault(data["sha256"], data["kind"], data.get("times", ...), **args)
                return self._json(h, 200, {"fault": fault})
            if path == "/__dev/desk/media/fault" and h.command == "DELETE":
                self.desk_media_clear_faults(sha)
                return self._json(h, 200, {"ok": True})
            if path == "/__dev/desk/media/requests" and h.command == "DELETE":
                self.desk_media_clear_requests(sha)
                return self._json(h, 200, {"ok": True})
        except (KeyError, TypeError, ValueError, OSError) as e:
            return self._json(h, 400, {"error": f"{type(e).__name__}: {e}"})
        return self._json(h, 404, {"error": "未找到"})


_RANGE = re.compile(r"bytes=(\d*)-(\d*)", re.ASCII)


def parse_range(value: str, size: int) -> tuple[int, int] | str | None:
    """One "bytes=" range of a file of `size` bytes: (first, last), or
    "unsatisfiable", or None when the header is to be ignored (malformed or
    several ranges), which answers the whole file."""
    m = _RANGE.fullmatch(value.strip())
    if m is None or not (m[1] or m[2]):
        return None
    if not m[1]:  # the last N bytes
        n = int(m[2])
        if n == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - n), size - 1
    start = int(m[1])
    end = int(m[2]) if m[2] else None
    if end is not None and end < start:
        return None
    if start >= size:
        return "unsatisfiable"
    return start, size - 1 if end is None else min(end, size - 1)


def find_mkpatch() -> str | None:
    """The patch writer: $HV_MKPATCH, else the first build folder that has one."""
    env = os.environ.get("HV_MKPATCH")
    if env:
        return env if os.access(env, os.X_OK) else None
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for preset in ("default", "release", "asan"):
        cand = os.path.join(root, "build", preset, "mkpatch")
        if os.access(cand, os.X_OK):
            return cand
    return None


def make_patch(old: bytes, new: bytes) -> bytes | None:
    """An ORD1 patch from `old` to `new`, or None without the tool."""
    tool = find_mkpatch()
    if tool is None:
        return None
    with tempfile.TemporaryDirectory(prefix="devcloud-patch-") as d:
        paths = [os.path.join(d, n) for n in ("old", "new", "patch")]
        for p, blob in zip(paths, (old, new)):
            with open(p, "wb") as f:
                f.write(blob)
        r = subprocess.run([tool, *paths], capture_output=True)
        if r.returncode != 0:
            print(f"devcloud: mkpatch failed: {r.stderr.decode(errors='replace')}", file=sys.stderr)
            return None
        with open(paths[2], "rb") as f:
            return f.read()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1", help="listen address (loopback by default)")
    ap.add_argument("--port", type=int, default=8787, help="port (0 picks a free one)")
    ap.add_argument("--port-file", help="write the chosen port to this file")
    ap.add_argument("--log", help="append every request as a JSON line to this file")
    args = ap.parse_args()
    cloud = DevCloud(args.host, args.port, args.log)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(cloud.port))
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"devcloud: listening on http://{args.host}:{cloud.port}"
          + (f", request log {args.log}" if args.log else ""), file=sys.stderr, flush=True)
    try:
        cloud.server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
