import inspect
import math
import random
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from fractions import Fraction
from zoneinfo import ZoneInfo

import pytest

from tarv_dedivo.drel import hollimer
from tarv_dedivo.drel.hollimer import Hollimer

UTC = timezone.utc
PLUS_ONE = timezone(timedelta(hours=1))


def test_class_constants_signature_and_module_names():
    assert Hollimer.NA_VALUE == "NA"
    assert Hollimer.TIMESTAMP_FORMAT == "%Y-%m-%d %H:%M:%S%z"
    assert Hollimer.__bases__ == (object,)
    assert str(inspect.signature(Hollimer)) == "(timestamp, import_value, export_value)"
    assert str(inspect.signature(Hollimer.to_csv_line)) == "(self)"
    assert hollimer.datetime is datetime and hasattr(hollimer, "Optional")
    record = Hollimer(datetime(2024, 1, 15), 1.5, None)
    assert list(vars(record)) == ["timestamp", "import_value", "export_value"]


@pytest.mark.parametrize(
    "timestamp, import_value, export_value, line",
    [
        (datetime(2024, 1, 15, 0, 30, tzinfo=UTC), 1234.7, None, "2024-01-15 00:30:00+0000,1234,NA"),
        (datetime(2024, 1, 15, 0, 30), 0.4, -2.9, "2024-01-15 00:30:00,0,-2"),
        (datetime(2024, 1, 15, 23, 30, 15, 500000, tzinfo=PLUS_ONE), None, None, "2024-01-15 23:30:15+0100,NA,NA"),
        (datetime(2024, 1, 15, 0, 0, tzinfo=UTC), 7, 0, "2024-01-15 00:00:00+0000,7,0"),
        # zero is a value, not a missing one; small negative fractions are 0, not -0
        (datetime(2024, 1, 15), 0.0, -0.0, "2024-01-15 00:00:00,0,0"),
        (datetime(2024, 1, 15), -0.4, -0.999, "2024-01-15 00:00:00,0,0"),
        # the fraction is cut off, never carried over; large values in plain digits
        (datetime(2024, 1, 15), 1234.999, -1234.999, "2024-01-15 00:00:00,1234,-1234"),
        (datetime(2024, 1, 15), 1e20, -1e20, "2024-01-15 00:00:00,100000000000000000000,-100000000000000000000"),
        (datetime(2024, 1, 15), 2.0**63, -(2.0**63), "2024-01-15 00:00:00,9223372036854775808,-9223372036854775808"),
        (datetime(2024, 1, 15), 9007199254740993, 123456789012.75, "2024-01-15 00:00:00,9007199254740992,123456789012"),
        (datetime(2024, 1, 15), 1.7976931348623157e308, None, "2024-01-15 00:00:00," + str(int(1.7976931348623157e308)) + ",NA"),
        # offsets with seconds and microseconds, as strftime writes them
        (datetime(2024, 6, 1, 12, tzinfo=timezone(-timedelta(hours=5, minutes=30))), 1, 2, "2024-06-01 12:00:00-0530,1,2"),
        (datetime(2024, 6, 1, tzinfo=timezone(timedelta(seconds=3725, microseconds=7))), 1, 2, "2024-06-01 00:00:00+010205.000007,1,2"),
        (datetime(2024, 7, 1, 9, tzinfo=ZoneInfo("Europe/London")), 1, 2, "2024-07-01 09:00:00+0100,1,2"),
        (datetime(2024, 1, 1, 9, tzinfo=ZoneInfo("Europe/London")), 1, 2, "2024-01-01 09:00:00+0000,1,2"),
        (datetime(999, 1, 2, 3, 4, 5), 1, 2, datetime(999, 1, 2, 3, 4, 5).strftime("%Y-%m-%d %H:%M:%S") + ",1,2"),
        (datetime(9999, 12, 31, 23, 59, 59, 999999), 1, 2, "9999-12-31 23:59:59,1,2"),
    ],
)
def test_csv_line(timestamp, import_value, export_value, line):
    assert Hollimer(timestamp, import_value, export_value).to_csv_line() == line


@pytest.mark.parametrize(
    "value, error, message",
    [
        (math.inf, OverflowError, "cannot convert float infinity to integer"),
        (-math.inf, OverflowError, "cannot convert float infinity to integer"),
        (math.nan, ValueError, "cannot convert float NaN to integer"),
    ],
)
@pytest.mark.parametrize("column", ["import_value", "export_value"])
def test_non_finite_values_have_no_line(value, error, message, column):
    values = {"import_value": 1.0, "export_value": 2.0, column: value}
    record = Hollimer(datetime(2024, 1, 15), **values)
    with pytest.raises(error, match=message):
        record.to_csv_line()


