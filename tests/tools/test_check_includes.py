"""scripts/check-includes over small fixture trees: the real layering passes,
each kind of wrong arrow fails and is named."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-includes"
REPO_SRC = Path(__file__).resolve().parents[2] / "src"


def tree(tmp_path: Path, files: dict[str, str]) -> Path:
    for rel, text in files.items():
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text, encoding="utf-8")
    return tmp_path


def run(src: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True)


GOOD = {
    "base/strings.h": "#pragma once\n",
    "platform/sys.h": '#include "base/strings.h"\n',
    "platform/linux/sys_linux.cpp": '#include "platform/sys.h"\n#include "base/strings.h"\n#include <unistd.h>\n',
    "net/http.h": '#include "platform/sys.h"\n',
    "app/cloud.h": '#include "net/http.h"\n#include "build_settings.h"\n',
    "counter/relay.cpp": '#include "counter/relay.h"\n#include "app/cloud.h"\n',
    "counter/relay.h": "#pragma once\n",
    "shell/tray.cpp": '#include "counter/relay.h"\n#include "app/cloud.h"\n',
    "main.cpp": '#include "shell/tray.h"\n',
}


def test_the_repository_follows_its_layering():
    r = run(REPO_SRC)
    assert r.returncode == 0, r.stderr


def test_a_tree_with_only_downward_arrows_passes(tmp_path):
    r = run(tree(tmp_path, GOOD))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("rel, line, named", [
    ("base/log.cpp", '#include "platform/sys.h"', "base/ may not include platform/sys.h"),
    ("counter/loop.cpp", '#include "shell/tray.h"', "counter/ may not include shell/tray.h"),
    ("counter/bridge.cpp", '#include "midea/loop.h"', "counter/ may not include midea/loop.h"),
    ("net/server.cpp", '#include "app/cloud.h"', "net/ may not include app/cloud.h"),
    ("platform/icmp.h", '  #  include "net/asio.h"', "platform/ may not include net/asio.h"),
    ("platform/linux/x.cpp", '#include "platform/windows/wide.h"',
     "platform/linux/ may not include platform/windows/wide.h"),
    ("platform/sys.h", '#include "build_settings.h"', "platform/ may not include build_settings.h"),
])
def test_each_wrong_arrow_fails_and_is_named(tmp_path, rel, line, named):
    files = dict(GOOD)
    files[rel] = files.get(rel, "") + line + "\n"
    r = run(tree(tmp_path, files))
    assert r.returncode == 1
    assert named in r.stderr
    assert f"{rel}:" in r.stderr.replace("\\", "/")


def test_a_missing_folder_is_an_error_not_a_pass(tmp_path):
    r = run(tmp_path / "nothing-here")
    assert r.returncode == 2
