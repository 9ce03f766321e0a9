#!/usr/bin/env bash
# A newcomer's first run of the scripts, with apt, dpkg, cmake, node and npm stood in by the recording
# fake: scripts/run without a display stops at once with what to do, before installing or
# building anything; scripts/setup asks apt for the program's packages only, scripts/setup
# --tests adds the tests' ones, and every apt-get call waits for another apt's lock.
# Usage: first_run_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/fixtures"
for tool in apt-get cmake node npm; do
  ln -s "$source_dir/tests/fakes/fake_tool.py" "$work/bin/$tool"
done
# Knows no package, so every one is missing; asked once per package, so kept light.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# The argument lists of one stood-in tool, one per line.
calls_of() {
  python3 -c 'import json, sys
for line in open(sys.argv[1]):
    call = json.loads(line)
    if call["tool"] == sys.argv[2]:
        print(" ".join(call["args"]))' "$1" "$2" 2>/dev/null
}

# scripts/run without a display.
log="$work/run.jsonl"
start=$SECONDS
output=$(env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" FAKE_LOG="$log" \
  BUILD_DIR="$work/build" timeout 60 "$source_dir/scripts/run" 2>&1)
status=$?
[[ $status -ne 0 ]] || fail "scripts/run without a display exited with 0"
[[ $status -ne 124 ]] || fail "scripts/run without a display did not stop"
((SECONDS - start <= 10)) || fail "scripts/run without a display took $((SECONDS - start)) s"
grep -q "no display" <<<"$output" || fail "no word of the missing display: $output"
grep -q "xvfb-run" <<<"$output" || fail "no word of xvfb-run: $output"
grep -q "development server" <<<"$output" || fail "no word of the development server: $output"
[[ ! -s "$log" ]] || fail "tools were started before the display check: $(cat "$log")"
[[ ! -e "$work/build" ]] || fail "the build folder was made"

# scripts/setup on a machine that lacks every package.
if [[ $(id -u) -eq 0 ]]; then
  for mode in program tests; do
    log="$work/setup-$mode.jsonl"
    args=()
    [[ $mode == tests ]] && args=(--tests)
    PATH="$work/bin:$PATH" FAKE_LOG="$log" FAKE_FIXTURES="$work/fixtures" \
      "$source_dir/scripts/setup" "${args[@]}" >/dev/null 2>&1 || fail "scripts/setup $mode failed"
    calls=$(calls_of "$log" apt-get)
    [[ -n "$calls" ]] || fail "scripts/setup $mode did not call apt-get"
    while read -r call; do
      [[ -z "$call" || "$call" == "-o DPkg::Lock::Timeout="* ]] ||
        fail "apt-get does not wait for the lock: apt-get $call"
    done <<<"$calls"
    install=$(grep -E "(^| )install( |$)" <<<"$calls")
    grep -qw "libwebkit2gtk-4.1-dev" <<<"$install" || fail "$mode: the program's packages: $install"
    if [[ $mode == program ]]; then
      for package in chromium nodejs npm libgtest-dev xvfb; do
        ! grep -qw "$package" <<<"$install" || fail "scripts/setup installs $package for the program"
      done
      [[ -z $(calls_of "$log" node)$(calls_of "$log" npm) ]] ||
        fail "scripts/setup set up the browser tests for the program"
    else
      for package in libgtest-dev xvfb minisign; do
        grep -qw "$package" <<<"$install" || fail "scripts/setup --tests lacks $package: $install"
      done
      grep -q "^ci" <<<"$(calls_of "$log" npm)" || fail "scripts/setup --tests did not run npm ci"
    fi
  done
else
  echo "not root: scripts/setup's apt-get calls are not exercised"
fi

((failures == 0)) || exit 1
echo "ok"
