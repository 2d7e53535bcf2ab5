"""The downloader's configuration read from a real properties file."""

import collections
import datetime
import inspect
from pathlib import Path

import javaproperties
import pytest

import tarv_dedivo.profile_logs.wobrey as wobrey
from tarv_dedivo.profile_logs.fenwold import Fenwold
from tarv_dedivo.profile_logs.wobrey import ConfigException, Wobrey

SLEEP_MESSAGE = "sleepseconds not set - defaulting to 5 seconds\n"
NO_ROOT = "no rootfolder property set - specify a rootfolder to download the files to"

# Comments, escapes, continuation lines, and group keys before the folder keys that declare them.
PROPERTIES_FILE = r"""# Profile-log downloader
! written by hand
rootfolder = /data/profile\
             logs
sleepseconds : 12
testmode=yes
esco=ESC\u00d8
default.prefix=PL
default.port = 9090
default.startdays=7
default.overwrite=True

# north's settings come before its folder key
north.port=7001
north.host=10.0.0.5
north.startdate=2024-01-31
north.enddate=2024-02-29
north.prefix=
north.yearadjust=-1
north.test=yes
south.folder=/srv/south\ side
north.folder=/srv/n\u00f8rth
south.devicetype=ACME \
                 Mk2
south.element = \t2
south.startdays=1
café.folder=/srv/café
café.overwrite=no
odd\=key\:x.folder=/srv/odd
"""


