"""kestrovane-input against a real X server (Xvfb started by the tests)."""

import json
import signal
import subprocess
import time

import pytest
import schema_check
from Xlib import display as xdisplay

from conftest import SCREEN, LineStream, program

ALLOWED = "org.example.Allowed"
OTHER = "Other.Class"  # identified by WM_CLASS only
LEFT = (0, 0, SCREEN[0] // 2, SCREEN[1])
RIGHT = (SCREEN[0] // 2, 0, SCREEN[0] // 2, SCREEN[1])
OK = '{"ok":true}\n'


class Session:
    """kestrovane-input driven line by line, as the host application does."""

    def __init__(self, server, args):
        self.proc = subprocess.Popen([program(), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=server.env(), text=True)
        self.replies = LineStream(self.proc.stdout)

    def send(self, event, timeout=10):
        self.proc.stdin.write(json.dumps(event) + "\n")
        self.proc.stdin.flush()
        reply = self.replies.read_line(timeout)
        if reply:
            schema_check.check_line("kestrovane-input", reply)
        return reply

    def finish(self, timeout=10):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        status = self.proc.wait(timeout)
        rest = self.replies.rest()
        schema_check.check_output("kestrovane-input", rest)
        return status, rest, self.proc.stderr.read()


def pointer(server):
    d = xdisplay.Display(server.display)
    try:
        p = d.screen().root.query_pointer()
        return p.root_x, p.root_y
    finally:
        d.close()


def warp(server, x, y):
    d = xdisplay.Display(server.display)
    try:
        d.screen().root.warp_pointer(x, y)
        d.sync()
    finally:
        d.close()


def of_kind(events, *kinds):
    return [e for e in events if e["kind"] in kinds]


def typed(events):
    return "".join(e["text"] for e in of_kind(events, "keyPress"))


def test_direct_events_reach_the_window(xserver, windows):
    win = windows(LEFT, OTHER, app_id=ALLOWED, focus=True)
    s = Session(xserver, ["0", "0", str(LEFT[2]), str(LEFT[3])])
    assert s.send({"type": "move", "x": 0.5, "y": 0.5}) == OK
    assert pointer(xserver) == (256, 384)  # 0.5 * 511 = 255.5 and 0.5 * 767 = 383.5, rounded
    assert s.send({"type": "down", "x": 0.25, "y": 0.25, "button": "left"}) == OK
    assert s.send({"type": "move", "x": 0.3, "y": 0.25}) == OK
    assert s.send({"type": "up", "x": 0.3, "y": 0.25, "button": 0}) == OK
    assert s.send({"type": "down", "x": 0.3, "y": 0.25, "button": "right"}) == OK
    assert s.send({"type": "up", "x": 0.3, "y": 0.25, "button": 2}) == OK
    for code in ("ShiftLeft", "KeyK"):
        assert s.send({"type": "keyDown", "code": code}) == OK
    for code in ("KeyK", "ShiftLeft"):
        assert s.send({"type": "keyUp", "code": code}) == OK
    assert s.send({"type": "scroll", "delta": 100}) == OK   # down: 3 wheel clicks
    assert s.send({"type": "scroll", "delta": -1}) == OK    # up: at least one click
    assert s.finish() == (0, "", "")

    events = win.collect(lambda ev: len(of_kind(ev, "press")) >= 6)
    presses = of_kind(events, "press", "release")
    assert [(e["kind"], e["button"]) for e in presses[:4]] == [
        ("press", 1), ("release", 1), ("press", 3), ("release", 3)], events
    assert (presses[0]["x"], presses[0]["y"]) == (128, 192)
    assert (presses[1]["x"], presses[1]["y"]) == (153, 192)
    assert [e["button"] for e in presses[4:] if e["kind"] == "press"] == [5, 5, 5, 4]
    # The pointer moved with the left button down: a drag, as the window sees it.
    drags = [e for e in of_kind(events, "motion") if e["state"] & 0x100]
    assert drags and drags[-1]["x"] == 153
    keys = of_kind(events, "keyPress")
    assert [k["text"] for k in keys] == ["", "K"]
    assert keys[1]["state"] & 1  # shift held by the earlier keyDown


def test_end_of_input_releases_held_key_and_button(xserver, windows):
    win = windows(LEFT, OTHER, app_id=ALLOWED, focus=True)
    s = Session(xserver, ["0", "0", str(LEFT[2]), str(LEFT[3])])
    assert s.send({"type": "keyDown", "code": "KeyZ"}) == OK
    assert s.send({"type": "down", "x": 0.1, "y": 0.1, "button": "middle"}) == OK
    assert s.finish() == (0, "", "")
    events = win.collect(lambda ev: of_kind(ev, "keyRelease") and of_kind(ev, "release"))
    assert [e["text"] for e in of_kind(events, "keyRelease")] == ["z"], events
    assert [e["button"] for e in of_kind(events, "release")] == [2]


def held_input(server):
    """The keycodes the server has down and its pointer button mask."""
    d = xdisplay.Display(server.display)
    try:
        keymap = d.query_keymap()
        keys = [8 * i + bit for i, byte in enumerate(keymap) for bit in range(8) if byte >> bit & 1]
        return keys, d.screen().root.query_pointer().mask & 0x1F00
    finally:
        d.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_stop_signal_releases_held_key_and_button(xserver, windows, sig):
    windows(LEFT, OTHER, app_id=ALLOWED, focus=True)
    s = Session(xserver, ["0", "0", str(LEFT[2]), str(LEFT[3])])
    assert s.send({"type": "keyDown", "code": "ShiftLeft"}) == OK
    assert s.send({"type": "down", "x": 0.1, "y": 0.1, "button": "left"}) == OK
    keys, buttons = held_input(xserver)
    assert len(keys) == 1 and buttons == 0x100  # shift and the left button are down
    s.proc.send_signal(sig)
    # Ends by the same signal, with its input still open.
    assert s.proc.wait(10) == -sig
    assert held_input(xserver) == ([], 0)
    assert s.finish() == (-sig, "", "")


def test_automation_types_and_clicks_in_the_allowed_window(xserver, windows):
    win = windows(LEFT, OTHER, app_id=ALLOWED, focus=True)
    s = Session(xserver, ["0", "0", str(SCREEN[0]), str(SCREEN[1]), "--automation",
                          ALLOWED, "type,click,key,hotkey", "10"])
    started = time.monotonic()
    assert s.send({"type": "click", "x": 0.1, "y": 0.2, "count": 2}) == OK
    # Move, two presses held 25 ms, 60 ms apart; the upper bound leaves room
    # for the round trip and a busy machine.
    took = time.monotonic() - started
    assert 0.03 + 2 * 0.025 + 0.06 <= took < 0.03 + 2 * 0.025 + 0.06 + 0.25, took
    text = "Hi, wörld ✓\tok"
    assert s.send({"type": "type", "text": text}) == OK
    assert s.send({"type": "key", "code": "Enter"}) == OK
    assert s.send({"type": "key", "code": "KeyA", "modifiers": ["ctrl", "alt"]}) == OK
    # The characters the keymap lacks are typed through borrowed keycodes,
    # which go back when the program ends: read them before that.
    events = win.collect(lambda ev: typed(ev).startswith(text + "\n") and len(of_kind(ev, "keyPress")) > 20)
    assert s.finish() == (0, "", "")

    events = win.settle()
    assert typed(events).startswith(text + "\n")
    chord = [e for e in of_kind(events, "keyPress") if e["text"] == "a"]
    assert chord and chord[0]["state"] & 0x4 and chord[0]["state"] & 0x8  # control and mod1
    presses = of_kind(events, "press", "release")
    assert [(e["kind"], e["button"], e["x"], e["y"]) for e in presses] == [
        ("press", 1, 102, 153), ("release", 1, 102, 153)] * 2


def test_automation_refuses_a_pointer_target_of_another_application(xserver, windows):
    windows(LEFT, OTHER, app_id=ALLOWED, focus=True)
    other = windows(RIGHT, OTHER)
    warp(xserver, 100, 100)
    s = Session(xserver, ["0", "0", str(SCREEN[0]), str(SCREEN[1]), "--automation",
                          ALLOWED, "move,click", "10"])
    assert s.send({"type": "move", "x": 0.2, "y": 0.5}) == OK
    assert pointer(xserver) == (205, 384)
    assert s.send({"type": "click", "x": 0.75, "y": 0.5}) == ""  # no reply: the run ended
    status, out, err = s.finish()
    assert (status, out, err) == (0, "", "pointer target outside automation policy\n")
    assert pointer(xserver) == (205, 384)  # refused before the pointer went there
    assert of_kind(other.settle(), "press", "motion") == []


def test_automation_identifies_windows_by_class_and_needs_a_focused_application(xserver, windows):
    windows(LEFT, OTHER, app_id=ALLOWED, focus=True)
    windows(RIGHT, OTHER)
    s = Session(xserver, ["0", "0", str(SCREEN[0]), str(SCREEN[1]), "--automation",
                          f"{ALLOWED},{OTHER}", "move", "10"])
    assert s.send({"type": "move", "x": 0.75, "y": 0.5}) == OK
    assert pointer(xserver) == (767, 384)
    assert s.finish() == (0, "", "")

    # Only the class-identified application listed: the focused one is not.
    s = Session(xserver, ["0", "0", str(SCREEN[0]), str(SCREEN[1]), "--automation",
                          OTHER, "move", "10"])
    assert s.send({"type": "move", "x": 0.75, "y": 0.5}) == ""
    assert s.finish() == (0, "", "application outside automation policy\n")


def test_budget_ends_the_run_at_the_next_line(xserver, windows):
    windows(LEFT, OTHER, app_id=ALLOWED, focus=True)
    s = Session(xserver, ["0", "0", str(LEFT[2]), str(LEFT[3]), "--automation", "*", "move", "2"])
    assert s.send({"type": "move", "x": 0.1, "y": 0.1}) == OK
    assert s.send({"type": "move", "x": 0.2, "y": 0.1}) == OK
    time.sleep(0.3)
    assert s.proc.poll() is None  # waits for one more line
    s.proc.stdin.write("not even an event\n")
    s.proc.stdin.flush()
    assert s.proc.wait(10) == 0
    assert s.finish() == (0, "", "")
    assert pointer(xserver) == (102, 77)


def test_probe_reports_a_usable_display(xserver):
    out = subprocess.run([program(), "--probe"], capture_output=True, env=xserver.env(),
                         timeout=20)
    assert out.returncode == 0
    assert out.stdout == (b'{"inputPermission":true,"platform":"linux","screenCaptureKit":true,'
                          b'"screenPermission":true,"screenPreflight":true,"screenStatus":"granted"}\n')
    out = subprocess.run([program(), "--request-screen"], capture_output=True, env=xserver.env(),
                         timeout=20)
    assert json.loads(out.stdout)["requested"] is True
    assert json.loads(out.stdout)["screenStatus"] == "granted"
