import datetime

import pytest

from emop_frame_protocol.util import emop_datetime_to_epoch_seconds, emop_epoch_seconds_to_datetime

UTC = datetime.UTC
EAST = datetime.timezone(datetime.timedelta(hours=2))
WEST = datetime.timezone(datetime.timedelta(hours=-5))


@pytest.mark.parametrize(
    "seconds, moment",
    [
        (0, datetime.datetime(2000, 1, 1, tzinfo=UTC)),
        (86_400 * 366, datetime.datetime(2001, 1, 1, tzinfo=UTC)),
        (850_000_059, datetime.datetime(2026, 12, 7, 23, 7, 39, tzinfo=UTC)),
        (-1, datetime.datetime(1999, 12, 31, 23, 59, 59, tzinfo=UTC)),
    ],
)
def test_the_epoch_is_2000_utc_and_both_ways_agree(seconds, moment):
    assert emop_epoch_seconds_to_datetime(seconds) == moment
    assert emop_epoch_seconds_to_datetime(seconds).utcoffset() == datetime.timedelta(0)
    assert emop_datetime_to_epoch_seconds(moment) == seconds
    text = emop_epoch_seconds_to_datetime(seconds).isoformat()
    assert emop_datetime_to_epoch_seconds(datetime.datetime.fromisoformat(text)) == seconds


@pytest.mark.parametrize(
    "moment, seconds",
    [
        (datetime.datetime(2000, 1, 1, 2, 0, 1, 999_999, tzinfo=EAST), 1),
        (datetime.datetime(2000, 1, 1, 0, 0, 1, 999_999, tzinfo=WEST), 18_001),
        # a time without a time zone is UTC, the zone of the epoch
        (datetime.datetime(2000, 1, 1, 0, 0, 1, 999_999), 1),
        (datetime.datetime(2026, 12, 7, 23, 7, 39), 850_000_059),
        (datetime.datetime(1999, 12, 31, 23, 59, 59), -1),
    ],
)
def test_other_zones_fractions_and_no_zone(moment, seconds):
    assert emop_datetime_to_epoch_seconds(moment) == seconds


@pytest.mark.parametrize(
    "function, value, error",
    [
        (emop_datetime_to_epoch_seconds, "2026-01-01T00:00:00+00:00", TypeError),
        (emop_datetime_to_epoch_seconds, datetime.date(2026, 1, 1), TypeError),
        (emop_epoch_seconds_to_datetime, 1.5, TypeError),
        (emop_epoch_seconds_to_datetime, True, TypeError),
        (emop_epoch_seconds_to_datetime, None, TypeError),
    ],
)
def test_refusals(function, value, error):
    with pytest.raises(error):
        function(value)
