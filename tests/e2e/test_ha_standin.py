"""The Home Assistant stand-in that the agent's tests talk to.

The official WebSocket client (with ws under Node) must accept its dialogue:
tokens, authentication, reads, a service call with its event, refusals, and
every scripted frame fault must reach a strict WebSocket reader as the fault
it claims to be. The rest is checked where the agent's tests rely on it:
onboarding, the login flow, the token grants, the HTTP faults, backups and
their restore, the core settings and the relayed config flows.
"""
from __future__ import annotations

import base64
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import urllib.parse
from pathlib import Path
from typing import Any, Callable

import pytest

from ha_standin import OP_CLOSE, OP_PING, OP_PONG, OP_TEXT, STEPS, HAStandIn, ws_frame, ws_read_frame

HERE = Path(__file__).resolve().parent
HA_JS = HERE / "fakes" / "ha_js"
CLIENT_ID = "http://127.0.0.1:9/ha/"
PASSWORD = "0123456789abcdef"


# -- helpers ------------------------------------------------------------------------------------------------------

def node_client() -> str:
    """The node binary, with the pinned client packages installed. Missing
    ones skip the test on a developer's machine and fail it under CI."""
    problems = []
    node = shutil.which("node")
    if node is None:
        problems.append("no node")
    lock = json.loads((HA_JS / "package-lock.json").read_text())["packages"]
    for pkg in ("home-assistant-js-websocket", "ws"):
        manifest = HA_JS / "node_modules" / pkg / "package.json"
        want = lock[f"node_modules/{pkg}"]["version"]
        have = json.loads(manifest.read_text())["version"] if manifest.exists() else None
        if have != want:
            problems.append(f"{pkg} {have or 'missing'} (pinned {want})")
    if problems:
        why = f"{'; '.join(problems)}: scripts/bootstrap installs node and runs npm ci in {HA_JS}"
        if os.environ.get("CI"):
            pytest.fail(why)
        pytest.skip(why)
    assert node is not None
    return node


def run_client(args: dict[str, Any]) -> dict[str, Any]:
    p = subprocess.run([node_client(), str(HA_JS / "check.mjs"), json.dumps(args)], capture_output=True,
                       text=True, timeout=60, cwd=HA_JS)
    assert p.returncode == 0, f"the client failed:\n{p.stderr}"
    return json.loads(p.stdout)


def call(ha: HAStandIn, method: str, path: str, *, body: Any = None, form: dict[str, str] | None = None,
         token: str | None = None, timeout: float = 5.0,
         content_type: str = "application/json") -> tuple[int, dict[str, str], bytes]:
    """One request, redirects not followed: (status, lower-case headers, body)."""
    headers = {}
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        headers["Content-Type"] = content_type
    if form is not None:
        data = urllib.parse.urlencode(sorted(form.items())).encode()
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    if token is not None:
        headers["Authorization"] = "Bearer " + token
    conn = http.client.HTTPConnection(ha.host, ha.port, timeout=timeout)
    try:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def login(ha: HAStandIn, username: str, password: str, client_id: str = CLIENT_ID) -> dict[str, Any]:
    """The login flow's last answer."""
    status, _, body = call(ha, "POST", "/auth/login_flow",
                           body={"client_id": client_id, "handler": ["homeassistant", None], "redirect_uri": client_id})
    assert status == 200, body
    flow_id = json.loads(body)["flow_id"]
    status, _, body = call(ha, "POST", f"/auth/login_flow/{flow_id}",
                           body={"client_id": client_id, "password": password, "username": username})
    assert status == 200, body
    return json.loads(body)


