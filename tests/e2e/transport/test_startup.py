"""kestrovane-transport driven the way the host application drives it:
a configuration line on standard input, then commands, then end of input."""

import base64
import json
import os
import re
import resource
import subprocess
import time

import pytest
import schema_check

BIN = os.path.join(os.environ.get("KV_BIN_DIR", "build/dev/bin"), "kestrovane-transport")
STOPPED = b"Kestrovane native transport stopped\n"
TOKEN = "kvd_" + "t" * 48
SESSION = "ses_" + "s" * 48
SEED = base64.b64encode(bytes(range(32))).decode()


def config(**changes):
    # Nothing listens on the loopback discard port: a started session only
    # tries to connect, never leaving this machine.
    cfg = {"server": "https://127.0.0.1:9", "token": TOKEN, "session": SESSION, "seed": SEED}
    cfg.update(changes)
    return json.dumps(cfg, separators=(",", ":")).encode()


def quiet_session_end(out):
    """A session whose input ended: at most its first states, never "ended"."""
    schema_check.check_output("kestrovane-transport", out)
    for line in out.splitlines():
        message = json.loads(line)
        if message["kind"] == "trace":
            continue  # the phases of the attempt, with diagnostics on
        assert message in ({"kind": "state", "state": "connecting"},
                           {"kind": "state", "state": "reconnecting"}), line
    return True


def run(stdin, args=()):
    return subprocess.run([BIN, *args], input=stdin, capture_output=True, timeout=20)


def test_build_info():
    done = run(b"", ["--build-info", "ignored"])
    assert done.returncode == 0
    assert done.stderr == b""
    line = done.stdout.decode()
    assert line.endswith("\n") and line.count("\n") == 1
    assert re.fullmatch(r'\{"product":"kestrovane-transport","protocol":"native-v2","sourceSha256":"[0-9a-f]{64}"\}\n',
                        line)


@pytest.mark.parametrize("args", [["x", "--build-info"], ["--build-info=1"], ["--BUILD-INFO"]])
def test_only_an_exact_first_argument_prints_build_info(args):
    # Anything else starts the transport, which then waits for its configuration.
    proc = subprocess.Popen([BIN, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.3)
    assert proc.poll() is None
    out, err = proc.communicate(config() + b"\n", timeout=20)
    assert (proc.returncode, err) == (0, b"") and quiet_session_end(out)


def padded(line, total):
    """`line` (a JSON object) widened with spaces to `total` bytes with its line feed."""
    return line[:-1] + b" " * (total - len(line) - 1) + b"}\n"


@pytest.mark.parametrize("stdin", [
    b"",
    config(),                                   # not terminated
    padded(config(), 8193),                     # too long
    b"\n",
    b"null\n",
    b"[]\n",
    config() + b" x\n",
    config(host="true") + b"\n",
    config(server="http://192.168.1.2") + b"\n",
    config(server="https://service.example/v1") + b"\n",
    config(server="https://user@service.example") + b"\n",
    config(token="kvd_short") + b"\n",
    config(session="ses_" + "s" * 49) + b"\n",
    config(seed=SEED.rstrip("=")) + b"\n",
    config(seed=base64.b64encode(bytes(31)).decode()) + b"\n",
    config(seed=base64.b64encode(bytes(33)).decode()) + b"\n",
], ids=["empty", "unterminated", "8193-bytes", "blank", "null", "array", "trailing", "wrong-type",
        "http-private", "path", "userinfo", "token", "session", "seed-unpadded", "seed-31", "seed-33"])
def test_startup_failures_exit_1_with_the_one_line(stdin):
    done = run(stdin)
    assert done.returncode == 1
    assert done.stderr == STOPPED
    assert done.stdout == b""


@pytest.mark.parametrize("stdin", [
    padded(config(), 8192),
    config(Host=True, DIAGNOSTICS=True, extra={"a": [1]}) + b"\n",
    config(server="http://[::1]:8080/") + b"\n",
    config(server="HTTPS://127.0.0.1:9") + b"\n",
    config() + b'\n{"kind":"data","data":"aGk="}\n{"kind":"view-lease","id":1}\n',
    config() + b'\n{"kind":"ping"}\n{"kind":"data"}\n',           # an IPC error ends quietly
    config() + b'\n{"kind":"data","data":"' + b"A" * 5468 + b'"}\n',
    config(binaryIPC=True, host=True) + b'\n{"kind":"video","id":1,"size":5}\nabcde{"kind":"data"}\n',
    config(binaryIPC=True, host=True) + b'\n{"kind":"video","id":1,"size":5}\nab',  # cut short
], ids=["8192-bytes", "case-folded-keys", "ipv6-loopback", "capital-scheme", "commands", "ipc-error",
        "oversized-payload", "binary-video", "binary-cut-short"])
def test_session_end_exits_0_silently(stdin):
    done = run(stdin)
    assert (done.returncode, done.stderr) == (0, b"") and quiet_session_end(done.stdout)


def test_deeply_nested_commands_from_a_file_under_a_small_stack(tmp_path):
    # Standard input that is a file is read by a thread of its own; a stack
    # limit of 512 KiB must not let a deep command crash it.
    def nesting(levels):
        return b'{"kind":"data","extra":' + b"[" * levels + b"]" * levels + b"}\n"

    stored = tmp_path / "stdin"
    stored.write_bytes(config() + b"\n" + nesting(63) + nesting(1000) + nesting(100000))

    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, resource.RLIM_INFINITY))

    with open(stored, "rb") as stdin:
        done = subprocess.run([BIN], stdin=stdin, capture_output=True, timeout=20, preexec_fn=small_stack)
    assert (done.returncode, done.stderr) == (0, b"") and quiet_session_end(done.stdout)


