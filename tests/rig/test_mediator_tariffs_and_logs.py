"""The simulated mediator's future tariff and profile log 2 operations, through the real client."""

import datetime
from decimal import Decimal

import pytest

from tarv_dedivo.mediator.client import DedivoMediatorClient
from tarv_dedivo.mediator.yelverin import Yelverin
from tests.rig.mediator import FutureTariff

UTC = datetime.timezone.utc
START = datetime.datetime(2025, 8, 1, tzinfo=UTC)
AMOUNTS = [Decimal("0.45"), Decimal("0.2875"), Decimal("10"), Decimal("2.50"), Decimal("0.1")]


@pytest.fixture
def client(mediator):
    mediator.add_meter("m1")
    return DedivoMediatorClient(mediator_address=mediator.address, meter_id="m1")


def test_written_tariffs_are_kept_in_order(client, mediator):
    client.tariffs_future_write(START, *AMOUNTS)
    client.tariffs_future_write(START + datetime.timedelta(days=1), *AMOUNTS)
    first, second = mediator.meters["m1"].values["future_tariffs"]
    assert first == FutureTariff(START, *AMOUNTS)
    assert second.start == datetime.datetime(2025, 8, 2, tzinfo=UTC)


@pytest.mark.parametrize(
    "args",
    [
        (datetime.datetime(2025, 8, 1), *AMOUNTS),  # naive start
        ("2025-08-01", *AMOUNTS),
        (START, 0.45, *AMOUNTS[1:]),  # a float is not an exact amount
        (START, *AMOUNTS[:4], Decimal("NaN")),
        (START, *AMOUNTS[:4]),
    ],
)
def test_badly_typed_tariffs_are_refused(client, mediator, args):
    with pytest.raises(Yelverin) as caught:
        client._call("tariffs_future_write", *args)
    assert caught.value.code_str == "INVALID_ARGUMENT"
    assert "future_tariffs" not in mediator.meters["m1"].values


def test_profile_log_2_answers_the_24_hours_from_the_start(client, mediator):
    log = [{"timestamp": START + datetime.timedelta(hours=h), "wh": Decimal(h)} for h in (-1, 0, 23, 24)]
    mediator.meters["m1"].values["profile_log_2"] = log
    assert client.profile_log_2(START, False) == {"is_twin_element": False, "records": log[1:3]}
    assert client.profile_log_2(START + datetime.timedelta(days=5), True) == {"is_twin_element": True, "records": []}


@pytest.mark.parametrize("args", [(datetime.datetime(2025, 8, 1), True), (START, 1), (START,)])
def test_profile_log_2_refuses_a_naive_start_or_a_flag_that_is_not_a_bool(client, args):
    with pytest.raises(Yelverin, match="profile_log_2 takes an aware start"):
        client._call("profile_log_2", *args)
