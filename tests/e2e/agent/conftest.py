"""Fixtures for driving kestrovane-agent as its callers do.

The real binary is copied into an application-bundle-shaped folder inside a
temporary folder, next to a compiled stand-in for the host application.
Operations that touch fixed system paths (the service manager tool, the
deployment record under /Library) run in a private mount namespace whose
root is a folder of the test (see system_root.sh).
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
AGENT = Path(os.environ.get("KV_BIN_DIR", HERE.parents[2] / "build" / "dev" / "bin")) / "kestrovane-agent"
STANDIN = HERE / "launchctl_standin"
SYSTEM_ROOT = HERE / "system_root.sh"
LABEL = "com.orvantic.kestrovane.agent"
NOBODY = 65534


def namespaces_available():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    return probe.returncode == 0


needs_namespace = pytest.mark.skipif(not namespaces_available(),
                                     reason="needs root and private mount namespaces")


@pytest.fixture(scope="session")
def host_stub(tmp_path_factory):
    out = tmp_path_factory.mktemp("stub") / "host_stub"
    subprocess.run(["cc", "-O1", "-o", str(out), str(HERE / "host_stub.c")], check=True)
    return out


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def json(self):
        assert self.out.endswith("\n") and self.out.count("\n") == 1, self.out
        return json.loads(self.out)


class World:
    """One installation: a bundle with the agent and host stand-in, a home
    folder, the stand-in service manager's state and a private system root."""

    def __init__(self, base: Path, host_stub: Path):
        self.base = base
        # A "&" in the path exercises the escaping of the definition file.
        self.app = base / "Apps" / "K & Co.app"
        self.agent = self.app / "Contents" / "Resources" / "kestrovane-native" / "kestrovane-agent"
        self.host = self.app / "Contents" / "MacOS" / "Kestrovane"
        self.home = base / "home"
        self.state = base / "launchctl-state"
        self.root = base / "root"
        self.stub_log = base / "host.log"
        for folder in (self.agent.parent, self.host.parent, self.home, self.state, self.root):
            folder.mkdir(parents=True)
        shutil.copy2(AGENT, self.agent)
        shutil.copy2(host_stub, self.host)
        self.definition = self.home / "Library" / "LaunchAgents" / f"{LABEL}.plist"
        self.record_folder = self.root / "Library" / "Application Support" / "Kestrovane"
        self.record = self.record_folder / "deployment.json"
        self.started = []

    def env(self, **extra):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(self.home),
               "KV_LAUNCHCTL_STATE": str(self.state), "KV_STUB_LOG": str(self.stub_log)}
        # Sanitizer builds keep their settings; ThreadSanitizer's one-second
        # pause at exit would otherwise hide how fast a signal ends "--run".
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env["TSAN_OPTIONS"] = " ".join(filter(None, [os.environ.get("TSAN_OPTIONS"), "atexit_sleep_ms=0"]))
        env.update(extra)
        return env

    def run(self, *args, agent=None, system=False, uid=None, umask=None, env=None, timeout=30):
        """Runs the agent to completion; with system=True inside the private root,
        with umask set for the agent alone."""
        command = [str(agent or self.agent), *args]
        if umask is not None:
            command = ["/bin/sh", "-c", f'umask {umask:03o} && exec "$@"', "sh", *command]
        if uid is not None:
            command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command]
        if system:
            command = ["unshare", "-m", "--propagation", "private", "/bin/sh", str(SYSTEM_ROOT),
                       str(self.root), str(STANDIN), "--", *command]
        # Input the agent never reads: a child that inherited it would see it.
        proc = subprocess.run(command, env=env or self.env(), capture_output=True, text=True,
                              timeout=timeout, input="input for the agent alone\n")
        return Result(proc)

    def start(self, *args, env=None):
        """Starts the agent in the background (for "--run")."""
        proc = subprocess.Popen([str(self.agent), *args], env=env or self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.started.append(proc)
        return proc

    def calls(self):
        log = self.state / "calls.log"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def stub_events(self):
        if not self.stub_log.exists():
            return []
        events = []
        for line in self.stub_log.read_text().splitlines():
            kind, pid, millis, *args = line.split(" ")
            events.append((kind, int(pid), int(millis) / 1000.0, args))
        return events

    def stub_pids(self):
        return [pid for kind, pid, _, _ in self.stub_events() if kind == "start"]

    def wait_for(self, condition, timeout, interval=0.05):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(interval)
        return condition()

    def cleanup(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
        for pid in self.stub_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture
def world(host_stub):
    # Below /tmp, which the private root shows, and not below pytest's own
    # 0700 folder: an unprivileged user must reach the agent.
    base = Path(tempfile.mkdtemp(prefix="kv-agent-e2e-", dir="/tmp"))
    base.chmod(0o755)
    w = World(base, host_stub)
    yield w
    w.cleanup()
    # The system folders are bound below root only inside the namespaces;
    # never delete through one that is somehow mounted here.
    mounted = [d for d in w.root.iterdir() if os.path.ismount(d)]
    assert not mounted, f"still mounted: {mounted}"
    shutil.rmtree(base)
