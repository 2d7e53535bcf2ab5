"""The meter connection: one TCP exchange per request frame."""

import time

import pytest

from tarv_dedivo.dedivo.dedivo_net import DedivoNET
from tests.rig.emop_responder import Raw, Silent, answer_frame

REQUEST = bytes.fromhex("7e1105000000000021ae4200010203004f9a")


def test_sends_the_frame_and_returns_the_whole_answer(meter):
    answer = answer_frame(bytes(range(100)))
    meter.script(Raw(answer + b"trailing bytes are not part of the frame"))
    assert DedivoNET(meter.host, meter.port).send_message(REQUEST) == answer
    assert meter.requests == [REQUEST]


def test_one_connection_per_exchange(meter):
    net = DedivoNET(meter.host, meter.port)
    for _ in range(3):
        net.send_message(REQUEST)
    assert len(meter.requests) == 3


@pytest.mark.parametrize(
    ("action", "error"),
    [
        (Raw(b""), ConnectionError),
        (Raw(b"~"), ConnectionError),
        (Raw(answer_frame(b"\x01\x02\x03\x00")[:-1]), ConnectionError),
        (Raw(b"\x55\x11"), ValueError),
        (Silent(), TimeoutError),
        (Raw(answer_frame(b"\x01\x02\x03\x00")[:5], hold=True), TimeoutError),
    ],
    ids=["closed", "delimiter-only", "one-byte-short", "no-delimiter", "silent", "partial-then-silent"],
)
def test_incomplete_or_missing_answers_raise(meter, action, error):
    meter.script(action)
    with pytest.raises(error):
        DedivoNET(meter.host, meter.port).send_message(REQUEST)


def test_timeout_bounds_the_whole_exchange(meter, monkeypatch):
    monkeypatch.setenv("TARV_DEDIVO_METER_TIMEOUT", "0.3")
    meter.script(Silent())
    started = time.monotonic()
    with pytest.raises(TimeoutError, match="did not answer within 0.3 s"):
        DedivoNET(meter.host, meter.port).send_message(REQUEST)
    assert time.monotonic() - started < 5


@pytest.mark.parametrize(("text", "expected"), [(None, 30.0), ("", 30.0), ("2.5", 2.5), (" 7 ", 7.0)])
def test_timeout_setting(monkeypatch, text, expected):
    if text is None:
        monkeypatch.delenv("TARV_DEDIVO_METER_TIMEOUT")
    else:
        monkeypatch.setenv("TARV_DEDIVO_METER_TIMEOUT", text)
    assert DedivoNET("127.0.0.1", 1).timeout == expected


@pytest.mark.parametrize("text", ["soon", "0", "-1", "nan", "inf"])
def test_timeout_setting_refuses_what_is_not_a_positive_number(monkeypatch, text):
    monkeypatch.setenv("TARV_DEDIVO_METER_TIMEOUT", text)
    with pytest.raises(ValueError, match="TARV_DEDIVO_METER_TIMEOUT"):
        DedivoNET("127.0.0.1", 1)


def test_refuses_a_frame_that_is_not_bytes():
    with pytest.raises(TypeError):
        DedivoNET("127.0.0.1", 1).send_message("7e11")
