import json
import os
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCREEN = (1024, 768)


def program():
    path = Path(os.environ.get("KV_BIN_DIR", "build/input/bin")) / "kestrovane-input"
    if not path.exists():
        pytest.fail(f"{path} not built")
    return str(path)


def no_display_env():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def run(args, stdin=b"", env=None, timeout=20):
    return subprocess.run([program(), *args], input=stdin, capture_output=True,
                          env=env if env is not None else no_display_env(), timeout=timeout)


class LineStream:
    """Lines from a pipe with a time limit. Reads the descriptor directly:
    a buffered file object would hide lines it has read ahead from select."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.buffer = b""
        self.closed = False

    def read_line(self, timeout):
        """The next line (with its line feed), "" at end of stream, None on timeout."""
        end = time.monotonic() + timeout
        while b"\n" not in self.buffer and not self.closed:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                return None
            chunk = os.read(self.fd, 65536)
            self.buffer += chunk
            self.closed = not chunk
        line, sep, rest = self.buffer.partition(b"\n")
        self.buffer = rest
        return (line + sep).decode()

    def rest(self):
        while not self.closed:
            chunk = os.read(self.fd, 65536)
            self.buffer += chunk
            self.closed = not chunk
        out, self.buffer = self.buffer, b""
        return out.decode()


class XServer:
    """Xvfb inside a private mount namespace with its own /tmp, so that its
    lock file and socket stay out of the real file system; clients reach it
    through the abstract socket."""

    def __init__(self):
        self.proc = None
        self.display = None
        self.number_pipe = None

    def start(self):
        if not shutil.which("Xvfb") or not shutil.which("unshare"):
            return "Xvfb or unshare is not installed"
        r, w = os.pipe()
        unshare = ["unshare", "-m", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.insert(1, "-r")
        # -noreset: the server would otherwise start over (and write its
        # display number again) whenever its last client leaves.
        script = (f"mount -t tmpfs tmpfs /tmp && exec Xvfb -displayfd {w} -noreset -nolisten tcp "
                  f"-screen 0 {SCREEN[0]}x{SCREEN[1]}x24")
        self.proc = subprocess.Popen([*unshare, "sh", "-c", script], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(w)
        self.number_pipe = r  # kept open while the server runs
        ready, _, _ = select.select([r], [], [], 15)
        number = os.read(r, 64).decode().strip() if ready else ""
        if not number.isdigit():
            self.stop()
            err = self.proc.stderr.read().decode(errors="replace").strip()
            return f"Xvfb did not start: {err[-300:]}"
        self.display = f":{number}"
        return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.number_pipe is not None:
            os.close(self.number_pipe)
            self.number_pipe = None

    def env(self):
        env = no_display_env()
        env["DISPLAY"] = self.display
        return env


@pytest.fixture(scope="module")
def xserver():
    server = XServer()
    reason = server.start()
    if reason:
        pytest.skip(reason)
    yield server
    server.stop()


class Window:
    """A client window started through xclient.py, collecting its reports."""

    def __init__(self, server, geometry, wm_class, app_id=None, focus=False):
        cmd = [sys.executable, str(HERE / "xclient.py"), "--geometry",
               ",".join(str(v) for v in geometry), "--wm-class", wm_class]
        if app_id:
            cmd += ["--app-id", app_id]
        if focus:
            cmd.append("--focus")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=server.env(), text=True)
        self.events = []
        self.reports = LineStream(self.proc.stdout)
        ready = self.reports.read_line(15)
        assert ready and json.loads(ready)["kind"] == "ready", "client window did not start"

    def collect(self, until, timeout=5.0):
        """Reads reports until `until(events)` holds or the time is up."""
        end = time.monotonic() + timeout
        while not until(self.events) and time.monotonic() < end:
            line = self.reports.read_line(max(0.0, end - time.monotonic()))
            if not line:
                break
            self.events.append(json.loads(line))
        return self.events

    def settle(self, quiet=0.3):
        """Reads reports until none has come for `quiet` seconds (at most 5 s)."""
        end = time.monotonic() + 5
        while time.monotonic() < end:
            line = self.reports.read_line(quiet)
            if not line:
                break
            self.events.append(json.loads(line))
        return self.events

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


@pytest.fixture
def windows(xserver):
    opened = []

    def open_window(*args, **kwargs):
        w = Window(xserver, *args, **kwargs)
        opened.append(w)
        return w

    yield open_window
    for w in opened:
        w.close()
