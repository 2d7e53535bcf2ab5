import datetime
import inspect
import socket

import sys

import pytest
from structlog.testing import capture_logs

from emop_frame_protocol.emop_frame import EmopFrame
from emop_frame_protocol.generated.emop_default_request_response import EmopDefaultRequestResponse
from emop_frame_protocol.vendor.kaitaistruct import BytesIO, KaitaiStream
from tarv_dedivo.dedivo import korrin
from tarv_dedivo.dedivo.korrin import Korrin
from tests.dedivo.conftest import crc_ccitt_false
from tests.rig.emop_responder import Raw, Reply, Silent, answer_frame

OBJECT_ID = bytearray(b"\x01\x02\x03")
READ, WRITE = 0x00, 0x01


def test_reference_crc_matches_the_published_check_value():
    assert crc_ccitt_false(b"123456789") == 0x29B1


def test_read_request_frame_on_the_wire(meter):
    meter.script(Reply(payload=b"\x00\x2a"))
    assert Korrin(meter.host, meter.port).read_element(OBJECT_ID) == b"\x00\x2a"

    (frame,) = meter.requests
    assert frame.hex() == "7e1105000000000021ae4200010203004f9a"
    assert len(frame) == 18
    assert frame[:1] == b"~"
    assert frame[1] == 17  # frame_length: every byte after the delimiter
    assert int.from_bytes(frame[-2:], "big") == crc_ccitt_false(frame[1:-2])


@pytest.mark.parametrize(
    "payload",
    [b"", b"\x05", bytes(range(7)), bytes(range(200))],
    ids=["empty", "one", "seven", "two-hundred"],
)
def test_write_request_frames(meter, payload):
    assert Korrin(meter.host, meter.port).write_element(OBJECT_ID, payload) is None

    (frame,) = meter.requests
    k = len(payload)
    assert len(frame) == k + 18
    assert frame[0] == 0x7E and frame[1] == k + 17
    assert frame[2] == 5  # control
    assert frame[3:8] == bytes(5)  # destination type and address, source type
    assert frame[8:11] == b"\x21\xae\x42"  # source address
    assert frame[11] == 0  # data format
    assert frame[12:-2] == bytes(OBJECT_ID) + bytes([WRITE]) + payload
    assert int.from_bytes(frame[-2:], "big") == crc_ccitt_false(frame[1:-2])


@pytest.mark.parametrize(
    ("len_data", "error"),
    [
        (sys.maxsize, OverflowError),  # one more byte for the format would not fit
        (sys.maxsize + 1, OverflowError),
        (-2, ValueError),
    ],
)
def test_write_refuses_a_data_field_length_no_buffer_can_hold(monkeypatch, len_data, error):
    client = Korrin("127.0.0.1")
    built = client._build_data_field

    def oversized(*args, **kwargs):
        data_field = built(*args, **kwargs)
        data_field.len_data = len_data
        return data_field

    monkeypatch.setattr(client, "_build_data_field", oversized)
    monkeypatch.setattr(client, "send_message", lambda data: pytest.fail("nothing may be sent"))
    with pytest.raises(error):
        client.write_element(OBJECT_ID, b"\x01")


def test_write_with_empty_payload_has_the_read_shape_but_the_write_flag(meter):
    client = Korrin(meter.host, meter.port)
    client.read_element(OBJECT_ID)
    client.write_element(OBJECT_ID, b"")
    read, write = meter.requests
    assert len(read) == len(write) == 18
    assert read[15] == READ and write[15] == WRITE
    assert read[:15] == write[:15]


def test_checksum_is_the_module_crc16_over_the_frame_without_delimiter_and_checksum(monkeypatch):
    seen = []
    real = korrin.crc16

    def recording(data):
        seen.append(bytes(data))
        return real(data)

    monkeypatch.setattr(korrin, "crc16", recording)
    client = Korrin("127.0.0.1")
    frame = client._build_frame_bytes(client._build_data_field(OBJECT_ID, payload=b"\x10\x20"))
    assert seen == [frame[1:-2]]
    assert frame[-2:] == crc_ccitt_false(frame[1:-2]).to_bytes(2, "big")


@pytest.mark.parametrize(
    ("checksum", "outcome"),
    [
        (True, b"\x00\x01"),  # an int subclass goes through int.to_bytes
        (0xFFFF, b"\xff\xff"),
        (0x10000, OverflowError),
        (-1, OverflowError),
        (2**70, OverflowError),
        ("ab", AttributeError),
    ],
)
def test_checksum_field_is_the_crc16_result_as_two_big_endian_bytes(monkeypatch, checksum, outcome):
    monkeypatch.setattr(korrin, "crc16", lambda data: checksum)
    client = Korrin("127.0.0.1")
    data_field = client._build_data_field(OBJECT_ID)
    if isinstance(outcome, bytes):
        assert client._build_frame_bytes(data_field)[-2:] == outcome
    else:
        with pytest.raises(outcome):
            client._build_frame_bytes(data_field)


