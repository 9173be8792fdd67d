"""The client release that the configuration names: downloaded from devcloud
as a ZIP package, unpacked through a staging folder (a single top folder is
flattened), listed in "/lan/client/manifest" and served file by file; a
release without a digest is neither fetched nor served, and a hostile package
leaves nothing outside its folder and is deleted."""
from __future__ import annotations

import hashlib
import io
import json
import zipfile

from cafe_pc import request
from conftest import wait_until
from test_desk import desk_dir, start_bar, wait_log  # noqa: F401 (fixture)
from test_desk_media import FAST, media_config, sync_now

FILES = {
    "Frescolite.exe": bytes(range(256)) * 400,
    "lib/render.dll": b"render" * 1000,
    "conf/_manifest.json": b'{"not":"ours"}',
    "_manifest.json": b'{"forged":true}',
}


def package(files: dict[str, bytes], top: str = "") -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(top + name, data)
    return buf.getvalue()


def release_config(cloud, version: str, data: bytes, with_sha: bool = True, config_version: int = 5) -> dict:
    sha = cloud.add_desk_media(data)
    cfg = media_config(cloud, [], version=config_version)
    cfg["client_release"] = {"version": version, "url": f"/media/{sha}.zip",
                             "sha256": sha if with_sha else "", "size": len(data)}
    return cfg


def manifest():
    status, _, body = request("127.0.0.1", "GET", "/lan/client/manifest")
    return status, json.loads(body)


def test_a_release_is_unpacked_listed_and_served_and_bad_ones_are_not(cloud, agent_env, start_bar):
    good = package(FILES, top="Frescolite-2.1.0/")
    cloud.set_desk_config(release_config(cloud, "2.1.0", good))
    start_bar(extra=FAST)
    wait_log(agent_env, "客户端 v2.1.0 已解压，共 3 个文件", 30)

    status, m = manifest()
    assert status == 200
    assert m["version"] == "2.1.0"
    assert m["base_url"] == "http://127.0.0.1:18900/lan/client/2.1.0/"
    served = {f["path"]: f for f in m["files"]}
    # In upper-case order; the package's own top manifest is replaced, never listed.
    assert [f["path"] for f in m["files"]] == ["conf/_manifest.json", "Frescolite.exe", "lib/render.dll"]
    for path, f in served.items():
        data = FILES[path]
        assert f["size"] == len(data) and f["sha256"] == hashlib.sha256(data).hexdigest()
        status, _, body = request("127.0.0.1", "GET", "/lan/client/2.1.0/" + path)
        assert status == 200 and body == data, path
    releases = desk_dir(agent_env) / "cache" / "client"
    assert sorted(p.name for p in releases.iterdir()) == ["2.1.0"]

    # No digest: not fetched, not served.
    bare = package({"Frescolite.exe": b"v3"})
    cloud.set_desk_config(release_config(cloud, "3.0.0", bare, with_sha=False, config_version=6))
    sync_now()
    wait_log(agent_env, "准备客户端发布包 v3.0.0 失败：缺少校验值", 20)
    assert manifest()[0] == 404
    assert cloud.desk_media_requests(hashlib.sha256(bare).hexdigest()) == []

    # A package that climbs out: nothing lands outside, the package goes.
    hostile = package({"Frescolite.exe": b"v4", "../../evil.exe": b"evil"})
    cloud.set_desk_config(release_config(cloud, "4.0.0", hostile, config_version=7))
    sync_now()
    wait_log(agent_env, "准备客户端发布包 v4.0.0 失败：发布包损坏：非法路径 ../../evil.exe", 20)
    assert manifest()[0] == 404
    assert request("127.0.0.1", "GET", "/lan/client/4.0.0/Frescolite.exe")[0] == 404
    assert not list(agent_env.data_dir.rglob("evil.exe"))
    assert not (desk_dir(agent_env) / "cache" / "release" / "client-4.0.0.zip").exists()
    assert sorted(p.name for p in releases.iterdir()) == ["2.1.0"]
