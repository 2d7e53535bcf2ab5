import inspect
import random
from collections import OrderedDict
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from types import SimpleNamespace

import pytest

from emop_frame_protocol.emop_profile_log_1_record import EmopProfileLog1Record
from emop_frame_protocol.emop_profile_log_2_record import EmopProfileLog2Record
from tarv_dedivo.drel import dunmarrow
from tarv_dedivo.drel.dunmarrow import create_urwick_from_profile, create_urwicks
from tarv_dedivo.drel.urwick import Urwick

START = datetime(2024, 1, 15, tzinfo=timezone.utc)


def at(minutes):
    return START + timedelta(minutes=minutes)


# The example day: log 1 at 00:00, 00:30 and 01:30, log 2 at 00:30 and 01:00, and records
# at 02:00 (the end) and at 00:10 (off the walk) that are never read.
LOG1 = {
    at(0): EmopProfileLog1Record(import_a=100, import_b=200),
    at(30): EmopProfileLog1Record(import_a=101.5, import_b=201.5),
    at(90): EmopProfileLog1Record(import_a=103, import_b=203),
    at(120): EmopProfileLog1Record(import_a=999, import_b=999),
    at(10): EmopProfileLog1Record(import_a=999, import_b=999),
}
LOG2 = {
    at(30): EmopProfileLog2Record(active_export_a=11, active_export_b=21),
    at(60): EmopProfileLog2Record(active_export_a=12, active_export_b=22),
}


def reading(minutes, imp, exp):
    return Urwick(serial="EML123", register=1, timestamp=at(minutes), imp=imp, exp=exp, errorCode=0)


def test_module_names_and_signatures():
    for name in ("datetime", "Dict", "List", "Optional", "Tuple", "EmopProfileLog1Record", "EmopProfileLog2Record", "Urwick"):
        assert hasattr(dunmarrow, name), name
    assert dunmarrow.Urwick is Urwick
    assert str(inspect.signature(create_urwick_from_profile)) == "(serial, timestamp, log1_record, log2_record, is_element_a)"
    assert str(inspect.signature(create_urwicks)) == (
        "(serial, start_time, end_time, log1_records, log2_records, is_twin_element=False, interval_minutes=30)"
    )


@pytest.mark.parametrize(
    "twin, expected_a, expected_b",
    [
        (
            False,
            [reading(0, 100.0, None), reading(30, 101.5, 11.0), reading(60, None, 12.0), reading(90, 103.0, None)],
            [],
        ),
        (
            True,
            [reading(0, 100.0, None), reading(30, 101.5, 11.0), reading(60, None, 12.0), reading(90, 103.0, None)],
            [reading(0, 200.0, None), reading(30, 201.5, 21.0), reading(60, None, 22.0), reading(90, 203.0, None)],
        ),
    ],
)
def test_walk_of_the_example_day(twin, expected_a, expected_b):
    readings_a, readings_b = create_urwicks("EML123", at(0), at(120), LOG1, LOG2, twin)
    assert (readings_a, readings_b) == (expected_a, expected_b)
    assert all(type(r.imp) in (float, type(None)) and type(r.exp) in (float, type(None)) for r in readings_a)


@pytest.mark.parametrize("twin, count_b", [(1, 4), ("", 0), ([0], 4), (None, 0)])
def test_twin_element_flag_is_taken_by_its_truth(twin, count_b):
    readings_a, readings_b = create_urwicks("EML123", at(0), at(120), LOG1, LOG2, is_twin_element=twin)
    assert (len(readings_a), len(readings_b)) == (4, count_b)


def test_result_is_a_pair_of_new_lists():
    result = create_urwicks("EML123", at(0), at(60), LOG1, LOG2)
    assert type(result) is tuple and len(result) == 2
    assert all(type(part) is list for part in result)


@pytest.mark.parametrize(
    "start, end",
    [(at(120), at(120)), (at(120), at(0)), (at(0), at(0))],
)
def test_empty_or_reversed_range_gives_two_empty_lists(start, end):
    assert create_urwicks("EML123", start, end, LOG1, LOG2, True) == ([], [])


@pytest.mark.parametrize(
    "start, end, minutes, expected_times",
    [
        (at(0), at(120), 30, [0, 30, 60, 90]),  # the end is not included
        (at(0), at(121), 30, [0, 30, 60, 90, 120]),
        (at(0), at(120), 15.9, [0, 30, 60, 90]),  # 15.9 walks in steps of 15
        (at(0), at(120), 60, [0, 60]),
        (at(0), at(120), 10, [0, 10, 30, 60, 90]),  # the 00:10 record is on a 10-minute walk
        (at(0), at(120), True, [0, 10, 30, 60, 90]),  # an int subclass is a number of minutes
        (at(5), at(120), 30, []),  # off the records' grid: nothing is read
    ],
)
def test_walk_boundaries_and_steps(start, end, minutes, expected_times):
    readings_a, _ = create_urwicks("EML123", start, end, LOG1, LOG2, interval_minutes=minutes)
    assert [r.timestamp for r in readings_a] == [at(m) for m in expected_times]


@pytest.mark.parametrize("minutes", [0, -30, 0.5, -0.1, Decimal("0.9")])
def test_a_step_that_would_not_advance_is_refused(minutes):
    with pytest.raises(ValueError, match=r"^interval_minutes must be a positive number of minutes, got -?\d+$"):
        create_urwicks("EML123", at(0), at(120), LOG1, LOG2, interval_minutes=minutes)


@pytest.mark.parametrize(
    "arguments, name, got",
    [
        (dict(serial=b"EML123"), "serial", "bytes"),
        (dict(serial=type("Serial", (str,), {})("EML123")), "serial", "Serial"),
        (dict(log1_records=OrderedDict(LOG1)), "log1_records", "collections.OrderedDict"),
        (dict(log2_records=list(LOG2.items())), "log2_records", "list"),
        (dict(log1_records=None), "log1_records", "NoneType"),
        (dict(interval_minutes="30"), "interval_minutes", "str"),
        (dict(interval_minutes=None), "interval_minutes", "NoneType"),
    ],
)
def test_refused_argument_kinds(arguments, name, got):
    call = dict(serial="EML123", start_time=at(0), end_time=at(120), log1_records=LOG1, log2_records=LOG2)
    call.update(arguments)
    expected = "int" if name == "interval_minutes" else ("dict" if "records" in name else "str")
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        create_urwicks(**call)


def test_argument_kinds_are_checked_before_the_walk():
    # an uncomparable range would fail at the first test of the walk; the serial fails first
    with pytest.raises(TypeError, match="Argument 'serial'"):
        create_urwicks(1, at(0), datetime(2024, 1, 16), LOG1, LOG2)


def test_aware_and_naive_range_fails_at_the_first_comparison():
    with pytest.raises(TypeError, match="compare offset-naive and offset-aware"):
        create_urwicks("EML123", at(0), datetime(2024, 1, 16), LOG1, LOG2)


def test_entries_holding_none_count_as_no_record():
    log1 = {at(0): None, at(30): EmopProfileLog1Record(import_a=1, import_b=2)}
    log2 = {at(0): None, at(60): None}
    readings_a, readings_b = create_urwicks("EML123", at(0), at(120), log1, log2, True)
    assert [r.timestamp for r in readings_a] == [r.timestamp for r in readings_b] == [at(30)]


@pytest.mark.parametrize(
    "log1, log2, element_a, imp, exp",
    [
        (SimpleNamespace(import_a=1234), None, True, 1234.0, None),
        (SimpleNamespace(import_b=7), None, False, 7.0, None),  # element B reads only import_b
        (None, SimpleNamespace(active_export_a=Decimal("2.5")), 1, None, 2.5),
        (None, SimpleNamespace(active_export_b="12.5"), [], None, 12.5),  # what float() takes passes
        (SimpleNamespace(import_a=-3), SimpleNamespace(active_export_a=True), "yes", -3.0, 1.0),
        (None, None, True, None, None),
    ],
)
def test_reading_from_profile(log1, log2, element_a, imp, exp):
    made = create_urwick_from_profile("EML123", at(30), log1, log2, element_a)
    assert made == Urwick("EML123", 1, at(30), imp, exp, 0)
    assert made.imp is None or type(made.imp) is float


@pytest.mark.parametrize(
    "record, error",
    [
        (SimpleNamespace(import_a=None), TypeError),
        (SimpleNamespace(import_a="no number"), ValueError),
        (SimpleNamespace(), AttributeError),
    ],
)
def test_record_values_that_are_no_number_reach_the_caller(record, error):
    with pytest.raises(error):
        create_urwick_from_profile("EML123", at(0), record, None, True)
    with pytest.raises(error):
        create_urwicks("EML123", at(0), at(120), {at(30): record}, {})


