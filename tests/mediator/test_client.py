from decimal import Decimal

import httpx
import pytest

from tarv_dedivo.mediator import client as client_module
from tarv_dedivo.mediator.client import DedivoMediatorClient
from tarv_dedivo.mediator.yelverin import Yelverin


@pytest.fixture
def answered(monkeypatch):
    """The mediator's answers replaced; the request paths it received, in order."""
    paths = []

    def answer(request):
        paths.append(request.url.raw_path.decode())
        if request.url.raw_path.endswith(b"/prepay_send_token"):
            return httpx.Response(200, json={"error": {"code": "E9", "message": "Token rejected"}})
        return httpx.Response(200, json={"result": {"$decimal": "10.50"}})

    monkeypatch.setattr(client_module, "_transport", httpx.Client(transport=httpx.MockTransport(answer)))
    return paths


@pytest.mark.parametrize(
    "meter_id, segment",
    [("rm-1", "rm-1"), ("a/../b", "a%2F..%2Fb"), ("m?x#y", "m%3Fx%23y"), (7, "7")],
)
def test_the_meter_id_is_one_path_segment(answered, meter_id, segment):
    balance = DedivoMediatorClient(mediator_address="127.0.0.1:1", meter_id=meter_id).prepay_balance()
    assert balance == Decimal("10.50")
    assert answered == [f"/v1/meters/{segment}/prepay_balance"]


def test_a_reported_failure_raises_yelverin(answered):
    with pytest.raises(Yelverin, match="^Token rejected$") as caught:
        DedivoMediatorClient(mediator_address="127.0.0.1:1", meter_id="m").prepay_send_token("1234")
    assert caught.value.code_str == "E9"


# -- meter settings handed back as the codec's enumeration members --

from emop_frame_protocol.emop_message import EmopMessage  # noqa: E402


@pytest.mark.parametrize(
    "operation, code, expected",
    [
        ("backlight", 0, EmopMessage.BacklightSettingType.normal_sp_or_always_off_3p),
        ("backlight", 2, EmopMessage.BacklightSettingType.always_off),
        ("load_switch", 1, EmopMessage.LoadSwitchSettingType.connected),
        ("load_switch", 2, EmopMessage.LoadSwitchSettingType.armed),
    ],
)
def test_known_setting_codes_become_members(mediator, operation, code, expected):
    mediator.add_meter("m", values={operation: code})
    value = getattr(DedivoMediatorClient(mediator_address=mediator.address, meter_id="m"), operation)()
    assert value is expected


@pytest.mark.parametrize("operation", ["backlight", "load_switch"])
@pytest.mark.parametrize("code", [99, -1, True, "1", None])
def test_unknown_setting_codes_stay_as_they_came(mediator, operation, code):
    mediator.add_meter("m", values={operation: code})
    value = getattr(DedivoMediatorClient(mediator_address=mediator.address, meter_id="m"), operation)()
    assert type(value) is type(code) and value == code


def test_values_keep_their_kinds(mediator):
    import datetime

    moment = datetime.datetime(2026, 5, 1, 8, 30, 15, 120000, tzinfo=datetime.UTC)
    mediator.add_meter("m", balance=Decimal("12.50"), values={"clock_time_read": moment})
    client = DedivoMediatorClient(mediator_address=mediator.address, meter_id="m")
    balance, clock = client.prepay_balance(), client.clock_time_read()
    assert (type(balance), str(balance)) == (Decimal, "12.50")
    assert clock == moment and clock.utcoffset() == datetime.timedelta(0)
