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
  GET    /__dev/desk       cloud-desktop state: configuration, switch-off, logins seen
  PUT    /__dev/desk/config  replaces the cloud-desktop configuration (the body);
                           its config_version is raised past the current one
  POST   /__dev/desk/off   {"status": 404|403, "error"}: logins get this switch-off answer
  POST   /__dev/desk/on    logins succeed again
  DELETE /__dev/desk/tokens  forget every issued token (sync and report answer 401)

The cloud desktop ("/desk/api/bar/login", "/sync", "/report") issues a bearer
token per login and serves a two-group configuration whose media files it
serves itself under "/desk/media/<sha256>.<ext>".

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
import hashlib
import secrets
import struct
import zlib
import subprocess
import tempfile
import html
import json
import os
import sys
import threading
import time
import urllib.parse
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


DESK_API = "/desk/api/bar/"
DESK_MEDIA = "/desk/media/"
DESK_NOTICE = "/desk/pages/notice.html"
# What a switched-off cafe is told at login, by status.
DESK_OFF_TEXT = {403: "本店云桌面已停用", 404: "本店未开通云桌面"}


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
                cloud._handle(self)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _any

        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.thread: threading.Thread | None = None

        # Cloud desktop: media by SHA-256, the configuration, issued tokens
        # and the switch-off answer (status, message).
        self.desk_media: dict[str, bytes] = {}
        self.desk_tokens: set[str] = set()
        self.desk_switch: tuple[int, str] | None = None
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
    def add_desk_media(self, data: bytes) -> str:
        """Serves `data` under /desk/media/<sha256>[.<ext>]; returns the SHA-256."""
        digest = hashlib.sha256(data).hexdigest()
        with self.lock:
            self.desk_media[digest] = data
        return digest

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
        with self.lock:
            return {"config": self.desk_config, "logins": logins,
                    "tokens": len(self.desk_tokens),
                    "off": None if self.desk_switch is None else
                    {"status": self.desk_switch[0], "error": self.desk_switch[1]}}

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
        self._record(h, body)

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

    def _desk(self, h: BaseHTTPRequestHandler, path: str, body: bytes) -> None:
        """The cloud-desktop API and its media files."""
        if path.startswith(DESK_MEDIA) and h.command in ("GET", "HEAD"):
            with self.lock:
                data = self.desk_media.get(path[len(DESK_MEDIA):].split(".", 1)[0].lower())
            if data is None:
                return self._json(h, 404, {"error": "文件不存在"})
            return self._ranged(h, data)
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
        if path in (DESK_API + "sync", DESK_API + "report"):
            auth = h.headers.get("Authorization") or ""
            with self.lock:
                known = auth.startswith("Bearer ") and auth[len("Bearer "):] in self.desk_tokens
            if not known:
                return self._json(h, 401, {"error": "登录已失效，请重新登录"})
            if path.endswith("/sync") and h.command == "GET":
                return self._send(h, 200, self.desk_sync_body())
            if path.endswith("/report") and h.command == "POST":
                with self.lock:
                    version = self.desk_config.get("config_version")
                return self._json(h, 200, {"config_version": version, "commands": [], "weather": None})
        return self._json(h, 404, {"error": "未找到"})

    def _ranged(self, h: BaseHTTPRequestHandler, data: bytes) -> None:
        """A file with single byte-range support ("bytes=N-" and "bytes=N-M")."""
        rng = h.headers.get("Range") or ""
        ctype = "application/octet-stream"
        if not rng.startswith("bytes="):
            return self._send(h, 200, data, ctype, {"Accept-Ranges": "bytes"})
        first, _, last = rng[len("bytes="):].partition("-")
        try:
            start = int(first)
            end = int(last) if last else len(data) - 1
        except ValueError:
            return self._send(h, 200, data, ctype, {"Accept-Ranges": "bytes"})
        if start >= len(data) or end < start:
            return self._send(h, 416, b"", ctype, {"Content-Range": f"bytes */{len(data)}"})
        end = min(end, len(data) - 1)
        return self._send(h, 206, data[start:end + 1], ctype,
                          {"Content-Range": f"bytes {start}-{end}/{len(data)}", "Accept-Ranges": "bytes"})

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
        if path == "/__dev/console" and h.command == "POST":
            with self.lock:
                self.console.update({k: v for k, v in data.items() if k in self.console})
            return self._json(h, 200, {"ok": True})
        return self._json(h, 404, {"error": "未找到"})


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
