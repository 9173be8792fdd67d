#!/usr/bin/env python3
"""A Home Assistant server for the end-to-end tests, on loopback.

It answers what the agent asks of a real server, with the real server's
statuses, members and error forms, and keeps state between requests: users,
auth codes, refresh and access tokens, onboarding steps, entity states,
config entries and flows, the registries and backups.

HTTP (JSON unless noted; "auth" = a valid bearer access token is required,
else 401 "401: Unauthorized" as text):

    GET    /manifest.json                          the frontend manifest the LAN search and the probe read
    GET    /api/onboarding                         [{"step","done"}] on a server still onboarding; 404 once
                                                   onboarding was over when it started (no views then)
    POST   /api/onboarding/users                   {client_id,name,username,password,language} -> {"auth_code"};
                                                   403 once the user step is done
    POST   /api/onboarding/core_config       auth  {} ; 403 when done
    POST   /api/onboarding/analytics         auth  {} ; 403 when done
    POST   /api/onboarding/integration       auth  {client_id,redirect_uri} -> {"auth_code"}; 403 when done
    GET    /auth/providers                         [{"name","id","type"}]
    POST   /auth/login_flow                        {client_id,handler:["homeassistant",null],redirect_uri} -> form
    POST   /auth/login_flow/<flow_id>              {client_id,username,password} -> create_entry with "result"
                                                   (an auth code) or the form with errors {"base":"invalid_auth"}
    DELETE /auth/login_flow/<flow_id>              aborts the flow
    POST   /auth/token                             form (urlencoded or multipart): authorization_code (code,
                                                   client_id) or refresh_token (refresh_token, client_id)
    POST   /auth/revoke                            form: token (a refresh token)
    GET    /api/                             auth  {"message":"API running."}
    GET    /api/config                       auth  the core configuration, with "version"
    GET    /api/states                       auth  [state]
    GET    /api/states/<entity_id>           auth  state, or 404 {"message":"Entity not found."}
    GET    /api/services                     auth  [{"domain","services"}]
    POST   /api/services/<domain>/<service>  auth  -> [changed states]; 400 for an unknown service
    GET    /api/config/config_entries/entry                  auth  [entry] (?domain= filters)
    DELETE /api/config/config_entries/entry/<entry_id>       auth  {"require_restart":false}
    POST   /api/config/config_entries/entry/<entry_id>/reload auth {"require_restart":false}
    POST   /api/config/config_entries/flow                   auth  {handler} -> form | abort
    GET    /api/config/config_entries/flow/<flow_id>         auth  the flow's current form
    POST   /api/config/config_entries/flow/<flow_id>         auth  user input -> form | create_entry | abort
    DELETE /api/config/config_entries/flow/<flow_id>         auth  {"message":"Flow aborted"}
    GET    /api/backup/download/<backup_id>?agent_id=<id>    auth  the backup tar
    POST   /api/backup/upload?agent_id=<id>                  auth  multipart "file" -> {"backup_id"}
    GET    /api/websocket                          the WebSocket API (RFC 6455, text frames)

Who asks for what: the probe, onboarding, login, token refresh, /api/,
/api/config, /api/states and the service calls (climate fallbacks,
update.install) belong to the REST client and its authentication;
/manifest.json also to the LAN search and the quick reachability test; the
config entries and flows (REST, and config_entries/flow/progress and
/subscribe over the WebSocket) are relayed from the cloud by the command
batch; config/core/update and change_password to the core settings and the
password change; the two registry lists to the entity sync;
hassio.backup_full, backup/info, /delete, /restore and the backup download
and upload to the backups and the cloud restore.

WebSocket: {"type":"auth_required","ha_version"} -> client {"type":"auth",
"access_token"} -> "auth_ok" or "auth_invalid" (then closed); then commands
{"id",...} answered {"id","type":"result","success",...,"result"|"error":
{"code","message"}}. Ids must increase ("id_reuse"); unknown types give
"unknown_command". Commands: ping (-> "pong"), supported_features,
get_states, get_config, get_services, auth/current_user, call_service,
subscribe_events (events follow, state_changed among them),
unsubscribe_events, config/core/update,
config/auth_provider/homeassistant/change_password,
config/entity_registry/list_for_display, config/entity_registry/list,
config/device_registry/list, config_entries/flow/progress,
config_entries/flow/subscribe (the flows in progress follow as the first
event), backup/info, backup/delete, backup/restore (the server "restarts":
the connections close, the users become those of the backup and every token
is gone).

Tests script it through HAStandIn: data (set_state, add_user, add_backup,
add_flow, ...), tokens (issue_tokens, expire_access_tokens, next_tokens, ...),
HTTP faults (fault, fail_auth, redirect, ...), WebSocket faults (ws_fault)
and read what it saw (requests, ws_messages, ws_sessions, service_calls,
wait_for). By hand:

    ha_standin.py [--host 127.0.0.1] [--port 8123] [--fresh] [--user home:PASSWORD]

serves until interrupted and prints every request as one JSON line.
"""
from __future__ import annotations

import argparse
import base64
import copy
import fnmatch
import hashlib
import hmac
import io
import ipaddress
import json
import os
import queue
import re
import select
import socket
import struct
import sys
import tarfile
import threading
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterable

VERSION = "2025.6.1"
STEPS = ("user", "core_config", "analytics", "integration")
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WS_MAX_MESSAGE = 4 << 20          # what the server accepts from a client
AUTH_CODE_LIFETIME = 600.0
BACKUP_AGENT = "hassio.local"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10

MANIFEST = {
    "background_color": "#FFFFFF",
    "description": "Home automation platform that puts local control and privacy first.",
    "dir": "ltr",
    "display": "standalone",
    "icons": [{"src": "/static/icons/favicon-192x192.png", "sizes": "192x192", "type": "image/png",
               "purpose": "maskable any"}],
    "lang": "en-US",
    "name": "Home Assistant",
    "short_name": "Home Assistant",
    "start_url": "/?homescreen=1",
    "id": "/?homescreen=1",
    "theme_color": "#03A9F4",
}

UNIT_SYSTEMS = {
    "metric": {"length": "km", "accumulated_precipitation": "mm", "area": "m²", "mass": "g",
               "pressure": "Pa", "temperature": "°C", "volume": "L", "wind_speed": "m/s"},
    "us_customary": {"length": "mi", "accumulated_precipitation": "in", "area": "ft²", "mass": "lb",
                     "pressure": "psi", "temperature": "°F", "volume": "gal", "wind_speed": "mph"},
}

# Climate feature bits the services check.
CLIMATE_TARGET_TEMPERATURE, CLIMATE_FAN_MODE, CLIMATE_TURN_OFF, CLIMATE_TURN_ON = 1, 8, 128, 256
UPDATE_INSTALL, UPDATE_PROGRESS, UPDATE_BACKUP, UPDATE_RELEASE_NOTES = 1, 4, 8, 16


# -- small helpers -------------------------------------------------------------------------------------------------

def dumps(value: Any) -> bytes:
    """JSON as the server writes it: compact, UTF-8."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def now_iso() -> str:
    return datetime.now(timezone.utc).isoformat()


_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def ulid() -> str:
    n = (int(time.time() * 1000) << 80) | int.from_bytes(os.urandom(10), "big")
    return "".join(_CROCKFORD[(n >> (5 * i)) & 31] for i in reversed(range(26)))


def context(user_id: str | None = None) -> dict[str, Any]:
    return {"id": ulid(), "parent_id": None, "user_id": user_id}


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _jwt(key: bytes, claims: dict[str, Any]) -> str:
    head = _b64url(dumps({"alg": "HS256", "typ": "JWT"})) + "." + _b64url(dumps(claims))
    return head + "." + _b64url(hmac.new(key, head.encode(), hashlib.sha256).digest())


def _pw_hash(password: str) -> str:
    return hashlib.sha256(password.encode()).hexdigest()


def verify_client_id(client_id: Any) -> bool:
    """An OAuth client id the server accepts: an http(s) URL with a host
    (a domain name, or a loopback or private address), no credentials, no
    fragment and no "." or ".." path segments."""
    if not isinstance(client_id, str):
        return False
    try:
        parts = urllib.parse.urlsplit(client_id)
        host = parts.hostname
    except ValueError:
        return False
    if parts.scheme not in ("http", "https") or not host or parts.fragment or parts.username or parts.password:
        return False
    if any(seg in (".", "..") for seg in parts.path.split("/")):
        return False
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return True
    return address.is_loopback or address.is_private


def verify_redirect_uri(client_id: Any, redirect_uri: Any) -> bool:
    """The redirect URI must share the client id's scheme and host:port."""
    if not verify_client_id(client_id) or not isinstance(redirect_uri, str):
        return False
    a, b = urllib.parse.urlsplit(client_id), urllib.parse.urlsplit(redirect_uri)
    return a.scheme == b.scheme and a.netloc == b.netloc


