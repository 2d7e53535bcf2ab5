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