@pytest.mark.parametrize(
    "value, stored",
    [
        (None, None),
        (7, 7.0),
        (True, 1.0),
        (-(10**20), -1e20),
        (Decimal("2.5"), 2.5),
        (Fraction(1, 4), 0.25),
        (12.25, 12.25),
    ],
)
def test_values_become_floats_on_entry(value, stored):
    record = Hollimer(datetime(2024, 1, 15), value, value)
    assert record.import_value == record.export_value == stored
    assert type(record.import_value) is type(stored)


def test_a_float_passes_unchanged():
    class Reading(float):
        pass

    value = Reading(3.5)
    assert Hollimer(datetime(2024, 1, 15), value, None).import_value is value


@pytest.mark.parametrize("column", ["import_value", "export_value"])
@pytest.mark.parametrize("value, got", [("12.5", "str"), (b"1", "bytes"), (1j, "complex"), ([1.0], "list")])
def test_values_that_are_no_number_are_refused(column, value, got):
    values = {"import_value": 1.0, "export_value": 2.0, column: value}
    with pytest.raises(TypeError, match=rf"^Argument '{column}' has incorrect type \(expected float, got {got}\)$"):
        Hollimer(datetime(2024, 1, 15), **values)


def test_import_is_converted_first():
    with pytest.raises(TypeError, match="'import_value'"):
        Hollimer(datetime(2024, 1, 15), "x", "y")
    with pytest.raises(OverflowError):
        Hollimer(datetime(2024, 1, 15), 10**400, "y")


def test_all_three_arguments_are_required():
    with pytest.raises(TypeError):
        Hollimer(datetime(2024, 1, 15), 1.0)


def test_constants_are_read_through_the_instance():
    class Semicolon(Hollimer):
        NA_VALUE = "-"
        TIMESTAMP_FORMAT = "%d.%m.%Y %H:%M"

    record = Semicolon(datetime(2024, 1, 15, 0, 30, tzinfo=UTC), None, 3.9)
    assert record.to_csv_line() == "15.01.2024 00:30,-,3"
    record.NA_VALUE = "n/a"
    record.TIMESTAMP_FORMAT = "%Y%m%dT%H%M%S%z"
    assert record.to_csv_line() == "20240115T003000+0000,n/a,3"
    record.NA_VALUE = "—"  # not ASCII
    assert record.to_csv_line() == "20240115T003000+0000,—,3"


def test_line_reads_the_attributes_when_called():
    record = Hollimer(datetime(2024, 1, 15), 1.0, 2.0)
    record.import_value = Decimal("-7.9")
    record.export_value = 10**30
    record.timestamp = datetime(2025, 2, 3, 4, 5, 6, tzinfo=UTC)
    assert record.to_csv_line() == "2025-02-03 04:05:06+0000,-7,1000000000000000000000000000000"


def test_timestamp_other_than_a_datetime():
    class Stamp(datetime):
        def strftime(self, fmt):
            return "stamp:" + fmt

    class Numbered(datetime):
        def strftime(self, fmt):
            return 20240115

    assert Hollimer(Stamp(2024, 1, 15), 1, None).to_csv_line() == "stamp:%Y-%m-%d %H:%M:%S%z,1,NA"
    assert Hollimer(Numbered(2024, 1, 15), None, 2).to_csv_line() == "20240115,NA,2"  # as an f-string writes it
    with pytest.raises(AttributeError):
        Hollimer("2024-01-15", 1, None).to_csv_line()


def plain_line(timestamp, import_value, export_value):
    """The line as plain Python writes it."""

    def text(value):
        return "NA" if value is None else str(int(value))

    return f"{timestamp.strftime('%Y-%m-%d %H:%M:%S%z')},{text(import_value)},{text(export_value)}"


def test_random_lines_match_plain_python():
    rng = random.Random(104)
    zones = [None, UTC, PLUS_ONE, timezone(-timedelta(hours=11, minutes=15)), ZoneInfo("America/New_York")]
    for _ in range(5000):
        timestamp = datetime(2000, 1, 1) + timedelta(seconds=rng.randrange(10**9), microseconds=rng.randrange(10**6))
        timestamp = timestamp.replace(tzinfo=rng.choice(zones))
        values = [
            rng.choice([None, rng.uniform(-1e6, 1e6), rng.uniform(-1, 1), rng.randrange(-(10**6), 10**6), 10.0 ** rng.randrange(30)])
            for _ in range(2)
        ]
        record = Hollimer(timestamp, *values)
        assert record.to_csv_line() == plain_line(timestamp, *values)


@pytest.mark.parametrize(
    "record, text",
    [
        (
            Hollimer(datetime(2024, 1, 15, 0, 30, tzinfo=UTC), 12, None),
            "timestamp=2024-01-15 00:30:00+00:00, import_value=12.0, export_value=None",
        ),
        (
            Hollimer(datetime(2024, 1, 15, 23, 30, 15, 500000), 0.1, -2.5),
            "timestamp=2024-01-15 23:30:15.500000, import_value=0.1, export_value=-2.5",
        ),
    ],
)
def test_text_form(record, text):
    assert str(record) == text
