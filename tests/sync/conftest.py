"""A meter in the local backend's meter_registry and in the simulated mediator, and its syncers."""

import pytest

from tarv_dedivo.mediator.client import DedivoMediatorClient

METER_ID = "rm-1"


@pytest.fixture
def meter(backend, mediator):
    """Registers the meter (row fields) and scripts it (ScriptedMeter fields); returns the scripted meter.

    `row=None` leaves the meter out of meter_registry.
    """

    def register(row=None, **scripted):
        if row is not None:
            backend.seed("vantle", "meter_registry", [{"id": METER_ID, **row}])
        return mediator.add_meter(METER_ID, **scripted)

    return register


@pytest.fixture
def syncer(vantle, mediator):
    """`syncer(Class)`: the syncer of the meter, over the real clients."""

    def make(cls, meter_id=METER_ID):
        client = DedivoMediatorClient(mediator_address=mediator.address, meter_id=meter_id)
        return cls(vantle, client, meter_id)

    return make


@pytest.fixture
def meter_calls(mediator):
    """The operations the meter was asked for, in order."""
    return lambda: [operation for _, operation, _ in mediator.calls_of(METER_ID)]
