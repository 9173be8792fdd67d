"""mkpatch end to end: the patches it writes rebuild the new file both through
its own --apply (the agent's applier) and through ord1.py, an independent
reader written from the format alone; plus its command line and failures.

The tool's path comes from HV_MKPATCH (CTest sets it)."""
from __future__ import annotations

import hashlib
import os
import random
import resource
import signal
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ord1  # noqa: E402

@pytest.fixture(scope="session")
def mkpatch() -> str:
    path = os.environ.get("HV_MKPATCH")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("HV_MKPATCH must name the built mkpatch (e.g. build/<preset>/mkpatch)")
    return os.path.abspath(path)


def run(tool: str, *args) -> subprocess.CompletedProcess:
    return subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=600)


# --- test data -------------------------------------------------------------

WORDS = [w.encode() for w in (
    "counter seat online offline cafe 网吧 吧台 heartbeat config update package relay client "
    "name host scan probe ping 192.168.1.10 0x7ffe0000 error ok retry timeout { } ( ) ; = "
    "return if else for while static const void int char uint64_t std::string").split()]


def program_like(rng: random.Random, size: int) -> bytes:
    """Blocks of text-like words, random bytes and runs of zeros, like a binary."""
    out = bytearray()
    while len(out) < size:
        kind = rng.random()
        n = rng.randint(256, 32 << 10)
        if kind < 0.5:
            out += b" ".join(rng.choices(WORDS, k=n // 6))
        elif kind < 0.85:
            out += rng.randbytes(n)
        else:
            out += bytes(n // 4)
    return bytes(out[:size])


def scattered_edits(rng: random.Random, data: bytes, count: int) -> bytes:
    """`count` small changes: bytes overwritten, a few inserted, a few deleted."""
    spots = sorted(rng.sample(range(len(data)), count))
    out = bytearray()
    at = 0
    for spot in spots:
        out += data[at:spot]
        kind = rng.random()
        if kind < 0.6:
            n = rng.randint(1, 8)
            out += rng.randbytes(n)
            at = spot + n
        elif kind < 0.8:
            out += rng.randbytes(rng.randint(1, 64))
            at = spot
        else:
            at = spot + rng.randint(1, 64)
    out += data[at:]
    return bytes(out)


def case_empty_to_something():
    return b"", program_like(random.Random(1), 40_000)


def case_something_to_empty():
    return program_like(random.Random(2), 40_000), b""


def case_both_empty():
    return b"", b""


def case_identical():
    data = program_like(random.Random(3), 300_000)
    return data, data


def case_appended():
    rng = random.Random(4)
    old = program_like(rng, 200_000)
    return old, old + rng.randbytes(10_000)


def case_inserted():
    rng = random.Random(5)
    old = program_like(rng, 200_000)
    return old, old[:123_457] + rng.randbytes(5_000) + old[123_457:]


def case_deleted():
    old = program_like(random.Random(6), 200_000)
    return old, old[:50_001] + old[70_001:]


def case_unrelated():
    rng = random.Random(7)
    return rng.randbytes(64 << 10), rng.randbytes(64 << 10)


def case_big_scattered():
    rng = random.Random(8)
    old = program_like(rng, 10 << 20)
    return old, scattered_edits(rng, old, 300)


# (name, make old and new, the largest patch that still shows the matcher
# found what the two share). Bytes old and new share cost about a thousandth
# of their length (deflated differences of zero); random bytes do not
# deflate, so a patch that stored the new file as it is would be far above
# these bounds.
def shared(new: bytes) -> int:
    return len(new) // 1000 + 300


CASES = [
    ("empty to something", case_empty_to_something, lambda old, new: 100 + len(zlib.compress(new, 9)) + 256),
    ("something to empty", case_something_to_empty, lambda old, new: 120),
    ("both empty", case_both_empty, lambda old, new: 120),
    ("identical", case_identical, lambda old, new: shared(new)),
    ("appended", case_appended, lambda old, new: 10_000 + shared(new)),
    ("inserted in the middle", case_inserted, lambda old, new: 5_000 + shared(new)),
    ("deleted", case_deleted, lambda old, new: shared(new)),
    ("random unrelated", case_unrelated, lambda old, new: len(new) + len(new) // 100 + 256),
    ("10 MB with scattered edits", case_big_scattered, lambda old, new: shared(new) + (32 << 10)),
]


@pytest.mark.parametrize("make, bound", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_patch_rebuilds_the_new_file_through_both_appliers(mkpatch, tmp_path, make, bound):
    old, new = make()
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)

    r = run(mkpatch, tmp_path / "old", tmp_path / "new", tmp_path / "patch")
    assert r.returncode == 0, r.stderr
    patch = (tmp_path / "patch").read_bytes()

    h = ord1.read_header(patch)
    assert patch[:4] == b"ORD1"
    assert h.old_sha256 == hashlib.sha256(old).digest()
    assert h.new_sha256 == hashlib.sha256(new).digest()
    assert (h.old_length, h.new_length) == (len(old), len(new))
    assert 100 + h.control_length + h.diff_length <= len(patch)
    assert len(patch) <= bound(old, new), f"patch of {len(patch)} bytes"

    r = run(mkpatch, "--apply", tmp_path / "old", tmp_path / "patch", tmp_path / "rebuilt")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "rebuilt").read_bytes() == new
    assert ord1.apply(old, patch) == new


# --- hand-made patches: the agent's applier and ord1.py agree ----------------

def hand_patch(old: bytes, new: bytes, records, diff: bytes, extra: bytes) -> bytes:
    def deflate(b: bytes) -> bytes:
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        return z.compress(b) + z.flush()

    control = deflate(b"".join(struct.pack("<3q", *r) for r in records))
    d = deflate(diff)
    return (b"ORD1" + hashlib.sha256(old).digest() + hashlib.sha256(new).digest()
            + struct.pack("<4Q", len(old), len(new), len(control), len(d)) + control + d + deflate(extra))


OLD6 = bytes([10, 20, 30, 40, 50, 60])

# (old, records, diff, extra, the new file worked out by hand)
HAND_CASES = {
    "seek before the start adds nothing":
        (OLD6, [(2, 0, -9), (2, 0, 0)], bytes([1, 1, 1, 1]), b"", bytes([11, 21, 1, 1])),
    "a run straddling the start adds only inside":
        (OLD6, [(0, 1, -1), (3, 0, 0)], bytes([1, 1, 1]), b"X", b"X" + bytes([1, 11, 21])),
    "a run straddling the end adds only inside":
        (OLD6, [(0, 0, 4), (4, 0, 0)], bytes([1, 2, 3, 4]), b"", bytes([51, 62, 3, 4])),
    "additions wrap modulo 256":
        (bytes([200, 255]), [(2, 0, 0)], bytes([100, 1]), b"", bytes([44, 0])),
    "empty records in between, data left over ignored":
        (OLD6, [(1, 0, 0), (0, 0, 3), (0, 0, 0), (1, 2, 0), (0, 0, 0)], bytes([5, 5, 9, 9]), b"ab-unused",
         bytes([15, 55]) + b"ab"),
}


@pytest.mark.parametrize("old, records, diff, extra, expected", HAND_CASES.values(), ids=HAND_CASES.keys())
def test_hand_made_patches_apply_alike(mkpatch, tmp_path, old, records, diff, extra, expected):
    patch = hand_patch(old, expected, records, diff, extra)
    assert ord1.apply(old, patch) == expected

    (tmp_path / "old").write_bytes(old)
    (tmp_path / "patch").write_bytes(patch)
    r = run(mkpatch, "--apply", tmp_path / "old", tmp_path / "patch", tmp_path / "new")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "new").read_bytes() == expected


# --- the command line ----------------------------------------------------------

@pytest.mark.parametrize("args", [
    [],
    ["old"],
    ["old", "new"],
    ["old", "new", "patch", "extra"],
    ["--apply", "old", "patch"],
    ["--apply", "--apply", "old", "patch", "new"],
    ["--fast", "old", "new", "patch"],
], ids=lambda a: " ".join(a) or "nothing")
def test_wrong_arguments_print_the_usage_and_exit_2(mkpatch, tmp_path, args):
    r = subprocess.run([mkpatch, *args], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 2
    assert "用法" in r.stderr and "--apply" in r.stderr
    assert r.stdout == ""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_prints_the_usage(mkpatch, flag):
    r = run(mkpatch, flag)
    assert r.returncode == 0
    assert "用法" in r.stdout and "--apply" in r.stdout


@pytest.fixture
def files(tmp_path):
    """An old file, a new one and the patch between them."""
    rng = random.Random(11)
    old = program_like(rng, 100_000)
    new = scattered_edits(rng, old, 20)
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)
    return tmp_path


def made_patch(mkpatch, d: Path) -> Path:
    r = run(mkpatch, d / "old", d / "new", d / "patch")
    assert r.returncode == 0, r.stderr
    return d / "patch"


def leftovers(d: Path, keep: set[str]) -> list[str]:
    return sorted(p.name for p in d.iterdir() if p.name not in keep)


@pytest.mark.parametrize("args, named", [
    (["missing", "new", "out"], "missing"),
    (["old", "missing", "out"], "missing"),
    (["--apply", "missing", "patch", "out"], "missing"),
    (["--apply", "old", "missing", "out"], "missing"),
    (["sub", "new", "out"], "sub"),
    (["old", "new", "nowhere/out"], "nowhere/out"),
    (["--apply", "old", "patch", "nowhere/out"], "nowhere/out"),
    (["old", "new", "sub"], "sub"),
], ids=lambda a: " ".join(a) if isinstance(a, list) else None)
def test_file_errors_name_the_file_and_leave_no_output(mkpatch, files, args, named):
    made_patch(mkpatch, files)
    (files / "sub").mkdir()
    (files / "sub" / "keep").write_bytes(b"x")
    r = subprocess.run([mkpatch, *args], capture_output=True, text=True, cwd=files)
    assert r.returncode == 1
    assert r.stderr.startswith("mkpatch: ") and named in r.stderr, r.stderr
    assert leftovers(files, {"old", "new", "patch", "sub"}) == []
    assert [p.name for p in (files / "sub").iterdir()] == ["keep"]


def test_an_old_file_of_2_gib_or_more_is_refused(mkpatch, files):
    with open(files / "huge", "wb") as f:
        f.truncate(2 << 30)  # sparse: nothing is written
    r = run(mkpatch, files / "huge", files / "new", files / "out")
    assert r.returncode == 1
    assert "2 GiB" in r.stderr and "huge" in r.stderr
    assert not (files / "out").exists()


def other_old(d: Path) -> None:
    old = (d / "old").read_bytes()
    (d / "other").write_bytes(old[:500] + bytes([old[500] ^ 1]) + old[501:])


def no_extra(d: Path) -> None:
    p = (d / "patch").read_bytes()
    h = ord1.read_header(p)
    (d / "patch").write_bytes(p[:100 + h.control_length + h.diff_length])


def bad_magic(d: Path) -> None:
    p = (d / "patch").read_bytes()
    (d / "patch").write_bytes(b"ORD2" + p[4:])


# (what is wrong, how to spoil the files, the old file to use, what stderr says)
APPLY_FAILURES = [
    ("patch made for another old file", other_old, "other", "补丁不是给这个版本的"),
    ("extra section missing", no_extra, "old", "补丁新增段坏了"),
    ("not a patch", bad_magic, "old", "不是补丁文件"),
]


@pytest.mark.parametrize("spoil, old_name, message", [c[1:] for c in APPLY_FAILURES],
                         ids=[c[0] for c in APPLY_FAILURES])
@pytest.mark.parametrize("target_exists", [False, True], ids=["new target", "existing target"])
def test_a_failed_apply_leaves_the_target_untouched(mkpatch, files, spoil, old_name, message, target_exists):
    made_patch(mkpatch, files)
    spoil(files)
    if target_exists:
        (files / "out").write_bytes(b"previous content")
    r = run(mkpatch, "--apply", files / old_name, files / "patch", files / "out")
    assert r.returncode == 1
    assert message in r.stderr, r.stderr
    if target_exists:
        assert (files / "out").read_bytes() == b"previous content"
    else:
        assert not (files / "out").exists()
    assert leftovers(files, {"old", "new", "patch", "other", "out"}) == []


def file_size_limit(nbytes: int):
    """For the child: writes past `nbytes` fail (EFBIG) instead of killing it."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
    return limit


@pytest.mark.parametrize("args", [
    ["old", "new", "out"],
    ["--apply", "old", "patch", "out"],
], ids=["make", "apply"])
def test_a_write_failing_midway_leaves_the_previous_file(mkpatch, files, args):
    made_patch(mkpatch, files)
    (files / "out").write_bytes(b"previous content")
    r = subprocess.run([mkpatch, *args], capture_output=True, text=True, cwd=files,
                       preexec_fn=file_size_limit(64), restore_signals=False)
    assert r.returncode == 1
    assert "out" in r.stderr and "File too large" in r.stderr, r.stderr
    assert (files / "out").read_bytes() == b"previous content"
    assert leftovers(files, {"old", "new", "patch", "out"}) == []


def test_outputs_replace_an_existing_file_whole(mkpatch, files):
    (files / "patch").write_bytes(b"stale patch")
    (files / "out").write_bytes(b"stale output " * 100_000)
    made_patch(mkpatch, files)
    r = run(mkpatch, "--apply", files / "old", files / "patch", files / "out")
    assert r.returncode == 0, r.stderr
    assert (files / "out").read_bytes() == (files / "new").read_bytes()
    assert ord1.apply((files / "old").read_bytes(), (files / "patch").read_bytes()) == (files / "new").read_bytes()
    assert leftovers(files, {"old", "new", "patch", "out"}) == []
