"""kestrovane-input's examples in docs/host-interface.md are what it really
takes and prints: the documented direct-mode events are performed on a
virtual display, the automation-mode events pass validation, and every
documented output and error line is printed."""

import documented
from conftest import no_display_env, run

RECT = ["0", "0", "1920", "1080"]
AUTOMATION = ["--automation", "*", "move,click,drag,type,key,scroll,hotkey", "200"]
MEASURED = {"sourceSha256", "gcc", "clang"}


def lines(tag):
    return [text for _, text in documented.examples(tag)]


def test_documented_events_and_lines(xserver):
    direct = lines("input-event-direct")
    performed = run(RECT, "".join(e + "\n" for e in direct).encode(), env=xserver.env())
    assert (performed.returncode, performed.stderr) == (0, b"")
    assert performed.stdout.decode().splitlines() == ['{"ok":true}'] * len(direct)

    # Validation comes first: without a display an accepted automation event
    # gets as far as the application check.
    for event in lines("input-event-automation"):
        tried = run(RECT + AUTOMATION, (event + "\n").encode())
        assert tried.stderr == b"application outside automation policy\n", event

    printed = [performed.stdout.decode().splitlines()[0],
               run(["--build-info"]).stdout.decode(),
               run(["--probe"]).stdout.decode(),
               run(["--probe"], env=xserver.env()).stdout.decode()]
    missing = documented.unmatched("input-output", printed, MEASURED)
    assert not missing, "documented but never printed:\n" + "\n".join(
        f"docs/host-interface.md:{n}: {text}" for n, text in missing)

    errors = [run(RECT, b'{"type":"click","x":0.5,"y":0.5}\n').stderr,
              run(RECT + AUTOMATION, b'{"type":"move","x":0.5,"y":0.5}\n').stderr,
              run(RECT, b'{"type":"move","x":0.5,"y":0.5}\n', env=no_display_env()).stderr,
              run([]).stderr,
              run(["--portal-setup"]).stderr]
    assert [e.decode() for e in errors] == [text + "\n" for text in lines("input-stderr")]
