"""The cloud desktop's media: the bar downloads every file the configuration
names from devcloud (resuming, verifying, at most 4 MiB/s), serves them to
the cafe PCs with Range and conditional support through six transfer slots,
reports the online PCs to the cloud and hands the cloud's commands to them.
Driven by devcloud's scriptable media host and the cafe-PC simulator.
"""
from __future__ import annotations

import json
import os
import socket
import time
from pathlib import Path

from cafe_pc import CafePC, Fleet, request
from conftest import wait_until
from test_desk import desk_dir, desk_log, start_bar, wait_log  # noqa: F401 (fixture)

# Short limits for the tests: a transfer or download without progress for
# 1.5 s is given up; the main loop steps (and reports) every 0.6 s.
FAST = {"HV_TEST_DESK_IDLE_MS": "1500", "HV_TEST_DESK_STEP_MS": "600"}
CAFE = "北极星网咖"
OLD = time.time() - 3 * 86400


def media_config(cloud, media: list[tuple[str, str, int]], version: int = 5,
                 extra: list[dict] | None = None) -> dict:
    """One group whose scheme plays every file of `media` ((sha, ext, size));
    the first wallpaper id is 1."""
    wallpapers = [{"id": i + 1, "name": f"壁纸{i + 1}", "type": "video" if ext == "mp4" else "image",
                   "url": f"/media/{sha}.{ext}", "sha256": sha, "size": size, "ext": ext}
                  for i, (sha, ext, size) in enumerate(media)]
    wallpapers += extra or []
    return {
        "config_version": version,
        "cafe": {"id": 77, "name": CAFE, "expire_at": 1900000000, "max_machines": 50, "expired": False},
        "settings": {"volume": 40},
        "groups": [{"id": 1, "name": "大厅", "scheme_id": 10}, {"id": 2, "name": "包间", "scheme_id": 20}],
        "default_group_id": 1,
        "schemes": [{"id": 10, "name": "全部", "items": [w["id"] for w in wallpapers]},
                    {"id": 20, "name": "第一张", "items": [1]}],
        "wallpapers": wallpapers,
        "machines": [{"mac": "00-1A-2B-3C-4D-20", "name": "包间-20", "group_id": 2}],
        "client_release": None,
    }


def cache(agent_env) -> Path:
    return desk_dir(agent_env) / "cache"


def sync_now() -> None:
    """What the console does after a change: the bar syncs, then downloads."""
    assert request("127.0.0.1", "POST", "/lan/sync-now", b"")[0] == 200


def error_of(fetched) -> str:
    return fetched.json()["error"]


