"""The agent's Home Assistant client (REST and WebSocket) against the
Home Assistant stand-in, driven through the hv-ha-client tool: onboarding a
fresh server, the login flow, token refresh under concurrent callers,
redirects and errors returned as they are, and one-command WebSocket
exchanges with their failures.
"""
from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from ha_standin import OP_PONG, HAStandIn

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("HV_BUILD_DIR", SOURCE / "build" / "default"))
TOOL = BUILD / "tests" / "hv-ha-client"
CLIENT_ID = "https://cloud.test/ha/"


def run(*args: str, timeout: float = 60) -> dict:
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is missing: build the default preset first")
    p = subprocess.run([str(TOOL), *args, "--client-id", CLIENT_ID], capture_output=True, text=True, timeout=timeout)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


@pytest.fixture
def fresh():
    with HAStandIn(onboarding=()) as ha:
        yield ha


@pytest.fixture
def server():
    with HAStandIn(users={"orbix": "s3cret-pass"}) as ha:
        yield ha


def test_a_fresh_server_is_found_onboarded_and_answers(fresh):
    probed = run("probe", fresh.address)
    assert probed == {"ok": True, "base": fresh.url, "needs_onboard": True}

    got = run("onboard", fresh.url, "orbix", "0123456789abcdef")
    assert got["ok"] is True, got
    tokens = got["tokens"]
    assert tokens["access"] and tokens["refresh"] and tokens["expires_in"] == 1800
    assert fresh.check_password("orbix", "0123456789abcdef")
    # The owner account, then the three remaining steps in order.
    posted = [r.path for r in fresh.requests if r.method == "POST" and r.path.startswith("/api/onboarding/")]
    assert posted == ["/api/onboarding/users", "/api/onboarding/core_config", "/api/onboarding/analytics",
                      "/api/onboarding/integration"]
    users = fresh.requests_to("/api/onboarding/users")[0].json()
    assert users == {"client_id": CLIENT_ID, "language": "zh-Hans", "name": "Kelvo", "password": "0123456789abcdef",
                     "username": "orbix"}
    assert run("probe", fresh.address)["needs_onboard"] is False

    # A second owner account is refused, as the server refuses it.
    again = run("onboard", fresh.url, "other", "0123456789abcdef")
    assert again["ok"] is False and again["tokens"] is None
    assert again["error"].startswith("创建账号失败（HTTP 403）")

    # The tokens work: states through the REST API.
    r = run("request", fresh.url, "GET", "/api/", "--access", tokens["access"], "--refresh", tokens["refresh"])
    [one] = r["results"]
    assert one["ok"] is True and json.loads(one["body"]) == {"message": "API running."}, r


def test_login_refresh_once_for_ten_callers_and_errors_as_they_are(server):
    assert run("login", server.url, "orbix", "wrong")["error"] == "Home Assistant 账号或密码错误"
    got = run("login", server.url, "orbix", "s3cret-pass")
    assert got["ok"] is True, got
    refresh = got["tokens"]["refresh"]

    # An access token past its time: ten callers at once, one refresh.
    before = len(server.requests_to("/auth/token"))
    r = run("request", server.url, "GET", "/api/config", "--access", got["tokens"]["access"], "--refresh", refresh,
            "--expires-in", "0", "--parallel", "10")
    assert [x["ok"] for x in r["results"]] == [True] * 10, r
    assert json.loads(r["results"][0]["body"])["version"] == server.version
    assert len(server.requests_to("/auth/token")) == before + 1
    assert r["tokens"]["refresh"] == refresh

    # A 401 after the refresh is the caller's to see; so is a redirect,
    # returned as it is (not followed).
    server.fail_auth(1)
    r = run("request", server.url, "GET", "/api/states", "--refresh", refresh)
    assert r["results"][0]["error"].startswith("HA GET /api/states → HTTP 401"), r
    server.redirect("/api/config", "/api/elsewhere")
    r = run("request", server.url, "GET", "/api/config", "--refresh", refresh)
    assert r["results"][0]["error"] == "HA GET /api/config → HTTP 302：", r
    assert server.requests_to("/api/elsewhere") == []

    # A refresh token the server no longer knows.
    server.revoke_refresh_tokens()
    r = run("request", server.url, "GET", "/api/config", "--refresh", refresh)
    assert r["results"][0]["error"].startswith("获取令牌失败（HTTP 400）"), r


