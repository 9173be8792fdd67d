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
