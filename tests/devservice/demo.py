#!/usr/bin/python3
"""One whole session, shown the way a person would want to watch it: the
development service plus a host and a viewer transport, started the way the
host application starts them.

    /usr/bin/python3 tests/devservice/demo.py [--bin-dir build/dev/bin] [--direct] [--proxy] [--out-dir DIR]

Without --direct everything stays on loopback and the session goes through
the service's relay. With --direct (root only) the two transports run in two
network namespaces made for the demo, joined by a virtual cable, and reach
each other over the direct route; the namespaces are removed afterwards.
With --proxy (root only, tinyproxy installed) a session runs in a network
whose only way out is an HTTP proxy (tests/devservice/proxied.py), and then
the same session over the same links with the proxy's namespace as a plain
router, for the timings side by side.
The host's output of each session (with the second each line was read) and
its timeline (scripts/trace-timeline) are written to --out-dir.
"""

import argparse
import base64
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from driver import SESSION, Forwarder, Namespaces, Service, Transport  # noqa: E402

TIMELINE = os.path.join(HERE, "..", "..", "scripts", "trace-timeline")

VIDEO_PACKETS = 64
VIDEO_SECONDS = 2.5  # at least this long, so that the link reports show the rate while video flows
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


def show_verification(host, viewer):
    """The verification code each side shows for its current connection."""
    codes = [side.all(kind="state", state="connected")[-1].get("verification") for side in (host, viewer)]
    verdict = "the same digits: nobody in between" if codes[0] == codes[1] else "DIFFERENT: someone is in between"
    say("verification", f"host shows {codes[0]}, viewer shows {codes[1]}: {verdict}")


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
    """Video host -> viewer, one packet in flight; returns the rate in MB/s."""
    frames = [os.urandom(VIDEO_SIZE) for _ in range(8)]
    before = len(viewer.all(kind="video"))
    started = time.monotonic()
    sent = 0
    while sent < VIDEO_PACKETS or (time.monotonic() - started < VIDEO_SECONDS and sent < 100 * VIDEO_PACKETS):
        sent += 1
        host.send_video(frames[sent % len(frames)], id=sent)
        host.wait_for(kind="sent", id=sent, timeout=10)  # one packet in flight, as the host application does
    last = viewer.wait_for(kind="video", count=before + sent, timeout=20)
    took = time.monotonic() - started
    received = [m["bytes"] for m in viewer.all(kind="video")][before:]
    intact = all(got == frames[n % len(frames)] for n, got in enumerate(received, start=1))
    megabytes = sent * VIDEO_SIZE / 1e6
    say("video", f"{sent} x 128 KiB host -> viewer in {took * 1000:.0f} ms: "
                 f"{megabytes / took:.1f} MB/s, {'bytes identical' if intact and last else 'BYTES DIFFER'}")
    return megabytes / took


def show_link(host):
    """The highest rate the host transport's link reports gave while the video flowed."""
    reports = host.all(kind="link")
    if not reports:
        say("link", "no link report")
        return
    m = max(reports, key=lambda m: m["rateBps"])
    limited = ("application-limited: the path took all there was" if m["appLimited"]
               else "the path was full")
    say("link", f"the {m['transport']} path delivered up to {m['rateBps'] / 1e6:.0f} Mbit/s ({limited}); "
                f"round trip {m['minRttMs']:.3f} ms least, {m['smoothedRttMs']:.3f} ms smoothed")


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
    show_verification(host, viewer)
    # A few pings of the resumed session, so that its timeline shows them too.
    pings = len([m for m in host.all(kind="trace") if "roundTripMs" in m])
    host.wait_for(kind="trace", has="roundTripMs", count=pings + 2, timeout=10)


def close(host, viewer):
    for name, side in (("host", host), ("viewer", viewer)):
        status, err = side.finish()
        say("closed", f"{name}: input closed, exit status {status}{' ' + err.decode().strip() if err else ''}")
        say("", f"{name} states: {states(side)}")


def save_timeline(side, out_dir, name):
    """Writes what `side` printed (each line after the second it was read) and
    the picture scripts/trace-timeline draws of it; returns the picture's path."""
    os.makedirs(out_dir, exist_ok=True)
    log = os.path.join(out_dir, name + ".jsonl")
    svg = os.path.join(out_dir, name + "-timeline.svg")
    started = side.lines[0][0] if side.lines else 0.0
    with open(log, "wb") as f:
        for when, line in side.lines:
            f.write(b"%.3f " % (when - started) + line)
    subprocess.run([sys.executable, TIMELINE, log, "-o", svg, "--title", f"{name}: the host's transport"], check=True)
    return svg


def tour(bin_path, out_dir, direct=False):
    """One session. Over the relay on loopback, with the relay cut by the
    service half-way; or, with `direct`, over the direct route between two
    network namespaces made for it, joined by a virtual cable."""
    name = "direct-session" if direct else "relay-session"
    if direct:
        print("\n== One session over the direct route, in two network namespaces made for the demo", flush=True)
    else:
        print("\n== One session through the relay of the local development service", flush=True)
    namespaces = Namespaces("kvdemo") if direct else None
    try:
        # In the namespaces the service runs beside the host; the viewer reaches
        # it through a forwarder on its own loopback (plain HTTP never leaves a
        # machine).
        host_prefix = namespaces.run_in(namespaces.host) if direct else ()
        viewer_prefix = namespaces.run_in(namespaces.viewer) if direct else ()
        service = Service(prefix=host_prefix, address="0.0.0.0" if direct else "127.0.0.1")
        forwarder = Forwarder(viewer_prefix, Namespaces.HOST_ADDRESS, service.port) if direct else None
        try:
            say("service", service.origin + (" (in the host's namespace)" if direct else ""))
            settings = dict(binaryIPC=True, forceRelay=not direct, diagnostics=True, linkReports=True)
            host = Transport(bin_path, service.origin, True, prefix=host_prefix, **settings)
            viewer = Transport(bin_path, service.origin, False, prefix=viewer_prefix, **settings)
            try:
                route = connect(host, viewer)
                leases = ", view leases " + ("offered" if route.get("viewLease") else "not offered")
                say("connected", f"route {route['transport']}" + ("" if direct else leases))
                show_verification(host, viewer)
                show_round_trips(host, viewer)
                show_data(host, viewer)
                show_video(host, viewer)
                show_link(host)
                show_view_lease(host)
                if not direct:
                    show_relay_drop(service, host, viewer)
                    show_data(host, viewer)
                close(host, viewer)
                say("timeline", save_timeline(host, out_dir, name))
            finally:
                host.kill()
                viewer.kill()
        finally:
            if forwarder:
                forwarder.close()
            service.close()
    finally:
        if namespaces:
            namespaces.remove()


def phase_ms(side, phase):
    ends = side.all(kind="trace", phase=phase, phaseState="done")
    return ends[0]["phaseMs"] if ends else float("nan")


def proxied_session(bin_path, out_dir, network, through_proxy):
    """One session between two transports in the client's namespace; returns its figures."""
    import proxied
    tinyproxy = proxied.Tinyproxy(network, credentials=("demo", "demo-secret")) if through_proxy else None
    try:
        settings = dict(binaryIPC=True, forceRelay=True, diagnostics=True,
                        proxy=f"http://demo:demo-secret@{tinyproxy.address}" if tinyproxy else "none")
        started = time.monotonic()
        host = Transport(bin_path, network.origin, True, prefix=network.run_in(network.client),
                         env=network.transport_env(), **settings)
        viewer = Transport(bin_path, network.origin, False, prefix=network.run_in(network.client),
                           env=network.transport_env(), **settings)
        try:
            route = connect(host, viewer)
            took = (time.monotonic() - started) * 1000
            via = f", through the proxy at {route['proxy']}" if "proxy" in route else ", no proxy"
            say("connected", f"route {route['transport']}{via}, {took:.0f} ms after start")
            show_round_trips(host, viewer)
            rtt = next(m["roundTripMs"] for m in host.all(kind="trace") if "roundTripMs" in m)
            show_data(host, viewer)
            video_rate = show_video(host, viewer)
            show_view_lease(host)
            if tinyproxy:
                show_relay_drop(network.service, host, viewer)
                say("proxy", f"tinyproxy opened {tinyproxy.tunnels()} tunnels for the two transports")
            figures = {"connected after (ms)": took, "bind-key (ms)": phase_ms(host, "bind-key"),
                       "metadata (ms)": phase_ms(host, "metadata"), "relay-dial (ms)": phase_ms(host, "relay-dial"),
                       "relay-handshake (ms)": phase_ms(host, "relay-handshake"), "round trip (ms)": rtt,
                       "video (MB/s)": video_rate}
            close(host, viewer)
            say("timeline", save_timeline(host, out_dir, "proxy-session" if tinyproxy else "routed-session"))
            return figures
        finally:
            host.kill()
            viewer.kill()
    finally:
        if tinyproxy:
            tinyproxy.stop()


def proxy_tour(bin_path, out_dir):
    import tempfile

    import proxied
    why = proxied.available()
    if why:
        print(f"\n(the proxy session needs root and tinyproxy: {why}; skipped)")
        return
    print("\n== One session through an HTTP proxy: the transports' namespace reaches only tinyproxy,", flush=True)
    print("   which alone reaches the service (https, a certificate made for the demo)", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        network = proxied.Network(folder, label="kvdemo")
        try:
            say("service", network.origin + " (in the service's namespace)")
            proxied_figures = proxied_session(bin_path, out_dir, network, True)
            print("\n== The same session over the same links, the proxy's namespace routing plainly", flush=True)
            network.route_directly(True)
            routed_figures = proxied_session(bin_path, out_dir, network, False)
        finally:
            network.remove()
    print("\n== Through the proxy and without it (host side)", flush=True)
    print(f"  {'':<22} {'proxy':>10} {'no proxy':>10}")
    for key in proxied_figures:
        print(f"  {key:<22} {proxied_figures[key]:>10.1f} {routed_figures[key]:>10.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", default=os.path.join(HERE, "..", "..", "build", "dev", "bin"))
    parser.add_argument("--direct", action="store_true")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--out-dir", default=os.path.join(HERE, "..", "..", "build", "demo"),
                        help="where the host's output and its timeline go")
    args = parser.parse_args()
    bin_path = os.path.join(args.bin_dir, "kestrovane-transport")
    out_dir = os.path.abspath(args.out_dir)
    tour(bin_path, out_dir)
    if args.direct:
        if os.geteuid() != 0:
            print("\n(the direct route needs root for its network namespaces: skipped)")
        else:
            tour(bin_path, out_dir, direct=True)
    if args.proxy:
        proxy_tour(bin_path, out_dir)


if __name__ == "__main__":
    main()