def test_websocket_commands_and_their_failures(server):
    tokens = run("login", server.url, "orbix", "s3cret-pass")["tokens"]
    auth = ["--access", tokens["access"], "--refresh", tokens["refresh"]]

    r = run("ws", server.url, json.dumps({"type": "get_config"}), *auth)
    assert r["ok"] is True, r
    assert json.loads(r["result"])["version"] == server.version
    sent = server.ws_received()
    assert {"type": "auth", "access_token": tokens["access"]} in sent
    assert {"type": "get_config", "id": 1} in sent

    r = run("ws", server.url, json.dumps({"type": "no_such_command"}), *auth)
    assert r["error"].startswith("Home Assistant：unknown_command"), r

    r = run("ws", server.url, json.dumps({"type": "get_config"}), "--access", "forged", "--refresh", tokens["refresh"])
    assert r["error"] == "Home Assistant 认证失败", r

    server.ws_fault("fragment", parts=3, ping=b"are you there")
    r = run("ws", server.url, json.dumps({"type": "get_config"}), *auth)
    assert r["ok"] is True and json.loads(r["result"])["version"] == server.version, r

    server.ws_fault("oversize")
    r = run("ws", server.url, json.dumps({"type": "get_config"}), *auth)
    assert r["error"] == "消息太大", r

    server.ws_fault("oversize", size=1 << 63)
    r = run("ws", server.url, json.dumps({"type": "get_config"}), *auth)
    assert r["error"] == "消息太大", r

    # Accepted and never answered: the deadline ends it, nothing hangs.
    server.ws_fault("silent")
    started = time.monotonic()
    r = run("ws", server.url, json.dumps({"type": "get_config"}), *auth, "--timeout-ms", "1500")
    assert r["ok"] is False and r["kind"] == 4, r  # Timeout
    assert time.monotonic() - started < 10


# -- bad input from the server ------------------------------------------------------------------------------------

MIB8 = 8 << 20
GENERIC, TRANSPORT, TIMEOUT, TOO_LARGE, STATUS, DECODE = 0, 2, 4, 6, 7, 8


def padded(value, size: int) -> bytes:
    """`value` as JSON, blank-padded to exactly `size` bytes."""
    raw = json.dumps(value).encode()
    assert len(raw) <= size
    return raw + b" " * (size - len(raw))


def onboarding_reply(size: int) -> dict:
    return {"body": padded([{"step": "user", "done": False}], size), "content_type": "application/json"}


def token_reply(server: HAStandIn, size: int | None = None, **members) -> dict:
    reply = {"access_token": server.long_lived_token("orbix"), "token_type": "Bearer", "expires_in": 1800, **members}
    if size is None:
        return {"json_body": reply}
    return {"body": padded(reply, size), "content_type": "application/json"}


def bearer_of_last(server: HAStandIn) -> str | None:
    return server.requests[-1].bearer


AS_SENT = "as sent"  # a successful request's body: exactly what the stand-in wrote

