import json
import os
import subprocess
import sys

import pytest

SOURCE = os.environ.get("KV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEVSERVICE = os.path.join(SOURCE, "tests", "devservice", "devservice.py")

HOST_TOKEN = "kvd_" + "h" * 48
VIEWER_TOKEN = "kvd_" + "v" * 48
SESSION = "ses_" + "s" * 48


@pytest.fixture
def devservice():
    """A running development service on loopback; yields its origin."""
    proc = subprocess.Popen([sys.executable, DEVSERVICE, "--port", "0",
                             "--session", f"{SESSION}:{HOST_TOKEN}:{VIEWER_TOKEN}"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = proc.stdout.readline()
        info = json.loads(line)
        yield f"http://{info['host']}:{info['port']}"
    finally:
        proc.stdin.close()  # the service ends with its input
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
