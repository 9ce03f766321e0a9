# Fixture for the stand-in osascript: runs the shell command of a
#   do shell script "..." with administrator privileges with prompt "..."
# as AppleScript would, reading the string literal with its escapes, then hands it to /bin/sh.
exec python3 - "$@" <<'PY'
import subprocess, sys
source = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "-e" else sys.exit("usage: -e SCRIPT")
head = 'do shell script "'
if not source.startswith(head):
    sys.exit("not a do shell script command")
command, i = [], len(head)
while True:
    if i >= len(source):
        sys.exit("unterminated string")
    c = source[i]
    if c == '"':
        break
    if c == "\\":
        i += 1
        c = {"n": "\n", "t": "\t", "r": "\r"}.get(source[i], source[i])
    command.append(c)
    i += 1
if not source[i:].startswith('" with administrator privileges with prompt "'):
    sys.exit("not run with administrator privileges")
sys.exit(subprocess.call(["/bin/sh", "-c", "".join(command)]))
PY