# (script, op, outcome, answered, check). The script runs after the login.
# op: "api" GET /api/config with a live access token; "refresh" the same
# with only the refresh token (the access token comes from the token
# endpoint first); "probe" the server's host:port. outcome: what the tool
# prints for the request ({url}, {address} filled in). answered: what the
# stand-in saw, (method, path, status) in order, None for no answer.
REST_BAD_INPUT = {
    "reply over the 8 MiB cap": (
        lambda s: s.fault("/api/config", huge=MIB8 + 1), "api",
        {"ok": False, "error": "响应超过 8388608 字节", "kind": TOO_LARGE}, [("GET", "/api/config", 200)], None),
    "reply of exactly 8 MiB": (
        lambda s: s.fault("/api/config", huge=MIB8), "api",
        {"ok": True, "body": '"' + "a" * (MIB8 - 2) + '"'}, [("GET", "/api/config", 200)], None),
    "token reply over 16 KiB": (
        lambda s: s.fault("/auth/token", huge=16385), "refresh",
        {"ok": False, "error": "响应超过 16384 字节", "kind": TOO_LARGE}, [("POST", "/auth/token", 200)], None),
    "token reply of exactly 16 KiB": (
        lambda s: s.fault("/auth/token", **token_reply(s, 16384)), "refresh",
        {"ok": True, "body": AS_SENT}, [("POST", "/auth/token", 200), ("GET", "/api/config", 200)], None),
    "token reply not JSON": (
        lambda s: s.fault("/auth/token", body="<html>502 Bad Gateway</html>", content_type="text/html"), "refresh",
        {"ok": False, "error": "令牌响应无法解析", "kind": DECODE}, [("POST", "/auth/token", 200)], None),
    "token reply a list": (
        lambda s: s.fault("/auth/token", json_body=[{"access_token": "x"}]), "refresh",
        {"ok": False, "error": "令牌响应无法解析", "kind": DECODE}, [("POST", "/auth/token", 200)], None),
    "access_token a number": (
        lambda s: s.fault("/auth/token", **token_reply(s, access_token=12345)), "refresh",
        {"ok": False, "error": "令牌响应无法解析", "kind": DECODE}, [("POST", "/auth/token", 200)], None),
    # A lifetime that is no number is taken as none: the token serves this
    # request and is due for a refresh at once.
    "expires_in a string": (
        lambda s: s.fault("/auth/token", **token_reply(s, expires_in="1800")), "refresh",
        {"ok": True, "body": AS_SENT}, [("POST", "/auth/token", 200), ("GET", "/api/config", 200)],
        lambda s, r: r["tokens"]["expires_in"] == 0),
    "redirect loop": (
        lambda s: s.redirect_loop("/api/config"), "api",
        {"ok": False, "error": "HA GET /api/config → HTTP 302：", "kind": STATUS}, [("GET", "/api/config", 302)], None),
    "redirect loop at the token endpoint": (
        lambda s: s.redirect_loop("/auth/token"), "refresh",
        {"ok": False, "error": "获取令牌失败（HTTP 302）：", "kind": STATUS}, [("POST", "/auth/token", 302)], None),
    "connection dropped": (
        lambda s: s.fault("/api/config", drop=True), "api",
        {"ok": False, "error": "GET {url}/api/config: Empty reply from server", "kind": TRANSPORT},
        [("GET", "/api/config", None)], None),
    "token endpoint drops the connection": (
        lambda s: s.fault("/auth/token", drop=True), "refresh",
        {"ok": False, "error": "POST {url}/auth/token: Empty reply from server", "kind": TRANSPORT},
        [("POST", "/auth/token", None)], None),
    "probe reply of exactly 4 KiB": (
        lambda s: s.fault("/api/onboarding", **onboarding_reply(4096)), "probe",
        {"ok": True, "base": "{url}", "needs_onboard": True}, [("GET", "/api/onboarding", 200)], None),
    # Refused; a host that names its port has no second base to try.
    "probe reply over 4 KiB": (
        lambda s: s.fault("/api/onboarding", **onboarding_reply(4097)), "probe",
        {"ok": False, "error": "响应超过 4096 字节", "kind": TOO_LARGE}, [("GET", "/api/onboarding", 200)], None),
    # Tokens are the server's text: a line break never becomes a header
    # line, other control characters go out as they are.
    "access token with CR LF": (
        lambda s: s.next_tokens(access="a\r\nX-Injected: 1"), "refresh",
        {"ok": False, "error": "请求头无效", "kind": GENERIC}, [("POST", "/auth/token", 200)],
        lambda s, r: r["tokens"]["access"] == "a\r\nX-Injected: 1"),
    "access token with LF": (
        lambda s: s.next_tokens(access="a\nb"), "refresh",
        {"ok": False, "error": "请求头无效", "kind": GENERIC}, [("POST", "/auth/token", 200)], None),
    "access token with CR": (
        lambda s: s.next_tokens(access="a\rb"), "refresh",
        {"ok": False, "error": "请求头无效", "kind": GENERIC}, [("POST", "/auth/token", 200)], None),
    "access token with \\x01": (
        lambda s: s.next_tokens(access="a\x01b"), "refresh",
        {"ok": True, "body": AS_SENT}, [("POST", "/auth/token", 200), ("GET", "/api/config", 200)],
        lambda s, r: bearer_of_last(s) == "a\x01b"),
    "access token with DEL and a tab": (
        lambda s: s.next_tokens(access="a\x7f\tb"), "refresh",
        {"ok": True, "body": AS_SENT}, [("POST", "/auth/token", 200), ("GET", "/api/config", 200)],
        lambda s, r: bearer_of_last(s) == "a\x7f\tb"),
    "access token with NUL": (
        lambda s: s.next_tokens(access="a\x00b"), "refresh",
        {"ok": False, "error": "请求头无效", "kind": GENERIC}, [("POST", "/auth/token", 200)], None),
}


