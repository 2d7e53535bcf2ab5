"""The EMOP codec records the frame API is built on."""

import pytest

from emop_frame_protocol.emop_data import EmopData
from emop_frame_protocol.emop_frame import EmopFrame
from emop_frame_protocol.errors import EmopFormatError
from emop_frame_protocol.generated.emop_default_request_response import EmopDefaultRequestResponse
from emop_frame_protocol.util import emop_encode_u3be
from emop_frame_protocol.vendor.kaitaistruct import BytesIO, KaitaiStream
from tests.rig.emop_responder import answer_frame


def parse_frame(data):
    frame = EmopFrame(KaitaiStream(BytesIO(data)))
    frame._read()
    return frame


def serialise(record, size):
    stream = KaitaiStream(BytesIO(bytearray(size)))
    record._write(stream)
    return stream.to_byte_array()


def test_frame_parse_reads_the_documented_layout():
    data = answer_frame(b"\x01\x02\x03\x00\xaa", control=0x85)
    frame = parse_frame(data)
    assert frame.frame_delimeter == b"~"
    assert frame.frame_length == len(data) - 1 == 18
    assert frame.control == 0x85
    assert frame.destination_device_type == b"\x00"
    assert frame.destination_address == b"\x21\xae\x42"
    assert frame.source_device_type == b"\x02"
    assert frame.source_address == b"\x0a\x0b\x0c"
    assert frame.data.format is EmopData.RecordFormat.default
    assert frame.data.message == b"\x01\x02\x03\x00\xaa"
    assert frame.crc16 == data[-2:]


def test_frame_write_then_parse_gives_the_same_bytes():
    data = answer_frame(bytes(range(30)))
    frame = parse_frame(data)
    assert serialise(frame, len(data)) == data


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"~",
        answer_frame(b"")[:-1],  # 13 bytes: below the smallest frame
        b"\x7f" + answer_frame(b"\x01\x02\x03\x00")[1:],
        answer_frame(b"\x01\x02\x03\x00") + b"\x00",  # a byte more than the length byte says
        bytes([0x7E, 0x30]) + answer_frame(b"\x01\x02\x03\x00")[2:],  # length byte too large
        bytes([0x7E, 0x05]) + answer_frame(b"\x01\x02\x03\x00")[2:],  # length byte too small
    ],
    ids=["empty", "delimiter-only", "too-short", "bad-delimiter", "trailing-byte", "length-high", "length-low"],
)
def test_frame_parse_refuses_malformed_frames(data):
    with pytest.raises(EmopFormatError):
        parse_frame(data)


def test_smallest_frame_has_an_empty_message():
    frame = parse_frame(answer_frame(b""))
    assert frame.frame_length == 13 and frame.data.message == b""


def test_unknown_format_byte_is_kept_as_an_integer():
    assert parse_frame(answer_frame(b"\x01", fmt=0x42)).data.format == 0x42


def _frame(message, **fields):
    frame = EmopFrame()
    frame.frame_delimeter = b"~"
    frame.control = 5
    frame.destination_device_type = b"\x00"
    frame.destination_address = b"\x00\x00\x00"
    frame.source_device_type = b"\x00"
    frame.source_address = b"\x21\xae\x42"
    frame.data = EmopData(len(message))
    frame.data.format = EmopData.RecordFormat.default
    frame.data.message = message
    frame.frame_length = len(message) + 13
    frame.crc16 = b"\x00\x00"
    for name, value in fields.items():
        setattr(frame, name, value)
    return frame


@pytest.mark.parametrize(
    ("fields", "error"),
    [
        ({"frame_delimeter": b"!"}, EmopFormatError),
        ({"destination_address": b"\x00\x00"}, EmopFormatError),
        ({"source_address": b"\x00\x00\x00\x00"}, EmopFormatError),
        ({"crc16": b"\x00"}, EmopFormatError),
        ({"frame_length": 18}, EmopFormatError),
        ({"control": 256}, EmopFormatError),
        ({"control": None}, TypeError),
        ({"data": None}, TypeError),
    ],
)
def test_frame_write_refuses_fields_that_break_the_layout(fields, error):
    with pytest.raises(error):
        serialise(_frame(b"\x01\x02\x03\x00", **fields), 18)


def test_writing_past_the_end_of_the_buffer_is_refused():
    with pytest.raises(EOFError):
        serialise(_frame(b"\x01\x02\x03\x00"), 17)


def test_data_field_parses_its_whole_length_and_writes_format_then_message():
    data = EmopData(6, KaitaiStream(BytesIO(b"\x00\x01\x02\x03\x01\x09")))
    data._read()
    assert data.format is EmopData.RecordFormat.default
    assert data.message == b"\x01\x02\x03\x01\x09"
    assert serialise(data, 6) == b"\x00\x01\x02\x03\x01\x09"


@pytest.mark.parametrize(("length", "data", "error"), [(0, b"", EmopFormatError), (3, b"\x00\x01", EOFError)])
def test_data_field_parse_refuses_missing_bytes(length, data, error):
    with pytest.raises(error):
        EmopData(length, KaitaiStream(BytesIO(data)))._read()


def test_message_record_round_trip_and_unknown_flag():
    record = EmopDefaultRequestResponse(6, KaitaiStream(BytesIO(b"\x0a\x0b\x0c\x09\xfe\xff")))
    record._read()
    assert record.object_id == bytearray(b"\x0a\x0b\x0c")
    assert record.read_write == 9
    assert record.payload == b"\xfe\xff"
    assert serialise(record, 6) == b"\x0a\x0b\x0c\x09\xfe\xff"


@pytest.mark.parametrize(
    ("length", "object_id", "payload", "error"),
    [
        (4, bytearray(b"\x01\x02"), b"", EmopFormatError),
        (5, bytearray(b"\x01\x02\x03"), b"", EmopFormatError),  # length disagrees with the payload
        (4, "abc", b"", TypeError),
    ],
)
def test_message_record_write_refuses_inconsistent_fields(length, object_id, payload, error):
    record = EmopDefaultRequestResponse(length)
    record.object_id = object_id
    record.read_write = EmopDefaultRequestResponse.ReadWriteFlags.read
    record.payload = payload
    with pytest.raises(error):
        serialise(record, 8)


def test_message_record_parse_refuses_a_length_below_its_header():
    with pytest.raises(EmopFormatError):
        EmopDefaultRequestResponse(3, KaitaiStream(BytesIO(b"\x01\x02\x03")))._read()


@pytest.mark.parametrize(
    ("value", "expected"),
    [(0, b"\x00\x00\x00"), (2207298, b"\x21\xae\x42"), (0xFFFFFF, b"\xff\xff\xff")],
)
def test_encode_u3be(value, expected):
    assert emop_encode_u3be(value) == expected


@pytest.mark.parametrize(("value", "error"), [(-1, ValueError), (0x1000000, ValueError), ("1", TypeError)])
def test_encode_u3be_refuses_what_does_not_fit(value, error):
    with pytest.raises(error):
        emop_encode_u3be(value)
