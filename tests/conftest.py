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


# -- backend client on the schema the meter syncers and their helpers use --


@pytest.fixture
def vantle(backend):
    """A backend client on schema vantle, as the meter sync job makes it."""
    from tarv_dedivo.util.supabase import supa_client

    return supa_client(backend.url, backend.anon_key, backend.role_keys["vantle"])
