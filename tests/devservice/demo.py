#!/usr/bin/python3
"""A minimal session: the development service plus two transports, host and
viewer, started the way the host application starts them.

    /usr/bin/python3 tests/devservice/demo.py [--bin-dir build/dev/bin] [--seconds 8]

Prints every line each transport writes, sends one "data" command from each
side, closes their input after the given time and reports exit statuses and
what the service received. Everything stays on loopback.
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_TOKEN = "kvd_" + "h" * 48
VIEWER_TOKEN = "kvd_" + "v" * 48
SESSION = "ses_" + "d" * 48


def pump(name, stream):
    for line in stream:
        print(f"[{name}] {line.decode(errors='replace').rstrip()}", flush=True)


def transport(bin_dir, origin, token, host):
    cfg = {"server": origin, "token": token, "session": SESSION,
           "seed": base64.b64encode(os.urandom(32)).decode(), "host": host, "diagnostics": True}
    proc = subprocess.Popen([os.path.join(bin_dir, "kestrovane-transport")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(json.dumps(cfg).encode() + b"\n")
    proc.stdin.flush()
    name = "host" if host else "viewer"
    for stream, label in ((proc.stdout, name), (proc.stderr, name + " stderr")):
        threading.Thread(target=pump, args=(label, stream), daemon=True).start()
    return proc


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", default=os.path.join(HERE, "..", "..", "build", "dev", "bin"))
    parser.add_argument("--seconds", type=float, default=8.0)
    args = parser.parse_args()

    service = subprocess.Popen([sys.executable, os.path.join(HERE, "devservice.py"), "--port", "0",
                                "--session", f"{SESSION}:{HOST_TOKEN}:{VIEWER_TOKEN}"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        origin = "http://127.0.0.1:%d" % json.loads(service.stdout.readline())["port"]
        print(f"development service at {origin}", flush=True)
        sides = {"host": transport(args.bin_dir, origin, HOST_TOKEN, True),
                 "viewer": transport(args.bin_dir, origin, VIEWER_TOKEN, False)}
        time.sleep(min(1.0, args.seconds))
        for name, proc in sides.items():
            payload = base64.b64encode(f"hello from the {name}".encode()).decode()
            try:
                proc.stdin.write(json.dumps({"kind": "data", "data": payload}).encode() + b"\n")
                proc.stdin.flush()
            except BrokenPipeError:
                pass
        time.sleep(max(0.0, args.seconds - 1.0))
        for name, proc in sides.items():
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass
            print(f"{name} exit status {proc.wait(timeout=15)}", flush=True)
        import urllib.request
        with urllib.request.urlopen(origin + "/_control/requests", timeout=5) as answer:
            for request in json.load(answer):
                print(f"service saw {request['method']} {request['path']}")
    finally:
        service.stdin.close()
        service.wait(timeout=10)


if __name__ == "__main__":
    main()
