"""The fakes the cloud-desktop tests stand on: devcloud's media host with its
scripted faults and its report endpoint, and the cafe-PC simulator's file
client. Both ends are real HTTP over loopback; the agent is not involved.
"""
from __future__ import annotations

import json

import pytest

from cafe_pc import CafePC, Transfer, request
from conftest import wait_until

REPORT = "/desk/api/bar/report"
SIZE = 300_000


@pytest.fixture
def media(cloud):
    """A file of SIZE bytes and another one (a redirect target)."""
    sha = cloud.add_desk_media_random(SIZE, seed=1)
    other = cloud.add_desk_media_random(SIZE + 1000, seed=2)
    return sha, bytes(cloud.desk_media[sha]), other


def pc_at(cloud) -> CafePC:
    return CafePC("02-C0-FE-00-00-01", "PC-01", port=cloud.port)


# Each case: the fault (desk_media_fault arguments), then requests in turn as
# (method, range, status, what the body must be, body bytes devcloud records
# as sent). Body "whole"/"from:N" is the file (from byte N); "cut:N" its first
# N bytes; "inverted" every byte flipped; None not checked.
FAULT_CASES = {
    "plain": (None, [("GET", None, 200, "whole", SIZE), ("GET", (1000, None), 206, "from:1000", SIZE - 1000),
                     ("GET", (SIZE, None), 416, None, None), ("HEAD", (10, 19), 206, "", 0)]),
    "cut once": ({"kind": "cut", "after": 5000},
                 [("GET", (100, None), 206, "cut:5000@100", 5000), ("GET", None, 200, "whole", SIZE)]),
    "cut twice, HEAD spares it": ({"kind": "cut", "after": 7, "times": 2},
                                  [("HEAD", None, 200, "", 0), ("GET", None, 200, "cut:7", 7),
                                   ("GET", None, 200, "cut:7", 7), ("GET", None, 200, "whole", SIZE)]),
    "wrong bytes": ({"kind": "wrong"}, [("GET", (2, None), 206, "inverted:2", SIZE - 2),
                                        ("GET", None, 200, "whole", SIZE)]),
    "range ignored": ({"kind": "ignore_range", "times": 1},
                      [("GET", (1000, None), 200, "whole", SIZE),
                       ("GET", (1000, None), 206, "from:1000", SIZE - 1000)]),
    "server error": ({"kind": "status", "status": 500, "times": 2},
                     [("GET", None, 500, None, None), ("HEAD", None, 500, "", 0), ("GET", None, 200, "whole", SIZE)]),
    "slow line": ({"kind": "rate", "rate": 2_000_000},
                  [("GET", None, 200, "whole", SIZE), ("GET", (SIZE - 10, None), 206, f"from:{SIZE - 10}", 10)]),
}


@pytest.mark.parametrize("name", FAULT_CASES)
def test_media_faults_shape_the_replies(cloud, media, name):
    sha, data, _ = media
    fault, steps = FAULT_CASES[name]
    if fault:
        cloud.desk_media_fault(sha, **fault)
    pc = pc_at(cloud)
    for n, (method, rng, status, body, sent) in enumerate(steps):
        got = pc.fetch_file(sha, range=rng, head=method == "HEAD", path=f"/desk/media/{sha}.mp4")
        where = f"{name}, request {n + 1}"
        assert got.status == status, where
        if body == "whole":
            assert got.mismatches(data) == [], where
        elif body and body.startswith("from:"):
            assert got.mismatches(data, int(body[5:])) == [], where
        elif body and body.startswith("cut:"):
            count, _, first = body[4:].partition("@")
            first = int(first or 0)
            assert not got.complete and got.body == data[first:first + int(count)], where
        elif body and body.startswith("inverted:"):
            part = data[int(body[9:]):]
            assert len(got.body) == len(part) and all(a ^ b == 0xFF for a, b in zip(got.body, part)), where
        elif body == "":
            assert got.body == b"" and got.headers["content-length"] != "0", where
        if status == 416:
            assert got.headers["content-range"] == f"bytes */{SIZE}", where
        if name == "range ignored" and n == 0:
            assert "accept-ranges" not in got.headers
    # A reply is done on the server a moment after the client has it all.
    seen = cloud.desk_media_wait(sha, len(steps), method=None)
    assert [(r["method"], r["status"]) for r in seen] == [(m, s) for m, _, s, _, _ in steps]
    assert [r["range"] for r in seen] == [None if rng is None else f"bytes={rng[0]}-{'' if rng[1] is None else rng[1]}"
                                          for _, rng, _, _, _ in steps]
    for r, (_, _, _, _, sent) in zip(seen, steps):
        if sent is not None:
            assert r["sent"] == sent, (name, r)


