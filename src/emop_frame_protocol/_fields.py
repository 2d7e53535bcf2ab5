"""Field checks shared by the record writers."""

from emop_frame_protocol.errors import EmopFormatError


def fixed_bytes(record, name, width):
    """The field `name` of `record` as bytes, refused unless it is exactly `width` bytes."""
    value = getattr(record, name, None)
    if not isinstance(value, (bytes, bytearray)):
        raise TypeError(f"{type(record).__name__}.{name} must be bytes, got {type(value).__name__}")
    if len(value) != width:
        raise EmopFormatError(f"{type(record).__name__}.{name} must be {width} bytes, got {len(value)}")
    return bytes(value)


def any_bytes(record, name):
    """The field `name` of `record` as bytes, any length."""
    value = getattr(record, name, None)
    if not isinstance(value, (bytes, bytearray)):
        raise TypeError(f"{type(record).__name__}.{name} must be bytes, got {type(value).__name__}")
    return bytes(value)


def byte_value(record, name):
    """The field `name` of `record` (an integer or an enumeration member) as one unsigned byte."""
    value = getattr(record, name, None)
    value = getattr(value, "value", value)
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{type(record).__name__}.{name} must be an integer, got {type(value).__name__}")
    if not 0 <= value <= 0xFF:
        raise EmopFormatError(f"{type(record).__name__}.{name} must fit in one byte, got {value}")
    return value
