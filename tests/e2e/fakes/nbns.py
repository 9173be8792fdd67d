"""A NetBIOS node-status responder for tests: answers the wildcard NBSTAT
query on UDP port 137 with a computer name, a workgroup and an adapter
address, the way a Windows PC does.

With --decoys it first sends what a hostile LAN neighbour could: the same
answer from another port, and an answer with a wrong transaction id, both
naming "DECOY"; a correct client ignores them.

    nbns.py --bind 10.77.1.10 --name PC-10 --workgroup WORKGROUP --mac 00-1A-2B-3C-4D-5E [--decoys]
"""
from __future__ import annotations

import argparse
import socket
import struct
import sys

WILDCARD = b"\x20" + b"CK" + b"A" * 30 + b"\x00"


def entry(name: str, suffix: int, group: bool) -> bytes:
    raw = name.encode("ascii")[:15].ljust(15, b" ")
    return raw + bytes([suffix]) + (b"\x84\x00" if group else b"\x04\x00")


def answer(txid: bytes, name: str, workgroup: str, mac: bytes) -> bytes:
    names = [entry(name, 0x00, False), entry(workgroup, 0x00, True), entry(name, 0x20, False)]
    rdata = bytes([len(names)]) + b"".join(names) + mac + bytes(40)
    header = txid + struct.pack(">HHHHH", 0x8400, 0, 1, 0, 0)
    return header + WILDCARD + struct.pack(">HHIH", 0x21, 1, 0, len(rdata)) + rdata


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", required=True)
    ap.add_argument("--port", type=int, default=137)
    ap.add_argument("--name", required=True)
    ap.add_argument("--workgroup", required=True)
    ap.add_argument("--mac", required=True)
    ap.add_argument("--decoys", action="store_true")
    args = ap.parse_args()
    mac = bytes(int(b, 16) for b in args.mac.split("-"))
    assert len(mac) == 6

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, args.port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((args.bind, 0))
    print("ready", flush=True)
    while True:
        query, client = sock.recvfrom(1500)
        # Only the wildcard node-status query (type 0x21, class 1) is answered.
        if len(query) != 50 or query[12:46] != WILDCARD or query[46:50] != b"\x00\x21\x00\x01":
            print(f"ignored {len(query)} bytes from {client}", flush=True)
            continue
        txid = query[:2]
        if args.decoys:
            other.sendto(answer(txid, "DECOY", "DECOY", b"\xde\xc0\x00\x00\x00\x01"), client)
            wrong = bytes([txid[0] ^ 0xFF, txid[1]])
            sock.sendto(answer(wrong, "DECOY", "DECOY", b"\xde\xc0\x00\x00\x00\x02"), client)
        sock.sendto(answer(txid, args.name, args.workgroup, mac), client)
        print(f"answered {client}", flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