def test_media_are_downloaded_resumed_verified_and_served_to_ten_pcs(cloud, agent_env, start_bar):
    sizes = [300_000, 180_000, 700_000, 65_536, 1_000]
    exts = ["jpg", "png", "mp4", "webp", "gif"]
    shas = [cloud.add_desk_media_random(size, seed=i) for i, size in enumerate(sizes)]
    media = list(zip(shas, exts, sizes))
    cloud.set_desk_config(media_config(cloud, media))
    cut, bad = shas[0], shas[1]
    cloud.desk_media_fault(cut, "cut", after=100_000)
    cloud.desk_media_fault(bad, "wrong")
    # Left from an older configuration, long unused; files of other shapes stay.
    cache(agent_env).mkdir(parents=True)
    unused = cache(agent_env) / ("e" * 64 + ".png")
    for p in (unused, cache(agent_env) / "readme.txt", cache(agent_env) / ("f" * 63 + ".png")):
        p.write_bytes(b"old")
        os.utime(p, (OLD, OLD))

    start_bar(extra=FAST)
    wait_log(agent_env, "下载壁纸 壁纸1 失败：", 30)
    log = wait_log(agent_env, "下载壁纸 壁纸2 失败：sha256 校验失败：", 30)
    for i in (3, 4, 5):
        wait_log(agent_env, f"壁纸已缓存：壁纸{i}", 30)
    assert f"下载壁纸 壁纸1（300000 字节）：{cloud.url}/desk/media/{cut}.jpg" in log
    # A failed pass cleans nothing; a partial or corrupt file is never served.
    assert unused.exists()
    assert (cache(agent_env) / f"{cut}.jpg.part").stat().st_size == 100_000
    assert not (cache(agent_env) / f"{bad}.png.part").exists()
    pc = CafePC("00-1A-2B-3C-4D-01", "PC-01")
    for sha, ext in ((cut, "jpg"), (bad, "png")):
        got = pc.fetch_file(sha, ext)
        assert (got.status, error_of(got)) == (404, "吧台尚未缓存该文件")

    # The next pass resumes the cut file where it ended and fetches the bad one again.
    sync_now()
    wait_log(agent_env, "壁纸已缓存：壁纸1", 30)
    wait_log(agent_env, "壁纸已缓存：壁纸2", 30)
    gets = cloud.desk_media_requests(cut, "GET")
    assert [g["range"] for g in gets] == [None, "bytes=100000-"]
    assert all(g["user_agent"] == "Wallcaster/1.7.14" for g in gets)
    assert [len(cloud.desk_media_requests(s, "GET")) for s in shas[2:]] == [1, 1, 1]
    # That pass succeeded on a configuration from the cloud: unused media go.
    wait_until(lambda: not unused.exists(), 10, "the unused file to be removed")
    assert "清理不再使用的壁纸缓存：" + unused.name in desk_log(agent_env)
    names = sorted(p.name for p in cache(agent_env).iterdir())
    assert names == sorted([f"{s}.{e}" for s, e, _ in media] + ["readme.txt", "f" * 63 + ".png"])

    fleet = Fleet.make(10, "127.0.0.1", every=5.0)
    results = fleet.fetch_all()
    assert len(results) == 10
    for mac, files in results.items():
        assert sorted(r.sha256 for r in files if r.ok) == sorted(shas), (mac, files)


def test_transfers_are_gated_ranged_conditional_and_a_stalled_pc_loses_its_slot(cloud, agent_env, start_bar):
    data = os.urandom(24 << 20)
    import hashlib
    sha = hashlib.sha256(data).hexdigest()
    # Already cached (the download pass finds nothing to do); named in upper case by the cloud.
    cache(agent_env).mkdir(parents=True)
    (cache(agent_env) / f"{sha}.mp4").write_bytes(data)
    (cache(agent_env) / ("a" * 64 + ".png.part")).write_bytes(b"partial")
    cloud.set_desk_config(media_config(cloud, [(sha.upper(), "mp4", len(data))]))
    a = start_bar(extra=FAST)
    pc = CafePC("00-1A-2B-3C-4D-01", "PC-01")

    # Six transfers at once; the seventh is told the bar is busy.
    held = pc.open_transfers(sha, "mp4", count=7)
    try:
        assert [t.status for t in held[:6]] == [200] * 6
        assert held[6].status == 503 and held[6].json() == {"error": "busy"}
        # They stop reading: after the stall limit their slots come free.
        got = wait_until(lambda: (f := pc.fetch_file(sha, "mp4", range=(0, 0))).status == 206 and f, 15,
                         "a slot to come free")
        assert got.body == data[:1]
    finally:
        for t in held:
            t.close()

    whole = pc.fetch_file(sha, "MP4")
    assert whole.status == 200 and whole.body == data
    assert whole.headers["content-type"] == "video/mp4" and whole.headers["accept-ranges"] == "bytes"
    modified = whole.headers["last-modified"]
    head = pc.fetch_file(sha, "mp4", head=True)
    assert head.status == 200 and head.body == b"" and int(head.headers["content-length"]) == len(data)
    # Any cached extension serves a hash; the name's own extension decides the type.
    assert pc.fetch_file(sha).status == 200
    assert pc.fetch_file(sha, "jpg").headers["content-type"] == "video/mp4"

    size = len(data)
    cases = [  # (Range, If-Range, status, Content-Range or None, the bytes)
        ("bytes=100-199", None, 206, f"bytes 100-199/{size}", data[100:200]),
        ("bytes=-10", None, 206, f"bytes {size - 10}-{size - 1}/{size}", data[-10:]),
        (f"bytes={size - 5}-{size + 100}", None, 206, f"bytes {size - 5}-{size - 1}/{size}", data[-5:]),
        ("bytes=100-199", modified, 206, f"bytes 100-199/{size}", data[100:200]),
        ("bytes=100-199", "Tue, 01 Jan 2019 00:00:00 GMT", 200, None, data),
        ("bytes=200-100", None, 416, f"bytes */{size}", None),
        (f"bytes={size}-", None, 416, f"bytes */{size}", None),
        ("bytes=abc", None, 416, f"bytes */{size}", None),
        ("items=0-5", None, 200, None, data),
    ]
    for rng, if_range, status, content_range, body in cases:
        headers = {"Range": rng} | ({"If-Range": if_range} if if_range else {})
        got = pc.fetch_file(sha, "mp4", headers=headers)
        assert got.status == status, rng
        assert got.headers.get("content-range") == content_range, rng
        if body is not None:
            assert got.body == body, rng
    multi = pc.fetch_file(sha, "mp4", headers={"Range": "bytes=0-9,1000-1009"})
    assert multi.status == 206 and multi.headers["content-type"].startswith("multipart/byteranges; boundary=")
    assert data[:10] in multi.body and data[1000:1010] in multi.body
    assert pc.fetch_file(sha, "mp4", headers={"If-Modified-Since": modified}).status == 304

    # Names that are not a cached media file.
    for name, status, error in [("a" * 63 + ".png", 400, "文件名无效"), ("../" + sha, 400, "文件名无效"),
                                ("a" * 64, 404, "吧台尚未缓存该文件"), ("A" * 64 + ".png", 404, "吧台尚未缓存该文件"),
                                (sha + "./../../x", 200, None)]:
        got = pc.fetch_file("", path="/lan/files/" + name)
        assert got.status == status, name
        if error:
            assert error_of(got) == error, name
    assert a.proc.poll() is None


