"""A fake cafe-PC client of the LAN relay: heartbeats, discovery, downloads."""
from __future__ import annotations

import http.client
import socket
import urllib.parse

RELAY_PORT = 17654


def request(method: str, path: str, body: bytes | None = None, headers: dict[str, str] | None = None,
            port: int = RELAY_PORT, timeout: float = 5.0) -> tuple[int, dict[str, str], bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def beat(fields: dict[str, str], method: str = "POST", port: int = RELAY_PORT) -> tuple[int, bytes]:
    body = urllib.parse.urlencode(fields).encode()
    status, _, data = request(method, "/beat", body, {"Content-Type": "application/x-www-form-urlencoded"}, port)
    return status, data


def multipart_beat(fields: dict[str, str], files: dict[str, bytes] | None = None,
                   boundary: str = "seatboundary") -> tuple[int, bytes]:
    parts = []
    for k, v in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode())
    for k, data in (files or {}).items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"; filename="{k}.bin"\r\n'
                     f'Content-Type: application/octet-stream\r\n\r\n'.encode() + data + b"\r\n")
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    status, _, data = request("POST", "/beat", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    return status, data


def probe(datagram: bytes = b"ORBIX-WHO-RELAY", wait: float = 1.0, port: int = RELAY_PORT) -> bytes | None:
    """Sends one discovery datagram; the reply, or None when the relay stays silent."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(datagram, ("127.0.0.1", port))
        try:
            data, _ = s.recvfrom(2048)
            return data
        except socket.timeout:
            return None


def relay_up(port: int = RELAY_PORT) -> bool:
    try:
        return request("GET", "/status", port=port, timeout=1.0)[0] == 200
    except OSError:
        return False