def ws_command(ha: HAStandIn, token: str, command: dict[str, Any],
               closing: bool = False) -> tuple[dict[str, Any], bytes | None]:
    """One command over a plain WebSocket: its reply and, when `closing`,
    the payload of the close frame that followed it."""
    with socket.create_connection((ha.host, ha.port), timeout=5) as s:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(f"GET /api/websocket HTTP/1.1\r\nHost: {ha.address}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        f = s.makefile("rb")
        assert f.readline().startswith(b"HTTP/1.1 101")
        while f.readline() not in (b"\r\n", b""):
            pass

        def receive() -> tuple[int, bytes]:
            while True:
                _, _, opcode, _, payload = ws_read_frame(f, 1 << 24)
                if opcode in (OP_TEXT, OP_CLOSE):
                    return opcode, payload

        def send(message: dict[str, Any]) -> None:
            s.sendall(ws_frame(OP_TEXT, json.dumps(message).encode(), mask=True))

        assert json.loads(receive()[1])["type"] == "auth_required"
        send({"type": "auth", "access_token": token})
        assert json.loads(receive()[1])["type"] == "auth_ok"
        send(dict(command, id=1))
        reply = json.loads(receive()[1])
        if not closing:
            return reply, None
        opcode, payload = receive()
        return reply, payload if opcode == OP_CLOSE else None


def grant(ha: HAStandIn, **form: str) -> tuple[int, dict[str, Any]]:
    status, _, body = call(ha, "POST", "/auth/token", form=form)
    return status, json.loads(body)


@pytest.fixture
def ha():
    with HAStandIn(users={"home": PASSWORD}) as server:
        yield server


# -- the official client ----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def dialogue():
    """One run of the library against a server with the default entities;
    the config reply comes in three frames with a ping before the last."""
    with HAStandIn(users={"home": PASSWORD}) as server:
        entry = login(server, "home", PASSWORD)
        assert entry["type"] == "create_entry"
        server.ws_fault("fragment", command="get_config", parts=3, ping=b"frag-ping")
        server.add_flow("yeelight", host="127.0.0.5", title="Bar strip")
        server.queue_event("seat_changed", {"seat": 7})
        before = {eid: st["state"] for eid, st in server.states.items()}
        out = run_client({"mode": "dialogue", "url": server.url, "clientId": CLIENT_ID, "authCode": entry["result"],
                          "badToken": "not-a-token", "queuedEvent": "seat_changed",
                          "call": {"domain": "light", "service": "turn_off", "data": {}, "entity": "light.bar"}})
        yield server, out, before


def test_client_takes_tokens_and_refreshes_them(dialogue):
    ha, out, _ = dialogue
    tokens, refreshed = out["tokens"], out["refreshed"]
    assert tokens["tokenType"] == "Bearer" and tokens["expiresIn"] == 1800
    assert tokens["refresh"] in ha.refresh_tokens("home")
    # The library sends multipart forms; both grants were understood.
    grants = [(r.form().get("grant_type"), r.status) for r in ha.requests_to("/auth/token")]
    assert grants[:2] == [("authorization_code", 200), ("refresh_token", 200)]
    assert refreshed["access"] != tokens["access"] and refreshed["refresh"] == tokens["refresh"]
    assert refreshed["expiresIn"] == 1800 and refreshed["version"] == ha.version
    for token in (tokens["access"], refreshed["access"]):
        user = ha.access_token_user(token)
        assert user is not None and user.username == "home"


def test_client_reads_what_the_server_holds(dialogue):
    ha, out, before = dialogue
    assert out["haVersion"] == ha.version
    assert {s["entity_id"]: s["state"] for s in out["states"]} == before
    assert out["config"] == ha.config
    assert out["serviceDomains"] == sorted(ha.services)
    assert out["user"]["name"] == "home" and out["user"]["is_owner"] is True
    # The config reply was the fragmented one; ws answered the ping between fragments.
    sent = [m for m in ha.ws_messages if m.direction == "out" and m.frames == 3]
    assert len(sent) == 1 and json.loads(sent[0].payload)["result"]["version"] == ha.version
    assert [m.payload for m in ha.ws_frames(OP_PING, "out")] == [b"frag-ping"]
    assert [m.payload for m in ha.ws_frames(OP_PONG, "in")] == [b"frag-ping"]
    # Every client frame was masked and well formed; ids only ever increased.
    assert all(not s.protocol_errors for s in ha.ws_sessions)
    assert not [m for m in ha.ws_sent("result") if not m["success"] and m["error"]["code"] == "id_reuse"]


def test_client_service_call_changes_state_and_fires_the_event(dialogue):
    ha, out, _ = dialogue
    assert out["callResult"]["context"]["user_id"] == ha.users["home"].id
    call_ = [c for c in ha.service_calls if c["via"] == "websocket"]
    assert [(c["domain"], c["service"], c["data"]) for c in call_] == [("light", "turn_off",
                                                                         {"entity_id": "light.bar"})]
    assert ha.get_state("light.bar")["state"] == "off"
    ev = [e for e in out["events"] if e["data"]["entity_id"] == "light.bar"]
    assert ev and ev[0]["event_type"] == "state_changed"
    assert (ev[0]["data"]["old_state"]["state"], ev[0]["data"]["new_state"]["state"]) == ("on", "off")
    assert out["ping"] == "pong"


def test_client_subscriptions_get_their_first_event(dialogue):
    ha, out, _ = dialogue
    (flow_id,) = ha.flows
    assert out["flows"] == [{"type": None, "flow_id": flow_id, "flow": {
        "flow_id": flow_id, "handler": "yeelight", "step_id": "discovery_confirm",
        "context": {"source": "zeroconf", "unique_id": "127.0.0.5", "title_placeholders": {"name": "Bar strip"}}}}]
    assert (out["queued"]["event_type"], out["queued"]["data"]) == ("seat_changed", {"seat": 7})
    # The library's unsubscribes were understood.
    unsubscribed = ha.ws_received("unsubscribe_events")
    assert len(unsubscribed) == 3
    assert all(m["success"] for m in ha.ws_sent("result") if m["id"] in {u["id"] for u in unsubscribed})


def test_client_refusals(dialogue):
    ha, out, _ = dialogue
    assert out["unknown"] == {"code": "unknown_command", "message": "Unknown command."}
    # ERR_INVALID_AUTH (2) for a bad access token: auth_invalid, then the server closed.
    assert out["badToken"] == {"code": 2}
    invalid = [s for s in ha.ws_sessions if s.auth == "invalid"]
    assert len(invalid) == 1 and not invalid[0].open
    assert "auth_invalid" in [m.get("type") for m in ha.ws_sent()]
    # And for a refresh token the server does not know: 400 invalid_grant.
    assert out["badRefresh"] == {"code": 2}
    bad = [r for r in ha.requests_to("/auth/token") if r.form().get("refresh_token") == "no-such-refresh-token"]
    assert bad and {(r.status, r.reply) for r in bad} == {(400, b'{"error":"invalid_grant"}')}


FRAME_CASES: list[tuple[str, str, dict[str, Any], str, Callable[[dict[str, Any]], bool]]] = [
    # fault kind, stage, options, command, what a strict reader saw
    ("binary", "result", {}, "config/device_registry/list",
     lambda g: g["messages"][-1]["binary"] and g["messages"][-1]["type"] == "result"),
    ("masked", "result", {}, "config_entries/flow/progress",
     lambda g: "Invalid WebSocket frame: MASK must be clear" in g["errors"]),
    ("close", "result", {"code": 4001, "reason": "bye"}, "backup/info",
     lambda g: (g["closeCode"], g["closeReason"]) == (4001, "bye") and len(g["messages"]) == 2),
    ("huge", "result", {"size": 300_000, "parts": 2}, "config/entity_registry/list",
     lambda g: g["messages"][-1]["length"] == 300_000 and g["messages"][-1]["success"]),
    ("oversize", "result", {}, "get_states", lambda g: "Max payload size exceeded" in g["errors"]),
    ("oversize", "result", {"size": 8 << 20}, "get_states",    # at the limit: ws waits for the payload
     lambda g: g["errors"] == ["timed out"]),
    ("fragment", "result", {"parts": 4, "ping": "in-between"}, "get_config",
     lambda g: g["pings"] == ["in-between"] and g["messages"][-1]["success"]),
    ("fragment", "result", {"parts": 3, "close_after": 2, "code": 1011}, "get_config",
     lambda g: len(g["messages"]) == 2 and g["closeCode"] == 1011),
    ("fragment", "result", {"parts": 3, "drop_after": 1}, "get_config",
     lambda g: len(g["messages"]) == 2 and g["closeCode"] == 1006),
    ("ping", "result", {"payload": "before"}, "ping",
     lambda g: g["pings"] == ["before"] and g["messages"][-1]["type"] == "pong"),
    ("replace", "hello", {"message": {"type": "hello"}}, "ping",
     lambda g: [m["type"] for m in g["messages"]] == ["hello"]),
    ("auth_invalid", "auth", {}, "ping",
     lambda g: [m["type"] for m in g["messages"]] == ["auth_required", "auth_invalid"] and g["closeCode"] == 1000),
    ("drop", "hello", {}, "ping", lambda g: g["messages"] == [] and g["closeCode"] == 1006),
    ("silent", "result", {}, "ping",
     lambda g: [m["type"] for m in g["messages"]] == ["auth_required", "auth_ok"] and "timed out" in g["errors"]),
    ("status", "handshake", {"status": 403}, "ping", lambda g: "Unexpected server response: 403" in g["errors"]),
    ("bad_accept", "handshake", {}, "ping", lambda g: "Invalid Sec-WebSocket-Accept header" in g["errors"]),
]


@pytest.mark.parametrize("kind,stage,opts,command,seen", FRAME_CASES,
                         ids=[f"{c[1]}-{c[0]}-{'-'.join(f'{k}={v}' for k, v in c[2].items())}".rstrip("-")
                              for c in FRAME_CASES])
def test_frame_faults_as_a_strict_reader_sees_them(ha, kind, stage, opts, command, seen):
    fault = ha.ws_fault(kind, stage=stage, command=None if stage in ("hello", "auth", "handshake") else command,
                        **opts)
    got = run_client({"mode": "frames", "url": ha.url, "token": ha.long_lived_token("home"), "command": command,
                      "timeout": 3000})
    assert fault.used == 1
    assert seen(got), got


# -- REST: what the agent's tests rely on ------------------------------------------------------------------------

def test_onboarding_as_a_fresh_server_does_it():
    with HAStandIn(onboarding=()) as ha:
        status, _, body = call(ha, "GET", "/api/onboarding")
        assert status == 200 and json.loads(body) == [{"step": s, "done": False} for s in STEPS]
        user = {"client_id": CLIENT_ID, "language": "zh-Hans", "name": "Kelvo", "password": PASSWORD,
                "username": "orbix"}
        assert call(ha, "POST", "/api/onboarding/users", body=dict(user, language=None))[0] == 400
        status, _, body = call(ha, "POST", "/api/onboarding/users", body=user)
        assert status == 200
        # The owner exists from now on; a second one is refused as the real server does.
        assert call(ha, "POST", "/api/onboarding/users", body=user)[0] == 403
        status, tokens = grant(ha, client_id=CLIENT_ID, code=json.loads(body)["auth_code"],
                               grant_type="authorization_code")
        assert status == 200 and tokens["token_type"] == "Bearer" and tokens["refresh_token"]
        token = tokens["access_token"]
        assert call(ha, "POST", "/api/onboarding/integration", token=token,
                    body={"client_id": CLIENT_ID, "redirect_uri": "http://127.0.0.2:9/ha/"})[0] == 400
        replies = {}
        for step, payload in (("core_config", {}), ("analytics", {}),
                              ("integration", {"client_id": CLIENT_ID, "redirect_uri": CLIENT_ID})):
            path = f"/api/onboarding/{step}"
            assert call(ha, "POST", path, body=payload)[0] == 401, step
            status, _, replies[step] = call(ha, "POST", path, body=payload, token=token)
            assert status == 200, (step, replies[step])
            assert call(ha, "POST", path, body=payload, token=token)[0] == 403, step
        status, again = grant(ha, client_id=CLIENT_ID, code=json.loads(replies["integration"])["auth_code"],
                              grant_type="authorization_code")
        assert status == 200 and ha.access_token_user(again["access_token"]).username == "orbix"
        status, _, body = call(ha, "GET", "/api/onboarding")
        assert json.loads(body) == [{"step": s, "done": True} for s in STEPS]
        assert ha.users["orbix"].is_owner and ha.check_password("orbix", PASSWORD)


@pytest.mark.parametrize("onboarding,status,user_done", [
    (None, 404, None),          # onboarded before it started: no onboarding views
    ((), 200, False),           # fresh: the owner must be created
    (("user",), 200, True),     # the owner exists, later steps open
])
def test_what_the_probe_reads(onboarding, status, user_done):
    with HAStandIn(onboarding=onboarding) as ha:
        got, _, body = call(ha, "GET", "/api/onboarding")
        assert got == status
        if user_done is not None:
            assert {s["step"]: s["done"] for s in json.loads(body)}["user"] is user_done
        got, headers, body = call(ha, "GET", "/manifest.json")
        assert got == 200 and b"Home Assistant" in body
        assert "home assistant" in json.loads(body)["name"].lower()


def test_login_flow(ha):
    start = {"client_id": CLIENT_ID, "handler": ["homeassistant", None], "redirect_uri": CLIENT_ID}
    for body, status in ((dict(start, handler=["command_line", None]), 404),
                         (dict(start, redirect_uri="http://127.0.0.2:9/ha/"), 400),
                         ({k: v for k, v in start.items() if k != "handler"}, 400)):
        assert call(ha, "POST", "/auth/login_flow", body=body)[0] == status, body
    assert login(ha, "home", "wrong-password")["errors"] == {"base": "invalid_auth"}
    assert login(ha, "nobody", PASSWORD)["errors"] == {"base": "invalid_auth"}

    status, _, body = call(ha, "POST", "/auth/login_flow", body=start)
    flow_id = json.loads(body)["flow_id"]
    step = f"/auth/login_flow/{flow_id}"
    status, _, body = call(ha, "POST", step, body={"client_id": CLIENT_ID, "password": "x", "username": "home"})
    assert json.loads(body)["type"] == "form" and json.loads(body)["flow_id"] == flow_id
    # The same flow takes the right password after a wrong one, then is gone.
    status, _, body = call(ha, "POST", step, body={"client_id": CLIENT_ID, "password": PASSWORD, "username": "home"})
    entry = json.loads(body)
    assert entry["type"] == "create_entry" and entry["result"]
    assert call(ha, "POST", step, body={"client_id": CLIENT_ID, "password": PASSWORD, "username": "home"})[0] == 404

    # The code belongs to its client: another client's try leaves it usable once.
    status, reply = grant(ha, client_id="http://127.0.0.2:9/ha/", code=entry["result"],
                          grant_type="authorization_code")
    assert (status, reply) == (400, {"error": "invalid_request", "error_description": "Invalid code"})
    assert grant(ha, client_id=CLIENT_ID, code=entry["result"], grant_type="authorization_code")[0] == 200
    assert grant(ha, client_id=CLIENT_ID, code=entry["result"], grant_type="authorization_code")[0] == 400


def test_token_grants(ha):
    first = ha.issue_tokens("home", CLIENT_ID)
    refresh = first["refresh_token"]
    code = ha.auth_code("home", CLIENT_ID)
    cases = [
        ({"grant_type": "refresh_token", "refresh_token": refresh, "client_id": CLIENT_ID}, 200, None),
        ({"grant_type": "refresh_token", "refresh_token": "nope", "client_id": CLIENT_ID}, 400,
         {"error": "invalid_grant"}),
        ({"grant_type": "refresh_token", "refresh_token": refresh, "client_id": "http://127.0.0.2:9/ha/"}, 400,
         {"error": "invalid_request"}),
        ({"grant_type": "refresh_token", "client_id": CLIENT_ID}, 400, {"error": "invalid_request"}),
        ({"grant_type": "authorization_code", "code": code, "client_id": "not a url"}, 400,
         {"error": "invalid_request", "error_description": "Invalid client id"}),
        ({"grant_type": "authorization_code", "code": "nope", "client_id": CLIENT_ID}, 400,
         {"error": "invalid_request", "error_description": "Invalid code"}),
        ({"grant_type": "password", "client_id": CLIENT_ID}, 400, {"error": "unsupported_grant_type"}),
    ]
    for form, status, reply in cases:
        got_status, got = grant(ha, **form)
        assert got_status == status, form
        if reply is not None:
            assert got == reply, form
    status, refreshed = grant(ha, **cases[0][0])
    # A refresh answers a new access token and no refresh token.
    assert set(refreshed) == {"access_token", "token_type", "expires_in"}
    assert refreshed["access_token"] != first["access_token"]
    assert ha.access_token_user(refreshed["access_token"]).username == "home"


def test_access_tokens_as_scripted(ha):
    ha.access_token_lifetime = 5
    tokens = ha.issue_tokens("home", CLIENT_ID)
    assert tokens["expires_in"] == 5
    assert call(ha, "GET", "/api/", token=tokens["access_token"])[:3:2] == (200, b'{"message":"API running."}')
    ha.expire_access_tokens()
    assert call(ha, "GET", "/api/", token=tokens["access_token"])[:3:2] == (401, b"401: Unauthorized")
    status, refreshed = grant(ha, grant_type="refresh_token", refresh_token=tokens["refresh_token"],
                              client_id=CLIENT_ID)
    assert status == 200 and refreshed["expires_in"] == 5
    ha.fail_auth(2)
    assert [call(ha, "GET", "/api/config", token=refreshed["access_token"])[0] for _ in range(3)] == [401, 401, 200]
    # A token with control characters comes out of the token endpoint as it is, and is valid.
    odd = "abc\r\nX-Injected: 1\x00"
    ha.next_tokens(access=odd)
    status, reply = grant(ha, grant_type="refresh_token", refresh_token=tokens["refresh_token"], client_id=CLIENT_ID)
    assert reply["access_token"] == odd and ha.access_token_user(odd).username == "home"
    ha.revoke_refresh_tokens("home")
    assert ha.access_token_user(refreshed["access_token"]) is None


def _outcome(ha: HAStandIn, token: str, path: str) -> Any:
    try:
        return call(ha, "GET", path, token=token, timeout=1.0)
    except (OSError, http.client.HTTPException) as e:
        return e


HTTP_FAULTS: list[tuple[str, Callable[[HAStandIn], Any], str, Callable[[Any], bool]]] = [
    ("redirect", lambda ha: ha.redirect("/api/", "/api/other"), "/api/",
     lambda o: o[0] == 302 and o[1]["location"] == "/api/other"),
    ("redirect-loop", lambda ha: ha.redirect_loop("/api/states"), "/api/states",
     lambda o: o[0] == 302 and o[1]["location"] == "/api/states"),
    ("not-json", lambda ha: ha.fault("/api/config", body="<html>busy</html>", content_type="text/html"),
     "/api/config", lambda o: o[0] == 200 and o[2] == b"<html>busy</html>"),
    ("wrong-type", lambda ha: ha.fault("/api/config", json_body={"version": 2025}), "/api/config",
     lambda o: json.loads(o[2]) == {"version": 2025}),
    ("empty-204", lambda ha: ha.fault("/api/states", status=204, body=b""), "/api/states",
     lambda o: o[0] == 204 and o[2] == b""),
    ("status-500", lambda ha: ha.fault("/api/*", status=500, body="500 Internal Server Error"), "/api/states",
     lambda o: o[0] == 500),
    ("huge", lambda ha: ha.fault("/api/states", huge=(8 << 20) + 1), "/api/states",
     lambda o: int(o[1]["content-length"]) == len(o[2]) == (8 << 20) + 1 and len(json.loads(o[2])) == (8 << 20) - 1),
    ("drop", lambda ha: ha.fault("/api/config", drop=True), "/api/config",
     lambda o: isinstance(o, (ConnectionError, http.client.RemoteDisconnected))),
    ("hang", lambda ha: ha.fault("/api/config", hang=True), "/api/config", lambda o: isinstance(o, TimeoutError)),
    ("stall", lambda ha: ha.fault("/api/config", stall=10), "/api/config", lambda o: isinstance(o, TimeoutError)),
]


@pytest.mark.parametrize("setup,path,seen", [c[1:] for c in HTTP_FAULTS], ids=[c[0] for c in HTTP_FAULTS])
def test_http_faults(ha, setup, path, seen):
    token = ha.long_lived_token("home")
    fault = setup(ha)
    assert seen(_outcome(ha, token, path))
    assert fault.used == 1 and ha.requests_to(path)[-1].fault == fault.label
    # Used once, the next request is answered normally (a loop stays).
    status = _outcome(ha, token, path)[0]
    assert status == (302 if fault.times is None else 200)


def test_backup_round_trip_and_restore(ha):
    token = ha.long_lived_token("home")
    assert call(ha, "POST", "/api/services/hassio/backup_full", body={"name": "nightly"}, token=token)[0] == 200
    (listed,) = ws_command(ha, token, {"type": "backup/info"})[0]["result"]["backups"]
    backup_id, size = listed["backup_id"], listed["agents"]["hassio.local"]["size"]
    assert listed["name"] == "nightly"
    status, _, tar = call(ha, "GET", f"/api/backup/download/{backup_id}?agent_id=hassio.local", token=token)
    assert status == 200 and len(tar) == size
    assert call(ha, "GET", f"/api/backup/download/{backup_id}?agent_id=other", token=token)[0] == 404
    assert ws_command(ha, token, {"type": "backup/delete", "backup_id": backup_id})[0]["success"]
    assert ws_command(ha, token, {"type": "backup/info"})[0]["result"]["backups"] == []

    # Uploaded again, the tar keeps its id, as the restore relies on.
    def upload(data: bytes) -> tuple[int, bytes]:
        boundary = "b0undary"
        body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="orbix-restore.tar"\r\n'
                f"Content-Type: application/x-tar\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
        status, _, reply = call(ha, "POST", "/api/backup/upload?agent_id=hassio.local", body=body, token=token,
                                content_type=f"multipart/form-data; boundary={boundary}")
        return status, reply
    assert upload(tar) == (200, json.dumps({"backup_id": backup_id}, separators=(",", ":")).encode())
    assert upload(b"not a tar")[0] == 500
    (listed,) = ws_command(ha, token, {"type": "backup/info"})[0]["result"]["backups"]
    assert (listed["backup_id"], listed["agents"]["hassio.local"]["size"]) == (backup_id, size)

    # The password changes after the backup; the restore brings the backup's back.
    change = {"type": "config/auth_provider/homeassistant/change_password", "current_password": "wrong",
              "new_password": "changed-password"}
    assert ws_command(ha, token, change)[0]["error"]["code"] == "invalid_current_password"
    assert ws_command(ha, token, dict(change, current_password=PASSWORD))[0]["success"]
    assert ha.check_password("home", "changed-password")
    reply, closed = ws_command(ha, token, {
        "type": "backup/restore", "backup_id": backup_id, "agent_id": "hassio.local", "restore_homeassistant": True,
        "restore_database": True, "restore_addons": [], "restore_folders": []}, closing=True)
    assert reply["success"] and struct.unpack(">H", closed[:2]) == (1001,)
    assert ha.check_password("home", PASSWORD) and not ha.check_password("home", "changed-password")
    assert ha.access_token_user(token) is None


@pytest.mark.parametrize("command,error", [
    ({"time_zone": "Asia/Shanghai", "country": "CN", "language": "zh-Hans", "unit_system": "metric",
      "currency": "CNY"}, None),
    ({"unit_system": "imperial-ish"}, "invalid_format"),
    ({"time_zone": "Asia/Atlantis"}, "invalid_format"),
    ({"currency": "yuan"}, "invalid_format"),
    ({"colour": "red"}, "invalid_format"),
])
def test_core_settings(ha, command, error):
    before = dict(ha.config)
    reply, _ = ws_command(ha, ha.long_lived_token("home"), dict(command, type="config/core/update"))
    if error is None:
        assert reply["success"] and {k: ha.config[k] for k in command} == {**command, "unit_system":
                                                                          ha.config["unit_system"]}
        assert ha.config["unit_system"]["temperature"] == "°C"
    else:
        assert reply["error"]["code"] == error and ha.config == before


def test_config_entry_flows(ha):
    token = ha.long_lived_token("home")
    flow_path = "/api/config/config_entries/flow"
    assert call(ha, "POST", flow_path, body={"handler": "no_such_integration"}, token=token)[0] == 404

    def start() -> str:
        status, _, body = call(ha, "POST", flow_path, body={"handler": "yeelight", "show_advanced_options": False},
                               token=token)
        form = json.loads(body)
        assert status == 200 and (form["type"], form["step_id"]) == ("form", "user")
        return form["flow_id"]
    flow_id = start()
    assert call(ha, "POST", f"{flow_path}/{flow_id}", body={}, token=token)[0] == 400
    status, _, body = call(ha, "POST", f"{flow_path}/{flow_id}", body={"host": "127.0.0.9"}, token=token)
    created = json.loads(body)
    assert created["type"] == "create_entry" and created["result"]["domain"] == "yeelight"
    assert call(ha, "GET", f"{flow_path}/{flow_id}", token=token)[0] == 404
    status, _, body = call(ha, "POST", f"{flow_path}/{start()}", body={"host": "127.0.0.9"}, token=token)
    assert json.loads(body)["reason"] == "already_configured"

    entry = f"/api/config/config_entries/entry/{created['result']['entry_id']}"
    status, _, body = call(ha, "GET", "/api/config/config_entries/entry?domain=yeelight", token=token)
    assert [e["entry_id"] for e in json.loads(body)] == [created["result"]["entry_id"]]
    assert call(ha, "DELETE", entry, token=token)[::2] == (200, b'{"require_restart":false}')
    assert call(ha, "DELETE", entry, token=token)[0] == 404
    assert call(ha, "PUT", entry, token=token)[0] == 405


@pytest.mark.parametrize("scripted,body_read,ran", [
    ({"drop_unread": True}, False, False),           # the request was not fully sent
    ({"drop": True}, True, False),                   # read, then the connection ends
    ({"drop": True, "handle": True}, True, True),    # the update starts, the answer never comes
])
def test_dropped_service_calls(ha, scripted, body_read, ran):
    path = "/api/services/update/install"
    fault = ha.fault(path, **scripted)
    body = json.dumps({"entity_id": "update.home_assistant_core_update", "pad": "x" * (1 << 20)}).encode()
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        call(ha, "POST", path, body=body, token=ha.long_lived_token("home"))
    (rec,) = ha.requests_to(path)
    assert (rec.fault, rec.status, rec.body == body) == (fault.label, None, body_read)
    assert ha.get_state("update.home_assistant_core_update")["attributes"]["in_progress"] is ran
