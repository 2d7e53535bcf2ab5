"""Random and damaged answers through a real socket: each ends in a payload or an exception."""

import random

import pytest

from emop_frame_protocol.emop_frame import EmopFrame
from emop_frame_protocol.vendor.kaitaistruct import BytesIO, KaitaiStream
from tarv_dedivo.dedivo.korrin import Korrin
from tests.rig.emop_responder import Raw, answer_frame

CASES = 300
OBJECT_ID = bytearray(b"\x01\x02\x03")


def _answers(rng):
    for _ in range(CASES):
        good = answer_frame(bytes(OBJECT_ID) + bytes([rng.randrange(2)]) + rng.randbytes(rng.randrange(0, 40)))
        kind = rng.randrange(5)
        if kind == 0:
            yield rng.randbytes(rng.randrange(0, 60))
        elif kind == 1:
            yield b"~" + rng.randbytes(rng.randrange(0, 60))
        elif kind == 2:
            yield good[: rng.randrange(0, len(good))]
        elif kind == 3:
            damaged = bytearray(good)
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
            yield bytes(damaged)
        else:
            yield good


def _is_frame(data):
    """What the codec alone makes of the bytes the connection hands over."""
    if len(data) < 2 or data[0] != 0x7E or len(data) < data[1] + 1:
        return False
    try:
        EmopFrame(KaitaiStream(BytesIO(data[: data[1] + 1])))._read()
    except Exception:
        return False
    return True


def test_random_and_damaged_answers(meter, monkeypatch):
    monkeypatch.setenv("TARV_DEDIVO_METER_TIMEOUT", "2")
    client = Korrin(meter.host, meter.port)
    marker = object()
    outcomes = {"payload": 0, "error": 0}
    for answer in _answers(random.Random(20240611)):
        meter.script(Raw(answer))
        client.last_request_datetime = marker
        try:
            payload = client.read_element(OBJECT_ID)
        except Exception:
            outcomes["error"] += 1
            # a parsed frame whose message is too short for the record is the one failure after step 7
            assert (client.last_request_datetime is marker) != _is_frame(answer), answer.hex()
        else:
            outcomes["payload"] += 1
            assert isinstance(payload, bytes)
            assert client.last_request_datetime is not marker, answer.hex()
    assert outcomes["payload"] > 0 and outcomes["error"] > 0
    assert len(meter.requests) == CASES