def write(tmp_path, text, name="downloader.properties"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def today_minus(n):
    return {datetime.date.today() - datetime.timedelta(days=d) for d in (n, n + 1)}


def test_class_constants_and_signatures():
    assert Wobrey.CONFIG_PROPERTIES_FILENAME_SUFFIX == "downloader"
    assert (Wobrey.PROPERTY_ROOT_FOLDER, Wobrey.PROPERTY_SLEEPSECONDS) == ("rootfolder", "sleepseconds")
    assert (Wobrey.PROPERTY_TESTMODE, Wobrey.PROPERTY_ESCO) == ("testmode", "esco")
    assert issubclass(ConfigException, Exception) and ConfigException.__module__ == wobrey.__name__
    assert list(inspect.signature(Wobrey).parameters) == ["properties"]
    assert list(inspect.signature(Wobrey.get_instance).parameters) == ["filename"]
    assert list(inspect.signature(Wobrey.groups_from_properties).parameters) == ["all_props", "default_props"]
    static = ["get_instance", "groups_from_properties", "group_names_from_properties", "defaults_from_properties"]
    assert all(isinstance(inspect.getattr_static(Wobrey, name), staticmethod) for name in static)


def test_get_instance_reads_a_real_file(tmp_path, capsys):
    config = Wobrey.get_instance(write(tmp_path, PROPERTIES_FILE))
    assert capsys.readouterr().out == ""
    assert config.get_root_folder() == Path("/data/profilelogs")
    assert (config.get_sleep_seconds(), config.get_test_mode(), config.get_esco()) == (12, True, "ESCØ")
    groups = config.get_groups()
    assert groups is config.groups
    assert list(groups) == ["south", "north", "café", "odd=key:x"]
    assert all(isinstance(g, Fenwold) for g in groups.values())

    south, north, cafe = groups["south"], groups["north"], groups["café"]
    assert south.folder == Path("/srv/south side")
    assert (south.devicetype, south.element, south.prefix) == ("ACME Mk2", "\t2", "PL")
    assert (south.port, south.overwrite, south.host, south.test) == (9090, True, None, False)
    assert south.startdate in today_minus(7)  # its own startdays key changes nothing

    assert north.folder == Path("/srv/nørth")
    assert (north.prefix, north.devicetype, north.element) == ("", None, None)  # empty group key wins
    assert north.get_address() == ("10.0.0.5", 7001)
    assert (north.startdate, north.enddate) == (datetime.date(2024, 1, 31), datetime.date(2024, 2, 29))
    assert (north.yearadjust, north.test) == (-1, True)

    assert cafe.folder == Path("/srv/café") and cafe.overwrite is False
    assert cafe.enddate in today_minus(0)
    assert groups["odd=key:x"].folder == Path("/srv/odd")

    loaded = javaproperties.loads(PROPERTIES_FILE)
    assert south.raw_properties == loaded and list(south.raw_properties) == list(loaded)


def test_get_instance_makes_a_new_object_on_every_call(tmp_path):
    path = write(tmp_path, "rootfolder=/r\nsleepseconds=1\na.folder=/a\n")
    first, second = Wobrey.get_instance(path), Wobrey.get_instance(path)
    assert first is not second and first.groups["a"] is not second.groups["a"]


def test_file_with_only_rootfolder(tmp_path, capsys):
    config = Wobrey.get_instance(write(tmp_path, "rootfolder=/r\n"))
    assert capsys.readouterr().out == SLEEP_MESSAGE
    assert (config.root_folder, config.sleep_seconds, config.test_mode) == (Path("/r"), 5, False)
    assert config.esco is None and config.groups == {}


@pytest.mark.parametrize(
    "value, printed, expected",
    [
        (None, True, 5),
        ("", True, 5),
        (" \t ", True, 5),
        (" 7 ", False, 7),
        ("+3", False, 3),
        ("-2", False, -2),
        ("0", False, 0),
    ],
)
def test_sleep_seconds(value, printed, expected, capsys):
    props = {"rootfolder": "/r"} if value is None else {"rootfolder": "/r", "sleepseconds": value}
    assert Wobrey(props).sleep_seconds == expected
    assert capsys.readouterr().out == (SLEEP_MESSAGE if printed else "")


@pytest.mark.parametrize("value, expected", [("yes", True), ("Yes", False), ("true", False), ("", False)])
def test_test_mode_only_for_yes(value, expected):
    assert Wobrey({"rootfolder": "/r", "sleepseconds": "1", "testmode": value}).test_mode is expected


def test_groups_follow_the_order_of_their_folder_keys():
    props = {"rootfolder": "/r", "sleepseconds": "1", "b.port": "1", "a.port": "2", "c.folder": "/c",
             "b.folder": "/b", "a.folder": "/a", "a.host": "h"}
    groups = Wobrey(props).groups
    assert isinstance(groups, collections.OrderedDict)
    assert list(groups) == ["c", "b", "a"]
    assert (groups["a"].port, groups["a"].host, groups["b"].port) == (2, "h", 1)


def test_default_folder_declares_a_group_named_default():
    props = {"rootfolder": "/r", "sleepseconds": "1", "default.folder": "/d", "default.port": "81",
             "default.host": "h"}
    group = Wobrey(props).groups["default"]
    assert group.folder == Path("/d")
    assert (group.port, group.host) == (81, "h")  # its own keys are the default. keys


def test_static_helpers():
    props = {"x.folder": "/x", "default.port": "1", "y.folderish": "-", "default.": "e", "z.folder": "/z",
             "mydefault.port": "-", "default.default.a": "v"}
    assert Wobrey.group_names_from_properties(props) == ["x", "z"]
    assert Wobrey.defaults_from_properties(props) == {"port": "1", "": "e", "default.a": "v"}
    groups = Wobrey.groups_from_properties(props, {"port": "5"})
    assert list(groups) == ["x", "z"] and groups["z"].port == 5


def test_a_bad_default_only_matters_to_groups_that_need_it():
    props = {"rootfolder": "/r", "sleepseconds": "1", "default.startdays": "x", "default.port": "bad"}
    assert Wobrey(props).groups == {}
    props.update({"a.folder": "/a", "a.startdate": "2024-01-01", "a.port": "1"})
    assert Wobrey(props).groups["a"].port == 1


@pytest.mark.parametrize(
    "props, error",
    [
        ({}, ConfigException),
        ({"rootfolder": ""}, ConfigException),
        ({"sleepseconds": "x", "a.folder": "/a"}, ConfigException),
        ({"sleepseconds": " "}, ConfigException),  # the sleepseconds message is not printed
        ({"rootfolder": "/r", "sleepseconds": "five"}, ValueError),
        ({"rootfolder": "/r", "sleepseconds": "1.5"}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "a.startdate": "2024/01/01"}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "default.startdate": "01-01-2024"}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "a.enddate": "2024-02-30"}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "default.enddate": "today"}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "default.startdays": "ten"}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "default.startdays": ""}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "a.yearadjust": "2k"}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "a.port": "http"}, ValueError),
        ({"rootfolder": "/r", "a.folder": "/a", "default.port": "80a"}, ValueError),
    ],
)
def test_failures(props, error, capsys):
    props.setdefault("sleepseconds", "1")
    with pytest.raises(error) as raised:
        Wobrey(props)
    if error is ConfigException:
        assert raised.value.args == (NO_ROOT,)
        assert capsys.readouterr().out == ""  # nothing else is computed


