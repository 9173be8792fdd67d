#!/usr/bin/env python3
"""A browser that starts and takes the DevTools pipe but never answers: what a
policy that forbids remote debugging looks like from the agent's side. It ends
when the pipe closes (or is killed)."""
import os
import sys

if "--remote-debugging-pipe" not in sys.argv:
    sys.exit(2)
if os.environ.get("SILENT_BROWSER_LOG"):
    with open(os.environ["SILENT_BROWSER_LOG"], "a", encoding="utf-8") as f:
        f.write(" ".join(sys.argv[1:]) + "\n")
while os.read(3, 65536):
    pass