def test_reading_serial_must_be_text():
    with pytest.raises(TypeError, match=r"^Argument 'serial' has incorrect type \(expected str, got NoneType\)$"):
        create_urwick_from_profile(None, at(0), None, None, True)


def reference_walk(serial, start, end, log1_records, log2_records, twin=False, minutes=30):
    """The walk as plain Python writes it."""
    readings_a, readings_b = [], []
    t = start
    step = timedelta(minutes=minutes)
    while t < end:
        log1, log2 = log1_records.get(t), log2_records.get(t)
        if log1 is not None or log2 is not None:
            for element_a, readings in ((True, readings_a), (False, readings_b)):
                if element_a or twin:
                    imp = None if log1 is None else float(log1.import_a if element_a else log1.import_b)
                    exp = None if log2 is None else float(log2.active_export_a if element_a else log2.active_export_b)
                    readings.append(Urwick(serial, 1, t, imp, exp, 0))
        t = t + step
    return readings_a, readings_b


def random_logs(seed, start, count, minutes):
    rng = random.Random(seed)
    log1, log2 = {}, {}
    for k in range(count):
        t = start + timedelta(minutes=minutes * k)
        if rng.random() < 0.8:
            log1[t] = EmopProfileLog1Record(import_a=rng.uniform(0, 1e6), import_b=rng.randrange(10**6))
        if rng.random() < 0.6:
            log2[t] = EmopProfileLog2Record(active_export_a=rng.randrange(10**6), active_export_b=rng.uniform(0, 9))
    return log1, log2


def test_twin_element_week_matches_the_plain_walk():
    log1, log2 = random_logs(14, START, 7 * 48, 30)
    readings_a, readings_b = create_urwicks("EML7", START, START + timedelta(days=7), log1, log2, True)
    assert (readings_a, readings_b) == reference_walk("EML7", START, START + timedelta(days=7), log1, log2, True)
    assert len(readings_a) == len(readings_b) > 0
    assert [r.timestamp for r in readings_a] == [r.timestamp for r in readings_b]
    assert all(r.register == 1 and r.errorCode == 0 for r in readings_a + readings_b)


class CountingUrwick(Urwick):
    made = 0

    def __init__(self, *args, **kwargs):
        CountingUrwick.made += 1
        super().__init__(*args, **kwargs)


def replace_urwick_init(monkeypatch):
    original = Urwick.__init__

    def init(self, **fields):
        fields["serial"] = fields["serial"].lower()
        original(self, **fields)

    monkeypatch.setattr(Urwick, "__init__", init)
    return lambda readings: [{**vars(r), "serial": r.serial.upper()} for r in readings]


def wrap_create(monkeypatch):
    calls = []

    def create(*args, **kwargs):
        calls.append(kwargs)
        return create_urwick_from_profile(*args, **kwargs)

    monkeypatch.setattr(dunmarrow, "create_urwick_from_profile", create)
    return calls


def test_replaced_names_are_used_and_agree_with_the_direct_way(monkeypatch):
    log1, log2 = random_logs(3, START, 96, 30)
    direct = create_urwicks("EML1", START, START + timedelta(days=2), log1, log2, True)

    # a replaced reading maker is called by position with is_element_a by keyword
    calls = wrap_create(monkeypatch)
    assert create_urwicks("EML1", START, START + timedelta(days=2), log1, log2, True) == direct
    assert calls and all(c.keys() == {"is_element_a"} for c in calls)
    assert [c["is_element_a"] for c in calls[:2]] == [True, False]
    monkeypatch.undo()

    # a subclass in place of the record class is constructed through its own constructor
    monkeypatch.setattr(dunmarrow, "Urwick", CountingUrwick)
    general = create_urwicks("EML1", START, START + timedelta(days=2), log1, log2, True)
    assert general == tuple([CountingUrwick(**vars(r)) for r in part] for part in direct)
    assert CountingUrwick.made == 2 * len(direct[0]) + len(direct[0]) + len(direct[1])
    assert all(type(r) is CountingUrwick for r in general[0])
    monkeypatch.undo()

    # a replaced constructor on the class itself is honoured too
    restore = replace_urwick_init(monkeypatch)
    changed = create_urwicks("EML1", START, START + timedelta(days=2), log1, log2, True)
    assert all(r.serial == "eml1" for r in changed[0] + changed[1])
    assert [restore(part) for part in changed] == [[vars(r) for r in part] for part in direct]