def test_checksum_range_is_sliced_from_whatever_the_stream_returns(monkeypatch):
    class ByteArrayStream(KaitaiStream):
        def to_byte_array(self):
            return bytearray(super().to_byte_array())

    seen = []
    monkeypatch.setattr(korrin, "KaitaiStream", ByteArrayStream)
    monkeypatch.setattr(korrin, "crc16", lambda data: seen.append(data) or 0x1234)
    client = Korrin("127.0.0.1")
    with pytest.raises(TypeError, match="^Expected bytes, got bytearray$"):
        client._build_frame_bytes(client._build_data_field(OBJECT_ID))
    assert seen == [bytearray.fromhex("1105000000000021ae420001020300")]
    assert type(seen[0]) is bytearray


def test_crc16_is_crc_ccitt_false():
    for data in (b"", b"123456789", bytes(range(256))):
        assert korrin.crc16(data) == crc_ccitt_false(data)


def test_build_frame_refuses_a_message_too_long_for_the_length_byte():
    client = Korrin("127.0.0.1")
    with pytest.raises(ValueError):
        client._build_frame_bytes(client._build_data_field(OBJECT_ID, payload=bytes(239)))
    assert len(client._build_frame_bytes(client._build_data_field(OBJECT_ID, payload=bytes(238)))) == 256


@pytest.mark.parametrize(
    "reply",
    [
        Reply(payload=b""),
        Reply(payload=b"\xff" * 50),
        Reply(payload=b"\x01", object_id=b"\x09\x09\x09"),
        Reply(payload=b"\x02", read_write=0x7F),
    ],
    ids=["empty", "long", "other-object-id", "unknown-flag"],
)
def test_read_element_takes_the_payload_of_any_well_formed_answer(meter, reply):
    meter.script(reply)
    assert Korrin(meter.host, meter.port).read_element(OBJECT_ID) == reply.payload


def test_send_message_sends_a_serialised_data_field_and_returns_the_answer_message(meter):
    meter.script(Raw(answer_frame(b"\xaa\xbb\xcc")))
    data_field = b"\x00" + bytes(OBJECT_ID) + b"\x00"
    assert Korrin(meter.host, meter.port).send_message(data_field) == b"\xaa\xbb\xcc"
    assert meter.requests[0][11:-2] == data_field


def test_send_message_passes_a_codec_refusal_through_and_sends_nothing(meter):
    # a data field needs at least its format byte
    with pytest.raises(ValueError):
        Korrin(meter.host, meter.port).send_message(b"")
    assert meter.requests == []


def test_port_given_as_float_is_taken_as_int():
    client = Korrin("meter.local", 8080.0)
    assert client.net.port == 8080 and type(client.net.port) is int
    assert Korrin("meter.local").net.port == 8080
    assert client.net.host == "meter.local"


class _Text(str):
    pass


@pytest.mark.parametrize(
    ("args", "name", "expected", "got"),
    [
        (("127.0.0.1", "8080"), "port", "int", "str"),
        (("127.0.0.1", None), "port", "int", "NoneType"),
        ((b"127.0.0.1",), "host", "str", "bytes"),
        ((_Text("127.0.0.1"),), "host", "str", "_Text"),
    ],
)
def test_constructor_refuses_other_argument_kinds(args, name, expected, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        Korrin(*args)


@pytest.mark.parametrize(
    ("call", "name", "expected"),
    [
        (lambda k: k.read_element(b"\x01\x02\x03"), "object_id", "bytearray"),
        (lambda k: k.write_element(b"\x01\x02\x03", b""), "object_id", "bytearray"),
        (lambda k: k.write_element(OBJECT_ID, bytearray(b"\x01")), "payload", "bytes"),
        (lambda k: k.send_message(bytearray(b"\x00\x01\x02\x03\x00")), "req_data_field_bytes", "bytes"),
        (lambda k: k._build_data_field(OBJECT_ID, payload="x"), "payload", "bytes"),
    ],
)
def test_methods_refuse_other_argument_kinds_and_send_nothing(meter, call, name, expected):
    client = Korrin(meter.host, meter.port)
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        call(client)
    assert meter.requests == []


def test_debug_log_lines_carry_the_frames_in_hexadecimal(meter):
    answer = answer_frame(bytes(OBJECT_ID) + b"\x00" + b"\x12\x34")
    meter.script(Raw(answer))
    client = Korrin(meter.host, meter.port)
    with capture_logs() as logs:
        client.read_element(OBJECT_ID)

    request = meter.requests[0]
    assert [(e["event"], e["log_level"]) for e in logs] == [
        ("send_message_with_data_instance request", "debug"),
        ("send_message_with_data_instance response", "debug"),
        ("response frame parsed", "debug"),
    ]
    assert logs[0]["req_bytes"] == request.hex()
    assert logs[1]["rsp_bytes"] == answer.hex()
    parsed = EmopFrame(KaitaiStream(BytesIO(answer)))
    parsed._read()
    assert logs[2]["frame"] == str(parsed)
    assert isinstance(logs[2]["frame"], str)


class _Boom(Exception):
    pass


def _refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]  # nothing listens once it is closed


