"""Every program of one build reports the same source digest."""

import json
import os
import re
import subprocess

BIN = os.environ.get("KV_BIN_DIR", "build/dev/bin")


def build_info(program):
    res = subprocess.run([os.path.join(BIN, program), "--build-info"], capture_output=True, timeout=30)
    assert res.returncode == 0, res.stderr
    assert res.stderr == b""
    assert res.stdout.endswith(b"\n") and res.stdout.count(b"\n") == 1
    return json.loads(res.stdout)


def test_one_digest_for_every_program():
    infos = {p: build_info(p) for p in ("kestrovane-transport", "kestrovane-input", "kestrovane-agent")}
    digests = {info["sourceSha256"] for info in infos.values()}
    assert len(digests) == 1, infos
    assert re.fullmatch(r"[0-9a-f]{64}", digests.pop())
    for program, info in infos.items():
        assert info["product"] == program


def test_wol_has_no_build_information():
    res = subprocess.run([os.path.join(BIN, "kestrovane-wol"), "--build-info"], capture_output=True, timeout=30)
    assert res.returncode == 1
    assert res.stdout == b""