@pytest.mark.parametrize(
    "extra, reported",
    [
        ({"sleepseconds": "s", "a.startdate": "bad"}, "'s'"),
        ({"a.startdate": "bad", "a.enddate": "worse"}, "'bad'"),
        ({"default.startdays": "n", "a.enddate": "worse"}, "'n'"),
        ({"a.enddate": "worse", "a.yearadjust": "y"}, "'worse'"),
        ({"a.yearadjust": "y", "a.port": "p"}, "'y'"),
    ],
)
def test_the_first_failing_step_is_reported(extra, reported):
    with pytest.raises(ValueError) as raised:
        Wobrey({"rootfolder": "/r", "sleepseconds": "1", "a.folder": "/a", **extra})
    assert reported in str(raised.value)


@pytest.mark.parametrize(
    "properties, got",
    [
        (None, "NoneType"),
        ([("rootfolder", "/r")], "list"),
        (collections.OrderedDict(rootfolder="/r"), "collections.OrderedDict"),
        ({"rootfolder": Path("/r")}, "dict with a value of type PosixPath"),
        ({"rootfolder": "/r", 1: "x"}, "dict with a key of type int"),
        ({"rootfolder": "/r", "a.folder": None}, "dict with a value of type NoneType"),
    ],
)
def test_constructor_refuses_anything_but_a_map_of_text(properties, got):
    with pytest.raises(TypeError) as raised:
        Wobrey(properties)
    assert str(raised.value) == f"Argument 'properties' has incorrect type (expected dict[str, str], got {got})"


@pytest.mark.parametrize("filename", [None, b"/tmp/x", Path("/tmp/x"), 3])
def test_get_instance_refuses_anything_but_text(filename):
    with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected str, got "):
        Wobrey.get_instance(filename)


@pytest.mark.parametrize(
    "content, error",
    [
        (b"rootfolder=/r\nesco=\xff\xfe\n", UnicodeDecodeError),
        (b"rootfolder=/r\nesco=\\u12x4\n", javaproperties.InvalidUEscapeError),
        (b"sleepseconds=1\n", ConfigException),
    ],
)
def test_get_instance_file_failures(tmp_path, content, error):
    path = tmp_path / "bad.properties"
    path.write_bytes(content)
    with pytest.raises(error):
        Wobrey.get_instance(str(path))


def test_get_instance_open_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        Wobrey.get_instance(str(tmp_path / "missing.properties"))
    with pytest.raises(IsADirectoryError):
        Wobrey.get_instance(str(tmp_path))


@pytest.mark.parametrize(
    "content",
    [b"rootfolder=/r\nsleepseconds=1\n", b"rootfolder=\xff\n", b"esco=\\u12x4\n", b"sleepseconds=1\n"],
)
def test_get_instance_closes_the_file(tmp_path, monkeypatch, content):
    opened = []

    def tracking_open(*args, **kwargs):
        opened.append(open(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(wobrey, "open", tracking_open, raising=False)
    path = tmp_path / "c.properties"
    path.write_bytes(content)
    try:
        Wobrey.get_instance(str(path))
    except (ValueError, ConfigException):
        pass
    assert len(opened) == 1 and opened[0].closed
    assert opened[0].encoding == "utf-8" and opened[0].mode == "r"


def test_names_are_read_from_the_module_when_used(monkeypatch):
    class Group:
        @staticmethod
        def get_instance_from_properties(name, props, defaults):
            return (name, defaults)

    monkeypatch.setattr(wobrey, "Fenwold", Group)
    props = {"rootfolder": "/r", "sleepseconds": "1", "a.folder": "/a", "default.port": "1"}
    assert Wobrey(props).groups == {"a": ("a", {"port": "1"})}