def test_a_redirect_names_the_other_file_and_is_followed_to_it(cloud, media):
    sha, _, other = media
    cloud.desk_media_fault(sha, "redirect", to=other)
    pc = pc_at(cloud)
    moved = pc.fetch_file(sha, path=f"/desk/media/{sha}.png", headers={"Host": f"localhost:{cloud.port}"})
    assert moved.status == 302
    assert moved.headers["location"] == f"http://localhost:{cloud.port}/desk/media/{other}"
    assert cloud.desk_media_requests(sha)[0]["location"] == moved.headers["location"]
    target = pc.fetch_file(other, path="/desk/media/" + moved.headers["location"].rsplit("/", 1)[1])
    assert target.mismatches(bytes(cloud.desk_media[other])) == []
    assert pc.have == [other]
    # Used up: the file itself again.
    assert pc.fetch_file(sha, path=f"/desk/media/{sha}").status == 200


def test_held_replies_do_not_block_others_and_end_when_released_or_abandoned(cloud, media):
    sha, data, _ = media
    path = f"/desk/media/{sha}.mp4"
    cloud.desk_media_fault(sha, "stall", after=1000)
    held = Transfer("127.0.0.1", path, cloud.port, read=1000)
    try:
        assert held.status == 200 and held.body == data[:1000]
        # The stall took its one use: another download and the API go on meanwhile.
        assert pc_at(cloud).fetch_file(sha, path=path).mismatches(data) == []
        assert request("127.0.0.1", "POST", REPORT, b"{}", port=cloud.port)[0] == 401
        wait_until(lambda: cloud.desk_media_requests(sha)[0]["sent"] == 1000, 10, "the held reply's bytes")
        assert not cloud.desk_media_requests(sha)[0]["done"]
        # Clearing the faults lets the held reply end: the connection closes short.
        cloud.desk_media_clear_faults(sha)
        assert held.read_more(10) == b""
    finally:
        held.close()
    wait_until(lambda: cloud.desk_media_requests(sha)[0]["done"], 10, "the held reply to end")

    # A client that gives up on a trickle ends its reply on the server too.
    cloud.desk_media_fault(sha, "trickle", every=0.05)
    with Transfer("127.0.0.1", path, cloud.port, read=3) as slow:
        assert slow.body == data[:3]
    rec = cloud.desk_media_wait(sha, 3)[-1]
    assert rec["aborted"] and rec["faults"] == ["trickle"] and 3 <= rec["sent"] < SIZE


def test_stopping_devcloud_ends_its_paced_replies(media):
    from devcloud import DevCloud

    other = DevCloud().start()
    try:
        sha = other.add_desk_media(media[1])
        other.desk_media_fault(sha, "trickle", every=0.05)
        slow = Transfer("127.0.0.1", f"/desk/media/{sha}", other.port, read=2)
    finally:
        other.stop()
    with slow:
        assert len(slow.read_more(20)) < 20  # a trickle going on would bring them in a second
    assert other.desk_media_wait(sha)[0]["aborted"]


def test_the_control_endpoints_add_media_and_script_faults(cloud):
    def control(method, path, body=None):
        status, _, reply = request("127.0.0.1", method, path, None if body is None else json.dumps(body).encode(),
                                   port=cloud.port)
        return status, json.loads(reply)

    status, added = control("POST", "/__dev/desk/media", {"size": 5000, "seed": 9})
    assert status == 200 and added["size"] == 5000 and added["url"] == f"/media/{added['sha256']}"
    sha = added["sha256"]
    assert control("POST", "/__dev/desk/media/fault", {"sha256": sha, "kind": "cut", "after": 10})[0] == 200
    bad = [{"sha256": sha, "kind": "melt"}, {"sha256": sha, "kind": "rate"}, {"sha256": sha, "kind": "redirect"},
           {"sha256": sha, "kind": "cut", "times": 0}, {"kind": "cut"}]
    for body in bad:
        assert control("POST", "/__dev/desk/media/fault", body)[0] == 400, body
    got = pc_at(cloud).fetch_file(sha, path=f"/desk/media/{sha}")
    assert len(got.body) == 10 and not got.complete
    status, state = control("GET", f"/__dev/desk/media?sha256={sha}")
    assert state[sha]["size"] == 5000 and state[sha]["faults"] == []
    assert [(r["status"], r["sent"], r["faults"]) for r in state[sha]["requests"]] == [(200, 10, ["cut"])]
    assert control("DELETE", f"/__dev/desk/media/requests?sha256={sha}")[0] == 200
    assert cloud.desk_media_requests(sha) == []


