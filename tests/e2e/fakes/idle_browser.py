#!/usr/bin/env python3
"""A browser that shows the console and then just stays open: it answers
every DevTools command on its pipe (fds 3 and 4) well enough for the window
process to come up, and lives until it is asked to close or the pipe closes.
Lets a console window process run where there is no display at all."""
import json
import os
import sys

if "--remote-debugging-pipe" not in sys.argv:
    sys.exit(2)


def send(msg: dict) -> None:
    data = json.dumps(msg).encode() + b"\0"
    while data:
        data = data[os.write(4, data):]


RESULTS = {
    "Target.getTargets": {"targetInfos": [{"targetId": "PAGE1", "type": "page", "url": "about:blank"}]},
    "Target.attachToTarget": {"sessionId": "S1"},
    "Browser.getWindowForTarget": {"windowId": 1},
    "Runtime.evaluate": {"result": {"type": "object", "value": [0, 0, 1920, 1040, 1]}},
    "Page.addScriptToEvaluateOnNewDocument": {"identifier": "1"},
}

pending = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    pending += chunk
    *messages, pending = pending.split(b"\0")
    for raw in messages:
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(msg, dict) or "id" not in msg:
            continue
        reply = {"id": msg["id"], "result": RESULTS.get(msg.get("method"), {})}
        if "sessionId" in msg:
            reply["sessionId"] = msg["sessionId"]
        send(reply)
        if msg.get("method") == "Browser.close":
            sys.exit(0)
