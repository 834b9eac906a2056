"""A small X client window for the black-box tests of kestrovane-input.

Opens one top-level window at a given place with a given application
identifier, optionally takes keyboard focus, and reports as JSON lines on
standard output what reaches it: pointer motion, button and key events (keys
translated to text with the current keymap). Runs until its standard input
closes or the time limit passes.

    xclient.py --geometry X,Y,W,H --wm-class CLASS [--app-id ID] [--focus]
"""

import argparse
import json
import select
import sys
import time

from Xlib import X, XK, display as xdisplay

SPECIAL_KEYSYMS = {XK.XK_Return: "\n", XK.XK_Tab: "\t", XK.XK_BackSpace: "\b"}
MAX_SECONDS = 120


def emit(**record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def keysym_text(keysym):
    if keysym in SPECIAL_KEYSYMS:
        return SPECIAL_KEYSYMS[keysym]
    if 0x20 <= keysym <= 0x7E or 0xA0 <= keysym <= 0xFF:
        return chr(keysym)
    if keysym & 0xFF000000 == 0x01000000:
        return chr(keysym & 0x00FFFFFF)
    return ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--geometry", required=True)
    parser.add_argument("--wm-class", required=True)
    parser.add_argument("--app-id")
    parser.add_argument("--focus", action="store_true")
    args = parser.parse_args()
    x, y, w, h = (int(v) for v in args.geometry.split(","))

    d = xdisplay.Display()
    root = d.screen().root
    win = root.create_window(
        x, y, w, h, 0, d.screen().root_depth,
        background_pixel=d.screen().white_pixel,
        override_redirect=True,  # no window manager: place it exactly here
        event_mask=(X.ExposureMask | X.StructureNotifyMask | X.PointerMotionMask
                    | X.ButtonPressMask | X.ButtonReleaseMask
                    | X.KeyPressMask | X.KeyReleaseMask))
    win.set_wm_class("instance", args.wm_class)
    if args.app_id:
        win.change_property(d.intern_atom("_GTK_APPLICATION_ID"),
                            d.intern_atom("UTF8_STRING"), 8, args.app_id.encode())
    win.map()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if d.next_event().type == X.MapNotify:
            break
    if args.focus:
        win.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    emit(kind="ready", window=win.id)

    fd = d.fileno()
    end = time.monotonic() + MAX_SECONDS
    while time.monotonic() < end:
        # Events may already sit in the library's buffer, where select cannot
        # see them: drain first, then wait briefly.
        while d.pending_events():
            report(d, d.next_event())
        readable, _, _ = select.select([fd, sys.stdin], [], [], 0.02)
        if sys.stdin in readable and not sys.stdin.readline():
            return


def report(d, ev):
    if ev.type == X.MappingNotify:
        d.refresh_keyboard_mapping(ev)
    elif ev.type == X.MotionNotify:
        emit(kind="motion", x=ev.event_x, y=ev.event_y, rootX=ev.root_x, rootY=ev.root_y,
             state=ev.state)
    elif ev.type in (X.ButtonPress, X.ButtonRelease):
        emit(kind="press" if ev.type == X.ButtonPress else "release", button=ev.detail,
             x=ev.event_x, y=ev.event_y, state=ev.state)
    elif ev.type in (X.KeyPress, X.KeyRelease):
        index = 1 if ev.state & X.ShiftMask else 0
        keysym = d.keycode_to_keysym(ev.detail, index) or d.keycode_to_keysym(ev.detail, 0)
        emit(kind="keyPress" if ev.type == X.KeyPress else "keyRelease", keysym=keysym,
             text=keysym_text(keysym), state=ev.state)


if __name__ == "__main__":
    main()
