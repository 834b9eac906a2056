"""Drives the development service and kestrovane-transport processes the way
the host application does: the configuration line and commands on standard
input, messages (and binary video) read from standard output by a thread of
its own. Used by the black-box session tests and by the demo."""

import base64
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

import schema_check

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSERVICE = os.path.join(HERE, "devservice.py")

HOST_TOKEN = "kvd_" + "h" * 48
VIEWER_TOKEN = "kvd_" + "v" * 48
SESSION = "ses_" + "s" * 48
HOST_SEED = base64.b64encode(bytes(range(32))).decode()
VIEWER_SEED = base64.b64encode(bytes(range(32, 64))).decode()
STOPPED = b"Kestrovane native transport stopped\n"


def stop_by_closing_input(proc):
    """Ends a helper process the way it expects to end: its standard input closes."""
    proc.stdin.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Service:
    """The development service on loopback, with its control routes."""

    def __init__(self, prefix=(), address="127.0.0.1", tls=None):
        """Inside a namespace made for a test the service may listen on every
        address of it ("0.0.0.0"); the transports still reach it over loopback.
        With `tls` (certificate file, key file) it serves https on `address`,
        an address of a namespace made for a test, and is controlled from
        inside that namespace."""
        extra = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        self.proc = subprocess.Popen([*prefix, sys.executable, DEVSERVICE, "--host", address, "--port", "0",
                                      "--session", f"{SESSION}:{HOST_TOKEN}:{VIEWER_TOKEN}", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        info = json.loads(self.proc.stdout.readline())
        host = "127.0.0.1" if info["host"] == "0.0.0.0" else info["host"]
        self.port = info["port"]
        self.origin = f"{'https' if tls else 'http'}://{host}:{info['port']}"
        self.prefix = prefix
        self.ca = tls[0] if tls else None

    def control(self, method, path, body=None):
        if self.ca:
            done = subprocess.run([*self.prefix, sys.executable, os.path.abspath(__file__), "--control", method,
                                   self.origin + path, json.dumps(body), self.ca],
                                  capture_output=True, check=True, timeout=20)
            return json.loads(done.stdout)
        return _control(method, self.origin + path, body)

    def route(self, **rule):
        self.control("POST", "/_control/route", rule)

    def requests(self):
        return self.control("GET", "/_control/requests")

    def close(self):
        stop_by_closing_input(self.proc)


def _control(method, url, body, cafile=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    context = ssl.create_default_context(cafile=cafile) if cafile else None
    with urllib.request.urlopen(request, timeout=10, context=context) as answer:
        return json.loads(answer.read() or b"null")


# The environment's proxy variables: a transport started by the tests gets
# only those its test gives it.
PROXY_VARIABLES = ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                   "http_proxy", "HTTP_PROXY")


class Transport:
    def __init__(self, binary_path, service_origin, host, prefix=(), config_line=None, env=None, **settings):
        """Starts a transport of the development service's session. Its
        configuration is made from `host` and `settings`, or is `config_line`
        as it stands (a line of JSON, without its line feed). `env` adds to
        the environment (the proxy variables come only from it)."""
        cfg = {"server": service_origin, "token": HOST_TOKEN if host else VIEWER_TOKEN, "session": SESSION,
               "seed": HOST_SEED if host else VIEWER_SEED, "host": host, "forceRelay": True}
        cfg.update(settings)
        if config_line is not None:
            cfg = json.loads(config_line)
        self.cfg = cfg
        self.binary = bool(cfg.get("binaryIPC"))
        environment = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        environment.update(env or {})
        self.proc = subprocess.Popen([*prefix, binary_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=environment)
        self.messages = []  # (monotonic time, message); video messages carry "bytes"
        self.lines = []  # (monotonic time, the line as printed)
        self.refused = []  # lines that do not fit their schema (docs/schema), with why
        self.lock = threading.Condition()
        self.reading = threading.Event()  # cleared: the application is busy and reads nothing
        self.reading.set()
        # Commands may come from more than one thread (a reader answering
        # "sent" and a timer sending data): each goes in whole.
        self.write_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if config_line is None:
            config_line = json.dumps(cfg, separators=(",", ":"))
        self.send_raw(config_line.encode() + b"\n")

    def _read(self):
        out = self.proc.stdout
        while True:
            self.reading.wait()
            line = out.readline()
            if not line:
                break
            try:
                message = schema_check.check_line("kestrovane-transport", line)
            except AssertionError as wrong:
                with self.lock:
                    self.refused.append(str(wrong))
                message = json.loads(line)
            if message.get("kind") == "video":
                if "size" in message:
                    message["bytes"] = out.read(message["size"])
                else:
                    message["bytes"] = base64.b64decode(message["data"])
            with self.lock:
                now = time.monotonic()
                self.lines.append((now, line))
                self.messages.append((now, message))
                self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    def pause_reading(self):
        """Stops reading standard output, as a host application whose main thread is busy."""
        self.reading.clear()

    def resume_reading(self):
        self.reading.set()

    def send_raw(self, data):
        with self.write_lock:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def send(self, **command):
        self.send_raw(json.dumps(command, separators=(",", ":")).encode() + b"\n")

    def send_data(self, payload):
        self.send(kind="data", data=base64.b64encode(payload).decode())

    def send_video(self, payload, id=1):
        if self.binary:
            self.send_raw(json.dumps({"kind": "video", "id": id, "size": len(payload)}).encode() + b"\n" + payload)
        else:
            self.send(kind="video", id=id, data=base64.b64encode(payload).decode())

    def _check_schema(self):
        """Fails the caller when a line did not fit its schema (the reader
        thread only records it)."""
        if self.refused:
            raise AssertionError("\n".join(self.refused))

    def all(self, **match):
        self._check_schema()
        with self.lock:
            return [m for _, m in self.messages if all(m.get(k) == v for k, v in match.items())]

    def timed(self, **match):
        self._check_schema()
        with self.lock:
            return [(t, m) for t, m in self.messages if all(m.get(k) == v for k, v in match.items())]

    def wait_for(self, timeout=20, count=1, has=None, **match):
        """The `count`-th message matching every given field (and holding the key
        `has`, when given); fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                self._check_schema()
                found = [m for _, m in self.messages
                         if all(m.get(k) == v for k, v in match.items()) and (has is None or has in m)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"no {match} (x{count}) within {timeout}s; saw {self.kinds()}")
                self.lock.wait(min(left, 0.2))

    def kinds(self):
        return [(m.get("kind"), m.get("state") or m.get("phase")) for _, m in self.messages][-30:]

    def finish(self, timeout=15):
        """Closes standard input and returns (exit status, standard error)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        self._check_schema()
        return status, self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


class Namespaces:
    """Two network namespaces joined by a virtual cable (10.213.0.1 on the
    host's side, 10.213.0.2 on the viewer's); removed again by `remove`, or
    at once when making them fails half-way. Needs root."""

    HOST_ADDRESS, VIEWER_ADDRESS = "10.213.0.1", "10.213.0.2"

    def __init__(self, label="kvs", tag=None):
        tag = tag or str(os.getpid())[-5:]
        self.host, self.viewer = f"{label}-h{tag}", f"{label}-v{tag}"
        self.host_dev, self.viewer_dev = f"{label}h{tag}", f"{label}v{tag}"
        try:
            ip("netns", "add", self.host)
            ip("netns", "add", self.viewer)
            ip("link", "add", self.host_dev, "netns", self.host, "type", "veth", "peer", "name", self.viewer_dev,
               "netns", self.viewer)
            for ns, dev, address in ((self.host, self.host_dev, self.HOST_ADDRESS),
                                     (self.viewer, self.viewer_dev, self.VIEWER_ADDRESS)):
                ip("-n", ns, "link", "set", "lo", "up")
                ip("-n", ns, "addr", "add", address + "/24", "dev", dev)
                ip("-n", ns, "link", "set", dev, "up")
        except BaseException:
            self.remove()
            raise

    def run_in(self, ns):
        return ("ip", "netns", "exec", ns)

    def remove(self):
        for ns in (self.host, self.viewer):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=10)


class Forwarder:
    """Forwards 127.0.0.1:`port` (inside the namespace that `prefix` enters) to
    `target`:`port`, so that a transport in another network namespace reaches
    the service through its own loopback, the only place where plain HTTP is
    allowed. Ends when its standard input closes."""

    def __init__(self, prefix, target, port):
        self.proc = subprocess.Popen([*prefix, sys.executable, os.path.abspath(__file__), "--forward",
                                      str(port), target], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == b"ready"

    def close(self):
        stop_by_closing_input(self.proc)


def _forward(port, target):
    import asyncio

    async def pipe(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def serve_one(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(target, port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    async def main():
        server = await asyncio.start_server(serve_one, "127.0.0.1", port)
        print("ready", flush=True)
        async with server:
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(main())


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "--forward":
    _forward(int(sys.argv[2]), sys.argv[3])
if __name__ == "__main__" and len(sys.argv) == 6 and sys.argv[1] == "--control":
    # A control request from inside the service's namespace: method, URL, JSON body, CA file.
    print(json.dumps(_control(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), sys.argv[5])))