def test_configuration_arriving_in_pieces_and_commands_already_buffered():
    proc = subprocess.Popen([BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = config() + b"\n"
    proc.stdin.write(line[:40])
    proc.stdin.flush()
    time.sleep(0.2)
    assert proc.poll() is None
    # The rest of the line and the first commands in one write: nothing read ahead is lost,
    # so the bad second command still ends the session (quietly).
    proc.stdin.write(line[40:] + b'{"kind":"data"}\n{"kind":"nope"}\n')
    proc.stdin.flush()
    assert proc.wait(timeout=20) == 0
    assert proc.stderr.read() == b"" and quiet_session_end(proc.stdout.read())


def test_no_secret_reaches_any_output():
    for stdin in (config(server="ftp://x") + b"\n", config(seed="!!") + b"\n", config() + b"\n"):
        done = run(stdin)
        for stream in (done.stdout, done.stderr):
            assert TOKEN.encode() not in stream and SEED.encode() not in stream


def test_pipes_to_and_from_the_application_hold_several_video_packets():
    # The default pipe (64 KiB) holds less than one 128 KiB packet; once started, the
    # transport has grown both of its pipes.
    F_GETPIPE_SZ = 1032
    import fcntl
    proc = subprocess.Popen([BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        before = [fcntl.fcntl(f.fileno(), F_GETPIPE_SZ) for f in (proc.stdin, proc.stdout)]
        proc.stdin.write(config(binaryIPC=True, host=True) + b"\n")
        proc.stdin.flush()
        assert schema_check.check_line("kestrovane-transport", proc.stdout.readline()) == {"kind": "state",
                                                                                            "state": "connecting"}
        deadline = time.monotonic() + 5
        sizes = before
        while time.monotonic() < deadline and min(sizes) < 1 << 20:
            sizes = [fcntl.fcntl(f.fileno(), F_GETPIPE_SZ) for f in (proc.stdin, proc.stdout)]
            time.sleep(0.01)
        assert before == [65536, 65536] and sizes == [1 << 20, 1 << 20]
    finally:
        proc.stdin.close()
        assert proc.wait(timeout=20) == 0