@pytest.mark.parametrize("script, op, outcome, answered, check", REST_BAD_INPUT.values(), ids=REST_BAD_INPUT.keys())
def test_rest_replies_the_client_refuses_or_takes(server, script, op, outcome, answered, check):
    tokens = run("login", server.url, "orbix", "s3cret-pass")["tokens"]
    server.clear_records()
    script(server)
    if op == "probe":
        r = got = run("probe", server.address)
    else:
        auth = (["--access", tokens["access"], "--refresh", tokens["refresh"]] if op == "api" else
                ["--refresh", tokens["refresh"], "--expires-in", "0"])
        r = run("request", server.url, "GET", "/api/config", *auth)
        [got] = r["results"]
    want = {k: v.format(url=server.url, address=server.address) if isinstance(v, str) else v
            for k, v in outcome.items()}
    if want.get("body") == AS_SENT:
        want["body"] = server.requests[-1].reply.decode()
        assert json.loads(want["body"])["version"] == server.version
    assert got == want
    assert [(q.method, q.path, q.status) for q in server.requests] == answered
    if check is not None:
        assert check(server, r), r
    # Whatever the server sent, no header line of its making arrived, and
    # no error text carries a token.
    for q in server.requests:
        assert not any("\r" in k + v or "\n" in k + v for k, v in q.headers), q.headers
        assert q.header("X-Injected") is None
    for secret in (tokens["access"], tokens["refresh"]):
        assert secret not in got.get("error", "")


def pongs(server: HAStandIn) -> list[bytes]:
    return [m.payload for m in server.ws_frames(OP_PONG)]


def ponged(server: HAStandIn, payload: bytes) -> bool:
    """The client answered one ping with this payload. The client may have
    left before the stand-in's reader got to the pong: wait for it."""
    try:
        server.wait_for(lambda: pongs(server), timeout=5, what="the pong")
    except TimeoutError:
        return False
    return pongs(server) == [payload]


def client_close(server: HAStandIn) -> tuple | None:
    """The close frame the client sent on the last connection, once it ended."""
    session = server.wait_for(lambda: server.ws_sessions and not server.ws_sessions[-1].open and server.ws_sessions[-1],
                              what="the connection's end")
    return session.client_close


def auth_sent(server: HAStandIn) -> list[str]:
    return [m["access_token"] for m in server.ws_received("auth")]