@pytest.mark.parametrize(
    ("action", "error"),
    [
        (Silent(), TimeoutError),
        (Raw(answer_frame(b"\x01\x02\x03\x00")[:9]), ConnectionError),
        (Raw(answer_frame(b"\x01\x02\x03\x00")[:9], hold=True), TimeoutError),
        (Raw(b"\x00" * 18), ValueError),
        (Raw(b"~\x05" + bytes(5)), ValueError),
    ],
    ids=["silent", "truncated", "truncated-then-silent", "no-delimiter", "too-short"],
)
def test_failed_exchange_raises_and_keeps_the_previous_request_time(meter, action, error):
    client = Korrin(meter.host, meter.port)
    client.read_element(OBJECT_ID)
    previous = client.last_request_datetime
    assert isinstance(previous, datetime.datetime)

    meter.script(action)
    with pytest.raises(error):
        client.read_element(OBJECT_ID)
    assert client.last_request_datetime is previous


def test_a_parsed_frame_with_a_message_too_short_for_the_record_records_its_time(meter):
    # the frame was parsed, so its time is taken; the message record then refuses it
    meter.script(Raw(answer_frame(b"\x01\x02")))
    client = Korrin(meter.host, meter.port)
    with pytest.raises(ValueError):
        client.read_element(OBJECT_ID)
    assert isinstance(client.last_request_datetime, datetime.datetime)


def test_unreachable_meter_leaves_request_time_none():
    client = Korrin("127.0.0.1", _refused_port())
    with pytest.raises(ConnectionRefusedError):
        client.read_element(OBJECT_ID)
    assert client.last_request_datetime is None


def test_request_time_is_set_after_a_parsed_answer(meter):
    client = Korrin(meter.host, meter.port)
    assert client.last_request_datetime is None
    before = datetime.datetime.now()
    client.read_element(OBJECT_ID)
    after = datetime.datetime.now()
    assert client.last_request_datetime.tzinfo is None
    assert before <= client.last_request_datetime <= after


def test_connection_failures_pass_through_unchanged():
    error = _Boom("meter gone")

    class FailingNet:
        def send_message(self, frame):
            raise error

    client = Korrin("127.0.0.1")
    client.net = FailingNet()
    with capture_logs() as logs, pytest.raises(_Boom) as raised:
        client.read_element(OBJECT_ID)
    assert raised.value is error
    assert [e["event"] for e in logs] == ["send_message_with_data_instance request"]
    assert client.last_request_datetime is None


@pytest.mark.parametrize("answer", [bytearray(answer_frame(b"\x01\x02\x03\x00")), None, "7e11"])
def test_a_connection_answer_that_is_not_bytes_is_refused_before_it_is_logged(answer):
    class Net:
        def send_message(self, frame):
            return answer

    client = Korrin("127.0.0.1")
    client.net = Net()
    with capture_logs() as logs, pytest.raises(TypeError, match="^Expected bytes, got "):
        client.read_element(OBJECT_ID)
    assert [e["event"] for e in logs] == ["send_message_with_data_instance request"]
    assert client.last_request_datetime is None


def test_build_data_field_defaults_and_layout():
    defaults = {n: p.default for n, p in inspect.signature(Korrin._build_data_field).parameters.items()}
    assert defaults["read_write_flag"] is EmopDefaultRequestResponse.ReadWriteFlags.read
    assert defaults["payload"] == b""
    client = Korrin("127.0.0.1")
    data_field = client._build_data_field(OBJECT_ID)
    assert data_field.len_data == 4
    assert data_field.format == 0
    assert data_field.message == bytes(OBJECT_ID) + bytes([READ])
    write = client._build_data_field(OBJECT_ID, EmopDefaultRequestResponse.ReadWriteFlags.write, b"\x07\x08")
    assert write.len_data == 6
    assert write.message == bytes(OBJECT_ID) + bytes([WRITE]) + b"\x07\x08"


@pytest.mark.parametrize("object_id", [bytearray(), bytearray(b"\x01\x02"), bytearray(b"\x01\x02\x03\x04")])
def test_object_id_of_the_wrong_width_is_refused_by_the_codec(meter, object_id):
    with pytest.raises(ValueError):
        Korrin(meter.host, meter.port).read_element(object_id)
    assert meter.requests == []