def test_reports_need_a_token_and_carry_each_command_once(cloud):
    status, _, body = request("127.0.0.1", "POST", "/desk/api/bar/login", json.dumps({"code": "C"}).encode(),
                              port=cloud.port)
    token = json.loads(body)["token"]

    def report(machines, auth=True):
        headers = {"Authorization": f"Bearer {token}"} if auth else {}
        status, _, reply = request("127.0.0.1", "POST", REPORT, json.dumps({"machines": machines,
                                                                           "version": "1.7.14"}).encode(),
                                   headers, cloud.port)
        return status, json.loads(reply)

    version = cloud.desk_config["config_version"]
    assert report([], auth=False) == (401, {"error": "登录已失效，请重新登录"})
    assert report([]) == (200, {"config_version": version, "commands": [], "weather": None})

    refresh = cloud.desk_queue_command({"type": "refresh", "target": None, "payload": {}})
    status, _, reply = request("127.0.0.1", "POST", "/__dev/desk/commands", json.dumps(
        {"id": 77, "type": "set_wallpaper", "target": {"all": None, "group_id": 2, "macs": []},
         "payload": "not an object"}).encode(), port=cloud.port)
    assert status == 200
    wallpaper = json.loads(reply)["command"]
    assert request("127.0.0.1", "POST", "/__dev/desk/weather", b'{"weather": {"temp": 21}}', port=cloud.port)[0] == 200
    # A scripted failure takes the next report; the commands wait for one devcloud answers.
    cloud.answer("POST", REPORT, {"error": "维护中"}, status=503, times=1)
    assert report([{"mac": "A"}])[0] == 503
    assert report([{"mac": "B"}]) == (200, {"config_version": version, "commands": [refresh, wallpaper],
                                            "weather": {"temp": 21}})
    assert refresh["id"] != wallpaper["id"] == 77
    cloud.set_desk_config(dict(cloud.desk_config))
    cloud.desk_set_weather(None)
    assert report([{"mac": "C"}]) == (200, {"config_version": version + 1, "commands": [], "weather": None})

    assert [r["machines"] for r in cloud.desk_reports()] == [[], [], [{"mac": "A"}], [{"mac": "B"}], [{"mac": "C"}]]
    assert [r["machines"] for r in cloud.desk_reports(accepted=True)] == [[], [{"mac": "B"}], [{"mac": "C"}]]
    assert [r["status"] for r in cloud.recorded(REPORT)] == [401, 200, 503, 200, 200]
    assert cloud.desk_commands() == {"pending": [], "delivered": [refresh, wallpaper]}
    state = json.loads(request("127.0.0.1", "GET", "/__dev/desk", port=cloud.port)[2])
    assert (state["reports"], state["accepted_reports"]) == (5, 3)


def test_the_simulator_fetches_a_playlist_checks_it_and_waits_out_busy_answers(cloud, media):
    sha, _, other = media
    small = cloud.add_desk_media_random(999, seed=3)
    cloud.desk_media_fault(sha, "status", status=503, times=2)
    cloud.desk_media_fault(other, "wrong")

    def item(n, digest, kind="image", **more):
        size = len(cloud.desk_media[digest]) if digest else 0
        return {"id": n, "type": kind, "url": f"http://127.0.0.1:1/desk/media/{digest}.bin" if digest else "",
                "sha256": digest.upper(), "size": size, **more}

    # Files once each, designs' assets included; "url" items, designs and broken hashes skipped.
    config = {"playlist": {"items": [
        item(1, sha), item(2, other, "video"), item(3, "", "url"), item(4, sha),
        item(5, "", "design", assets={"1": item(1, sha), "6": item(6, small)}),
        {"id": 7, "type": "image", "url": "/desk/media/x", "sha256": "abc", "size": 1}]}}
    pc = pc_at(cloud)
    results = pc.fetch_all(config, busy_wait=0.01)
    assert [(r.sha256, r.status, r.busy, r.ok) for r in results] == [
        (sha, 200, 2, True), (other, 200, 0, False), (small, 200, 0, True)]
    assert results[1].error.startswith("sha256 ")
    assert pc.have == [sha, small]
    assert pc.beat_body()["have"] == [sha, small]
    assert [r["status"] for r in cloud.desk_media_requests(sha)] == [503, 503, 200]
