"""Helpers shared by the EMOP records and their callers.

EMOP times are whole seconds since the EMOP epoch, 2000-01-01 00:00:00 UTC.
`emop_epoch_seconds_to_datetime` and `emop_datetime_to_epoch_seconds` are exact
inverses on whole seconds: a time written as the ISO text of the first and read
back with `datetime.fromisoformat` gives the same seconds through the second.

A time without a time zone is read as UTC, the zone of the EMOP epoch: the system
writes only UTC times, and a backend column without a time zone hands them back
without their "+00:00". An aware time is converted in its own zone.
"""

import datetime
import operator

EMOP_EPOCH = datetime.datetime(2000, 1, 1, tzinfo=datetime.UTC)
_ONE_SECOND = datetime.timedelta(seconds=1)


def emop_encode_u3be(value):
    """`value` as three bytes, most significant first (0 to 0xFFFFFF)."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"expected int, got {type(value).__name__}")
    if not 0 <= value <= 0xFFFFFF:
        raise ValueError(f"{value} does not fit in three unsigned bytes")
    return value.to_bytes(3, "big")


def emop_epoch_seconds_to_datetime(seconds):
    """The aware UTC time `seconds` (an integer) after the EMOP epoch."""
    if isinstance(seconds, bool):
        raise TypeError("expected int, got bool")
    return EMOP_EPOCH + datetime.timedelta(seconds=operator.index(seconds))


def emop_datetime_to_epoch_seconds(moment):
    """Whole seconds from the EMOP epoch to a time (a fraction of a second is dropped).

    A time without a time zone is taken as UTC.
    """
    if not isinstance(moment, datetime.datetime):
        raise TypeError(f"expected datetime, got {type(moment).__name__}")
    if moment.utcoffset() is None:
        moment = moment.replace(tzinfo=datetime.UTC)
    return (moment - EMOP_EPOCH) // _ONE_SECOND
