#!/usr/bin/env bash
# Part of the demo: kestrovane-input moves the pointer of a virtual X display.
# Runs inside a private mount namespace (see demo.sh), so Xvfb's lock file and
# socket live in a /tmp of their own.
set -euo pipefail
bin=$1
mount -t tmpfs tmpfs /tmp
mkfifo /tmp/display
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x800x24 3>/tmp/display 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT
read -r -t 15 number </tmp/display || { echo "(Xvfb did not start)"; exit 0; }
export DISPLAY=":$number"
pointer() {
  /usr/bin/python3 -c 'from Xlib import display
p = display.Display().screen().root.query_pointer()
print(f"pointer at ({p.root_x}, {p.root_y})")'
}
echo "before: $(pointer)"
printf '{"type":"move","x":0.25,"y":0.75}\n' | "$bin/kestrovane-input" 0 0 1280 800
echo "after:  $(pointer)   (expected 0.25 x 1279, 0.75 x 799: 320, 599)"
