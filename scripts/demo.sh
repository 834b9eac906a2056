#!/usr/bin/env bash
# A short tour of the four programs, run the way the host application runs
# them. Everything stays on loopback and in a temporary folder.
set -euo pipefail
bin=${1:-build/dev/bin}
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

step() { printf '\n== %s\n$ %s\n' "$1" "$2"; }

step "Wake-on-LAN: two magic packets to the loopback address" \
     "kestrovane-wol 01:02:03:04:05:06 127.0.0.1 2"
"$bin/kestrovane-wol" 01:02:03:04:05:06 127.0.0.1 2

step "Build information (one source digest for all programs)" "kestrovane-{transport,input,agent} --build-info"
for p in transport input agent; do "$bin/kestrovane-$p" --build-info; done

step "Transport start-up refuses a bad configuration (exit 1, one stderr line)" \
     "echo '{\"server\":\"http://10.0.0.1\"}' | kestrovane-transport"
echo '{"server":"http://10.0.0.1"}' | "$bin/kestrovane-transport" || echo "(exit status $?)"

step "Input: direct-mode events; without an X display posting fails cleanly" \
     "printf '{\"type\":\"move\",\"x\":0.5,\"y\":0.5}\\n' | kestrovane-input 0 0 1920 1080"
printf '{"type":"move","x":0.5,"y":0.5}\n' | DISPLAY= "$bin/kestrovane-input" 0 0 1920 1080 || echo "(exit status $?)"
step "Input: permission probe" "kestrovane-input --probe"
DISPLAY= "$bin/kestrovane-input" --probe || echo "(exit status $?)"

step "Agent: status of the login agent for a fresh user" "HOME=\$tmp kestrovane-agent --status"
HOME="$tmp" "$bin/kestrovane-agent" --status || echo "(exit status $?)"

step "Transport: host and viewer against the local development service" \
     "$py tests/devservice/demo.py --bin-dir $bin --seconds 3"
"$py" tests/devservice/demo.py --bin-dir "$bin" --seconds 3
