"""Fixtures shared by the whole suite: the local stand-ins of the outside services."""

import os

import pytest
from structlog.testing import capture_logs

from tests.rig.backend import Backend
from tests.rig.docker_engine import DockerEngine, EngineUnavailable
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


@pytest.fixture(scope="session")
def docker_engine():
    """The run's own Docker engine, holding the image "tarv-dedivo"; DOCKER_HOST points at it.

    Started once, by the first test that asks for it, and stopped at the end of the run.
    Where it cannot start (no dockerd, not root) its tests are skipped; with CI set,
    that is a failure instead.
    """
    engine = DockerEngine()
    try:
        engine.start()
    except EngineUnavailable as error:
        if os.environ.get("CI"):
            pytest.fail(f"the test Docker engine did not start: {error}")
        pytest.skip(f"no Docker engine for the tests: {error}")
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("DOCKER_HOST", engine.host)
            for name in ("DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"):
                patch.delenv(name, raising=False)
            yield engine
    finally:
        engine.stop()


@pytest.fixture
def sleeps(monkeypatch):
    """Replaces `time.sleep` for one test: the seconds of every wait asked for, in order; nothing waits."""
    import time

    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits
