"""kestrovane-input as the host application starts it, without a display."""

import json
import random
import re

import pytest

from conftest import run


def test_build_info_names_this_build():
    r = run(["--build-info"])
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.endswith(b"\n") and b" " not in r.stdout
    info = json.loads(r.stdout)
    keys = list(info)
    assert keys == sorted(keys) and len(keys) == 5
    assert keys[0] == "arch" and keys[2:] == ["platform", "product", "sourceSha256"]
    assert info["arch"] == "amd64" and info["platform"] == "linux"
    assert info["product"] == "kestrovane-input"
    assert re.fullmatch(r"[0-9a-f]{64}", info["sourceSha256"])
    assert keys[1] == "gcc" and re.fullmatch(r"\d+\.\d+\.\d+", info["gcc"])


@pytest.mark.parametrize("args", [[], ["--nope"], ["--Probe"], ["--build-info", "x"],
                                  ["1", "2"], ["1", "2", "3"], ["1", "2", "3", "4", "5"],
                                  ["0", "0", "1", "1", "--automation", "*", "move"],
                                  ["0", "0", "1", "1", "--automation", "*", "move", "1", "x"]])
def test_wrong_arguments(args):
    r = run(args, stdin=b'{"type":"move"}\n')
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"invalid arguments\n")


def test_portal_setup_is_refused():
    r = run(["--portal-setup"])
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", b"portal setup failed: portal setup is only used on Linux\n")


@pytest.mark.parametrize("args", [
    ["0", "0", "0", "1080"],
    ["100000.5", "0", "1920", "1080"],
    ["0", "0", "1920", "NaN"],
    ["0", "0", "1920", "1080", "--manual", "*", "move", "5"],
    ["0", "0", "1920", "1080", "--automation", "*", "move", "0"],
    ["0", "0", "1920", "1080", "--automation", "*", "move", "201"],
    ["0", "0", "1920", "1080", "--automation", "*", "move", "many"],
])
def test_bad_run_parameters_end_silently(args):
    r = run(args, stdin=b'{"type":"move"}\n')
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_probe_without_a_display():
    r = run(["--probe"])
    assert r.returncode == 0
    assert r.stdout == (b'{"inputPermission":false,"platform":"linux","screenCaptureKit":false,'
                        b'"screenPermission":false,"screenPreflight":false,"screenStatus":"denied"}\n')
    r = run(["--request-screen"])
    assert json.loads(r.stdout) == {
        "inputPermission": False, "platform": "linux", "requested": True,
        "screenCaptureKit": False, "screenPermission": False, "screenPreflight": False,
        "screenStatus": "denied"}


def test_events_without_a_display():
    # Refusals are decided before the window system is asked.
    r = run(["0", "0", "1920", "1080"], stdin=b'{"type":"scroll","delta":5}\r\n{"type":"click"}\n')
    assert (r.returncode, r.stdout, r.stderr) == (0, b'{"ok":true}\n', b"input rejected\n")
    r = run(["0", "0", "1920", "1080"], stdin=b'{"type":"move","x":0.5,"y":0.5}\n')
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"native input unavailable\n")
    r = run(["0", "0", "1920", "1080", "--automation", "*", "type", "3"],
            stdin=b'{"type":"type","text":"hi"}\n')
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"application outside automation policy\n")


AUTOMATION_KEYS = ["0", "0", "1920", "1080", "--automation", "*", "key,hotkey,type", "3"]


@pytest.mark.parametrize("event", [
    {"type": "key", "code": "Space", "modifiers": ["meta"]},
    {"type": "key", "code": "Space", "modifiers": ["shift", "meta"]},
    {"type": "key", "code": "Tab", "modifiers": ["meta"]},
    {"type": "key", "code": "Escape", "modifiers": ["alt", "meta"]},
    {"type": "key", "code": "KeyQ", "modifiers": ["ctrl", "meta"]},
    {"type": "key", "code": "Digit4", "modifiers": ["shift", "meta"]},
    {"type": "key", "code": "ArrowRight", "modifiers": ["ctrl"]},
    {"type": "key", "code": "F11"},
    {"type": "type", "text": "Terminal\u001b"},
    {"type": "type", "text": "\u202eexe.txt"},
])
def test_automation_refuses_what_reaches_outside_its_applications(event):
    # Refused before the frontmost application is asked: an accepted event
    # would fail that check here, having no display.
    r = run(AUTOMATION_KEYS, stdin=json.dumps(event).encode() + b"\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"input rejected\n")


@pytest.mark.parametrize("event", [
    {"type": "key", "code": "KeyS", "modifiers": ["shift", "meta"]},
    {"type": "key", "code": "Tab", "modifiers": ["shift"]},
    {"type": "key", "code": "F5"},
    {"type": "type", "text": "Terminal\tdone"},
])
def test_automation_passes_what_stays_inside_its_applications(event):
    r = run(AUTOMATION_KEYS, stdin=json.dumps(event).encode() + b"\n")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"application outside automation policy\n")


def test_overlong_line_ends_the_run_silently():
    line = b'{"type":"scroll"' + b" " * (8192 - 17) + b"}"
    assert len(line) == 8192
    r = run(["0", "0", "1920", "1080"], stdin=line + b"\n" + b'{"type":"click"}\n')
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_arbitrary_bytes_never_crash_the_program():
    rng = random.Random(6)
    alphabet = b'{}[]":,.-+0123456789eE \t\\ntruefalsnul\x00\xff\xc3\xa9typexbuttondelta'
    for _ in range(40):
        size = rng.randrange(0, 300)
        data = bytes(rng.choice(alphabet) for _ in range(size))
        for mode in (["0", "0", "10", "10"], ["0", "0", "10", "10", "--automation", "*", "move,type", "5"]):
            r = run(mode, stdin=data + b"\n" + b'{"type":"scroll"}\n', timeout=10)
            assert r.returncode == 0, data
            assert r.stderr in (b"", b"input rejected\n", b"native input unavailable\n",
                                b"application outside automation policy\n"), (data, r.stderr)
