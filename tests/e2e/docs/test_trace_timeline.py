"""scripts/trace-timeline draws what a transport printed: a row per attempt,
a bar per phase as long as its phaseMs, failed phases red with their reason,
a line per state change and the round trips, from plain output (times rebuilt
from the durations) or from output whose lines carry the time they were read."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "trace-timeline")
SVG = "{http://www.w3.org/2000/svg}"

# A relay session cut once and resumed: 100 ms to register, a 1000 ms
# exchange that fails, a 300 ms back-off, a resume whose two inner phases fill it.
SESSION = [
    '{"kind":"state","state":"connecting"}',
    '{"kind":"trace","phase":"bind-key","phaseState":"start"}',
    '{"kind":"trace","phase":"bind-key","phaseState":"done","phaseMs":100}',
    '{"kind":"state","state":"connected","transport":"relay","viewLease":true}',
    '{"kind":"trace","phase":"exchange","phaseState":"start"}',
    '{"kind":"trace","roundTripMs":4.5}',
    '{"kind":"video","size":3}\nabc',
    '{"kind":"trace","phase":"exchange","phaseState":"failed","phaseMs":1000,"reason":"relay-abnormal-closed"}',
    '{"kind":"state","state":"reconnecting"}',
    '{"kind":"trace","phase":"retry-wait","phaseState":"start"}',
    '{"kind":"trace","phase":"retry-wait","phaseState":"done","phaseMs":300}',
    '{"kind":"state","state":"connecting"}',
    '{"kind":"trace","phase":"relay-resume","phaseState":"start"}',
    '{"kind":"trace","phase":"relay-dial","phaseState":"start"}',
    '{"kind":"trace","phase":"relay-dial","phaseState":"done","phaseMs":20}',
    '{"kind":"trace","phase":"relay-handshake","phaseState":"start"}',
    '{"kind":"trace","phase":"relay-handshake","phaseState":"done","phaseMs":30}',
    '{"kind":"trace","phase":"relay-resume","phaseState":"done","phaseMs":50}',
    '{"kind":"state","state":"connected","transport":"relay","viewLease":true}',
]


def draw(lines, tmp_path):
    source = tmp_path / "out.jsonl"
    source.write_bytes(("\n".join(lines) + "\n").encode())
    done = subprocess.run([sys.executable, SCRIPT, str(source), "-o", str(tmp_path / "t.svg")],
                          capture_output=True, timeout=30)
    assert (done.returncode, done.stderr) == (0, b"")
    return ET.parse(tmp_path / "t.svg").getroot()


def bars(svg):
    """phase -> list of (x, width, colour), in drawing order."""
    found = {}
    for rect in svg.iter(SVG + "rect"):
        title = rect.find(SVG + "title")
        if title is not None:
            found.setdefault(title.text, []).append(
                (float(rect.get("x")), float(rect.get("width")), rect.get("fill")))
    return found


def texts(svg):
    return [t.text for t in svg.iter(SVG + "text")]


@pytest.mark.parametrize("timed", [False, True], ids=["rebuilt", "read-times"])
def test_a_cut_and_resumed_session(tmp_path, timed):
    lines = SESSION
    if timed:
        # The times a reader saw: each end line read when its phase ended.
        at = {2: 0.1, 7: 1.1, 10: 1.4, 14: 1.42, 16: 1.45, 17: 1.45}
        clock, timed_lines = 0.0, []
        for n, line in enumerate(SESSION):
            clock = at.get(n, clock)
            timed_lines.append(f"{clock:.3f} {line}")
        lines = timed_lines
    svg = draw(lines, tmp_path)
    drawn = bars(svg)
    assert set(drawn) == {"bind-key", "exchange", "retry-wait", "relay-resume", "relay-dial", "relay-handshake"}
    (bind_x, bind_w, _), = drawn["bind-key"]
    (ex_x, ex_w, ex_colour), = drawn["exchange"]
    (wait_x, wait_w, wait_colour), = drawn["retry-wait"]
    (resume_x, resume_w, _), = drawn["relay-resume"]
    (dial_x, dial_w, _), = drawn["relay-dial"]
    assert ex_w == pytest.approx(10 * bind_w, rel=0.02) and wait_w == pytest.approx(3 * bind_w, rel=0.02)
    assert ex_colour != wait_colour  # failed in red, done in the other colour
    assert ex_x + ex_w <= wait_x + 1 and wait_x + wait_w <= resume_x + 1
    assert resume_x <= dial_x + 1 and dial_x + dial_w <= resume_x + resume_w + 1  # nested inside
    words = texts(svg)
    assert "attempt 1" in words and "attempt 2" in words and "attempt 3" not in words
    assert any(w and "relay-abnormal-closed" in w for w in words)
    assert sum(1 for w in words if w in ("connecting", "reconnecting", "connected (relay)")) == 5
    assert len(list(svg.iter(SVG + "circle"))) == 1  # one round trip


def test_output_without_phases_is_refused(tmp_path):
    source = tmp_path / "out.jsonl"
    source.write_text('{"kind":"state","state":"connecting"}\n')
    done = subprocess.run([sys.executable, SCRIPT, str(source)], capture_output=True, timeout=30)
    assert done.returncode == 1 and b"diagnostics" in done.stderr and done.stdout == b""


# A direct session with link reports whose exchange is cancelled: by the
# host application closing the input (the output simply ends), or by a
# network change (a state change follows).
REPORTED = [
    '{"kind":"state","state":"connecting"}',
    '{"kind":"trace","phase":"direct-connect","phaseState":"start"}',
    '{"kind":"trace","phase":"direct-connect","phaseState":"done","phaseMs":50}',
    '{"kind":"state","state":"connected","transport":"direct"}',
    '{"kind":"trace","phase":"exchange","phaseState":"start"}',
    '{"kind":"link","transport":"direct","rateBps":19000000,"appLimited":false,"minRttMs":40.1,'
    '"smoothedRttMs":52.3,"pendingBytes":0,"socketBytes":90000}',
    '{"kind":"trace","roundTripMs":41.5}',
    '{"kind":"link","transport":"direct","rateBps":9500000,"appLimited":false,"minRttMs":40.1,'
    '"smoothedRttMs":60.2,"pendingBytes":131072,"socketBytes":120000}',
    '{"kind":"link","transport":"direct","rateBps":4000000,"appLimited":true,"minRttMs":40.1,'
    '"smoothedRttMs":41.0,"pendingBytes":0,"socketBytes":0}',
    '{"kind":"trace","phase":"exchange","phaseState":"failed","phaseMs":3200,"reason":"canceled"}',
]


@pytest.mark.parametrize("ending", ["input-closed", "network-change"])
def test_link_rates_and_how_the_session_ended(tmp_path, ending):
    lines = REPORTED + (['{"kind":"state","state":"reconnecting"}'] if ending == "network-change" else [])
    svg = draw(lines, tmp_path)
    (_, _, exchange_colour), = bars(svg)["exchange"]
    (_, _, connect_colour), = bars(svg)["direct-connect"]
    words = [w for w in texts(svg) if w]
    rates = [c for c in svg.iter(SVG + "circle") if c.get("class") == "link-rate"]
    assert [c.find(SVG + "title").text for c in rates] == ["19.0 Mbit/s", "9.5 Mbit/s", "4.0 Mbit/s, app-limited"]
    assert [c.get("fill") for c in rates][-1] == "white"  # app-limited: hollow
    heights = [float(c.get("cy")) for c in rates]
    assert heights[0] < heights[1] < heights[2]  # a higher rate is drawn higher
    assert "link rate" in words
    if ending == "input-closed":
        assert exchange_colour not in ("#d62728", connect_colour)
        assert any("closed: input ended" in w for w in words)
        assert any("closed by the host application" in w for w in words)
        assert not any("canceled" in w for w in words)
    else:
        assert exchange_colour == "#d62728"
        assert any(w.endswith("canceled") for w in words)
