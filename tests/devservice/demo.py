#!/usr/bin/python3
"""One whole session, shown the way a person would want to watch it: the
development service plus a host and a viewer transport, started the way the
host application starts them.

    /usr/bin/python3 tests/devservice/demo.py [--bin-dir build/dev/bin] [--direct]

Without --direct everything stays on loopback and the session goes through
the service's relay. With --direct (root only) the two transports run in two
network namespaces made for the demo, joined by a virtual cable, and reach
each other over the direct route; the namespaces are removed afterwards.
"""

import argparse
import base64
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from driver import SESSION, Forwarder, Service, Transport  # noqa: E402

VIDEO_PACKETS = 64
VIDEO_SIZE = 131072


def say(label, text):
    print(f"  {label:<12} {text}", flush=True)


def states(side):
    return " -> ".join(m["state"] for m in side.all(kind="state"))


def connect(host, viewer, timeout=40):
    for side in (host, viewer):
        side.wait_for(kind="state", state="connected", timeout=timeout)
    route = host.all(kind="state", state="connected")[-1]
    return route


def show_round_trips(host, viewer):
    for name, side in (("host", host), ("viewer", viewer)):
        rtt = side.wait_for(kind="trace", has="roundTripMs", timeout=5)["roundTripMs"]
        say("round trip", f"{name} pings its peer: {rtt:.2f} ms")


def show_data(host, viewer):
    for sender, receiver, text in ((host, viewer, "hello from the host"), (viewer, host, "hello from the viewer")):
        before = len(receiver.all(kind="data"))
        sender.send_data(text.encode())
        got = receiver.wait_for(kind="data", count=before + 1)
        ok = base64.b64decode(got["data"]).decode() == text
        say("data", f"{'host' if sender is host else 'viewer'} -> "
                    f"{'viewer' if receiver is viewer else 'host'}: \"{text}\" {'arrived intact' if ok else 'CORRUPTED'}")


def show_video(host, viewer):
    frames = [os.urandom(VIDEO_SIZE) for _ in range(8)]
    before = len(viewer.all(kind="video"))
    started = time.monotonic()
    for n in range(1, VIDEO_PACKETS + 1):
        host.send_video(frames[n % len(frames)], id=n)
        host.wait_for(kind="sent", id=n, timeout=10)  # one packet in flight, as the host application does
    last = viewer.wait_for(kind="video", count=before + VIDEO_PACKETS, timeout=20)
    took = time.monotonic() - started
    received = [m["bytes"] for m in viewer.all(kind="video")][before:]
    intact = all(got == frames[n % len(frames)] for n, got in enumerate(received, start=1))
    megabytes = VIDEO_PACKETS * VIDEO_SIZE / 1e6
    say("video", f"{VIDEO_PACKETS} x 128 KiB host -> viewer in {took * 1000:.0f} ms: "
                 f"{megabytes / took:.1f} MB/s, {'bytes identical' if intact and last else 'BYTES DIFFER'}")


def show_view_lease(host):
    host.send(kind="view-lease", id=7)
    try:
        host.wait_for(kind="view-lease", id=7, timeout=5)
        say("view lease", "host asked for lease 7: granted")
    except AssertionError:
        say("view lease", "host asked for lease 7: no grant (route without leases)")


def show_relay_drop(service, host, viewer):
    service.control("POST", "/_control/relay/act", {"session": SESSION, "side": "host", "action": "drop"})
    started = time.monotonic()
    for side in (host, viewer):
        side.wait_for(kind="state", state="reconnecting", timeout=30)
    say("relay drop", "the service cut the host's relay connection: both sides reconnecting")
    count = len(host.all(kind="state", state="connected")) + 1
    host.wait_for(kind="state", state="connected", count=count, timeout=40)
    viewer.wait_for(kind="state", state="connected", count=count, timeout=40)
    route = host.all(kind="state", state="connected")[-1]["transport"]
    say("resumed", f"over the {route} after {(time.monotonic() - started) * 1000:.0f} ms")


def close(host, viewer):
    for name, side in (("host", host), ("viewer", viewer)):
        status, err = side.finish()
        say("closed", f"{name}: input closed, exit status {status}{' ' + err.decode().strip() if err else ''}")
        say("", f"{name} states: {states(side)}")


def relay_tour(bin_path):
    print("\n== One session through the relay of the local development service", flush=True)
    service = Service()
    try:
        say("service", service.origin)
        host = Transport(bin_path, service.origin, True, forceRelay=True, binaryIPC=True)
        viewer = Transport(bin_path, service.origin, False, forceRelay=True, binaryIPC=True)
        try:
            route = connect(host, viewer)
            say("connected", f"route {route['transport']}, view leases {'offered' if route.get('viewLease') else 'not offered'}")
            show_round_trips(host, viewer)
            show_data(host, viewer)
            show_video(host, viewer)
            show_view_lease(host)
            show_relay_drop(service, host, viewer)
            show_data(host, viewer)
            close(host, viewer)
        finally:
            host.kill()
            viewer.kill()
    finally:
        service.close()


def netns(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def direct_tour(bin_path):
    print("\n== One session over the direct route, in two network namespaces made for the demo", flush=True)
    suffix = str(os.getpid())
    a, b = "kvdemo-host-" + suffix, "kvdemo-viewer-" + suffix
    try:
        netns("netns", "add", a)
        netns("netns", "add", b)
        netns("link", "add", "kvd-a" + suffix[-6:], "netns", a, "type", "veth", "peer", "name", "kvd-b" + suffix[-6:],
              "netns", b)
        for ns, dev, address in ((a, "kvd-a" + suffix[-6:], "10.213.0.1/24"), (b, "kvd-b" + suffix[-6:], "10.213.0.2/24")):
            netns("-n", ns, "link", "set", "lo", "up")
            netns("-n", ns, "addr", "add", address, "dev", dev)
            netns("-n", ns, "link", "set", dev, "up")
        # The service runs beside the host; the viewer reaches it through a
        # forwarder on its own loopback (plain HTTP never leaves a machine).
        service = Service(prefix=("ip", "netns", "exec", a), address="0.0.0.0")
        forwarder = Forwarder(("ip", "netns", "exec", b), "10.213.0.1", service.port)
        try:
            say("service", service.origin + " (in the host's namespace)")
            host = Transport(bin_path, service.origin, True, prefix=("ip", "netns", "exec", a), binaryIPC=True,
                             forceRelay=False)
            viewer = Transport(bin_path, service.origin, False, prefix=("ip", "netns", "exec", b), binaryIPC=True,
                               forceRelay=False)
            try:
                route = connect(host, viewer)
                say("connected", f"route {route['transport']}")
                show_round_trips(host, viewer)
                show_data(host, viewer)
                show_video(host, viewer)
                show_view_lease(host)
                close(host, viewer)
            finally:
                host.kill()
                viewer.kill()
        finally:
            forwarder.close()
            service.close()
    finally:
        for ns in (a, b):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", default=os.path.join(HERE, "..", "..", "build", "dev", "bin"))
    parser.add_argument("--direct", action="store_true")
    args = parser.parse_args()
    bin_path = os.path.join(args.bin_dir, "kestrovane-transport")
    relay_tour(bin_path)
    if args.direct:
        if os.geteuid() != 0:
            print("\n(the direct route needs root for its network namespaces: skipped)")
        else:
            direct_tour(bin_path)


if __name__ == "__main__":
    main()
