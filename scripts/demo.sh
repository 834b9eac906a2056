#!/usr/bin/env bash
# The tour of the project, run the way the host application runs the programs:
# first one whole remote session between two transports, then the three other
# programs. Everything stays on loopback (or, with DIRECT=1 or PROXY=1, inside
# network namespaces made for the demo) and in temporary folders.
set -euo pipefail
bin=${1:-build/dev/bin}
here=$(cd "$(dirname "$0")/.." && pwd)
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

step() { printf '\n== %s\n$ %s\n' "$1" "$2"; }

modes=()
[ "${DIRECT:-0}" = 1 ] && modes+=(--direct)
[ "${PROXY:-0}" = 1 ] && modes+=(--proxy)
# The host's output and its timeline (an SVG) stay next to the build.
"$py" "$here/tests/devservice/demo.py" --bin-dir "$bin" --out-dir "$bin/../demo" "${modes[@]}"

step "Wake-on-LAN: two magic packets to the loopback address" \
     "kestrovane-wol 01:02:03:04:05:06 127.0.0.1 2"
"$bin/kestrovane-wol" 01:02:03:04:05:06 127.0.0.1 2

step "Build information (one source digest for all programs)" "kestrovane-{transport,input,agent} --build-info"
for p in transport input agent; do "$bin/kestrovane-$p" --build-info; done

step "Transport start-up refuses a bad configuration (exit 1, one stderr line)" \
     "echo '{\"server\":\"http://10.0.0.1\"}' | kestrovane-transport"
echo '{"server":"http://10.0.0.1"}' | "$bin/kestrovane-transport" || echo "(exit status $?)"

step "Input: a pointer move on a virtual X display" \
     "printf '{\"type\":\"move\",\"x\":0.25,\"y\":0.75}\\n' | kestrovane-input 0 0 1280 800"
if command -v Xvfb >/dev/null && command -v unshare >/dev/null; then
  userns=()
  [ "$(id -u)" -ne 0 ] && userns=(-r)
  unshare "${userns[@]}" -m --propagation private bash "$here/scripts/demo_pointer.sh" "$bin" \
    || echo "(no private mount namespace here: skipped)"
else
  echo "(Xvfb is not installed: skipped)"
fi
step "Input: without an X display posting fails cleanly" \
     "printf '{\"type\":\"move\",\"x\":0.5,\"y\":0.5}\\n' | DISPLAY= kestrovane-input 0 0 1920 1080"
printf '{"type":"move","x":0.5,"y":0.5}\n' | DISPLAY= "$bin/kestrovane-input" 0 0 1920 1080 || echo "(exit status $?)"
step "Input: permission probe" "kestrovane-input --probe"
DISPLAY= "$bin/kestrovane-input" --probe || echo "(exit status $?)"

step "Agent: status of the login agent for a fresh user" "HOME=\$tmp kestrovane-agent --status"
HOME="$tmp" "$bin/kestrovane-agent" --status || echo "(exit status $?)"
