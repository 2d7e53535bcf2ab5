"""Fixtures shared by the whole suite: the local stand-ins of the outside services."""

import pytest
from structlog.testing import capture_logs

from tests.rig.backend import Backend
from tests.rig.mediator import SimulatedMediator


@pytest.fixture
def backend():
    """A fresh local backend (both schemas, empty tables) for one test."""
    server = Backend()
    yield server
    server.stop()


@pytest.fixture
def mediator():
    """A simulated mediator with no meters yet."""
    server = SimulatedMediator()
    yield server
    server.stop()


@pytest.fixture
def logs():
    """Every structured log record written during the test."""
    with capture_logs() as records:
        yield records


@pytest.fixture
def sleeps(monkeypatch):
    """Replaces `time.sleep` for one test: the seconds of every wait asked for, in order; nothing waits."""
    import time

    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits
