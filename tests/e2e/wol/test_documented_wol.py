"""kestrovane-wol's examples in docs/host-interface.md are what it really
prints. The documented broadcast address is made local inside a network
namespace of the test's own, so the packets stay in it."""

import json
import os
import shutil
import subprocess

import pytest

import documented
from test_wol import WOL, run


def test_documented_refusals():
    cases = {"usage": [], "invalid mac address": ["01:02:03", "127.0.0.1"],
             "invalid broadcast address": ["01:02:03:04:05:06", "localhost"]}
    printed = [run(*args).stderr.decode() for args in cases.values()]
    documented_lines = [text + "\n" for _, text in documented.examples("wol-stderr")]
    assert sorted(printed) == sorted(documented_lines)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="needs root and unshare")
def test_documented_result_line():
    for number, text in documented.examples("wol-output"):
        shown = json.loads(text)
        address = shown["broadcast"].rsplit(".", 1)[0] + ".1/24"
        script = f'ip link set lo up && ip addr add {address} dev lo && exec "$0" "$@"'
        res = subprocess.run(["unshare", "-n", "sh", "-c", script, WOL, shown["mac"], shown["broadcast"],
                              str(shown["count"])], capture_output=True, timeout=30)
        assert (res.returncode, res.stderr) == (0, b""), f"docs/host-interface.md:{number}"
        assert documented.same_line(text, res.stdout.decode().rstrip("\n")), \
            f"docs/host-interface.md:{number}: {text}\nprinted: {res.stdout!r}"
