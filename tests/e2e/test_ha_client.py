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

from ha_standin import HAStandIn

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