def test_reports_list_online_pcs_and_commands_reach_their_pc_once(cloud, agent_env, start_bar):
    sha = cloud.add_desk_media_random(4096, seed=3)
    cloud.set_desk_config(media_config(cloud, [(sha, "png", 4096)]))
    start_bar(extra=FAST)
    wait_log(agent_env, "壁纸已缓存：壁纸1", 30)
    one = CafePC("00-1A-2B-3C-4D-01", "PC-01", p2p_port=18902)
    two = CafePC("00-1A-2B-3C-4D-20", "PC-20")
    assert one.fetch_file(sha, "png").status == 200  # now it holds the file
    for pc in (one, two):
        assert pc.heartbeat()[0] == 200

    def reported():
        for body in reversed(cloud.desk_reports(accepted=True)):
            if len(body["machines"]) == 2:
                return body
        return None
    body = wait_until(reported, 15, "a report of both PCs")
    assert body["version"] == "1.7.14"
    first, second = body["machines"]
    assert (first["mac"], second["mac"]) == ("00-1A-2B-3C-4D-01", "00-1A-2B-3C-4D-20")
    assert first["p2p"] == {"on": True, "have": 1, "need": 1}
    assert second["p2p"] == {"on": False, "have": 0, "need": 1}
    assert first["client_version"] == one.client_version and first["name"] == "PC-01"
    # A peer list for the file names the PC that holds it, but not to itself.
    assert two.peers(sha) == (200, {"peers": [f"http://127.0.0.1:18902/p2p/files/{sha}"]})
    assert one.peers(sha) == (200, {"peers": []})

    cloud.desk_set_weather({"city": "杭州", "t": 21})
    cloud.desk_queue_command({"id": 41, "type": "notify", "target": {"macs": ["00:1a:2b:3c:4d:20"]},
                              "payload": {"text": "十分钟后关机"}})
    cloud.desk_queue_command({"id": 42, "type": "set_wallpaper", "target": {"group_id": 2},
                              "payload": {"wallpaper_id": 1}})
    cloud.desk_queue_command({"id": 43, "type": "notify", "target": None, "payload": "不是对象"})
    wait_until(lambda: len(cloud.desk_commands()["delivered"]) == 3, 15, "the commands to be taken")
    wait_log(agent_env, "收到指令 #41 notify，转发给 1 台在线客户端")
    status, reply = two.heartbeat()
    assert status == 200 and [c["id"] for c in reply["commands"]] == [41, 42, 43]
    assert reply["commands"][0]["payload"] == {"text": "十分钟后关机"}
    assert reply["commands"][1]["payload"]["item"]["url"] == f"http://127.0.0.1:18900/lan/files/{sha}.png"
    assert reply["commands"][2]["payload"] == {}
    assert reply["weather"] == {"city": "杭州", "t": 21}
    assert two.heartbeat()[1]["commands"] == []
    assert [c["id"] for c in one.heartbeat()[1]["commands"]] == [43]

    # A newer configuration in the cloud is seen by the next report and synced.
    cloud.set_desk_config(media_config(cloud, [(sha, "png", 4096)], version=6))
    wait_log(agent_env, "云端配置版本变化 5 → 6，重新同步")
    wait_until(lambda: one.config()[1]["config_version"] == 6, 10, "the new configuration")


