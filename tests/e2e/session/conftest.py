"""Two real transports, a host and a viewer, against the development service."""

import os
import sys

import pytest

SOURCE = os.environ.get("KV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "devservice"))

from driver import (HOST_SEED, HOST_TOKEN, SESSION, STOPPED, VIEWER_SEED, VIEWER_TOKEN,  # noqa: E402,F401
                    Forwarder, Namespaces, Service, Transport, ip)

BIN = os.path.join(os.environ.get("KV_BIN_DIR", "build/dev/bin"), "kestrovane-transport")


@pytest.fixture
def service():
    s = Service()
    yield s
    s.close()


@pytest.fixture
def transports(service):
    """Makes transports against the service; kills whatever is left at the end."""
    made = []

    def make(host, **settings):
        t = Transport(BIN, service.origin, host, **settings)
        made.append(t)
        return t

    yield make
    for t in made:
        t.kill()