# (script, outcome, check, extra arguments): one get_config over the
# WebSocket. outcome "config": success with the server's core configuration.
WS_BAD_INPUT = {
    "fragments with a ping between": (
        lambda s: s.ws_fault("fragment", parts=3, ping=b"are you there"), "config",
        lambda s: ponged(s, b"are you there"), ()),
    "a ping of 125 bytes first": (
        lambda s: s.ws_fault("ping", payload=b"p" * 125), "config", lambda s: ponged(s, b"p" * 125), ()),
    "a binary frame": (lambda s: s.ws_fault("binary"), "config", None, ()),
    "a message of exactly 8 MiB": (
        lambda s: s.ws_fault("huge", size=MIB8), "config",
        lambda s: any(len(m.payload) == MIB8 for m in s.ws_messages if m.direction == "out"), ()),
    "a message of 8 MiB and one byte": (
        lambda s: s.ws_fault("huge", size=MIB8 + 1), {"error": "消息太大", "kind": TOO_LARGE},
        lambda s: client_close(s) == (1009, ""), ()),
    "two frames of 5 MiB": (
        lambda s: s.ws_fault("huge", size=10 << 20, parts=2), {"error": "消息太大", "kind": TOO_LARGE},
        lambda s: client_close(s) == (1009, ""), ()),
    # A server must not mask its frames: refused, the client says why.
    "a masked result": (
        lambda s: s.ws_fault("masked"), {"error": "读取失败：The WebSocket frame was masked", "kind": TRANSPORT},
        lambda s: client_close(s) == (1002, ""), ()),
    "a masked greeting": (
        lambda s: s.ws_fault("masked", stage="hello"),
        {"error": "Home Assistant 没有要求认证：读取失败：The WebSocket frame was masked", "kind": GENERIC},
        lambda s: auth_sent(s) == [] and client_close(s) == (1002, ""), ()),
    "a close inside a fragmented message": (
        lambda s: s.ws_fault("fragment", parts=3, close_after=1), {"error": "连接被关闭", "kind": TRANSPORT},
        lambda s: client_close(s) == (1000, ""), ()),
    "the end inside a fragmented message": (
        lambda s: s.ws_fault("fragment", parts=3, drop_after=2), {"error": "读取失败：End of file", "kind": TRANSPORT},
        None, ()),
    "a close instead of the result": (
        lambda s: s.ws_fault("close", code=1001, reason="going away"), {"error": "连接被关闭", "kind": TRANSPORT},
        None, ()),
    "the end instead of the result": (
        lambda s: s.ws_fault("drop"), {"error": "读取失败：End of file", "kind": TRANSPORT}, None, ()),
    "auth_invalid": (
        lambda s: s.ws_fault("auth_invalid", stage="auth"), {"error": "Home Assistant 认证失败", "kind": GENERIC},
        lambda s: s.ws_received("get_config") == [], ()),
    "the end instead of the greeting": (
        lambda s: s.ws_fault("drop", stage="hello"),
        {"error": "Home Assistant 没有要求认证：读取失败：End of file", "kind": GENERIC}, lambda s: auth_sent(s) == [], ()),
    "another greeting": (
        lambda s: s.ws_fault("replace", stage="hello", message={"type": "auth_ok"}),
        {"error": "Home Assistant 没有要求认证：<nil>", "kind": GENERIC}, lambda s: auth_sent(s) == [], ()),
    "a result that is not JSON": (
        lambda s: s.ws_fault("replace", message="{oops"), {"error": "Home Assistant 消息无法解析", "kind": DECODE},
        None, ()),
    "a result past the deadline": (
        lambda s: s.ws_fault("delay", seconds=30), {"error": "读取失败：超时", "kind": TIMEOUT}, None,
        ("--timeout-ms", "800")),
    "handshake refused": (
        lambda s: s.ws_fault("status", stage="handshake", status=403, body="Forbidden"),
        {"error": "WebSocket 握手失败（HTTP 403）", "kind": STATUS}, None, ()),
    "handshake with a wrong accept value": (
        lambda s: s.ws_fault("bad_accept", stage="handshake"),
        {"error": "WebSocket 握手失败（HTTP 101）", "kind": STATUS}, None, ()),
    "handshake ended without a reply": (
        lambda s: s.ws_fault("drop", stage="handshake"),
        {"error": "WebSocket 握手失败：end of stream", "kind": TRANSPORT}, None, ()),
    # The token travels inside JSON here: control characters and all.
    "an access token with CR LF": (
        lambda s: s.next_tokens(access="a\r\nb\x01"), "config", lambda s: auth_sent(s) == ["a\r\nb\x01"],
        ("--expires-in", "0")),
}


@pytest.mark.parametrize("script, outcome, check, extra", WS_BAD_INPUT.values(), ids=WS_BAD_INPUT.keys())
def test_websocket_replies_the_client_refuses_or_takes(server, script, outcome, check, extra):
    tokens = run("login", server.url, "orbix", "s3cret-pass")["tokens"]
    server.clear_records()
    script(server)
    access = [] if "--expires-in" in extra else ["--access", tokens["access"]]
    r = run("ws", server.url, json.dumps({"type": "get_config"}), *access, "--refresh", tokens["refresh"], *extra)
    if outcome == "config":
        assert r["ok"] is True, r
        assert json.loads(r["result"]) == server.config
    else:
        assert r["ok"] is False and {k: r[k] for k in outcome} == outcome, r
        assert tokens["access"] not in r["error"] and tokens["refresh"] not in r["error"]
    if check is not None:
        assert check(server), r


