"""One download group: settings, their defaults and precedence, dates, text form."""

import datetime
import inspect
import time
from pathlib import Path

import pytest

from tarv_dedivo.profile_logs.fenwold import Fenwold

TODAY = datetime.date.today


def build(props, defaults=None, group="g"):
    return Fenwold.get_instance_from_properties(group, props, {} if defaults is None else defaults)


def days_ago(n):
    """The dates a group built between two reads of the local date may carry."""
    return {TODAY() - datetime.timedelta(days=n), TODAY() - datetime.timedelta(days=n + 1)}


def test_class_constants_and_signatures():
    assert Fenwold.UTC == "UTC"
    assert Fenwold.DATE_FORMAT == "%Y-%m-%d"
    params = inspect.signature(Fenwold).parameters
    assert list(params) == [
        "folder", "prefix", "devicetype", "element", "startdate", "enddate",
        "yearadjust", "overwrite", "host", "port", "test", "raw_properties",
    ]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params.values())
    assert list(inspect.signature(Fenwold.get_property_or_default).parameters) == [
        "prop_name", "group_name", "group_props", "default_props"]
    assert list(inspect.signature(Fenwold.get_instance_from_properties).parameters) == [
        "group_name", "props", "default_props"]
    for name in ("get_property_or_default", "get_instance_from_properties"):
        assert isinstance(inspect.getattr_static(Fenwold, name), staticmethod)


def test_constructor_makes_a_path_of_folder_and_keeps_the_rest():
    raw = {"x": "y"}
    start, end = datetime.date(2024, 1, 1), datetime.date(2024, 2, 1)
    group = Fenwold("/srv/a", "P", "DT", "E", start, end, -1, True, "h", 1, False, raw)
    assert group.folder == Path("/srv/a") and isinstance(group.folder, Path)
    assert (group.prefix, group.devicetype, group.element, group.yearadjust) == ("P", "DT", "E", -1)
    assert (group.startdate, group.enddate, group.overwrite, group.host) == (start, end, True, "h")
    assert (group.port, group.test) == (1, False)
    assert group.raw_properties is raw
    by_keyword = Fenwold(folder="f", prefix=None, devicetype=None, element=None, startdate=start, enddate=end,
                         yearadjust=None, overwrite=False, host=None, port=2, test=True, raw_properties={})
    assert by_keyword.folder == Path("f") and by_keyword.port == 2 and by_keyword.test is True
    with pytest.raises(TypeError):
        Fenwold("f", None, None, None, start, end, None, False, None, 8080, False)


@pytest.mark.parametrize(
    "group_props, default_props, expected",
    [
        ({"g.port": "1"}, {"port": "2"}, "1"),
        ({"g.port": ""}, {"port": "2"}, ""),  # a present group key wins even when empty
        ({}, {"port": "2"}, "2"),
        ({"h.port": "1"}, {}, None),
        ({"port": "1"}, {}, None),  # only the group key counts in the group map
    ],
)
def test_get_property_or_default(group_props, default_props, expected):
    assert Fenwold.get_property_or_default("port", "g", group_props, default_props) == expected


def test_get_property_or_default_uses_the_text_of_both_names():
    assert Fenwold.get_property_or_default(7, 3, {"3.7": "x"}, {}) == "x"
    assert Fenwold.get_property_or_default(7, 3, {}, {7: "d"}) == "d"


def test_group_with_nothing_but_a_folder():
    props = {"g.folder": "/data/g"}
    group = build(props)
    assert group.folder == Path("/data/g")
    assert (group.prefix, group.devicetype, group.element, group.yearadjust, group.host) == (None,) * 5
    assert (group.overwrite, group.test, group.port) == (False, False, 8080)
    assert group.startdate in days_ago(30)
    assert group.enddate in days_ago(0)
    assert group.raw_properties is props
    assert group.get_address() == (None, 8080)


def test_group_values_take_precedence_over_defaults():
    props = {
        "g.folder": "f", "g.prefix": "GP", "g.devicetype": "GD", "g.startdate": "2024-03-01",
        "g.enddate": "2024-03-31", "g.port": "1234", "g.overwrite": "false",
    }
    defaults = {"prefix": "DP", "devicetype": "DD", "startdate": "2020-01-01", "enddate": "2020-12-31",
                "port": "9", "overwrite": "true", "startdays": "not used"}
    group = build(props, defaults)
    assert (group.prefix, group.devicetype, group.port, group.overwrite) == ("GP", "GD", 1234, False)
    assert (group.startdate, group.enddate) == (datetime.date(2024, 3, 1), datetime.date(2024, 3, 31))


def test_defaults_apply_where_the_group_key_is_absent():
    defaults = {"prefix": "DP", "devicetype": "DD", "startdate": "2020-01-01", "enddate": "2020-12-31",
                "port": "9", "overwrite": "TrUe"}
    group = build({"g.folder": "f"}, defaults)
    assert (group.prefix, group.devicetype, group.port, group.overwrite) == ("DP", "DD", 9, True)
    assert (group.startdate, group.enddate) == (datetime.date(2020, 1, 1), datetime.date(2020, 12, 31))


def test_empty_group_keys_win_over_defaults():
    props = {"g.folder": "f", "g.prefix": "", "g.devicetype": "", "g.startdate": "", "g.enddate": "",
             "g.port": "", "g.overwrite": ""}
    defaults = {"prefix": "DP", "devicetype": "DD", "startdate": "2020-01-01", "enddate": "2020-12-31",
                "port": "9", "overwrite": "true", "startdays": "3"}
    group = build(props, defaults)
    assert (group.prefix, group.devicetype, group.port, group.overwrite) == ("", "", 8080, False)
    assert group.startdate in days_ago(3)
    assert group.enddate in days_ago(0)


@pytest.mark.parametrize("setting", ["folder", "element", "host", "yearadjust", "test"])
def test_settings_never_taken_from_defaults(setting):
    defaults = {"folder": "/d", "element": "E", "host": "h", "yearadjust": "5", "test": "yes"}
    group = build({"g.folder": "/g"}, defaults)
    assert getattr(group, setting) == {"folder": Path("/g"), "test": False}.get(setting)


@pytest.mark.parametrize(
    "defaults, group_props, expected_days",
    [
        ({}, {}, 30),
        ({"startdays": "10"}, {}, 10),
        ({"startdays": " -2 "}, {}, -2),
        ({}, {"g.startdays": "10"}, 30),  # startdays is read only as a default
        ({"startdays": "10"}, {"g.startdays": "1"}, 10),
    ],
)
def test_start_date_relative_to_today(defaults, group_props, expected_days):
    group = build({"g.folder": "f", **group_props}, defaults)
    assert group.startdate in days_ago(expected_days)


def test_today_is_the_local_calendar_date(monkeypatch):
    """Far east and far west of UTC the local date differs; the group follows the machine's zone."""
    seen = []
    try:
        for zone in ("EST-14", "WST+12"):
            monkeypatch.setenv("TZ", zone)
            time.tzset()
            local = time.localtime()
            group = build({"g.folder": "f"})
            assert group.enddate in {datetime.date(*local[:3]), datetime.date(*time.localtime()[:3])}
            seen.append(group.enddate)
    finally:
        monkeypatch.undo()
        time.tzset()
    assert seen[0] != seen[1]


@pytest.mark.parametrize(
    "setting, value, expected",
    [
        ("overwrite", "true", True),
        ("overwrite", "TRUE", True),
        ("overwrite", "yes", False),
        ("overwrite", " true", False),
        ("test", "yes", True),
        ("test", "Yes", False),
        ("test", "true", False),
        ("test", "", False),
        ("yearadjust", "-1", -1),
        ("yearadjust", " +3 ", 3),
        ("yearadjust", "", None),
        ("port", " 7001 ", 7001),
        ("element", "", ""),
        ("host", "", ""),
        ("host", "meter.local", "meter.local"),
    ],
)
def test_group_setting_values(setting, value, expected):
    assert getattr(build({"g.folder": "f", f"g.{setting}": value}), setting) == expected


def test_group_keys_are_found_by_prefix_in_the_whole_map():
    props = {"north.folder": "/n", "north.host": "h1", "northeast.host": "h2", "north": "x", "g.host": "h3"}
    group = build(props, group="north")
    assert group.host == "h1" and group.raw_properties is props


@pytest.mark.parametrize(
    "props, defaults",
    [
        ({"g.startdate": "2024/01/01"}, {}),
        ({"g.startdate": "2024-02-30"}, {}),
        ({}, {"startdate": "31-01-2024"}),
        ({"g.enddate": "tomorrow"}, {}),
        ({}, {"enddate": "2024-13-01"}),
        ({}, {"startdays": "ten"}),
        ({}, {"startdays": ""}),
        ({}, {"startdays": "1.5"}),
        ({"g.yearadjust": "x"}, {}),
        ({"g.port": "http"}, {}),
        ({}, {"port": "80a"}),
    ],
)
def test_bad_values_are_value_errors(props, defaults):
    with pytest.raises(ValueError):
        build({"g.folder": "f", **props}, defaults)


@pytest.mark.parametrize("startdays", ["999999999", "-999999999", "1" * 20])
def test_start_date_beyond_the_calendar_names_startdays(startdays):
    with pytest.raises(ValueError) as raised:
        build({"g.folder": "f"}, {"startdays": startdays})
    assert str(raised.value) == f"default.startdays out of range: {int(startdays)}"


def test_bad_startdays_ignored_when_the_group_has_a_start_date():
    group = build({"g.folder": "f", "g.startdate": "2024-01-01"}, {"startdays": "bad"})
    assert group.startdate == datetime.date(2024, 1, 1)


def test_text_form_of_a_full_group():
    group = Fenwold("/srv/a b", "PL", "ACME", "2", datetime.date(2024, 1, 5), datetime.date(2024, 12, 31),
                    -1, True, "10.0.0.5", 7001, False, {})
    assert str(group) == (
        "Fenwold [\n"
        "  devicetype=ACME\n"
        "  element=2\n"
        "  folder=/srv/a b\n"
        "  startdate=2024-01-05\n"
        "  enddate=2024-12-31\n"
        "  yearadjust=-1\n"
        "  overwrite=True\n"
        "  host=10.0.0.5\n"
        "  port=7001\n"
        "  test=False\n"
        "  prefix=PL\n"
        "]"
    )


def test_text_form_of_a_bare_group():
    group = build({"g.folder": "/data/g", "g.startdate": "2023-07-01"})
    lines = str(group).split("\n")
    assert len(lines) == 13
    assert lines == [
        "Fenwold [",
        "  devicetype=None",
        "  element=None",
        "  folder=/data/g",
        "  startdate=2023-07-01",
        f"  enddate={group.enddate.isoformat()}",
        "  yearadjust=None",
        "  overwrite=False",
        "  host=None",
        "  port=8080",
        "  test=False",
        "  prefix=None",
        "]",
    ]
    assert group.enddate in days_ago(0)


def test_text_form_reads_the_current_fields():
    group = build({"g.folder": "f", "g.startdate": "2024-01-01", "g.enddate": "2024-01-02"})
    group.host = "changed"
    assert "\n  host=changed\n" in str(group)
    assert group.get_address() == ("changed", 8080)


def test_names_are_read_from_the_module_when_used(monkeypatch):
    import tarv_dedivo.profile_logs.fenwold as fenwold

    class FixedDate(datetime.date):
        @classmethod
        def today(cls):
            return cls(2024, 3, 10)

    monkeypatch.setattr(fenwold, "date", FixedDate)
    group = build({"g.folder": "f"}, {"startdays": "9"})
    assert (group.startdate, group.enddate) == (datetime.date(2024, 3, 1), datetime.date(2024, 3, 10))
