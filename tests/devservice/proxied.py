"""A corporate network in three network namespaces, for sessions through an
HTTP proxy: the transports' namespace reaches only the proxy's, and only
the proxy's reaches the development service's. Needs root and tinyproxy.

    client 10.214.1.2 --- 10.214.1.1 proxy 10.214.2.1 --- 10.214.2.2 service

The service serves https with a certificate made here for its addresses,
which the transports trust through SSL_CERT_FILE. The proxy is Debian's
tinyproxy, configured and logging in the caller's temporary folder.
Everything is removed again by `remove` (or at once when making it fails)."""

import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from driver import Service, ip  # noqa: E402

CLIENT, PROXY_NEAR, PROXY_FAR, SERVICE = "10.214.1.2", "10.214.1.1", "10.214.2.1", "10.214.2.2"
PROXY_PORT = 8888
TINYPROXY = "/usr/bin/tinyproxy"


def available():
    """Why the network cannot be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not os.access(TINYPROXY, os.X_OK):
        return "tinyproxy is not installed (scripts/setup.sh installs it)"
    return None


def make_certificate(folder):
    """A self-signed certificate for the service's addresses (and the one
    next to the client, for a service the proxy is bypassed to); returns
    (certificate file, key file)."""
    cert, key = os.path.join(folder, "service.pem"), os.path.join(folder, "service-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=kestrovane test service",
                    "-addext", f"subjectAltName=IP:{SERVICE},IP:{PROXY_NEAR}",
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


class Network:
    def __init__(self, folder, label="kvp", tag=None):
        tag = tag or str(os.getpid())[-5:]
        self.folder = folder
        self.client, self.proxy, self.service_ns = f"{label}-c{tag}", f"{label}-p{tag}", f"{label}-s{tag}"
        self.namespaces = (self.client, self.proxy, self.service_ns)
        links = ((f"{label}c{tag}", self.client, CLIENT, f"{label}pc{tag}", self.proxy, PROXY_NEAR),
                 (f"{label}ps{tag}", self.proxy, PROXY_FAR, f"{label}s{tag}", self.service_ns, SERVICE))
        try:
            for ns in self.namespaces:
                ip("netns", "add", ns)
                ip("-n", ns, "link", "set", "lo", "up")
            for dev_a, ns_a, addr_a, dev_b, ns_b, addr_b in links:
                ip("link", "add", dev_a, "netns", ns_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b)
                for dev, ns, address in ((dev_a, ns_a, addr_a), (dev_b, ns_b, addr_b)):
                    ip("-n", ns, "addr", "add", address + "/24", "dev", dev)
                    ip("-n", ns, "link", "set", dev, "up")
            # The proxy's namespace is no router: only the proxy crosses it.
            self.run_in_proxy(["sysctl", "-q", "-w", "net.ipv4.ip_forward=0"])
            self.tls = make_certificate(folder)
            self.service = Service(prefix=self.run_in(self.service_ns), address=SERVICE, tls=self.tls)
        except BaseException:
            self.remove()
            raise
        self.origin = self.service.origin
        self.port = self.service.port

    def run_in(self, ns):
        return ("ip", "netns", "exec", ns)

    def run_in_proxy(self, command):
        subprocess.run([*self.run_in(self.proxy), *command], check=True, capture_output=True, timeout=10)

    def transport_env(self, **variables):
        """The environment of a transport in this network: the service's certificate is trusted."""
        return {"SSL_CERT_FILE": self.tls[0], **variables}

    def route_directly(self, on):
        """Makes the proxy's namespace a plain router (or no router again), so
        that the same session can run over the same links without the proxy."""
        self.run_in_proxy(["sysctl", "-q", "-w", f"net.ipv4.ip_forward={1 if on else 0}"])
        verb = "replace" if on else "del"
        for ns, net, via in ((self.client, "10.214.2.0/24", PROXY_NEAR), (self.service_ns, "10.214.1.0/24", PROXY_FAR)):
            subprocess.run(["ip", "-n", ns, "route", verb, net, "via", via], capture_output=True, timeout=10,
                           check=on)

    def remove(self):
        service = getattr(self, "service", None)
        if service:
            service.close()
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True, timeout=10)


class Tinyproxy:
    """tinyproxy in the proxy's namespace on PROXY_NEAR:`port`, letting the
    client's network open tunnels to the service's port only; with
    `credentials` (user, password) it asks for them (Basic)."""

    made = 0  # each one has its own configuration and log

    def __init__(self, network, credentials=None, port=PROXY_PORT):
        self.network, self.port = network, port
        Tinyproxy.made += 1
        name = f"tinyproxy-{Tinyproxy.made}"
        self.conf = os.path.join(network.folder, name + ".conf")
        self.log = os.path.join(network.folder, name + ".log")
        lines = [f"Port {port}", f"Listen {PROXY_NEAR}", "Timeout 600", "MaxClients 64",
                 f'LogFile "{self.log}"', "LogLevel Connect", f'PidFile "{network.folder}/{name}.pid"',
                 "Allow 10.214.1.0/24", f"ConnectPort {network.port}", "DisableViaHeader Yes"]
        if credentials:
            lines.append(f"BasicAuth {credentials[0]} {credentials[1]}")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.start()

    @property
    def address(self):
        return f"{PROXY_NEAR}:{self.port}"

    def start(self):
        self.proc = subprocess.Popen([*self.network.run_in(self.network.proxy), TINYPROXY, "-d", "-c", self.conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self.listening():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"tinyproxy did not start; its log:\n{self.log_text()}")
            time.sleep(0.05)

    def listening(self):
        done = subprocess.run([*self.network.run_in(self.network.proxy), "ss", "-Hltn", f"sport = :{self.port}"],
                              capture_output=True, timeout=10)
        return bool(done.stdout.strip())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def tunnels(self):
        """How many tunnels the proxy was asked for (its CONNECT requests)."""
        return sum(1 for line in self.log_text().splitlines() if "]: Request (" in line and "): CONNECT " in line)


class SilentProxy:
    """A listener in the proxy's namespace that accepts connections and
    never says anything. Ends when its standard input closes."""

    def __init__(self, network, port=PROXY_PORT + 1):
        self.port = port
        self.proc = subprocess.Popen([*network.run_in(network.proxy), sys.executable, os.path.abspath(__file__),
                                      "--silent", PROXY_NEAR, str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == b"ready"

    @property
    def address(self):
        return f"{PROXY_NEAR}:{self.port}"

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def _silent(address, port):
    import threading
    server = socket.create_server((address, port))
    held = []

    def accept():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            held.append(connection)

    threading.Thread(target=accept, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()
    server.close()


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "--silent":
    _silent(sys.argv[2], int(sys.argv[3]))