def test_states_keep_the_wanted_entities_and_refuse_a_list_that_is_not_one(server):
    for eid, attrs in [("light.bar", {}), ("sensor.temp", {"unit_of_measurement": "°C"}),
                       ("binary_sensor.seat_1", {"device_class": "motion"}),
                       ("binary_sensor.door", {"device_class": "door"}), ("binary_sensor.plain", {}),
                       ("climate.hall", {"temperature": 26.5})]:
        server.set_state(eid, "on", attrs)
    tokens = run("login", server.url, "orbix", "s3cret-pass")["tokens"]
    auth = ["--access", tokens["access"], "--refresh", tokens["refresh"]]

    r = run("states", server.url, *auth)
    assert r["ok"] is True, r
    got = {e["entity_id"]: e["attributes"] for e in r["states"]}
    assert set(got) >= {"light.bar", "binary_sensor.seat_1", "climate.hall"}
    assert not {"sensor.temp", "binary_sensor.door", "binary_sensor.plain"} & set(got)
    assert got["climate.hall"]["temperature"] == 26.5

    for body, error in [('{"not": "a list"}', "HA 实体列表无法解析"), ("<html>", "HA 实体列表无法解析")]:
        server.fault("/api/states", method="GET", status=200, body=body, content_type="application/json")
        assert run("states", server.url, *auth) == {"ok": False, "error": error, "kind": DECODE}


def test_the_cloud_changes_the_stored_password(server, tmp_path):
    """The server's password and the sealed record change together; the
    record keeps the refresh token it held, and the password never reaches
    the log."""
    data = tmp_path / "data"
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg"))

    def tool(*args: str) -> dict:
        p = subprocess.run([str(TOOL), *args, "--client-id", CLIENT_ID], capture_output=True, text=True, timeout=60,
                           env=env)
        assert p.returncode == 0, p.stderr
        return json.loads(p.stdout)

    assert tool("passwd", str(data), "long-enough-1")["error"] == "还没接入 Home Assistant"
    assert tool("seed", str(data), server.url, "orbix", "s3cret-pass", "--refresh", "held-R", "--not-done")["ok"]
    assert tool("passwd", str(data), "long-enough-1")["error"] == "还没接入 Home Assistant"
    assert tool("seed", str(data), server.url, "orbix", "s3cret-pass", "--refresh", "held-R")["ok"]

    # Seven bytes never reach the server; three Chinese characters (9 bytes) do.
    server.clear_records()
    assert tool("passwd", str(data), "short77")["error"] == "改密码失败：新密码至少 8 位"
    assert server.check_password("orbix", "s3cret-pass")
    assert not [m for m in server.ws_received() if "change_password" in m.get("type", "")]

    server.clear_records()
    assert tool("passwd", str(data), "新密码") == {"ok": True}
    assert server.check_password("orbix", "新密码")
    assert {"type": "config/auth_provider/homeassistant/change_password", "id": 1,
            "current_password": "s3cret-pass", "new_password": "新密码"} in server.ws_received()
    assert ("GET", "/api/") == (server.requests[-1].method, server.requests[-1].path)
    shown = tool("show", str(data))
    assert shown["pw_set"] is True and shown["secret"] == {"password": "新密码", "refresh": "held-R"}, shown

    # The server refuses the new password's predecessor: the record is left
    # as it was. The check after a change only logs.
    server.set_password("orbix", "changed-elsewhere")
    assert tool("passwd", str(data), "another-one")["error"] == "Home Assistant 账号或密码错误"
    assert tool("show", str(data))["secret"]["password"] == "新密码"
    server.set_password("orbix", "新密码")
    server.fault("/api/", method="GET", status=500, body="down")
    assert tool("passwd", str(data), "another-one") == {"ok": True}

    log = (data / "ha.log").read_text(encoding="utf-8")
    assert log.count("HA 登录密码已修改") == 2
    assert "改密码后连接异常：HA GET /api/ → HTTP 500：down" in log
    for secret in ("s3cret-pass", "新密码", "another-one", "held-R"):
        assert secret not in log
    state = (data / "ha" / "state.json").read_text(encoding="utf-8")
    assert "新密码" not in state and "another-one" not in state and "held-R" not in state