def parse_multipart(content_type: str, body: bytes) -> list[dict[str, Any]]:
    """The parts of a multipart/form-data body: {"name", "filename", "headers", "data"}."""
    m = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not m:
        return []
    boundary = b"--" + m.group(1).encode()
    parts = []
    for chunk in body.split(boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        disp = headers.get("content-disposition", "")
        name = re.search(r'(?:^|;)\s*name="([^"]*)"', disp)
        filename = re.search(r'filename="([^"]*)"', disp)
        parts.append({"name": name.group(1) if name else None, "filename": filename.group(1) if filename else None,
                      "headers": headers, "data": data})
    return parts


# -- WebSocket frames ----------------------------------------------------------------------------------------------

def ws_accept(key: str) -> str:
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


def ws_mask(data: bytes, key: bytes) -> bytes:
    if not data:
        return data
    k = (key * (len(data) // 4 + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(len(data), "big")


def ws_frame(opcode: int, payload: bytes, fin: bool = True, mask: bool = False, length: int | None = None) -> bytes:
    """One frame. `length` announces another payload length than the one
    given (a header for a payload that never comes)."""
    n = len(payload) if length is None else length
    bit = 0x80 if mask else 0
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        return head + key + ws_mask(payload, key)
    return head + payload


class FrameError(Exception):
    def __init__(self, code: int, reason: str):
        super().__init__(reason)
        self.code = code


def _read_exact(rfile: Any, n: int) -> bytes:
    data = rfile.read(n) if n else b""
    if len(data) < n:
        raise EOFError("connection closed")
    return data


def ws_read_frame(rfile: Any, limit: int) -> tuple[bool, int, int, bool, bytes]:
    """(fin, rsv bits, opcode, masked, payload); a frame announcing more
    than `limit` bytes fails before its payload is read."""
    b0, b1 = _read_exact(rfile, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", _read_exact(rfile, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", _read_exact(rfile, 8))[0]
    if n > limit:
        raise FrameError(1009, f"frame of {n} bytes")
    masked = bool(b1 & 0x80)
    key = _read_exact(rfile, 4) if masked else b""
    payload = _read_exact(rfile, n)
    return bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F, masked, ws_mask(payload, key) if masked else payload


# -- records ---------------------------------------------------------------------------------------------------------

@dataclass
class Request:
    """One HTTP request as it came (the WebSocket handshake included)."""
    time: float
    method: str
    target: str                       # as sent: path and query
    path: str                         # decoded path
    query: dict[str, list[str]]
    headers: list[tuple[str, str]]
    body: bytes
    remote: tuple[str, int]
    status: int | None = None         # what was answered; None: dropped or held
    fault: str | None = None          # the scripted fault that answered it, if any
    reply: bytes = b""                # the body answered (not for huge ones)

    def header(self, name: str, default: str | None = None) -> str | None:
        name = name.lower()
        return next((v for k, v in self.headers if k.lower() == name), default)

    @property
    def bearer(self) -> str | None:
        value = self.header("Authorization") or ""
        return value[7:] if value[:7].lower() == "bearer " else None

    def json(self) -> Any:
        try:
            return json.loads(self.body)
        except ValueError:
            return None

    def form(self) -> dict[str, str]:
        """The fields of a form body, urlencoded or multipart (text fields)."""
        ctype = self.header("Content-Type") or ""
        if ctype.startswith("multipart/form-data"):
            return {p["name"]: p["data"].decode("utf-8", "replace") for p in parse_multipart(ctype, self.body)
                    if p["name"] is not None and p["filename"] is None}
        return dict(urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"), keep_blank_values=True))

    def files(self) -> dict[str, tuple[str, bytes]]:
        """The file parts of a multipart body: name -> (file name, bytes)."""
        return {p["name"]: (p["filename"], p["data"]) for p in parse_multipart(self.header("Content-Type") or "",
                                                                               self.body)
                if p["filename"] is not None}


@dataclass
class WSMessage:
    """One WebSocket message or control frame, in ("in": from the client) or out."""
    time: float
    session: int
    direction: str
    opcode: int
    payload: bytes
    frames: int = 1                   # how many frames carried it
    masked: bool = False

    def json(self) -> Any:
        try:
            return json.loads(self.payload)
        except ValueError:
            return None


@dataclass
class WSSession:
    id: int
    request: Request                  # the handshake
    user: str | None = None           # who authenticated
    auth: str | None = None           # "ok", "invalid"
    open: bool = True
    client_close: tuple[int | None, str] | None = None   # the client's close frame (code, reason)
    protocol_errors: list[str] = field(default_factory=list)


@dataclass
class Fault:
    method: str
    path: str                         # exact, or an fnmatch pattern
    times: int | None
    status: int | None = None
    body: bytes | None = None
    content_type: str | None = None
    headers: list[tuple[str, str]] = field(default_factory=list)
    delay: float = 0.0
    drop: bool = False
    hang: bool = False
    huge: int = 0
    stall: int | None = None
    label: str = "fault"
    drop_unread: bool = False
    handle: bool = False
    used: int = 0

    def matches(self, method: str, path: str) -> bool:
        return self.method in ("*", method) and (self.path == path or fnmatch.fnmatchcase(path, self.path))

    @property
    def replaces(self) -> bool:
        return self.status is not None or self.body is not None or self.huge > 0


@dataclass
class WSFault:
    kind: str
    stage: str
    command: str | None
    times: int | None
    opts: dict[str, Any]
    used: int = 0


@dataclass
class User:
    id: str
    username: str
    name: str
    pw_hash: str
    is_owner: bool = False
    is_admin: bool = True
    is_active: bool = True


@dataclass
class RefreshToken:
    id: str
    token: str
    user_id: str
    client_id: str | None
    jwt_key: bytes
    kind: str = "normal"              # or "long_lived_access_token"


@dataclass
class Backup:
    backup_id: str
    name: str
    date: str
    data: bytes
    agents: dict[str, int]            # agent id -> size
    ready_at: float = 0.0             # (monotonic) not listed before this
    users: list[dict[str, Any]] | None = None


class ServiceError(Exception):
    """A failed service call: the REST status and body, the WebSocket code and message."""

    def __init__(self, message: str, *, status: int = 400, code: str = "home_assistant_error",
                 text_body: bool = False):
        super().__init__(message)
        self.status, self.code, self.text_body = status, code, text_body


class _WSError(Exception):
    def __init__(self, code: str, message: str):
        super().__init__(message)
        self.code = code


_PONG = object()


@dataclass
class _Then:
    """A command's result followed by more (events of a new subscription)."""
    result: Any
    after: Callable[[], None]


@dataclass
class _Reply:
    status: int
    body: bytes = b""
    content_type: str | None = "application/json"
    headers: list[tuple[str, str]] = field(default_factory=list)
    huge: int = 0                     # stream that many bytes of a JSON string instead of body


def _json(value: Any, status: int = 200, headers: Iterable[tuple[str, str]] = ()) -> _Reply:
    return _Reply(status, dumps(value), headers=list(headers))


def _message(text: str, status: int = 200) -> _Reply:
    return _json({"message": text}, status)


_REASONS = {400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
            405: "Method Not Allowed", 500: "Internal Server Error"}


def _plain(status: int, text: str | None = None) -> _Reply:
    """An error as the web framework writes it: "404: Not Found"."""
    return _Reply(status, (text or f"{status}: {_REASONS.get(status, '')}").encode(), "text/plain; charset=utf-8")


class _Hang(Exception):
    pass


class _Drop(Exception):
    pass


# -- default data --------------------------------------------------------------------------------------------------

def default_states(version: str = VERSION) -> list[tuple[str, str, dict[str, Any]]]:
    """A cafe's worth of entities: every domain the bridge keeps, some it
    drops, and the three system updates."""
    def upd(title: str, installed: str, latest: str, features: int, name: str) -> tuple[str, dict[str, Any]]:
        return ("on" if installed != latest else "off", {
            "auto_update": False, "display_precision": 0, "installed_version": installed, "in_progress": False,
            "latest_version": latest, "release_summary": None, "release_url": None, "skipped_version": None,
            "title": title, "update_percentage": None, "friendly_name": name, "supported_features": features})

    core = upd("Home Assistant Core", version, "2025.7.2", UPDATE_INSTALL | UPDATE_PROGRESS | UPDATE_BACKUP
               | UPDATE_RELEASE_NOTES, "Home Assistant Core 更新")
    os_ = upd("Home Assistant Operating System", "15.2", "16.0", UPDATE_INSTALL | UPDATE_PROGRESS
              | UPDATE_RELEASE_NOTES, "Home Assistant Operating System 更新")
    sup = upd("Home Assistant Supervisor", "2025.06.2", "2025.06.2", UPDATE_INSTALL | UPDATE_RELEASE_NOTES,
              "Home Assistant Supervisor 更新")
    return [
        ("light.bar", "on", {"supported_color_modes": ["brightness"], "color_mode": "brightness",
                             "brightness": 255, "friendly_name": "吧台灯", "supported_features": 0}),
        ("light.hall", "off", {"supported_color_modes": ["onoff"], "color_mode": None,
                               "friendly_name": "大厅灯", "supported_features": 0}),
        ("switch.sign", "off", {"friendly_name": "门头灯箱"}),
        ("switch.service_relay", "on", {"friendly_name": "维护继电器"}),
        ("fan.ceiling", "off", {"percentage": None, "percentage_step": 33.333333333333336,
                                "friendly_name": "吊扇", "supported_features": 49}),
        ("climate.hall", "cool", {
            "hvac_modes": ["off", "cool", "heat", "fan_only"], "min_temp": 16, "max_temp": 30,
            "target_temp_step": 1, "fan_modes": ["auto", "low", "medium", "high"],
            "current_temperature": 27.5, "temperature": 24, "fan_mode": "auto", "friendly_name": "大厅空调",
            "supported_features": CLIMATE_TARGET_TEMPERATURE | CLIMATE_FAN_MODE | CLIMATE_TURN_OFF
            | CLIMATE_TURN_ON}),
        ("climate.vip", "off", {
            "hvac_modes": ["off", "heat", "cool"], "min_temp": 17, "max_temp": 30, "target_temp_step": 0.5,
            "current_temperature": 22, "temperature": 25.5, "friendly_name": "包间空调",
            "supported_features": CLIMATE_TARGET_TEMPERATURE}),
        ("binary_sensor.seat_motion", "off", {"device_class": "motion", "friendly_name": "座位区人体感应"}),
        ("binary_sensor.room_occupancy", "on", {"device_class": "occupancy", "friendly_name": "包间有人"}),
        ("binary_sensor.door", "off", {"device_class": "door", "friendly_name": "后门"}),
        ("sensor.hall_temperature", "27.5", {"state_class": "measurement", "unit_of_measurement": "°C",
                                             "device_class": "temperature", "friendly_name": "大厅温度"}),
        ("sensor.router_cpu", "12", {"unit_of_measurement": "%", "friendly_name": "路由器 CPU"}),
        ("update.home_assistant_core_update", core[0], core[1]),
        ("update.home_assistant_operating_system_update", os_[0], os_[1]),
        ("update.home_assistant_supervisor_update", sup[0], sup[1]),
    ]


def default_services() -> dict[str, dict[str, Any]]:
    def svc(*names: str) -> dict[str, Any]:
        return {n: {"name": n.replace("_", " "), "description": "", "fields": {}} for n in names}
    return {
        "homeassistant": svc("turn_on", "turn_off", "toggle", "restart", "stop"),
        "light": svc("turn_on", "turn_off", "toggle"),
        "switch": svc("turn_on", "turn_off", "toggle"),
        "fan": svc("turn_on", "turn_off", "toggle", "set_percentage"),
        "climate": svc("turn_on", "turn_off", "set_hvac_mode", "set_temperature", "set_fan_mode"),
        "update": svc("install", "skip", "clear_skipped"),
        "hassio": svc("backup_full", "backup_partial"),
    }


# -- the server ---------------------------------------------------------------------------------------------------

class HAStandIn:
    """A Home Assistant server on `host`:`port` (0: any free port).

    `onboarding`: the steps already done when it starts; None (the default)
    means a server whose onboarding was over before it started, so
    /api/onboarding does not exist (404). () is a fresh server.
    `users`: username -> password (the first becomes the owner).
    `states`: (entity_id, state, attributes) triples instead of default_states().
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, onboarding: Iterable[str] | None = None,
                 users: dict[str, str] | None = None, states: Iterable[tuple[str, str, dict[str, Any]]] | None = None,
                 version: str = VERSION, access_token_lifetime: int = 1800, start: bool = True):
        self.host = host
        self.version = version
        self.access_token_lifetime = access_token_lifetime
        self.ws_auth_timeout = 10.0
        self.backup_seconds = 0.0        # how long a new backup stays unlisted
        self.restart_on_restore = True
        self.changed = threading.Condition()
        self.closing = threading.Event()

        # records
        self.requests: list[Request] = []
        self.ws_messages: list[WSMessage] = []
        self.ws_sessions: list[WSSession] = []
        self.service_calls: list[dict[str, Any]] = []
        self.restores: list[dict[str, Any]] = []

        # scripting
        self._faults: list[Fault] = []
        self._ws_faults: list[WSFault] = []
        self._fail_auth = 0
        self._next_access: list[str] = []
        self._next_refresh: list[str] = []
        self._queued_events: list[tuple[str, dict[str, Any]]] = []

        # auth
        self.users: dict[str, User] = {}
        self._refresh: dict[str, RefreshToken] = {}            # token text -> record
        self._access: dict[str, tuple[str, float]] = {}        # token text -> (refresh id, expiry)
        self._codes: dict[str, tuple[str | None, str, float]] = {}   # code -> (client id, user id, issued)
        self._login_flows: dict[str, dict[str, Any]] = {}
        for name, password in (users or {}).items():
            self.add_user(name, password, owner=not self.users)

        # onboarding
        self.onboarding_views = onboarding is not None
        self.onboarding_done: set[str] = set(STEPS) if onboarding is None else set(onboarding)

        # core
        self.config: dict[str, Any] = {
            "allowlist_external_dirs": ["/media", "/config/www"], "allowlist_external_urls": [],
            "components": ["api", "auth", "backup", "config", "frontend", "hassio", "http", "onboarding",
                           "websocket_api"],
            "config_dir": "/config", "config_source": "storage", "country": None, "currency": "EUR",
            "debug": False, "elevation": 0, "external_url": None, "internal_url": None, "language": "en",
            "latitude": 52.3731339, "location_name": "Home", "longitude": 4.8903147, "radius": 100,
            "recovery_mode": False, "safe_mode": False, "state": "RUNNING", "time_zone": "UTC",
            "unit_system": dict(UNIT_SYSTEMS["metric"]), "version": version,
            "whitelist_external_dirs": ["/media", "/config/www"]}
        self.services = default_services()
        self.states: dict[str, dict[str, Any]] = {}
        for entity_id, state, attributes in (default_states(version) if states is None else states):
            self.set_state(entity_id, state, attributes, fire=False)

        # registries, config entries, flows, backups
        self.devices: dict[str, dict[str, Any]] = {}
        self.entity_registry: dict[str, dict[str, Any]] = {}
        self.config_entries: dict[str, dict[str, Any]] = {}
        self.flows: dict[str, dict[str, Any]] = {}
        self.integrations: dict[str, list[tuple[str, bool]]] = {
            "yeelight": [("host", True)], "tplink": [("host", True)],
            "esphome": [("host", True), ("port", False)]}
        self.backups: dict[str, Backup] = {}
        if states is None:
            self._default_registry()
            self.add_config_entry("met", "Home", source="onboarding")

        self._ws_conns: list[_WSConn] = []
        self._sockets: set[socket.socket] = set()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._port = port
        if start:
            self.start()

    # -- life ------------------------------------------------------------------------------------------------------
    def start(self) -> "HAStandIn":
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt: str, *args: Any) -> None:
                pass

            def setup(self) -> None:
                super().setup()
                with standin.changed:
                    standin._sockets.add(self.connection)

            def finish(self) -> None:
                try:
                    super().finish()
                finally:
                    with standin.changed:
                        standin._sockets.discard(self.connection)

            def _any(self) -> None:
                standin._serve(self)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _any

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 64
            allow_reuse_address = True
            address_family = socket.AF_INET6 if ":" in self.host else socket.AF_INET

        self._server = Server((self.host, self._port), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        """Stops serving: the port closes, open connections (WebSocket ones
        included) end, held and slow answers end at once."""
        self.closing.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
        with self.changed:
            socks = list(self._sockets)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self) -> "HAStandIn":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def port(self) -> int:
        assert self._server is not None
        return self._server.server_address[1]

    @property
    def address(self) -> str:
        """host:port, as the agent's probe takes it."""
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    @property
    def url(self) -> str:
        return f"http://{self.address}"

    @property
    def ws_url(self) -> str:
        return f"ws://{self.address}/api/websocket"

    # -- data ------------------------------------------------------------------------------------------------------
    def add_user(self, username: str, password: str, *, name: str | None = None, owner: bool = False,
                 admin: bool = True, active: bool = True) -> User:
        with self.changed:
            user = User(uuid.uuid4().hex, username, name or username, _pw_hash(password), owner, admin or owner,
                        active)
            self.users[username] = user
            return user

    def set_password(self, username: str, password: str) -> None:
        with self.changed:
            self.users[username].pw_hash = _pw_hash(password)

    def check_password(self, username: str, password: str) -> bool:
        with self.changed:
            user = self.users.get(username)
            return user is not None and hmac.compare_digest(user.pw_hash, _pw_hash(password))

    def set_state(self, entity_id: str, state: str, attributes: dict[str, Any] | None = None, *,
                  fire: bool = True, user_id: str | None = None) -> dict[str, Any]:
        """Sets an entity's state (attributes replace the old ones when given)
        and tells state_changed subscribers. Returns the new state object."""
        with self.changed:
            old = self.states.get(entity_id)
            now = now_iso()
            attrs = copy.deepcopy(attributes) if attributes is not None else copy.deepcopy(
                old["attributes"] if old else {})
            new = {"entity_id": entity_id, "state": str(state), "attributes": attrs,
                   "last_changed": now if old is None or old["state"] != str(state) else old["last_changed"],
                   "last_reported": now,
                   "last_updated": now if old is None or old["state"] != str(state) or old["attributes"] != attrs
                   else old["last_updated"],
                   "context": context(user_id)}
            self.states[entity_id] = new
            self.changed.notify_all()
        if fire:
            self.fire_event("state_changed", {"entity_id": entity_id, "old_state": old, "new_state": new},
                            user_id=user_id)
        return copy.deepcopy(new)

    def remove_state(self, entity_id: str) -> None:
        with self.changed:
            old = self.states.pop(entity_id, None)
        if old is not None:
            self.fire_event("state_changed", {"entity_id": entity_id, "old_state": old, "new_state": None})

    def get_state(self, entity_id: str) -> dict[str, Any] | None:
        with self.changed:
            return copy.deepcopy(self.states.get(entity_id))

    def finish_update(self, entity_id: str) -> None:
        """An update started by update.install is done: installed = latest."""
        st = self.get_state(entity_id)
        assert st is not None, entity_id
        attrs = dict(st["attributes"], in_progress=False, update_percentage=None,
                     installed_version=st["attributes"].get("latest_version"))
        if entity_id == "update.home_assistant_core_update":
            with self.changed:
                self.version = self.config["version"] = attrs["installed_version"]
        self.set_state(entity_id, "off", attrs)

    def add_device(self, name: str, *, name_by_user: str | None = None, manufacturer: str | None = None,
                   model: str | None = None, device_id: str | None = None) -> str:
        device_id = device_id or uuid.uuid4().hex
        with self.changed:
            self.devices[device_id] = {
                "area_id": None, "config_entries": [], "config_entries_subentries": {}, "configuration_url": None,
                "connections": [], "created_at": time.time(), "disabled_by": None, "entry_type": None,
                "hw_version": None, "id": device_id, "identifiers": [], "labels": [],
                "manufacturer": manufacturer, "model": model, "model_id": None, "modified_at": time.time(),
                "name": name, "name_by_user": name_by_user, "primary_config_entry": None, "serial_number": None,
                "sw_version": None, "via_device_id": None}
        return device_id

    def register_entity(self, entity_id: str, *, device_id: str | None = None, category: str | None = None,
                        hidden: bool = False, name: str | None = None, platform: str = "demo") -> None:
        """An entity registry entry; category "config" or "diagnostic"."""
        with self.changed:
            self.entity_registry[entity_id] = {"entity_id": entity_id, "device_id": device_id,
                                               "entity_category": category, "hidden_by": "user" if hidden else None,
                                               "name": name, "platform": platform, "id": uuid.uuid4().hex}

    def _default_registry(self) -> None:
        bar = self.add_device("吧台灯控", manufacturer="Yeelight", model="YLDD05YL")
        hvac = self.add_device("大厅空调主机", name_by_user="大厅空调", manufacturer="Midea")
        relay = self.add_device("四路继电器", manufacturer="Sonoff")
        ha = self.add_device("Home Assistant Core", manufacturer="Home Assistant")
        for eid in self.states:
            device = {"light.bar": bar, "climate.hall": hvac, "switch.sign": relay, "switch.service_relay": relay,
                      "sensor.router_cpu": relay}.get(eid)
            if eid.startswith("update."):
                device = ha
            self.register_entity(eid, device_id=device,
                                 category={"sensor.router_cpu": "diagnostic",
                                           "update.home_assistant_supervisor_update": "config"}.get(eid),
                                 hidden=eid == "switch.service_relay")

    def add_config_entry(self, domain: str, title: str, *, source: str = "user", data: dict[str, Any] | None = None,
                         state: str = "loaded") -> str:
        entry_id = ulid()
        with self.changed:
            self.config_entries[entry_id] = {
                "entry_id": entry_id, "domain": domain, "title": title, "source": source, "state": state,
                "supports_options": True, "supports_remove_device": False, "supports_unload": True,
                "supports_reconfigure": False, "supported_subentry_types": {}, "pref_disable_new_entities": False,
                "pref_disable_polling": False, "disabled_by": None, "reason": None,
                "error_reason_translation_key": None, "error_reason_translation_placeholders": None,
                "num_subentries": 0, "created_at": time.time(), "modified_at": time.time(),
                "_data": dict(data or {})}
        return entry_id

    def add_flow(self, handler: str, *, source: str = "zeroconf", host: str | None = None,
                 title: str | None = None) -> str:
        """A discovered flow in progress (it waits for a confirmation)."""
        flow_id = ulid()
        flow = {"flow_id": flow_id, "handler": handler, "step_id": "discovery_confirm",
                "context": {"source": source, "unique_id": host, "title_placeholders": {"name": title or host or
                                                                                         handler}},
                "_data": {"host": host} if host else {}, "_client": None}
        with self.changed:
            self.flows[flow_id] = flow
        self._flow_event("added", flow)
        return flow_id

    def add_backup(self, name: str, *, agent_id: str = BACKUP_AGENT, backup_id: str | None = None,
                   users: dict[str, str] | None = None, ready_in: float = 0.0) -> str:
        """A backup of this server as a real backup tar (backup.json inside,
        the users' password hashes in homeassistant.tar.gz). `users`
        (username -> password) replaces the server's own users in it: they
        are who can log in after a restore."""
        with self.changed:
            snapshot = ([{"username": u, "name": u, "pw_hash": _pw_hash(p), "is_owner": i == 0}
                         for i, (u, p) in enumerate(users.items())] if users is not None else
                        [{"username": u.username, "name": u.name, "pw_hash": u.pw_hash, "is_owner": u.is_owner}
                         for u in self.users.values()])
            backup_id = backup_id or os.urandom(4).hex()
            date = now_iso()
            data = self._backup_tar(backup_id, name, date, snapshot)
            self.backups[backup_id] = Backup(backup_id, name, date, data, {agent_id: len(data)},
                                             time.monotonic() + ready_in, snapshot)
            self.changed.notify_all()
            return backup_id

    def _backup_tar(self, backup_id: str, name: str, date: str, users: list[dict[str, Any]]) -> bytes:
        inner = io.BytesIO()
        with tarfile.open(fileobj=inner, mode="w:gz") as t:
            store = dumps({"version": 1, "minor_version": 1, "key": "auth_provider.homeassistant",
                           "data": {"users": users}})
            info = tarfile.TarInfo("data/.storage/auth_provider.homeassistant")
            info.size, info.mtime = len(store), int(time.time())
            t.addfile(info, io.BytesIO(store))
        meta = dumps({"slug": backup_id, "version": 2, "name": name, "date": date, "type": "partial",
                      "supervisor_version": "2025.06.2", "extra": {}, "homeassistant":
                      {"version": self.version, "exclude_database": False, "size": 0.1}, "compressed": True,
                      "protected": False, "addons": [], "folders": [], "repositories": []})
        outer = io.BytesIO()
        with tarfile.open(fileobj=outer, mode="w") as t:
            for fname, content in (("./backup.json", meta), ("./homeassistant.tar.gz", inner.getvalue())):
                info = tarfile.TarInfo(fname)
                info.size, info.mtime = len(content), int(time.time())
                t.addfile(info, io.BytesIO(content))
        return outer.getvalue()

    @staticmethod
    def read_backup_tar(data: bytes) -> tuple[dict[str, Any], list[dict[str, Any]] | None]:
        """(backup.json, users) of a backup tar; ValueError when it is not one.
        The users are None when the tar holds no user store."""
        def member(t: tarfile.TarFile, *names: str) -> bytes:
            for name in names:
                try:
                    f = t.extractfile(name)
                except KeyError:
                    continue
                if f is not None:
                    return f.read()
            raise KeyError(names[0])

        try:
            with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as t:
                meta = json.loads(member(t, "./backup.json", "backup.json"))
                try:
                    inner = member(t, "./homeassistant.tar.gz", "homeassistant.tar.gz")
                    with tarfile.open(fileobj=io.BytesIO(inner), mode="r:gz") as it:
                        users = json.loads(member(it, "data/.storage/auth_provider.homeassistant"))["data"]["users"]
                except (KeyError, TypeError, ValueError, tarfile.TarError, EOFError):
                    users = None
        except (KeyError, ValueError, tarfile.TarError, EOFError) as e:
            raise ValueError(f"not a backup: {e}") from e
        if not isinstance(meta, dict) or not isinstance(meta.get("slug"), str):
            raise ValueError("backup.json without a slug")
        return meta, users

    # -- tokens ----------------------------------------------------------------------------------------------------
    def auth_code(self, username: str, client_id: str | None) -> str:
        """An authorization code for `username`, as the login flow gives it."""
        with self.changed:
            code = uuid.uuid4().hex
            self._codes[code] = (client_id, self.users[username].id, time.monotonic())
            return code

    def issue_tokens(self, username: str, client_id: str | None = None) -> dict[str, Any]:
        """A new refresh token and access token for `username`: the token
        endpoint's reply to a first grant."""
        with self.changed:
            refresh = self._new_refresh(self.users[username], client_id)
            return {"access_token": self._new_access(refresh), "token_type": "Bearer",
                    "refresh_token": refresh.token, "expires_in": self.access_token_lifetime,
                    "ha_auth_provider": "homeassistant"}

    def long_lived_token(self, username: str) -> str:
        """An access token that stays valid for ten years."""
        with self.changed:
            refresh = self._new_refresh(self.users[username], None, kind="long_lived_access_token")
            return self._new_access(refresh, lifetime=10 * 365 * 86400)

    def expire_access_tokens(self) -> None:
        """Every access token issued so far is expired from now on."""
        with self.changed:
            for token, (rid, _) in list(self._access.items()):
                self._access[token] = (rid, 0.0)

    def revoke_refresh_tokens(self, username: str | None = None) -> None:
        """Removes the refresh tokens (of one user, or all) and their access tokens."""
        with self.changed:
            uid = self.users[username].id if username else None
            for text, r in list(self._refresh.items()):
                if uid is None or r.user_id == uid:
                    del self._refresh[text]
            live = {r.id for r in self._refresh.values()}
            self._access = {t: v for t, v in self._access.items() if v[0] in live}

    def next_tokens(self, access: str | None = None, refresh: str | None = None) -> None:
        """The literal text of the next access and/or refresh token issued
        (control characters and all); they are valid like any other."""
        with self.changed:
            if access is not None:
                self._next_access.append(access)
            if refresh is not None:
                self._next_refresh.append(refresh)

    def access_token_user(self, token: str) -> User | None:
        """The user of a valid, unexpired access token."""
        with self.changed:
            entry = self._access.get(token)
            if entry is None or time.monotonic() >= entry[1]:
                return None
            refresh = next((r for r in self._refresh.values() if r.id == entry[0]), None)
            if refresh is None:
                return None
            user = next((u for u in self.users.values() if u.id == refresh.user_id), None)
            return user if user is not None and user.is_active else None

    def refresh_tokens(self, username: str | None = None) -> list[str]:
        with self.changed:
            uid = self.users[username].id if username else None
            return [t for t, r in self._refresh.items() if uid is None or r.user_id == uid]

    def _new_refresh(self, user: User, client_id: str | None, kind: str = "normal") -> RefreshToken:
        text = self._next_refresh.pop(0) if self._next_refresh else os.urandom(64).hex()
        r = RefreshToken(uuid.uuid4().hex, text, user.id, client_id, os.urandom(64), kind)
        self._refresh[text] = r
        return r

    def _new_access(self, refresh: RefreshToken, lifetime: int | None = None) -> str:
        lifetime = self.access_token_lifetime if lifetime is None else lifetime
        now = int(time.time())
        text = (self._next_access.pop(0) if self._next_access else
                _jwt(refresh.jwt_key, {"iss": refresh.id, "iat": now, "exp": now + lifetime,
                                       "jti": uuid.uuid4().hex}))
        self._access[text] = (refresh.id, time.monotonic() + lifetime)
        return text

    # -- scripted HTTP faults -------------------------------------------------------------------------------------
    def fault(self, path: str, *, method: str = "*", times: int | None = 1, status: int | None = None,
              body: bytes | str | None = None, json_body: Any = None, content_type: str | None = None,
              headers: dict[str, str] | None = None, delay: float = 0.0, drop: bool = False, hang: bool = False,
              huge: int = 0, stall: int | None = None, drop_unread: bool = False, handle: bool = False,
              label: str | None = None) -> Fault:
        """Scripts the answer to requests for `path` (exact or an fnmatch
        pattern) and `method` ("*": any), for the next `times` of them
        (None: until clear_faults). The first matching fault is used.

        delay: seconds before anything happens (then the rest, or the normal answer)
        status/body/json_body/content_type/headers: this reply instead of the normal one
        huge: a reply of that many bytes (one JSON string), streamed
        drop: the connection is closed without an answer, after the request was read
        drop_unread: the connection is closed as soon as the request head came,
               its body unread (a request that was not fully sent)
        handle: the request takes effect as usual (a service runs, a flow
               moves on) before the fault decides the answer; without it a
               fault has no effect on the server's state
        hang: the request is read and never answered, until the client leaves
        stall: the head and this many body bytes are sent (of the scripted or
               the normal reply), then nothing until the client leaves
        """
        if json_body is not None:
            body = dumps(json_body)
            content_type = content_type or "application/json"
        if isinstance(body, str):
            body = body.encode()
        f = Fault(method.upper(), path, times, status, body, content_type, list((headers or {}).items()), delay,
                  drop, hang, huge, stall, label or "fault", drop_unread=drop_unread, handle=handle)
        if f.replaces and f.status is None:
            f.status = 200
        with self.changed:
            self._faults.append(f)
        return f

    def redirect(self, path: str, location: str, *, status: int = 302, times: int | None = 1,
                 method: str = "*") -> Fault:
        return self.fault(path, method=method, times=times, status=status, body=b"",
                          content_type="text/plain; charset=utf-8", headers={"Location": location}, label="redirect")

    def redirect_loop(self, path: str, *, status: int = 302) -> Fault:
        """`path` redirects to itself, for ever."""
        return self.redirect(path, path, status=status, times=None)

    def fail_auth(self, n: int = 1) -> None:
        """The next `n` requests to endpoints that need a token answer 401,
        whatever token they carry."""
        with self.changed:
            self._fail_auth += n

    def clear_faults(self) -> None:
        with self.changed:
            self._faults.clear()
            self._ws_faults.clear()
            self._fail_auth = 0

    # -- scripted WebSocket faults -------------------------------------------------------------------------------
    WS_STAGES = ("handshake", "hello", "auth", "result", "event")
    WS_KINDS = ("fragment", "masked", "binary", "huge", "oversize", "close", "drop", "silent", "replace", "delay",
                "ping", "auth_invalid", "status", "bad_accept")

    def ws_fault(self, kind: str, *, stage: str = "result", command: str | None = None, times: int | None = 1,
                 **opts: Any) -> WSFault:
        """Scripts what the server does at a stage of a WebSocket connection,
        instead of (or on the way to) the normal message:

        stages: "handshake" (the 101 reply), "hello" (auth_required), "auth"
        (the reply to the auth message), "result" (the reply to a command,
        pong included), "event" (an event of a subscription); `command`
        limits "result" and "event" to one command type (the subscribing
        command for events).

        kinds, for the message stages:
          fragment  parts=3: the message in that many frames; ping=b"..": a ping before the last one;
                    close_after=k / drop_after=k: only k frames, then a close frame (code=1000) /
                    the end of the connection, in the middle of the message
          masked    the frame masked (servers must not mask)
          binary    the message in a binary frame
          huge      size=N: the message padded to N bytes ("padding" member), parts=1
          oversize  size=(8 MiB + 1): only a frame header announcing that size, then silence
          close     code=1000, reason="": a close frame instead, then the connection ends
          drop      the connection ends without a close frame
          silent    nothing more is sent on this connection (it stays open)
          replace   message=obj|str|bytes: that text instead of the message
          delay     seconds=N before the message
          ping      payload=b"..": a ping before the message
          auth_invalid (stage "auth"): auth_invalid whatever the token
        for the handshake: status (status=403, body=...), bad_accept (101 with
        a wrong Sec-WebSocket-Accept, then silence), silent, drop, delay.
        """
        if stage not in self.WS_STAGES:
            raise ValueError(f"no such stage {stage!r}")
        if kind not in self.WS_KINDS:
            raise ValueError(f"no such kind {kind!r}")
        f = WSFault(kind, stage, command, times, opts)
        with self.changed:
            self._ws_faults.append(f)
        return f

    def _take_ws_fault(self, stage: str, command: str | None) -> WSFault | None:
        with self.changed:
            for f in self._ws_faults:
                if f.stage == stage and (f.command is None or f.command == command):
                    f.used += 1
                    if f.times is not None:
                        f.times -= 1
                        if f.times <= 0:
                            self._ws_faults.remove(f)
                    return f
        return None

    # -- events --------------------------------------------------------------------------------------------------
    def fire_event(self, event_type: str, data: dict[str, Any] | None = None, *, user_id: str | None = None) -> None:
        """Sends an event to every subscriber of its type (or of all events)."""
        event = {"event_type": event_type, "data": data or {}, "origin": "LOCAL", "time_fired": now_iso(),
                 "context": context(user_id)}
        with self.changed:
            targets = [(c, sid, sub[2]) for c in self._ws_conns for sid, sub in c.subs.items()
                       if sub[0] == "events" and sub[1] in (None, event_type)]
        for conn, sid, command in targets:
            self._ws_event(conn, sid, event, command)

    def queue_event(self, event_type: str, data: dict[str, Any] | None = None) -> None:
        """An event for the next subscription to its type (or to all events),
        sent right after that subscription's result."""
        with self.changed:
            self._queued_events.append((event_type, data or {}))

    def _flow_event(self, kind: str, flow: dict[str, Any]) -> None:
        if flow["context"].get("source") == "user":
            return
        item: dict[str, Any] = {"type": kind, "flow_id": flow["flow_id"]}
        if kind == "added":
            item["flow"] = self._flow_public(flow)
        with self.changed:
            targets = [(c, sid, sub[2]) for c in self._ws_conns for sid, sub in c.subs.items() if sub[0] == "flows"]
        for conn, sid, command in targets:
            self._ws_event(conn, sid, [item], command)

    # -- what it saw -----------------------------------------------------------------------------------------------
    def requests_to(self, path: str, method: str | None = None) -> list[Request]:
        with self.changed:
            return [r for r in self.requests if (r.path == path or fnmatch.fnmatchcase(r.path, path))
                    and (method is None or r.method == method)]

    def ws_received(self, type_: str | None = None) -> list[dict[str, Any]]:
        """The JSON messages clients sent (auth included), oldest first."""
        with self.changed:
            msgs = [m.json() for m in self.ws_messages if m.direction == "in" and m.opcode in (OP_TEXT, OP_BINARY)]
        return [m for m in msgs if isinstance(m, dict) and (type_ is None or m.get("type") == type_)]

    def ws_sent(self, type_: str | None = None) -> list[Any]:
        with self.changed:
            msgs = [m.json() for m in self.ws_messages if m.direction == "out" and m.opcode in (OP_TEXT, OP_BINARY)]
        return [m for m in msgs if type_ is None or (isinstance(m, dict) and m.get("type") == type_)]

    def ws_frames(self, opcode: int, direction: str = "in") -> list[WSMessage]:
        with self.changed:
            return [m for m in self.ws_messages if m.opcode == opcode and m.direction == direction]

    def wait_for(self, pred: Callable[[], Any], timeout: float = 10.0, what: str = "condition") -> Any:
        """Waits until pred() is true (it is evaluated under the server's
        lock, on every change) and returns its value."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                value = pred()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"Home Assistant stand-in: timed out after {timeout}s waiting for {what}")
                self.changed.wait(min(left, 0.2))

    def wait_request(self, path: str, method: str | None = None, count: int = 1,
                     timeout: float = 10.0) -> list[Request]:
        """Waits until `count` requests for `path` were answered (or dropped)."""
        def got() -> list[Request] | None:
            rs = [r for r in self.requests if (r.path == path or fnmatch.fnmatchcase(r.path, path))
                  and (method is None or r.method == method) and (r.status is not None or r.fault)]
            return rs if len(rs) >= count else None
        return self.wait_for(got, timeout, f"{count} × {method or '*'} {path}")

    def clear_records(self) -> None:
        with self.changed:
            self.requests.clear()
            self.ws_messages.clear()
            self.service_calls.clear()
            self.restores.clear()

    # -- HTTP serving ----------------------------------------------------------------------------------------------
    def _serve(self, h: BaseHTTPRequestHandler) -> None:
        split = urllib.parse.urlsplit(h.path)
        rec = Request(time.time(), h.command, h.path, urllib.parse.unquote(split.path),
                      urllib.parse.parse_qs(split.query, keep_blank_values=True), list(h.headers.items()), b"",
                      tuple(h.client_address[:2]))  # type: ignore[arg-type]
        with self.changed:
            fault = next((f for f in self._faults if f.matches(rec.method, rec.path)), None)
            if fault is not None:
                fault.used += 1
                if fault.times is not None:
                    fault.times -= 1
                    if fault.times <= 0:
                        self._faults.remove(fault)
                rec.fault = fault.label
        if fault is not None and fault.drop_unread:
            with self.changed:
                self.requests.append(rec)
                self.changed.notify_all()
            h.close_connection = True
            self._shut(h.connection)
            return
        try:
            rec.body = self._read_body(h)
        except (OSError, ValueError):
            h.close_connection = True
            return
        finally:
            with self.changed:
                self.requests.append(rec)
                self.changed.notify_all()
        try:
            if fault is not None and fault.delay and self.closing.wait(fault.delay):
                raise _Drop()
            if fault is not None and fault.handle:
                self._route(rec)
            if fault is not None and fault.drop:
                raise _Drop()
            if fault is not None and fault.hang:
                raise _Hang()
            if fault is not None and fault.replaces:
                reply = _Reply(fault.status or 200, fault.body or b"", fault.content_type, list(fault.headers),
                               fault.huge)
                if fault.huge and not fault.content_type:
                    reply.content_type = "application/json"
            elif rec.path == "/api/websocket" and (h.headers.get("Upgrade") or "").lower() == "websocket":
                self._websocket(h, rec)
                return
            else:
                reply = self._route(rec)
            self._write(h, rec, reply, fault.stall if fault is not None else None)
        except _Drop:
            h.close_connection = True
            self._shut(h.connection)
        except _Hang:
            h.close_connection = True
            self._hold(h.connection)
        except OSError:
            h.close_connection = True
        finally:
            with self.changed:
                self.changed.notify_all()

    @staticmethod
    def _read_body(h: BaseHTTPRequestHandler) -> bytes:
        if "chunked" in (h.headers.get("Transfer-Encoding") or "").lower():
            out = bytearray()
            while True:
                line = h.rfile.readline(65537)
                if not line:
                    raise ValueError("body cut short")
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while h.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += _read_exact(h.rfile, size)
                h.rfile.readline(3)
        length = int(h.headers.get("Content-Length") or 0)
        return _read_exact(h.rfile, length) if length > 0 else b""

    def _write(self, h: BaseHTTPRequestHandler, rec: Request, reply: _Reply, stall: int | None) -> None:
        rec.status = reply.status
        rec.reply = reply.body
        length = reply.huge if reply.huge else len(reply.body)
        h.send_response(reply.status)
        if reply.content_type:
            h.send_header("Content-Type", reply.content_type)
        for k, v in reply.headers:
            h.send_header(k, v)
        h.send_header("Content-Length", str(length))
        h.end_headers()
        if h.command == "HEAD":
            return

        def pieces() -> Iterable[bytes]:
            if not reply.huge:
                yield reply.body
                return
            yield b'"'
            left = reply.huge - 2
            block = b"a" * (1 << 20)
            while left > 0:
                n = min(left, len(block))
                yield block if n == len(block) else block[:n]
                left -= n
            yield b'"'

        sent = 0
        limit = length if stall is None else min(stall, length)
        for piece in pieces():
            if self.closing.is_set():
                raise _Drop()
            piece = piece[:max(0, limit - sent)]
            if piece:
                h.wfile.write(piece)
                sent += len(piece)
            if sent >= limit:
                break
        if stall is not None:
            h.wfile.flush()
            raise _Hang()

    @staticmethod
    def _shut(sock: socket.socket) -> None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _hold(self, sock: socket.socket) -> None:
        """Silence with the connection open, until the client leaves or the server closes."""
        while not self.closing.is_set():
            try:
                readable, _, _ = select.select([sock], [], [], 0.2)
                if readable and not sock.recv(65536):
                    return
            except OSError:
                return

    # -- routing ---------------------------------------------------------------------------------------------------
    _ROUTES: list[tuple[str, str, str, bool]] = [
        # method, path pattern, handler, needs a token
        ("GET", r"/manifest\.json", "_manifest", False),
        ("GET", r"/api/onboarding", "_onboarding_list", False),
        ("POST", r"/api/onboarding/users", "_onboarding_users", False),
        ("POST", r"/api/onboarding/core_config", "_onboarding_core_config", True),
        ("POST", r"/api/onboarding/analytics", "_onboarding_analytics", True),
        ("POST", r"/api/onboarding/integration", "_onboarding_integration", True),
        ("GET", r"/auth/providers", "_auth_providers", False),
        ("POST", r"/auth/login_flow", "_login_flow_start", False),
        ("POST", r"/auth/login_flow/(?P<flow_id>[^/]+)", "_login_flow_step", False),
        ("DELETE", r"/auth/login_flow/(?P<flow_id>[^/]+)", "_login_flow_abort", False),
        ("POST", r"/auth/token", "_token", False),
        ("POST", r"/auth/revoke", "_revoke", False),
        ("GET", r"/api/", "_api_running", True),
        ("GET", r"/api/config", "_api_config", True),
        ("GET", r"/api/states", "_api_states", True),
        ("GET", r"/api/states/(?P<entity_id>[^/]+)", "_api_state", True),
        ("GET", r"/api/services", "_api_services", True),
        ("POST", r"/api/services/(?P<domain>[^/]+)/(?P<service>[^/]+)", "_api_call_service", True),
        ("GET", r"/api/config/config_entries/entry", "_entries_list", True),
        ("DELETE", r"/api/config/config_entries/entry/(?P<entry_id>[^/]+)", "_entry_delete", True),
        ("POST", r"/api/config/config_entries/entry/(?P<entry_id>[^/]+)/reload", "_entry_reload", True),
        ("POST", r"/api/config/config_entries/flow", "_flow_start", True),
        ("GET", r"/api/config/config_entries/flow/(?P<flow_id>[^/]+)", "_flow_get", True),
        ("POST", r"/api/config/config_entries/flow/(?P<flow_id>[^/]+)", "_flow_step", True),
        ("DELETE", r"/api/config/config_entries/flow/(?P<flow_id>[^/]+)", "_flow_delete", True),
        ("GET", r"/api/backup/download/(?P<backup_id>[^/]+)", "_backup_download", True),
        ("POST", r"/api/backup/upload", "_backup_upload", True),
        ("GET", r"/api/websocket", "_websocket_plain", False),
    ]

    def _route(self, rec: Request) -> _Reply:
        allowed = []
        for method, pattern, handler, needs_token in self._ROUTES:
            m = re.fullmatch(pattern, rec.path)
            if not m:
                continue
            if handler.startswith("_onboarding") and not self.onboarding_views:
                continue
            if method != rec.method and not (method == "GET" and rec.method == "HEAD"):
                allowed.append(method)
                continue
            user = None
            if needs_token:
                with self.changed:
                    forced = self._fail_auth > 0
                    if forced:
                        self._fail_auth -= 1
                user = None if forced else self.access_token_user(rec.bearer or "")
                if user is None:
                    return _plain(401)
            try:
                return getattr(self, handler)(rec, user, **m.groupdict())
            except ServiceError as e:
                return _plain(e.status, str(e)) if e.text_body else _message(str(e), e.status)
        if allowed:
            r = _plain(405)
            r.headers.append(("Allow", ",".join(sorted(set(allowed)))))
            return r
        return _plain(404)

    @staticmethod
    def _body_json(rec: Request) -> Any:
        if not rec.body:
            return None
        try:
            return json.loads(rec.body)
        except ValueError:
            raise ServiceError("Invalid JSON specified.", status=400) from None

    @staticmethod
    def _need(data: Any, *keys: str) -> str | None:
        """The format error for a JSON object that lacks one of `keys` (string values)."""
        if not isinstance(data, dict):
            return "Message format incorrect: expected a dictionary"
        for k in keys:
            if k not in data:
                return f"Message format incorrect: required key not provided @ data['{k}']"
            if not isinstance(data[k], str):
                return f"Message format incorrect: expected str for dictionary value @ data['{k}']"
        return None

    # -- REST: frontend, onboarding ------------------------------------------------------------------------------
    def _manifest(self, rec: Request, user: User | None) -> _Reply:
        return _Reply(200, dumps(MANIFEST), "application/manifest+json")

    def _onboarding_list(self, rec: Request, user: User | None) -> _Reply:
        with self.changed:
            return _json([{"step": s, "done": s in self.onboarding_done} for s in STEPS])

    def _step_done(self, step: str) -> bool:
        with self.changed:
            if step in self.onboarding_done:
                return True
            self.onboarding_done.add(step)
            self.changed.notify_all()
            return False

    def _onboarding_users(self, rec: Request, user: User | None) -> _Reply:
        with self.changed:
            if "user" in self.onboarding_done:
                return _message("User step already done", 403)
        data = self._body_json(rec)
        error = self._need(data, "name", "username", "password", "client_id", "language")
        if error:
            return _message(error, 400)
        with self.changed:
            if "user" in self.onboarding_done:
                return _message("User step already done", 403)
            self.onboarding_done.add("user")
            self.add_user(data["username"], data["password"], name=data["name"], owner=True)
            code = self.auth_code(data["username"], data["client_id"])
        return _json({"auth_code": code})

    def _onboarding_core_config(self, rec: Request, user: User | None) -> _Reply:
        if self._step_done("core_config"):
            return _message("Core config step already done", 403)
        return _json({})

    def _onboarding_analytics(self, rec: Request, user: User | None) -> _Reply:
        if self._step_done("analytics"):
            return _message("Analytics config step already done", 403)
        return _json({})

    def _onboarding_integration(self, rec: Request, user: User | None) -> _Reply:
        assert user is not None
        with self.changed:
            if "integration" in self.onboarding_done:
                return _message("Integration step already done", 403)
        data = self._body_json(rec)
        error = self._need(data, "client_id", "redirect_uri")
        if error:
            return _message(error, 400)
        if not verify_redirect_uri(data["client_id"], data["redirect_uri"]):
            return _message("invalid client id or redirect uri", 400)
        if self._step_done("integration"):
            return _message("Integration step already done", 403)
        return _json({"auth_code": self.auth_code(user.username, data["client_id"])})

    # -- REST: login flow and tokens -----------------------------------------------------------------------------
    def _auth_providers(self, rec: Request, user: User | None) -> _Reply:
        return _json([{"name": "Home Assistant Local", "id": None, "type": "homeassistant"}])

    @staticmethod
    def _login_form(flow: dict[str, Any], errors: dict[str, str]) -> dict[str, Any]:
        return {"type": "form", "flow_id": flow["flow_id"], "handler": ["homeassistant", None], "step_id": "init",
                "data_schema": [{"type": "string", "name": "username", "required": True},
                                {"type": "string", "name": "password", "required": True}],
                "errors": errors, "description_placeholders": None, "last_step": None, "preview": None}

    def _login_flow_start(self, rec: Request, user: User | None) -> _Reply:
        data = self._body_json(rec)
        error = self._need(data, "client_id", "redirect_uri")
        if error:
            return _message(error, 400)
        handler = data.get("handler")
        if not (isinstance(handler, list) and len(handler) == 2
                and all(x is None or isinstance(x, str) for x in handler)):
            return _message("Message format incorrect: handler", 400)
        if not verify_redirect_uri(data["client_id"], data["redirect_uri"]):
            return _message("invalid client id or redirect uri", 400)
        if handler != ["homeassistant", None]:
            return _message("Invalid handler specified", 404)
        flow = {"flow_id": ulid(), "client_id": data["client_id"], "ip": rec.remote[0]}
        with self.changed:
            self._login_flows[flow["flow_id"]] = flow
        return _json(self._login_form(flow, {}))

    def _login_flow_step(self, rec: Request, user: User | None, flow_id: str) -> _Reply:
        data = self._body_json(rec)
        error = self._need(data, "client_id")
        if error:
            return _message(error, 400)
        if not verify_client_id(data["client_id"]):
            return _message("Invalid client id", 400)
        with self.changed:
            flow = self._login_flows.get(flow_id)
        if flow is None:
            return _message("Invalid flow specified", 404)
        if flow["ip"] != rec.remote[0]:
            return _message("IP address changed", 400)
        if not isinstance(data.get("username"), str) or not isinstance(data.get("password"), str):
            return _message("User input malformed", 400)
        if not self.check_password(data["username"], data["password"]):
            return _json(self._login_form(flow, {"base": "invalid_auth"}))
        with self.changed:
            self._login_flows.pop(flow_id, None)
            u = self.users[data["username"]]
            if not u.is_active:
                return _message("Login blocked: User is not active", 403)
            code = self.auth_code(u.username, data["client_id"])
        return _json({"type": "create_entry", "flow_id": flow_id, "handler": ["homeassistant", None],
                      "title": "Home Assistant Local", "description": None, "description_placeholders": None,
                      "version": 1, "minor_version": 1, "options": {}, "result": code})

    def _login_flow_abort(self, rec: Request, user: User | None, flow_id: str) -> _Reply:
        with self.changed:
            if self._login_flows.pop(flow_id, None) is None:
                return _message("Invalid flow specified", 404)
        return _message("Flow aborted")

    _NO_STORE = (("Cache-Control", "no-store"), ("Pragma", "no-cache"))

    def _token(self, rec: Request, user: User | None) -> _Reply:
        form = rec.form()
        grant = form.get("grant_type")
        if form.get("action") == "revoke":
            return self._revoke(rec, user)
        if grant == "authorization_code":
            client_id = form.get("client_id")
            if client_id is None or not verify_client_id(client_id):
                return _json({"error": "invalid_request", "error_description": "Invalid client id"}, 400)
            code = form.get("code")
            with self.changed:
                # A code is bound to its client: another client's attempt leaves it unused.
                entry = self._codes.get(code) if code else None
                if entry is None or entry[0] != client_id:
                    return _json({"error": "invalid_request", "error_description": "Invalid code"}, 400)
                del self._codes[code]
                if time.monotonic() - entry[2] > AUTH_CODE_LIFETIME:
                    return _json({"error": "invalid_request", "error_description": "Invalid code"}, 400)
                u = next((x for x in self.users.values() if x.id == entry[1]), None)
                if u is None or not u.is_active:
                    return _json({"error": "access_denied", "error_description": "User is not active"}, 403)
                refresh = self._new_refresh(u, client_id)
                reply = {"access_token": self._new_access(refresh), "token_type": "Bearer",
                         "refresh_token": refresh.token, "expires_in": self.access_token_lifetime,
                         "ha_auth_provider": "homeassistant"}
            return _json(reply, headers=self._NO_STORE)
        if grant == "refresh_token":
            client_id = form.get("client_id")
            if client_id is not None and not verify_client_id(client_id):
                return _json({"error": "invalid_request", "error_description": "Invalid client id"}, 400)
            token = form.get("refresh_token")
            if token is None:
                return _json({"error": "invalid_request"}, 400)
            with self.changed:
                refresh = self._refresh.get(token)
                if refresh is None:
                    return _json({"error": "invalid_grant"}, 400)
                if refresh.client_id != client_id:
                    return _json({"error": "invalid_request"}, 400)
                u = next((x for x in self.users.values() if x.id == refresh.user_id), None)
                if u is None or not u.is_active:
                    return _json({"error": "access_denied", "error_description": "User is not active"}, 403)
                reply = {"access_token": self._new_access(refresh), "token_type": "Bearer",
                         "expires_in": self.access_token_lifetime}
            return _json(reply, headers=self._NO_STORE)
        return _json({"error": "unsupported_grant_type"}, 400)

    def _revoke(self, rec: Request, user: User | None) -> _Reply:
        token = rec.form().get("token")
        with self.changed:
            refresh = self._refresh.pop(token, None) if token else None
            if refresh is not None:
                self._access = {t: v for t, v in self._access.items() if v[0] != refresh.id}
        return _Reply(200, b"", None)

    # -- REST: core ----------------------------------------------------------------------------------------------
    def _api_running(self, rec: Request, user: User | None) -> _Reply:
        return _message("API running.")

    def _api_config(self, rec: Request, user: User | None) -> _Reply:
        with self.changed:
            return _json(self.config)

    def _api_states(self, rec: Request, user: User | None) -> _Reply:
        with self.changed:
            return _json(list(self.states.values()))

    def _api_state(self, rec: Request, user: User | None, entity_id: str) -> _Reply:
        with self.changed:
            st = self.states.get(entity_id)
            return _json(st) if st is not None else _message("Entity not found.", 404)

    def _api_services(self, rec: Request, user: User | None) -> _Reply:
        with self.changed:
            return _json([{"domain": d, "services": s} for d, s in self.services.items()])

    def _api_call_service(self, rec: Request, user: User | None, domain: str, service: str) -> _Reply:
        try:
            data = json.loads(rec.body) if rec.body else {}
        except ValueError:
            return _message("Data should be valid JSON.", 400)
        if not isinstance(data, dict):
            return _plain(400)
        assert user is not None
        changed = self.call_service(domain, service, data, user=user, via="rest")
        return _json(changed)

    # -- services ------------------------------------------------------------------------------------------------
    def call_service(self, domain: str, service: str, data: dict[str, Any], *, user: User | None = None,
                     via: str = "python") -> list[dict[str, Any]]:
        """Runs a service as the server does; returns the states it changed.
        ServiceError for an unknown service or one an entity refuses."""
        with self.changed:
            self.service_calls.append({"domain": domain, "service": service, "data": copy.deepcopy(data),
                                       "via": via, "time": time.time()})
            self.changed.notify_all()
            known = service in self.services.get(domain, {})
        if not known:
            raise ServiceError(f"Service {domain}.{service} not found.", status=400, code="not_found",
                               text_body=True)
        targets = data.get("entity_id", [])
        if isinstance(targets, str):
            targets = [t.strip() for t in targets.split(",") if t.strip()]
        if not isinstance(targets, list):
            raise ServiceError("Entity IDs must be a list or a comma-separated string", code="invalid_format")
        uid = user.id if user else None
        if domain == "hassio" and service in ("backup_full", "backup_partial"):
            name = data.get("name") or f"Full backup {datetime.now():%Y-%m-%d %H:%M:%S}"
            self.add_backup(str(name), ready_in=self.backup_seconds)
            return []
        changed = []
        for eid in targets:
            st = self.get_state(eid)
            if st is None:
                continue
            new = self._apply_service(domain, service, eid, st, data)
            if new is not None and (new[0] != st["state"] or new[1] != st["attributes"]):
                changed.append(self.set_state(eid, new[0], new[1], user_id=uid))
        return changed

    def _apply_service(self, domain: str, service: str, eid: str, st: dict[str, Any],
                       data: dict[str, Any]) -> tuple[str, dict[str, Any]] | None:
        ent_domain = eid.split(".", 1)[0]
        attrs = copy.deepcopy(st["attributes"])
        state = st["state"]
        if domain == "homeassistant":
            domain = ent_domain
        if domain != ent_domain:
            return None
        if domain in ("light", "switch", "fan") and service in ("turn_on", "turn_off", "toggle"):
            on = service == "turn_on" or (service == "toggle" and state != "on")
            if domain == "light" and "brightness" in data:
                attrs["brightness"] = data["brightness"]
            return ("on" if on else "off"), attrs
        if domain == "fan" and service == "set_percentage":
            attrs["percentage"] = data.get("percentage")
            return ("on" if data.get("percentage") else "off"), attrs
        if domain == "climate":
            features = int(attrs.get("supported_features") or 0)
            modes = [m for m in attrs.get("hvac_modes", [])]
            if service == "turn_off":
                if not features & CLIMATE_TURN_OFF:
                    raise ServiceError(f"Entity {eid} does not support action climate.turn_off",
                                       code="service_not_supported")
                return "off", attrs
            if service == "turn_on":
                if not features & CLIMATE_TURN_ON:
                    raise ServiceError(f"Entity {eid} does not support action climate.turn_on",
                                       code="service_not_supported")
                return next((m for m in modes if m != "off"), "off") if state == "off" else state, attrs
            if service == "set_hvac_mode":
                mode = data.get("hvac_mode")
                if mode not in modes:
                    raise ServiceError(f"HVAC mode {mode} is not valid. Valid HVAC modes are: {', '.join(modes)}",
                                       code="service_validation_error")
                return mode, attrs
            if service == "set_temperature":
                if "temperature" in data:
                    attrs["temperature"] = data["temperature"]
                return (data.get("hvac_mode") or state), attrs
            if service == "set_fan_mode":
                if data.get("fan_mode") not in attrs.get("fan_modes", []):
                    raise ServiceError(f"Fan mode {data.get('fan_mode')} is not valid",
                                       code="service_validation_error")
                attrs["fan_mode"] = data["fan_mode"]
                return state, attrs
        if domain == "update" and service == "install":
            if attrs.get("in_progress"):
                raise ServiceError(f"Update installation already in progress for {eid}")
            if attrs.get("installed_version") == attrs.get("latest_version"):
                raise ServiceError(f"No update available for {eid}")
            if data.get("backup") and not int(attrs.get("supported_features") or 0) & UPDATE_BACKUP:
                raise ServiceError(f"Backup is not supported for {eid}", code="service_validation_error")
            attrs["in_progress"] = True
            return state, attrs
        return None

    # -- REST: config entries and flows ----------------------------------------------------------------------------
    @staticmethod
    def _entry_public(entry: dict[str, Any]) -> dict[str, Any]:
        return {k: v for k, v in entry.items() if not k.startswith("_")}

    @staticmethod
    def _flow_public(flow: dict[str, Any]) -> dict[str, Any]:
        return {"flow_id": flow["flow_id"], "handler": flow["handler"], "step_id": flow["step_id"],
                "context": copy.deepcopy(flow["context"])}

    def _entries_list(self, rec: Request, user: User | None) -> _Reply:
        domain = rec.query.get("domain", [None])[0]
        with self.changed:
            return _json([self._entry_public(e) for e in self.config_entries.values()
                          if domain is None or e["domain"] == domain])

    def _entry_delete(self, rec: Request, user: User | None, entry_id: str) -> _Reply:
        with self.changed:
            if self.config_entries.pop(entry_id, None) is None:
                return _message("Invalid entry specified", 404)
            self.changed.notify_all()
        return _json({"require_restart": False})

    def _entry_reload(self, rec: Request, user: User | None, entry_id: str) -> _Reply:
        with self.changed:
            if entry_id not in self.config_entries:
                return _message("Invalid entry specified", 404)
        return _json({"require_restart": False})

    def _flow_form(self, flow: dict[str, Any], errors: dict[str, str] | None = None) -> dict[str, Any]:
        if flow["step_id"] == "discovery_confirm":
            schema: list[dict[str, Any]] = []
        else:
            schema = [{"name": n, "required": req, "type": "string"} for n, req in self.integrations[flow["handler"]]]
        return {"type": "form", "flow_id": flow["flow_id"], "handler": flow["handler"], "step_id": flow["step_id"],
                "data_schema": schema, "errors": errors or {}, "description_placeholders":
                flow["context"].get("title_placeholders"), "last_step": None, "preview": None}

    def _flow_start(self, rec: Request, user: User | None) -> _Reply:
        data = self._body_json(rec)
        if not isinstance(data, dict) or not isinstance(data.get("handler"), str):
            return _message("Message format incorrect: required key not provided @ data['handler']", 400)
        handler = data["handler"]
        if handler not in self.integrations:
            return _message("Invalid handler specified", 404)
        flow = {"flow_id": ulid(), "handler": handler, "step_id": "user",
                "context": {"source": "user", "show_advanced_options": bool(data.get("show_advanced_options"))},
                "_data": {}}
        with self.changed:
            self.flows[flow["flow_id"]] = flow
            return _json(self._flow_form(flow))

    def _flow_get(self, rec: Request, user: User | None, flow_id: str) -> _Reply:
        with self.changed:
            flow = self.flows.get(flow_id)
            return _json(self._flow_form(flow)) if flow else _message("Invalid flow specified", 404)

    def _flow_step(self, rec: Request, user: User | None, flow_id: str) -> _Reply:
        data = self._body_json(rec) or {}
        with self.changed:
            flow = self.flows.get(flow_id)
        if flow is None:
            return _message("Invalid flow specified", 404)
        if not isinstance(data, dict):
            return _message("User input malformed: expected a dictionary", 400)
        values = dict(flow["_data"])
        if flow["step_id"] == "user":
            fields = dict(self.integrations[flow["handler"]])
            for name, required in fields.items():
                if required and not isinstance(data.get(name), str):
                    return _message(f"User input malformed: required key not provided @ data['{name}']", 400)
            extra = [k for k in data if k not in fields]
            if extra:
                return _message(f"User input malformed: extra keys not allowed @ data['{extra[0]}']", 400)
            values.update(data)
        host = values.get("host")
        with self.changed:
            self.flows.pop(flow_id, None)
            taken = any(e["domain"] == flow["handler"] and e["_data"].get("host") == host and host
                        for e in self.config_entries.values())
        self._flow_event("removed", flow)
        if taken:
            return _json({"type": "abort", "flow_id": flow_id, "handler": flow["handler"],
                          "reason": "already_configured", "description_placeholders": None})
        title = str(host or flow["handler"])
        entry_id = self.add_config_entry(flow["handler"], title, source=flow["context"]["source"], data=values)
        with self.changed:
            entry = self._entry_public(self.config_entries[entry_id])
        return _json({"type": "create_entry", "flow_id": flow_id, "handler": flow["handler"], "title": title,
                      "description": None, "description_placeholders": None, "version": 1, "minor_version": 1,
                      "options": {}, "subentries": [], "result": entry})

    def _flow_delete(self, rec: Request, user: User | None, flow_id: str) -> _Reply:
        with self.changed:
            flow = self.flows.pop(flow_id, None)
        if flow is None:
            return _message("Invalid flow specified", 404)
        self._flow_event("removed", flow)
        return _message("Flow aborted")

    # -- REST: backups ---------------------------------------------------------------------------------------------
    def _backup_download(self, rec: Request, user: User | None, backup_id: str) -> _Reply:
        agent_id = rec.query.get("agent_id", [None])[0]
        if not agent_id:
            return _message("Missing agent_id", 400)
        with self.changed:
            b = self.backups.get(backup_id)
            if b is None or agent_id not in b.agents:
                return _plain(404)
            return _Reply(200, b.data, "application/x-tar",
                          [("Content-Disposition", f'attachment; filename="{b.name}.tar"')])

    def _backup_upload(self, rec: Request, user: User | None) -> _Reply:
        agent_ids = rec.query.get("agent_id", [])
        if not agent_ids or not all(agent_ids):
            return _message("Missing agent_id", 400)
        files = rec.files()
        if "file" not in files:
            return _message("No file part", 400)
        data = files["file"][1]
        try:
            meta, users = self.read_backup_tar(data)
        except ValueError as e:
            return _plain(500, f"Error uploading backup: {e}")
        with self.changed:
            b = self.backups.get(meta["slug"])
            if b is None:
                b = self.backups[meta["slug"]] = Backup(meta["slug"], str(meta.get("name", "")),
                                                        str(meta.get("date", now_iso())), data, {}, 0.0, users)
            for a in agent_ids:
                b.agents[a] = len(data)
            self.changed.notify_all()
        return _json({"backup_id": meta["slug"]})

    def _backup_info(self) -> dict[str, Any]:
        now = time.monotonic()
        with self.changed:
            listed = [b for b in self.backups.values() if b.ready_at <= now]
            return {"agent_errors": {}, "backups": [{
                "addons": [], "agents": {a: {"protected": False, "size": n} for a, n in b.agents.items()},
                "backup_id": b.backup_id, "database_included": True, "date": b.date, "extra_metadata": {},
                "failed_addons": [], "failed_agent_ids": [], "failed_folders": [], "folders": [],
                "homeassistant_included": True, "homeassistant_version": self.version, "name": b.name,
                "with_automatic_settings": False} for b in listed],
                "last_attempted_automatic_backup": None, "last_completed_automatic_backup": None,
                "last_action_event": None, "next_automatic_backup": None,
                "next_automatic_backup_additional": False, "state": "idle"}

    def _websocket_plain(self, rec: Request, user: User | None) -> _Reply:
        return _plain(400, "Can not upgrade to WebSocket")

    # -- WebSocket ---------------------------------------------------------------------------------------------------
    def _websocket(self, h: BaseHTTPRequestHandler, rec: Request) -> None:
        h.close_connection = True
        sock: socket.socket = h.connection
        key = h.headers.get("Sec-WebSocket-Key") or ""
        try:
            valid_key = len(base64.b64decode(key, validate=True)) == 16
        except ValueError:
            valid_key = False
        if (rec.method != "GET" or "upgrade" not in (h.headers.get("Connection") or "").lower()
                or h.headers.get("Sec-WebSocket-Version") != "13" or not valid_key):
            self._write(h, rec, _plain(400, "Can not upgrade to WebSocket"), None)
            return
        with self.changed:
            session = WSSession(len(self.ws_sessions) + 1, rec)
            self.ws_sessions.append(session)
        accept = ws_accept(key)
        fault = self._take_ws_fault("handshake", None)
        if fault is not None:
            rec.fault = f"ws:{fault.kind}"
            if fault.kind == "delay" and self.closing.wait(float(fault.opts.get("seconds", 1.0))):
                raise _Drop()
            elif fault.kind == "drop":
                session.open = False
                raise _Drop()
            elif fault.kind == "silent":
                session.open = False
                raise _Hang()
            elif fault.kind == "status":
                session.open = False
                body = fault.opts.get("body", b"")
                self._write(h, rec, _Reply(int(fault.opts.get("status", 403)),
                                           body.encode() if isinstance(body, str) else body,
                                           "text/plain; charset=utf-8"), None)
                return
            elif fault.kind == "bad_accept":
                accept = base64.b64encode(hashlib.sha1(os.urandom(16)).digest()).decode()
        rec.status = 101
        h.send_response(101, "Switching Protocols")
        h.send_header("Upgrade", "websocket")
        h.send_header("Connection", "upgrade")
        h.send_header("Sec-WebSocket-Accept", accept)
        h.end_headers()
        h.wfile.flush()
        if fault is not None and fault.kind == "bad_accept":
            session.open = False
            raise _Hang()
        conn = _WSConn(self, session, sock, h.rfile)
        with self.changed:
            self._ws_conns.append(conn)
        try:
            conn.run()
        finally:
            with self.changed:
                if conn in self._ws_conns:
                    self._ws_conns.remove(conn)
                session.open = False
                self.changed.notify_all()

    def _ws_send(self, conn: "_WSConn", stage: str, message: Any, command: str | None) -> bool:
        """Sends one message at `stage`, through any scripted fault; false
        when the connection ended or went silent."""
        fault = self._take_ws_fault(stage, command)
        if fault is None:
            return conn.send_message(dumps(message))
        o = fault.opts
        k = fault.kind
        if k == "delay":
            if self.closing.wait(float(o.get("seconds", 1.0))):
                return False
            return conn.send_message(dumps(message))
        if k == "drop":
            conn.drop()
            return False
        if k == "close":
            conn.close(int(o.get("code", 1000)), str(o.get("reason", "")))
            return False
        if k == "silent":
            conn.silent = True
            return False
        if k == "oversize":
            conn.send_raw(ws_frame(OP_TEXT, b"", length=int(o.get("size", (8 << 20) + 1))))
            conn.silent = True
            return False
        if k == "auth_invalid":
            conn.send_message(dumps({"type": "auth_invalid", "message": "Invalid access token or password"}))
            conn.close(1000, "")
            return False
        if k == "replace":
            m = o.get("message")
            payload = m if isinstance(m, bytes) else m.encode() if isinstance(m, str) else dumps(m)
            return conn.send_message(payload, opcode=int(o.get("opcode", OP_TEXT)))
        payload = dumps(message)
        if k == "huge":
            size = int(o.get("size", 5 << 20))
            base = dumps(dict(message, padding=""))
            payload = dumps(dict(message, padding="x" * max(0, size - len(base))))
        ping = o.get("ping") if k != "ping" else o.get("payload", b"ping")
        if isinstance(ping, str):
            ping = ping.encode()
        sent = conn.send_message(payload, opcode=OP_BINARY if k == "binary" else OP_TEXT,
                                 parts=int(o.get("parts", 3 if k == "fragment" else 1)),
                                 mask=k == "masked" or bool(o.get("mask")), ping=ping,
                                 only=o.get("close_after", o.get("drop_after")))
        if "close_after" in o:
            conn.close(int(o.get("code", 1000)), str(o.get("reason", "")))
            return False
        if "drop_after" in o:
            conn.drop()
            return False
        return sent

    def _ws_event(self, conn: "_WSConn", sub_id: int, event: Any, command: str | None) -> None:
        if conn.silent or not conn.session.open:
            return
        self._ws_send(conn, "event", {"id": sub_id, "type": "event", "event": event}, command)

    def _ws_auth(self, conn: "_WSConn", msg: Any) -> bool:
        """The reply to the auth message; true when the client may go on."""
        session = conn.session
        if (not isinstance(msg, dict) or msg.get("type") != "auth"
                or ("access_token" in msg) == ("api_password" in msg)
                or not isinstance(msg.get("access_token", msg.get("api_password")), str)):
            session.auth = "invalid"
            if self._ws_send(conn, "auth", {"type": "auth_invalid", "message":
                                            "Auth message incorrectly formatted: expected a dictionary with "
                                            "type auth and access_token"}, None):
                conn.close(1000, "")
            return False
        user = self.access_token_user(msg.get("access_token") or "")
        if user is None:
            session.auth = "invalid"
            if self._ws_send(conn, "auth", {"type": "auth_invalid", "message": "Invalid access token or password"},
                             None):
                conn.close(1000, "")
            return False
        with self.changed:
            session.auth, session.user = "ok", user.username
            conn.user = user
            self.changed.notify_all()
        return self._ws_send(conn, "auth", {"type": "auth_ok", "ha_version": self.version}, None)

    def _ws_command(self, conn: "_WSConn", msg: Any) -> bool:
        if not isinstance(msg, dict) or not isinstance(msg.get("id"), int) or isinstance(msg.get("id"), bool) \
                or not isinstance(msg.get("type"), str):
            mid = msg.get("id") if isinstance(msg, dict) and isinstance(msg.get("id"), int) else None
            return self._ws_send(conn, "result", {"id": mid, "type": "result", "success": False, "error": {
                "code": "invalid_format", "message": "Message incorrectly formatted."}}, None)
        mid, mtype = msg["id"], msg["type"]
        if mid <= conn.last_id:
            return self._ws_send(conn, "result", {"id": mid, "type": "result", "success": False, "error": {
                "code": "id_reuse", "message": "Identifier values have to increase."}}, mtype)
        conn.last_id = mid
        handler = self._WS_COMMANDS.get(mtype)
        if handler is None:
            return self._ws_send(conn, "result", {"id": mid, "type": "result", "success": False, "error": {
                "code": "unknown_command", "message": "Unknown command."}}, mtype)
        try:
            result = getattr(self, handler)(conn, msg)
        except _WSError as e:
            return self._ws_send(conn, "result", {"id": mid, "type": "result", "success": False, "error": {
                "code": e.code, "message": str(e)}}, mtype)
        except ServiceError as e:
            return self._ws_send(conn, "result", {"id": mid, "type": "result", "success": False, "error": {
                "code": e.code, "message": str(e)}}, mtype)
        if result is _PONG:
            return self._ws_send(conn, "result", {"id": mid, "type": "pong"}, mtype)
        after = None
        if isinstance(result, _Then):
            result, after = result.result, result.after
        if not self._ws_send(conn, "result", {"id": mid, "type": "result", "success": True, "result": result},
                             mtype):
            return False
        if after is not None:
            after()
        return not conn.silent and conn.session.open

    _WS_COMMANDS = {
        "ping": "_wsc_ping", "supported_features": "_wsc_null", "get_states": "_wsc_get_states",
        "get_config": "_wsc_get_config", "get_services": "_wsc_get_services",
        "auth/current_user": "_wsc_current_user", "call_service": "_wsc_call_service",
        "subscribe_events": "_wsc_subscribe_events", "unsubscribe_events": "_wsc_unsubscribe_events",
        "config/core/update": "_wsc_core_update",
        "config/auth_provider/homeassistant/change_password": "_wsc_change_password",
        "config/entity_registry/list_for_display": "_wsc_registry_display",
        "config/entity_registry/list": "_wsc_registry_list", "config/device_registry/list": "_wsc_devices",
        "config_entries/flow/progress": "_wsc_flow_progress", "config_entries/flow/subscribe": "_wsc_flow_subscribe",
        "backup/info": "_wsc_backup_info", "backup/delete": "_wsc_backup_delete",
        "backup/restore": "_wsc_backup_restore",
    }

    @staticmethod
    def _ws_need(msg: dict[str, Any], key: str, kind: type | tuple[type, ...] = str) -> Any:
        if key not in msg:
            raise _WSError("invalid_format", f"required key not provided @ data['{key}']. Got None")
        if not isinstance(msg[key], kind) or (kind is not bool and isinstance(msg[key], bool)):
            raise _WSError("invalid_format", f"expected {getattr(kind, '__name__', 'value')} for dictionary value "
                                             f"@ data['{key}']. Got {msg[key]!r}")
        return msg[key]

    @staticmethod
    def _ws_extra(msg: dict[str, Any], allowed: Iterable[str]) -> None:
        extra = [k for k in msg if k not in ("id", "type", *allowed)]
        if extra:
            raise _WSError("invalid_format", f"extra keys not allowed @ data['{extra[0]}']. Got {msg[extra[0]]!r}")

    def _wsc_ping(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        return _PONG

    def _wsc_null(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        return None

    def _wsc_get_states(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        with self.changed:
            return copy.deepcopy(list(self.states.values()))

    def _wsc_get_config(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        with self.changed:
            return copy.deepcopy(self.config)

    def _wsc_get_services(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        with self.changed:
            return copy.deepcopy(self.services)

    def _wsc_current_user(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        u = conn.user
        return {"id": u.id, "name": u.name, "is_owner": u.is_owner, "is_admin": u.is_admin,
                "credentials": [{"auth_provider_type": "homeassistant", "auth_provider_id": None}],
                "mfa_modules": [{"id": "totp", "name": "Authenticator app", "enabled": False}]}

    def _wsc_call_service(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        domain = self._ws_need(msg, "domain")
        service = self._ws_need(msg, "service")
        data = dict(msg.get("service_data") or {})
        target = msg.get("target") or {}
        if isinstance(target, dict) and "entity_id" in target:
            data["entity_id"] = target["entity_id"]
        try:
            self.call_service(domain, service, data, user=conn.user, via="websocket")
        except ServiceError as e:
            if e.code == "not_found":
                raise _WSError("not_found", str(e)) from None
            raise
        return {"context": context(conn.user.id), "response": None}

    def _wsc_subscribe_events(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        event_type = msg.get("event_type")
        if event_type is not None and not isinstance(event_type, str):
            raise _WSError("invalid_format", "expected str for dictionary value @ data['event_type']")
        with self.changed:
            conn.subs[msg["id"]] = ("events", event_type, msg["type"])
            due = [e for e in self._queued_events if event_type in (None, e[0])]
            for e in due:
                self._queued_events.remove(e)

        def after() -> None:
            for etype, data in due:
                self._ws_event(conn, msg["id"], {"event_type": etype, "data": data, "origin": "LOCAL",
                                                 "time_fired": now_iso(), "context": context()}, msg["type"])
        return _Then(None, after)

    def _wsc_unsubscribe_events(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        sub = self._ws_need(msg, "subscription", int)
        with self.changed:
            if conn.subs.pop(sub, None) is None:
                raise _WSError("not_found", "Subscription not found.")
        return None

    def _wsc_core_update(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        allowed = ("latitude", "longitude", "elevation", "unit_system", "location_name", "time_zone",
                   "external_url", "internal_url", "currency", "country", "language", "radius",
                   "update_units")
        self._ws_extra(msg, allowed)
        if "unit_system" in msg and msg["unit_system"] not in UNIT_SYSTEMS:
            raise _WSError("invalid_format", f"value must be one of ['metric', 'us_customary'] @ "
                                             f"data['unit_system']. Got {msg['unit_system']!r}")
        if "time_zone" in msg:
            try:
                import zoneinfo
                zoneinfo.ZoneInfo(str(msg["time_zone"]))
            except (ValueError, KeyError, ImportError, OSError):
                raise _WSError("invalid_format", f"Invalid time zone passed in. Valid options can be found here: "
                                                 f"http://en.wikipedia.org/wiki/List_of_tz_database_time_zones @ "
                                                 f"data['time_zone']. Got {msg['time_zone']!r}") from None
        for key, pattern in (("currency", r"[A-Z]{3}"), ("country", r"[A-Z]{2}")):
            if key in msg and not (isinstance(msg[key], str) and re.fullmatch(pattern, msg[key])):
                raise _WSError("invalid_format", f"Invalid {key} @ data['{key}']. Got {msg[key]!r}")
        if not conn.user.is_admin:
            raise _WSError("unauthorized", "Unauthorized")
        with self.changed:
            for k in allowed:
                if k in msg and k != "update_units":
                    self.config[k] = dict(UNIT_SYSTEMS[msg[k]]) if k == "unit_system" else msg[k]
            self.changed.notify_all()
        return None

    def _wsc_change_password(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        current = self._ws_need(msg, "current_password")
        new = self._ws_need(msg, "new_password")
        self._ws_extra(msg, ("current_password", "new_password"))
        if not self.check_password(conn.user.username, current):
            raise _WSError("invalid_current_password", "Invalid current password")
        self.set_password(conn.user.username, new)
        return None

    def _wsc_registry_display(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        categories = {"config": 0, "diagnostic": 1}
        out = []
        with self.changed:
            for e in self.entity_registry.values():
                item: dict[str, Any] = {"ei": e["entity_id"], "pl": e["platform"]}
                if e["device_id"]:
                    item["di"] = e["device_id"]
                if e["entity_category"]:
                    item["ec"] = categories[e["entity_category"]]
                if e["hidden_by"]:
                    item["hb"] = True
                if e["name"]:
                    item["en"] = e["name"]
                out.append(item)
        return {"entity_categories": {"0": "config", "1": "diagnostic"}, "entities": out}

    def _wsc_registry_list(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        with self.changed:
            return [{"area_id": None, "categories": {}, "config_entry_id": None, "created_at": 0.0,
                     "device_id": e["device_id"], "disabled_by": None, "entity_category": e["entity_category"],
                     "entity_id": e["entity_id"], "has_entity_name": False, "hidden_by": e["hidden_by"],
                     "icon": None, "id": e["id"], "labels": [], "modified_at": 0.0, "name": e["name"],
                     "options": {}, "original_name": None, "platform": e["platform"], "translation_key": None,
                     "unique_id": e["id"]} for e in self.entity_registry.values()]

    def _wsc_devices(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        with self.changed:
            return copy.deepcopy(list(self.devices.values()))

    def _wsc_flow_progress(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        with self.changed:
            return [self._flow_public(f) for f in self.flows.values() if f["context"].get("source") != "user"]

    def _wsc_flow_subscribe(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        with self.changed:
            conn.subs[msg["id"]] = ("flows", None, msg["type"])
            initial = [{"type": None, "flow_id": f["flow_id"], "flow": self._flow_public(f)}
                       for f in self.flows.values() if f["context"].get("source") != "user"]
        return _Then(None, lambda: self._ws_event(conn, msg["id"], initial, msg["type"]))

    def _wsc_backup_info(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        return self._backup_info()

    def _wsc_backup_delete(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        backup_id = self._ws_need(msg, "backup_id")
        with self.changed:
            self.backups.pop(backup_id, None)
            self.changed.notify_all()
        return {"agent_errors": {}}

    def _wsc_backup_restore(self, conn: "_WSConn", msg: dict[str, Any]) -> Any:
        backup_id = self._ws_need(msg, "backup_id")
        agent_id = self._ws_need(msg, "agent_id")
        for key in ("restore_database", "restore_homeassistant"):
            if key in msg:
                self._ws_need(msg, key, bool)
        for key in ("restore_addons", "restore_folders"):
            if key in msg:
                self._ws_need(msg, key, list)
        with self.changed:
            b = self.backups.get(backup_id)
            if b is None or agent_id not in b.agents:
                raise _WSError("home_assistant_error", f"Backup {backup_id} not found in agent {agent_id}")
            self.restores.append({k: copy.deepcopy(v) for k, v in msg.items() if k != "id"})
            if msg.get("restore_homeassistant", True) and b.users is not None:
                self.users = {u["username"]: User(uuid.uuid4().hex, u["username"], u.get("name", u["username"]),
                                                  u["pw_hash"], bool(u.get("is_owner")), True, True)
                              for u in b.users}
                self._refresh.clear()
                self._access.clear()
            self.changed.notify_all()
        if self.restart_on_restore:
            return _Then(None, self._restart_connections)
        return None

    def _restart_connections(self) -> None:
        """What a restart does to the WebSocket clients: "going away"."""
        with self.changed:
            conns = list(self._ws_conns)
        for c in conns:
            c.close(1001, "")


class _WSConn:
    """The server side of one WebSocket connection."""

    def __init__(self, standin: HAStandIn, session: WSSession, sock: socket.socket, rfile: Any):
        self.standin = standin
        self.session = session
        self.sock = sock
        self.rfile = rfile
        self.send_lock = threading.Lock()
        self.inbox: queue.Queue[tuple[int, bytes] | None] = queue.Queue()
        self.subs: dict[int, tuple[str, str | None, str]] = {}
        self.user: User = None  # type: ignore[assignment]
        self.last_id = 0
        self.silent = False
        self.ended = False

    # -- sending ---------------------------------------------------------------------------------------------------
    def _record(self, direction: str, opcode: int, payload: bytes, frames: int = 1, masked: bool = False) -> None:
        with self.standin.changed:
            self.standin.ws_messages.append(WSMessage(time.time(), self.session.id, direction, opcode, payload,
                                                      frames, masked))
            self.standin.changed.notify_all()

    def send_raw(self, data: bytes) -> bool:
        try:
            with self.send_lock:
                self.sock.sendall(data)
            return True
        except OSError:
            self.ended = True
            return False

    def send_message(self, payload: bytes, opcode: int = OP_TEXT, parts: int = 1, mask: bool = False,
                     ping: bytes | None = None, only: int | None = None) -> bool:
        """The message in `parts` frames (a ping before the last one when
        given); with `only`, just its first `only` frames."""
        if self.silent or self.ended:
            return False
        parts = max(1, min(parts, len(payload) or 1))
        size = -(-len(payload) // parts) if payload else 0
        pieces = [payload[i * size:(i + 1) * size] for i in range(parts)] if payload else [b""]
        count = len(pieces) if only is None else min(only, len(pieces))
        frames = []
        pinged = False
        for i, piece in enumerate(pieces[:count]):
            if ping is not None and i == len(pieces) - 1:
                frames.append(ws_frame(OP_PING, ping))
                pinged = True
            frames.append(ws_frame(opcode if i == 0 else OP_CONT, piece, fin=i == len(pieces) - 1, mask=mask))
        if pinged:
            self._record("out", OP_PING, ping or b"")
        self._record("out", opcode, b"".join(pieces[:count]), count, mask)
        try:
            with self.send_lock:
                for f in frames:
                    self.sock.sendall(f)
            return True
        except OSError:
            self.ended = True
            return False

    def close(self, code: int, reason: str) -> None:
        """A close frame, a short wait for the client's, then the end."""
        if self.ended:
            return
        payload = struct.pack(">H", code) + reason.encode()
        self._record("out", OP_CLOSE, payload)
        self.send_raw(ws_frame(OP_CLOSE, payload))
        self.ended = True
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            try:
                item = self.inbox.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if item is None:
                break
        self.drop()

    def drop(self) -> None:
        self.ended = True
        self.standin._shut(self.sock)

    # -- receiving ------------------------------------------------------------------------------------------------
    def _reader(self) -> None:
        """Reads frames: answers pings, collects fragments, puts messages in the inbox."""
        op, parts = None, []
        total = 0
        try:
            while True:
                try:
                    fin, rsv, opcode, masked, payload = ws_read_frame(self.rfile, WS_MAX_MESSAGE)
                except FrameError as e:
                    self._protocol_error(e.code, str(e))
                    return
                if not masked:
                    self._protocol_error(1002, "unmasked frame from the client")
                    return
                if rsv:
                    self._protocol_error(1002, "reserved bits set")
                    return
                if opcode >= 8:
                    if not fin or len(payload) > 125:
                        self._protocol_error(1002, "bad control frame")
                        return
                    self._record("in", opcode, payload, 1, masked)
                    if opcode == OP_PING:
                        if not self.silent:
                            self.send_raw(ws_frame(OP_PONG, payload))
                            self._record("out", OP_PONG, payload)
                    elif opcode == OP_CLOSE:
                        code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                        with self.standin.changed:
                            self.session.client_close = (code, payload[2:].decode("utf-8", "replace"))
                        if not self.ended and not self.silent:
                            echo = payload[:2]
                            self.send_raw(ws_frame(OP_CLOSE, echo))
                            self._record("out", OP_CLOSE, echo)
                        self.ended = True
                        self.standin._shut(self.sock)
                        return
                    elif opcode != OP_PONG:
                        self._protocol_error(1002, f"opcode {opcode}")
                        return
                    continue
                if opcode == OP_CONT:
                    if op is None:
                        self._protocol_error(1002, "continuation without a start")
                        return
                elif opcode in (OP_TEXT, OP_BINARY):
                    if op is not None:
                        self._protocol_error(1002, "new message inside a fragmented one")
                        return
                    op, parts, total = opcode, [], 0
                else:
                    self._protocol_error(1002, f"opcode {opcode}")
                    return
                parts.append(payload)
                total += len(payload)
                if total > WS_MAX_MESSAGE:
                    self._protocol_error(1009, "message too big")
                    return
                if fin:
                    message = b"".join(parts)
                    self._record("in", op, message, len(parts), masked)
                    if op == OP_TEXT:
                        try:
                            message.decode("utf-8")
                        except UnicodeDecodeError:
                            self._protocol_error(1007, "text not UTF-8")
                            return
                    self.inbox.put((op, message))
                    op, parts = None, []
        except (EOFError, OSError, ValueError):
            pass
        finally:
            self.inbox.put(None)

    def _protocol_error(self, code: int, what: str) -> None:
        with self.standin.changed:
            self.session.protocol_errors.append(what)
        if not self.ended:
            payload = struct.pack(">H", code)
            self.send_raw(ws_frame(OP_CLOSE, payload))
            self._record("out", OP_CLOSE, payload)
        self.ended = True
        self.standin._shut(self.sock)

    def _next(self, timeout: float | None) -> tuple[int, bytes] | None:
        """The next message; None when the client left, the server closes or the time is up."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self.standin.closing.is_set():
            wait = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
            if wait <= 0:
                return None
            try:
                return self.inbox.get(timeout=wait)
            except queue.Empty:
                continue
        return None

    def run(self) -> None:
        st = self.standin
        threading.Thread(target=self._reader, daemon=True).start()
        try:
            if not st._ws_send(self, "hello", {"type": "auth_required", "ha_version": st.version}, None):
                self._idle()
                return
            item = self._next(st.ws_auth_timeout)
            if item is None or self.ended:
                self.close(1000, "")   # no auth message in time, or the client left
                return
            try:
                msg = json.loads(item[1])
            except ValueError:
                msg = None
            if not st._ws_auth(self, msg):
                self._idle()
                return
            while not self.ended:
                item = self._next(None)
                if item is None:
                    return
                if self.silent:
                    continue
                op, payload = item
                if op != OP_TEXT:
                    self.close(1003, "")
                    return
                try:
                    msg = json.loads(payload)
                except ValueError:
                    self.close(1000, "")
                    return
                if not st._ws_command(self, msg):
                    self._idle()
                    return
        finally:
            self.drop()

    def _idle(self) -> None:
        """A connection gone silent stays open (its frames still recorded)
        until the client leaves or the server closes."""
        while self.silent and not self.ended:
            if self._next(None) is None:
                return


# -- by hand ------------------------------------------------------------------------------------------------------

def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8123)
    p.add_argument("--fresh", action="store_true", help="a server that still needs onboarding")
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD")
    args = p.parse_args(argv)
    users = dict(u.split(":", 1) for u in args.user)
    ha = HAStandIn(args.host, args.port, onboarding=() if args.fresh else None, users=users)
    print(json.dumps({"event": "listening", "url": ha.url}), flush=True)
    seen = 0
    try:
        while True:
            with ha.changed:
                ha.changed.wait(0.5)
                new = ha.requests[seen:]
                seen = len(ha.requests)
            for r in new:
                print(json.dumps({"event": "request", "method": r.method, "target": r.target, "status": r.status,
                                  "fault": r.fault}, ensure_ascii=False), flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        ha.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
