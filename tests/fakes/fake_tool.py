#!/usr/bin/python3
"""Stand-in for a system tool (open, osascript, pgrep, ditto, sw_vers, ...).

It is installed under the tool's name (a link to this file) in a folder put first on PATH.
Each call appends one JSON line {"tool": NAME, "args": [...], "cwd": ..., "env": {...}} to $FAKE_LOG
(env: the environment it was started with), then
answers from $FAKE_FIXTURES:
  NAME.sh      when present, runs with the same arguments and decides everything itself;
  NAME.stdout  printed on standard output;
  NAME.stderr  printed on standard error;
  NAME.exit    the exit status (default 0).
"""
import json
import os
import subprocess
import sys

name = os.path.basename(sys.argv[0])
log = os.environ.get("FAKE_LOG")
if log:
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps({"tool": name, "args": sys.argv[1:], "cwd": os.getcwd(),
                            "env": dict(os.environ)}) + "\n")

fixtures = os.environ.get("FAKE_FIXTURES", "")
def fixture(suffix):
    return os.path.join(fixtures, name + suffix) if fixtures else ""

script = fixture(".sh")
if script and os.path.exists(script):
    sys.exit(subprocess.call(["/bin/sh", script] + sys.argv[1:]))

for suffix, stream in ((".stdout", sys.stdout.buffer), (".stderr", sys.stderr.buffer)):
    path = fixture(suffix)
    if path and os.path.exists(path):
        with open(path, "rb") as f:
            stream.write(f.read())
        stream.flush()

code = 0
path = fixture(".exit")
if path and os.path.exists(path):
    with open(path) as f:
        code = int(f.read().strip() or 0)
sys.exit(code)
