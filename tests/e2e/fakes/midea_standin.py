"""Test-side helpers for midea-agent-standin, the substitute air-conditioner
executor (tests/tools/midea_standin.cpp, whose header documents the routes,
the default answers and the script format). The program is started by the
agent; a test steers and reads it through files in its data folder (the
`--data` folder, `<agent data dir>/midea` when the agent started it).
"""
from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

SCRIPT = "standin-script.json"
REQUESTS = "standin-requests.jsonl"
STARTED = "standin-started.json"
NAME = "midea-agent-standin"


def script(data_dir: str | os.PathLike, mapping: dict[str, Any] | None) -> None:
    """Replaces the script (route path -> answer or list of answers) in one
    step; None removes it, so every route gives its default answer again.
    The folder is created when missing (the script may come before the start)."""
    folder = Path(data_dir)
    if mapping is None:
        (folder / SCRIPT).unlink(missing_ok=True)
        return
    folder.mkdir(parents=True, exist_ok=True)
    tmp = folder / (SCRIPT + ".tmp")
    tmp.write_text(json.dumps(mapping, ensure_ascii=False), encoding="utf-8")
    os.replace(tmp, folder / SCRIPT)


def requests(data_dir: str | os.PathLike, path: str | None = None) -> list[dict[str, Any]]:
    """The requests received, oldest first: {"method", "path", "query", "body"}
    (of one route when `path` is given). A line still being written is left out."""
    try:
        text = (Path(data_dir) / REQUESTS).read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    out = []
    for line in text.split("\n"):
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if path is None or rec.get("path") == path:
            out.append(rec)
    return out


def started(data_dir: str | os.PathLike) -> dict[str, Any] | None:
    """The start record {"pid", "program", "argv", "cwd"}, or None before a start."""
    try:
        return json.loads((Path(data_dir) / STARTED).read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None


def binary(build_dir: str | os.PathLike | None = None, windows: bool = False) -> Path:
    """The built program: `<build_dir>/tests/midea-agent-standin[.exe]`. Without
    a build folder: $HV_BUILD_DIR, else the repository's build/default (or
    build/windows)."""
    if build_dir is None:
        root = Path(__file__).resolve().parents[3]
        build_dir = os.environ.get("HV_BUILD_DIR") if not windows else None
        build_dir = build_dir or root / "build" / ("windows" if windows else "default")
    return Path(build_dir) / "tests" / (NAME + (".exe" if windows else ""))
