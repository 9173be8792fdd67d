"""A second, deliberately plain reader of "ORD1" delta patches, used to check
what mkpatch writes without trusting the agent's own applier.

Layout: a 100-byte header (magic "ORD1", SHA-256 of the old file, SHA-256 of
the new file, then four little-endian unsigned 64-bit numbers: old length,
new length, compressed length C of the control section, compressed length D
of the diff section), then the control, diff and extra sections, each an
independent raw DEFLATE stream; the extra section runs to the end of the file.

The control section is a run of records of three signed 64-bit little-endian
numbers (x, y, z): take x bytes from the diff section and add them, byte by
byte modulo 256, to the old bytes at the old position (where that position
lies outside the old file, add nothing); then copy y bytes of the extra
section; then move the old position by z.
"""
from __future__ import annotations

import hashlib
import struct
import zlib
from dataclasses import dataclass

MAGIC = b"ORD1"
HEADER_SIZE = 100


class PatchError(Exception):
    pass


@dataclass(frozen=True)
class Header:
    old_sha256: bytes
    new_sha256: bytes
    old_length: int
    new_length: int
    control_length: int
    diff_length: int


def read_header(patch: bytes) -> Header:
    if len(patch) < HEADER_SIZE or patch[:4] != MAGIC:
        raise PatchError("not a patch")
    old_len, new_len, c, d = struct.unpack_from("<4Q", patch, 68)
    return Header(patch[4:36], patch[36:68], old_len, new_len, c, d)


class _Inflater:
    """Exactly-n-bytes reads from one raw DEFLATE stream, inflated as needed."""

    def __init__(self, data: memoryview, what: str):
        self._z = zlib.decompressobj(wbits=-15)
        self._data = data
        self._at = 0
        self._out = bytearray()
        self._what = what

    def read(self, n: int) -> bytes:
        while len(self._out) < n and not self._z.eof:
            if self._z.unconsumed_tail:
                chunk = self._z.unconsumed_tail
            elif self._at < len(self._data):
                chunk = self._data[self._at:self._at + (1 << 20)]
                self._at += len(chunk)
            else:
                break
            try:
                self._out += self._z.decompress(chunk, max(n - len(self._out), 1 << 16))
            except zlib.error as e:
                raise PatchError(f"{self._what}: {e}") from None
        if len(self._out) < n:
            raise PatchError(f"{self._what}: ends early")
        got = bytes(self._out[:n])
        del self._out[:n]
        return got


def _add_bytes(a: bytes, b: bytes) -> bytes:
    """a[i] + b[i] modulo 256 for every i, on whole big integers: the low seven
    bits of each byte are added without reaching the next byte, and the top
    bit of each byte is the exclusive-or of the two top bits and the carry."""
    n = len(a)
    if n == 0:
        return b""
    low = int.from_bytes(b"\x7f" * n, "little")
    high = int.from_bytes(b"\x80" * n, "little")
    x = int.from_bytes(a, "little")
    y = int.from_bytes(b, "little")
    return (((x & low) + (y & low)) ^ ((x ^ y) & high)).to_bytes(n, "little")


def apply(old: bytes, patch: bytes, limit: int = 1 << 30) -> bytes:
    h = read_header(patch)
    if hashlib.sha256(old).digest() != h.old_sha256:
        raise PatchError("made for another old file")
    if h.old_length != len(old):
        raise PatchError("old length differs")
    if h.new_length > limit:
        raise PatchError("new file above the limit")
    body = len(patch) - HEADER_SIZE
    if h.control_length > body or h.diff_length > body - h.control_length:
        raise PatchError("truncated")

    view = memoryview(patch)
    c0 = HEADER_SIZE
    d0 = c0 + h.control_length
    e0 = d0 + h.diff_length
    control = _Inflater(view[c0:d0], "control")
    diff = _Inflater(view[d0:e0], "diff")
    extra = _Inflater(view[e0:], "extra")

    n = h.new_length
    new = bytearray()
    q = 0
    while len(new) < n:
        x, y, z = struct.unpack("<3q", control.read(24))
        if x < 0 or y < 0 or x > n - len(new):
            raise PatchError(f"bad record {(x, y, z)}")
        d = diff.read(x)
        # Only the part of [q, q + x) inside the old file adds anything.
        lo, hi = max(q, 0), min(q + x, len(old))
        if lo < hi:
            new += d[:lo - q]
            new += _add_bytes(d[lo - q:hi - q], old[lo:hi])
            new += d[hi - q:]
        else:
            new += d
        q += x
        if y > n - len(new):
            raise PatchError(f"bad record {(x, y, z)}")
        new += extra.read(y)
        q += z

    if hashlib.sha256(new).digest() != h.new_sha256:
        raise PatchError("rebuilt file has the wrong digest")
    return bytes(new)


if __name__ == "__main__":
    import sys

    if len(sys.argv) != 4:
        sys.exit("usage: ord1.py OLD PATCH NEW")
    with open(sys.argv[1], "rb") as f:
        old_bytes = f.read()
    with open(sys.argv[2], "rb") as f:
        patch_bytes = f.read()
    try:
        result = apply(old_bytes, patch_bytes)
    except PatchError as e:
        sys.exit(f"ord1.py: {e}")
    with open(sys.argv[3], "wb") as f:
        f.write(result)
