"""The configuration modules' short paths give what their general lookups and calls give.

The modules take a short way while their names hold the objects they were made with (the
interpreter's `datetime`, `date`, `timedelta`, `int`, `time.time`, the class `Fenwold` with its own
methods and format) and the arguments are of the exact built-in types. Each test here runs the
same input both ways: as the modules are, and with those names replaced by stand-ins that behave
the same but are other objects, so that every short path falls back to the general one.
"""

import builtins
import datetime
import random
import subprocess
import sys
import time
from collections import OrderedDict
from pathlib import Path

import pytest

import tarv_dedivo.profile_logs.fenwold as fenwold_module
import tarv_dedivo.profile_logs.wobrey as wobrey_module
from tarv_dedivo.profile_logs.fenwold import Fenwold
from tarv_dedivo.profile_logs.wobrey import Wobrey
from tests.profile_logs.test_config_fuzz import random_map

FIELDS = ["folder", "prefix", "devicetype", "element", "startdate", "enddate", "yearadjust", "overwrite", "host",
          "port", "test", "raw_properties"]


class DateTime(datetime.datetime):
    """`datetime` under another name: its `strptime` parses as the interpreter's does."""


class Dates:
    """`date` under another name: only what the module calls of it."""

    today = staticmethod(datetime.date.today)


def general_timedelta(days):
    return datetime.timedelta(days=days)


def general_int(value):
    return int(value)


ORIGINAL_INIT = Fenwold.__init__
ORIGINAL_LOOKUP = Fenwold.get_property_or_default
REAL_TIME = time.time


def wrapped_init(self, *args, **kwargs):
    ORIGINAL_INIT(self, *args, **kwargs)


def wrapped_lookup(prop_name, group_name, group_props, default_props):
    return ORIGINAL_LOOKUP(prop_name, group_name, group_props, default_props)


# Each stand-in defeats one short path; "all" puts every one in place at once.
STAND_INS = {
    "datetime": lambda mp: mp.setattr(fenwold_module, "datetime", DateTime),
    "date": lambda mp: mp.setattr(fenwold_module, "date", Dates),
    "timedelta": lambda mp: mp.setattr(fenwold_module, "timedelta", general_timedelta),
    "int": lambda mp: mp.setattr(fenwold_module, "int", general_int, raising=False),
    "clock": lambda mp: mp.setattr(time, "time", lambda: REAL_TIME()),
    "import": lambda mp: mp.setattr(builtins, "__import__", builtins.__import__.__call__),
    "DATE_FORMAT": lambda mp: mp.setattr(Fenwold, "DATE_FORMAT", "".join(["%Y-%m-", "%d"])),
    "__init__": lambda mp: mp.setattr(Fenwold, "__init__", wrapped_init),
    "get_property_or_default": lambda mp: mp.setattr(Fenwold, "get_property_or_default",
                                                     staticmethod(wrapped_lookup)),
}


def general_way(monkeypatch, which="all"):
    for name, put in STAND_INS.items():
        if which in ("all", name):
            put(monkeypatch)


def outcome(make):
    """What a call gives, in a form both ways can be compared by: values or the error."""
    try:
        result = make()
    except Exception as error:  # the kind and text of the error are part of the behaviour
        return ("error", type(error), str(error))
    if isinstance(result, Wobrey):
        return ("config", result.root_folder, result.sleep_seconds, result.test_mode, result.esco,
                [(name, type(group), described(group)) for name, group in result.groups.items()])
    if isinstance(result, Fenwold):
        return ("group", type(result), described(result))
    return ("value", type(result), result)


def described(group):
    values = [getattr(group, name) for name in FIELDS]
    return [(type(value), value) for value in values[:-1]] + [values[-1] is not None]


def both_ways(monkeypatch, make, which="all"):
    fast = outcome(make)
    with monkeypatch.context() as mp:
        general_way(mp, which)
        general = outcome(make)
    return fast, general


FILE_MAP = {
    "rootfolder": "/r", "sleepseconds": "3", "testmode": "yes", "esco": "E",
    "default.prefix": "PL", "default.port": "9090", "default.startdays": "7", "default.overwrite": "TRUE",
    "a.folder": "/a", "a.startdate": "2024-02-29", "a.enddate": "2024-03-31", "a.port": "", "a.test": "yes",
    "b.folder": "/b", "b.host": "h", "b.yearadjust": " -1 ", "b.prefix": "", "b.overwrite": "no",
    "c.folder": "/c", "c.startdate": "", "c.enddate": "", "c.devicetype": "DT", "c.element": "2",
}


@pytest.mark.parametrize("which", list(STAND_INS) + ["all"])
def test_a_configuration_is_the_same_both_ways(monkeypatch, which):
    fast, general = both_ways(monkeypatch, lambda: Wobrey(dict(FILE_MAP)), which)
    assert fast[0] == "config" and fast == general


@pytest.mark.parametrize("seed", range(4))
def test_random_property_maps_give_the_same_outcome_both_ways(monkeypatch, seed):
    rng = random.Random(20240229 + seed)
    maps = [random_map(rng) for _ in range(300)]
    fast = [outcome(lambda: Wobrey(dict(m))) for m in maps]
    with monkeypatch.context() as mp:
        general_way(mp)
        general = [outcome(lambda: Wobrey(dict(m))) for m in maps]
    assert fast == general
    assert {"config", "error"} <= {kind for kind, *_ in fast}


@pytest.mark.parametrize(
    "text",
    [
        "2024-02-29", "2023-02-28", "0001-01-01", "9999-12-31", "1999-12-31",
        # not the plain form, or no such day: the interpreter's own parse decides
        "2023-02-29", "0000-01-01", "2024-00-10", "2024-13-01", "2024-01-00", "2024-01-32", "2024-1-5",
        "2024-01-5", "2024-1-05", "2024-01- 5", " 2024-01-01", "2024-01-01 ", "2024/01/01", "20240101",
        "2024-01-01x", "１２３４-01-01", "2024-01-1٠", "2024—01-01", "", "x", "2024-01-011",
    ],
)
def test_start_and_end_dates_read_the_same_both_ways(monkeypatch, text):
    props = {"g.folder": "/g", "g.startdate": text, "g.enddate": text}
    fast, general = both_ways(monkeypatch, lambda: Fenwold.get_instance_from_properties("g", props, {}), "datetime")
    assert fast == general
    expected = outcome(lambda: datetime.datetime.strptime(text, "%Y-%m-%d").date()) if text else None
    if expected is not None and expected[0] == "value":
        assert described_dates(fast) == (expected[2], expected[2])
    elif expected is not None:
        assert fast == expected


def described_dates(result):
    fields = dict(zip(FIELDS, result[2]))
    return fields["startdate"][1], fields["enddate"][1]


@pytest.mark.parametrize(
    "startdays",
    ["0", "1", "-1", "30", " 400 ", "+12", "1_000", "٣", "730000", "738000", "-2900000", "999999999", "-999999999",
     "1000000000", "1" * 25, "1.5", "", "x"],
)
def test_start_days_before_today_the_same_both_ways(monkeypatch, startdays):
    def build():
        return Fenwold.get_instance_from_properties("g", {"g.folder": "/g"}, {"startdays": startdays})

    for which in ("timedelta", "date", "int", "clock", "all"):
        fast, general = both_ways(monkeypatch, build, which)
        assert fast == general, which


@pytest.mark.parametrize(
    "today",
    [datetime.date(2024, 3, 1), datetime.date(2024, 2, 29), datetime.date(2000, 3, 1), datetime.date(2100, 3, 1),
     datetime.date(2023, 1, 1), datetime.date(1970, 1, 1), datetime.date(1900, 3, 1), datetime.date(2026, 12, 31)],
)
def test_days_counted_back_across_months_and_leap_days_the_same_both_ways(monkeypatch, today):
    """The calendar count against the interpreter's timedelta, from fixed days, over four years."""
    noon = datetime.datetime(today.year, today.month, today.day, 12).timestamp()
    monkeypatch.setattr(time, "time", lambda: noon)
    days = [str(n) for n in range(-1500, 1500, 7)] + ["738000", "-2900000", str(today.toordinal() - 1),
                                                       str(today.toordinal()), "-" + str(3652059 - today.toordinal())]

    def starts():
        return [outcome(lambda: Fenwold.get_instance_from_properties("g", {"g.folder": "/g"}, {"startdays": n}))
                for n in days]

    fast = starts()
    with monkeypatch.context() as mp:
        STAND_INS["timedelta"](mp)
        assert starts() == fast
    assert dict(zip(FIELDS, fast[0][2]))["startdate"] == (datetime.date, today + datetime.timedelta(days=1500))


@pytest.mark.parametrize(
    "zone", ["UTC0", "EST-14", "WST+12", "NZST-12NZDT,M9.5.0,M4.1.0/3"],
)
def test_today_follows_the_local_zone_both_ways(monkeypatch, zone):
    monkeypatch.setenv("TZ", zone)
    time.tzset()
    try:
        fast, general = both_ways(monkeypatch, lambda: Fenwold.get_instance_from_properties("g", {"g.folder": "f"}, {}),
                                  "clock")
        assert fast == general
        today = datetime.date.today()
        assert dict(zip(FIELDS, fast[2]))["enddate"] in {(datetime.date, today),
                                                         (datetime.date, today - datetime.timedelta(days=1))}
    finally:
        monkeypatch.undo()
        time.tzset()


def test_a_replaced_clock_is_read():
    fixed = datetime.datetime(2024, 3, 10, 12, 0).timestamp()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(time, "time", lambda: fixed)
        group = Fenwold.get_instance_from_properties("g", {"g.folder": "f"}, {"startdays": "9"})
    assert (group.startdate, group.enddate) == (datetime.date(2024, 3, 1), datetime.date(2024, 3, 10))


class Keys(OrderedDict):
    """A mapping of another type: every lookup goes through its own methods."""

    def get(self, key, default=None):
        self.asked = getattr(self, "asked", 0) + 1
        return super().get(key, default)


class Missing(dict):
    """A dict subclass whose `[]` fills in missing keys; `in` still says they are absent."""

    def __missing__(self, key):
        return "filled"


class Name:
    """A group name that is not text: its text is what "{}" gives."""

    def __format__(self, spec):
        return "g"


@pytest.mark.parametrize(
    "group_name, props, defaults",
    [
        ("g", Keys({"g.folder": "/g", "g.port": "1", "g.startdate": "2024-01-01"}), Keys({"startdays": "2"})),
        ("g", {"g.folder": "/g", "g.host": "h"}, Keys({"port": "5", "prefix": "P"})),
        ("g", Missing({"g.folder": "/g"}), Missing({"port": "5"})),
        (Name(), {"g.folder": "/g", "g.port": "3", "g.enddate": "2024-05-01"}, {"port": "4"}),
        (7, {"7.folder": "/7", "7.devicetype": "D"}, {"devicetype": "X", "overwrite": "True"}),
        ("g", {"g.folder": "/g", "g.startdate": "2024-02-30"}, {}),
        ("g", {"g.folder": "/g"}, {"startdays": None}),
        ("g", {"g.folder": None}, {}),
        ("g", {}, {}),
        ("g", [], {}),
        ("g", {"g.folder": "/g"}, None),
    ],
)
def test_other_mapping_types_and_names_the_same_both_ways(monkeypatch, group_name, props, defaults):
    fast, general = both_ways(monkeypatch, lambda: Fenwold.get_instance_from_properties(group_name, props, defaults))
    assert fast == general


def test_a_mapping_of_another_type_is_asked_through_its_own_get():
    props, defaults = Keys({"g.folder": "/g", "g.host": "h"}), Keys({"port": "5"})
    group = Fenwold.get_instance_from_properties("g", props, defaults)
    assert (group.host, group.port, group.folder) == ("h", 5, Path("/g"))
    assert props.asked == 5 and defaults.asked == 7  # five group keys; six settings and startdays


@pytest.mark.parametrize(
    "prop_name, group_name, group_props, default_props, expected",
    [
        ("port", "g", {"g.port": "1"}, {"port": "2"}, "1"),
        ("port", "g", Missing(), Missing({"port": "2"}), "2"),  # `in` decides, not `[]`
        ("port", Name(), Keys({"g.port": "1"}), {}, "1"),
        ("port", "g", ["g.port"], {"port": "2"}, TypeError),  # in the list, but a list has no such item
        ("port", "g", "xg.porty", {"port": "2"}, TypeError),
        ("port", "g", {}, [], AttributeError),
    ],
)
def test_property_lookup_through_each_protocol(prop_name, group_name, group_props, default_props, expected):
    call = lambda: Fenwold.get_property_or_default(prop_name, group_name, group_props, default_props)  # noqa: E731
    if isinstance(expected, type):
        with pytest.raises(expected):
            call()
    else:
        assert call() == expected


class Text(str):
    """A str subclass whose methods answer differently: the general protocol must call them."""

    def endswith(self, suffix):
        return self.startswith("x")

    def startswith(self, prefix):
        return self.endswith("!") if False else str.startswith(self, "x")

    def __getitem__(self, index):
        return ("sliced", index.start, index.stop)


@pytest.mark.parametrize(
    "all_props, names",
    [
        ({"a.folder": "/a", "b.host": "h", ".folder": "", "c.folder.folder": "/c"}, ["a", "", "c.folder"]),
        (OrderedDict([("z.folder", "1"), ("y.folder", "2")]), ["z", "y"]),
        (["a.folder", "b"], ["a"]),
        ({Text("xa"): "1", Text("a.folder"): "2"}, [("sliced", None, -7)]),
        ("a.folder", []),  # iterated as characters
        ({1: "x"}, AttributeError),
        (None, TypeError),
    ],
)
def test_group_names_through_each_protocol(all_props, names):
    if isinstance(names, type):
        with pytest.raises(names):
            Wobrey.group_names_from_properties(all_props)
    else:
        assert Wobrey.group_names_from_properties(all_props) == names


class Pairs:
    """A mapping whose items are lists rather than tuples."""

    def items(self):
        return [["default.port", "1"], ["x", "2"], [Text("xdefault"), "3"]]


@pytest.mark.parametrize(
    "all_props, defaults",
    [
        ({"default.port": "1", "default.": "e", "default.default.a": "v", "defaults.x": "-"},
         {"port": "1", "": "e", "default.a": "v"}),
        (OrderedDict([("default.b", "2"), ("default.a", "1")]), {"b": "2", "a": "1"}),
        (Pairs(), {"port": "1", ("sliced", 8, None): "3"}),
        ({("default.x", 1): "t"}, AttributeError),
        ([], AttributeError),
    ],
)
def test_defaults_through_each_protocol(all_props, defaults):
    if isinstance(defaults, type):
        with pytest.raises(defaults):
            Wobrey.defaults_from_properties(all_props)
    else:
        result = Wobrey.defaults_from_properties(all_props)
        assert result == defaults and list(result) == list(defaults)


def test_constructor_keywords_made_at_run_time_bind_by_their_text():
    names = ["".join(reversed(name[::-1])) for name in FIELDS]  # equal texts, other objects
    values = ["/f", "P", "D", "E", 1, 2, 3, True, "h", 4, False, {}]
    group = Fenwold(**dict(zip(names, values)))
    assert [getattr(group, name) for name in FIELDS] == [Path("/f")] + values[1:]
    with pytest.raises(TypeError, match=r"got multiple values for argument 'prefix'"):
        Fenwold("/f", *values[1:], **{"".join(["pre", "fix"]): "again"})
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'colour'"):
        Fenwold(*values, **{"".join(["col", "our"]): 1})


def test_a_subclass_or_a_replaced_class_is_built_through_its_own_constructor(monkeypatch):
    made = []

    class Group(Fenwold):
        def __init__(self, **kwargs):
            made.append(sorted(kwargs))
            super().__init__(**kwargs)

    monkeypatch.setattr(fenwold_module, "Fenwold", Group)
    group = Fenwold.get_instance_from_properties("g", {"g.folder": "/g"}, {})
    assert type(group) is Group and made == [sorted(FIELDS)]
    assert group.folder == Path("/g") and group.port == 8080


def test_a_new_of_the_class_itself_is_called():
    # In a process of its own: the interpreter cannot take a class's `__new__` back once set.
    script = (
        "from tarv_dedivo.profile_logs.fenwold import Fenwold\n"
        "Fenwold.__new__ = lambda cls, **kwargs: sorted(kwargs)\n"
        "print(Fenwold.get_instance_from_properties('g', {'g.folder': '/g'}, {}))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout == f"{sorted(FIELDS)}\n"


def test_each_property_goes_through_a_replaced_lookup(monkeypatch):
    asked = []

    def lookup(prop_name, group_name, group_props, default_props):
        asked.append(prop_name)
        return ORIGINAL_LOOKUP(prop_name, group_name, group_props, default_props)

    monkeypatch.setattr(Fenwold, "get_property_or_default", staticmethod(lookup))
    Fenwold.get_instance_from_properties("g", {"g.folder": "/g"}, {"startdays": "1"})
    assert asked == ["startdate", "enddate", "port", "devicetype", "prefix", "overwrite"]


def test_a_loaded_file_is_the_same_both_ways(tmp_path, monkeypatch):
    lines = ["rootfolder=/r", "default.startdays=3", "default.port=81"]
    for k in range(40):
        lines += [f"m{k}.folder=/m/{k}", f"m{k}.host=10.0.0.{k}"]
        if k % 3 == 0:
            lines += [f"m{k}.startdate=2024-0{k % 9 + 1}-1{k % 10}", f"m{k}.enddate=2024-12-31"]
        if k % 4 == 0:
            lines += [f"m{k}.yearadjust={k % 3 - 1}", f"m{k}.overwrite=True", f"m{k}.test=yes"]
    path = tmp_path / "downloader.properties"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    monkeypatch.setattr(wobrey_module, "print", lambda *args: None, raising=False)
    fast, general = both_ways(monkeypatch, lambda: Wobrey.get_instance(str(path)))
    assert fast[0] == "config" and len(fast[5]) == 40 and fast == general