def test_hostile_media_are_contained_and_the_bar_keeps_serving(cloud, agent_env, start_bar):
    small = cloud.add_desk_media_random(20_000, seed=11)
    big = cloud.add_desk_media_random(300_000, seed=12)
    slow = cloud.add_desk_media_random(200_000, seed=13)
    unsized = cloud.add_desk_media_random(30_000, seed=14)
    # Announced (and known) as 1,000 bytes, served by a redirect to a larger file.
    lying = cloud.add_desk_media_random(1000, seed=15)
    cloud.desk_media_fault(lying, "redirect", to=big, times=None)
    cloud.desk_media_fault(slow, "trickle", every=0.2)
    extra = [
        {"id": 10, "name": "名不副实", "type": "image", "url": f"/media/{lying}.png", "sha256": lying,
         "size": 1000, "ext": "png"},
        {"id": 11, "name": "没写大小", "type": "image", "url": f"/media/{unsized}.png", "sha256": unsized,
         "size": -5, "ext": "png"},
        {"id": 12, "name": "怪名", "type": "image", "url": "/media/x", "sha256": "../../" + "a" * 58,
         "size": 10, "ext": "png"},
        {"id": 13, "name": "怪扩展名", "type": "image", "url": f"/media/{small}", "sha256": small,
         "size": 20_000, "ext": "../../evil"},
    ]
    cloud.set_desk_config(media_config(cloud, [(slow, "jpg", 200_000)], extra=extra))
    a = start_bar(extra=FAST)
    log = wait_log(agent_env, "下载壁纸 名不副实 失败：文件超过声明的大小 1000 字节", 30)
    wait_log(agent_env, "壁纸已缓存：没写大小", 30)
    wait_log(agent_env, "壁纸已缓存：怪扩展名", 30)
    log = wait_log(agent_env, "下载壁纸 壁纸1 失败：", 30)
    # The redirect is followed but never written past the announced size.
    part = cache(agent_env) / f"{lying}.png.part"
    assert not part.exists() or part.stat().st_size <= 1000
    # Nothing was written outside the cache, and no odd name inside it.
    names = sorted(p.name for p in cache(agent_env).iterdir())
    assert all(n.split(".")[0] in (slow, unsized, small, lying) for n in names), names
    assert not any((desk_dir(agent_env).parent / n).exists() for n in ("evil", "evil.part"))
    assert "怪名" not in log.split("下载壁纸 ")[0] and "下载壁纸 怪名" not in log
    # The trickling server is given up as stalled; its part stays for later.
    assert (cache(agent_env) / f"{slow}.jpg.part").exists()
    # The PCs are served throughout.
    assert a.proc.poll() is None
    assert CafePC("00-1A-2B-3C-4D-01", "PC-01").fetch_file(unsized, "png").status == 200
