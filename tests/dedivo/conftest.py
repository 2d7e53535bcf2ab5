import pytest

from tests.rig.emop_responder import EmopResponder


@pytest.fixture(autouse=True)
def short_meter_timeout(monkeypatch):
    """A silent meter fails an exchange after a second instead of the default."""
    monkeypatch.setenv("TARV_DEDIVO_METER_TIMEOUT", "1")


@pytest.fixture
def meter():
    with EmopResponder() as responder:
        yield responder


def crc_ccitt_false(data):
    """CRC-16/CCITT-FALSE, bit by bit: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc
