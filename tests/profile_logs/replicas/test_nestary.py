"""Replica comparison: folder scans into path -> FileInfo maps and their comparison."""

import dataclasses
import inspect
import os
import signal
import types
from datetime import date, datetime
from pathlib import Path

import pytest

from tarv_dedivo.profile_logs.replicas import nestary, replica_missing_file_utils
from tarv_dedivo.profile_logs.replicas.nestary import (
    ComparisonReport,
    FileDifference,
    FileInfo,
    compare_replicas,
    is_within_date_range,
    scan_replica_folder,
)

D = date


# ---- records ----


@pytest.mark.parametrize(
    "cls, fields, doc",
    [
        (FileInfo, ["relative_path", "absolute_path", "size", "date"], "Information about a file for comparison."),
        (FileDifference, ["relative_path", "size_1", "size_2", "size_diff"], "Represents a difference between two files."),
        (
            ComparisonReport,
            ["only_in_folder_1", "only_in_folder_2", "different_files", "identical_files", "total_files_1", "total_files_2"],
            "Report containing comparison results.",
        ),
    ],
)
def test_records_are_plain_dataclasses(cls, fields, doc):
    assert dataclasses.is_dataclass(cls) and cls.__bases__ == (object,)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(cls))
    assert (cls.__doc__, cls.__module__, cls.__qualname__) == (doc, "tarv_dedivo.profile_logs.replicas.nestary", cls.__name__)
    assert list(inspect.signature(cls).parameters) == fields
    with pytest.raises(TypeError):
        cls(*range(len(fields) - 1))  # every field is required


def test_record_behaviour():
    info = FileInfo("a.csv", "f/a.csv", 3, None)
    assert info == FileInfo(relative_path="a.csv", absolute_path="f/a.csv", size=3, date=None)
    assert repr(info) == "FileInfo(relative_path='a.csv', absolute_path='f/a.csv', size=3, date=None)"
    info.size = "not checked"  # mutable, field types not enforced
    assert info.size == "not checked"
    assert FileDifference("a", 1, 2, 1) != FileDifference("a", 1, 3, 2)


@pytest.mark.parametrize(
    "function, signature",
    [
        (is_within_date_range, "(file_date, start_date, end_date)"),
        (scan_replica_folder, "(base_path, start_date=None, end_date=None)"),
        (compare_replicas, "(folder_1, folder_2, start_date=None, end_date=None)"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "tarv_dedivo.profile_logs.replicas.nestary"


def test_module_names():
    assert nestary.extract_date_from_filename is replica_missing_file_utils.extract_date_from_filename
    for name in ("os", "dataclass", "date", "Path", "Dict", "List", "Optional"):
        assert hasattr(nestary, name), name


# ---- is_within_date_range ----


@pytest.mark.parametrize(
    "file_date, start, end, expected",
    [
        (None, None, None, True),  # no range: a file without a day passes
        (D(2021, 9, 15), None, None, True),
        (None, D(2021, 9, 1), None, False),
        (None, None, D(2021, 9, 1), False),
        (D(2021, 9, 1), D(2021, 9, 1), D(2021, 9, 30), True),  # bounds inclusive
        (D(2021, 9, 30), D(2021, 9, 1), D(2021, 9, 30), True),
        (D(2021, 8, 31), D(2021, 9, 1), D(2021, 9, 30), False),
        (D(2021, 10, 1), D(2021, 9, 1), D(2021, 9, 30), False),
        (D(2021, 9, 15), D(2021, 9, 15), None, True),
        (D(2021, 9, 14), D(2021, 9, 15), None, False),
        (D(2021, 9, 15), None, D(2021, 9, 15), True),
        (D(2021, 9, 16), None, D(2021, 9, 15), False),
        (D(2021, 9, 15), D(2021, 9, 20), D(2021, 9, 10), False),  # start after end keeps nothing
        (D(2021, 9, 15), D(1, 1, 1), D(9999, 12, 31), True),
        # identity tests against None, not truth tests
        (0, 0, None, True),
        ("2021-09-15", "2021-09-15", "2021-09-15", True),
    ],
)
def test_is_within_date_range(file_date, start, end, expected):
    assert is_within_date_range(file_date, start, end) is expected


def test_is_within_date_range_compares_as_the_interpreter_does():
    with pytest.raises(TypeError):  # a date and time against a date cannot be ordered
        is_within_date_range(datetime(2021, 9, 15), D(2021, 9, 1), None)
    assert is_within_date_range(datetime(2021, 9, 15, 1), datetime(2021, 9, 15), None) is True


# ---- scan_replica_folder ----

REPLICA = {
    "EML1-A-20210915.csv": 100,
    "Plot-01.C/EML2-A-20210916.csv": 7,
    "Plot-01.C/deep/EML3-20210917.csv": 5,
    "Plot-01.C/notes.txt": 9,
    "UPPER-20210915.CSV": 4,  # upper-case suffix: not a replica file
    "EML4-20210915.csv.bak": 4,  # a further suffix behind ".csv"
    "nodate.csv": 2,
    "dangling-20210918.csv": ("link", "nowhere.csv"),  # status unreadable: size 0
}


def scanned(files):
    return {path: (info.absolute_path, info.size, info.date) for path, info in files.items()}


def test_scan_of_a_tree(tmp_path, make_tree):
    root = make_tree(tmp_path / "replica", REPLICA)
    files = scan_replica_folder(root)
    deep = os.path.join("Plot-01.C", "deep", "EML3-20210917.csv")
    assert scanned(files) == {
        "EML1-A-20210915.csv": (str(root / "EML1-A-20210915.csv"), 100, D(2021, 9, 15)),
        os.path.join("Plot-01.C", "EML2-A-20210916.csv"): (str(root / "Plot-01.C/EML2-A-20210916.csv"), 7, D(2021, 9, 16)),
        deep: (str(root / deep), 5, D(2021, 9, 17)),
        "nodate.csv": (str(root / "nodate.csv"), 2, None),
        "dangling-20210918.csv": (str(root / "dangling-20210918.csv"), 0, D(2021, 9, 18)),
    }
    assert all(type(info) is FileInfo and info.relative_path == path for path, info in files.items())
    assert type(files) is dict


@pytest.mark.parametrize(
    "start, end, kept",
    [
        (None, None, {"EML1-A-20210915.csv", "b/EML2-A-20210916.csv", "b/c/EML3-20210917.csv", "nodate.csv"}),
        (D(2021, 9, 16), None, {"b/EML2-A-20210916.csv", "b/c/EML3-20210917.csv"}),  # no day: dropped
        (None, D(2021, 9, 16), {"EML1-A-20210915.csv", "b/EML2-A-20210916.csv"}),
        (D(2021, 9, 16), D(2021, 9, 16), {"b/EML2-A-20210916.csv"}),
        (D(2021, 9, 17), D(2021, 9, 15), set()),
    ],
)
def test_scan_day_filter(tmp_path, make_tree, start, end, kept):
    root = make_tree(tmp_path / "r", {"EML1-A-20210915.csv": 1, "b/EML2-A-20210916.csv": 1, "b/c/EML3-20210917.csv": 1, "nodate.csv": 1})
    assert set(scan_replica_folder(root, start, end)) == kept
    assert set(scan_replica_folder(base_path=root, start_date=start, end_date=end)) == kept


@pytest.mark.parametrize("make", [lambda tmp: tmp / "missing", lambda tmp: (tmp / "plain.csv").write_bytes(b"x") and tmp / "plain.csv"])
def test_missing_folder_or_regular_file_scans_empty(tmp_path, make):
    assert scan_replica_folder(make(tmp_path)) == {}


def test_relative_folder_gives_relative_paths(tmp_path, make_tree, monkeypatch):
    make_tree(tmp_path / "replica", {"sub/EML1-20210915.csv": 3})
    monkeypatch.chdir(tmp_path)
    files = scan_replica_folder(Path("replica"))
    assert files["sub/EML1-20210915.csv"].absolute_path == "replica/sub/EML1-20210915.csv"
    monkeypatch.chdir(tmp_path / "replica")
    assert scan_replica_folder(Path("."))["sub/EML1-20210915.csv"].absolute_path == "./sub/EML1-20210915.csv"


def test_links_to_folders_are_not_followed(tmp_path, make_tree):
    make_tree(tmp_path / "elsewhere", {"EML9-20210915.csv": 1})
    root = make_tree(tmp_path / "replica", {"EML1-20210915.csv": 1, "linked": ("link", tmp_path / "elsewhere")})
    assert set(scan_replica_folder(root)) == {"EML1-20210915.csv"}
    # the folder itself may be a link
    (tmp_path / "via-link").symlink_to(root)
    assert set(scan_replica_folder(tmp_path / "via-link")) == {"EML1-20210915.csv"}


def test_a_link_to_a_file_has_the_file_size(tmp_path, make_tree):
    root = make_tree(tmp_path / "r", {"data/real.bin": 42, "EML1-20210915.csv": ("link", "data/real.bin")})
    assert scan_replica_folder(root)["EML1-20210915.csv"].size == 42


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser lists every folder")
def test_unlistable_folder_is_left_out(tmp_path, make_tree):
    root = make_tree(tmp_path / "r", {"EML1-20210915.csv": 1, "locked/EML2-20210915.csv": 1})
    (root / "locked").chmod(0)
    try:
        assert set(scan_replica_folder(root)) == {"EML1-20210915.csv"}
    finally:
        (root / "locked").chmod(0o755)


def test_status_and_names_are_read_only_for_kept_files(tmp_path, make_tree, monkeypatch):
    root = make_tree(tmp_path / "r", {"EML1-20210915.csv": 1, "EML1-20210801.csv": 1, "readme.txt": 1, "x.CSV": 1})
    asked = []
    monkeypatch.setattr(nestary, "extract_date_from_filename", lambda name: asked.append(name) or replica_missing_file_utils.extract_date_from_filename(name))
    assert set(scan_replica_folder(root, D(2021, 9, 1))) == {"EML1-20210915.csv"}
    assert sorted(asked) == ["EML1-20210801.csv", "EML1-20210915.csv"]  # bare names, ".csv" only


@pytest.mark.parametrize("error", [ValueError("bad name"), KeyboardInterrupt()])
def test_a_failing_day_reader_reaches_the_caller(tmp_path, make_tree, monkeypatch, error):
    root = make_tree(tmp_path / "r", {"a/EML1-20210915.csv": 1, "b/EML2-20210915.csv": 1})

    def fail(name):
        raise error

    monkeypatch.setattr(nestary, "extract_date_from_filename", fail)
    with pytest.raises(type(error)):
        scan_replica_folder(root)
    with pytest.raises(type(error)):
        compare_replicas(root, root)


def test_an_interrupt_signal_stops_the_scan(tmp_path, make_tree, monkeypatch):
    root = make_tree(tmp_path / "r", {f"p{n}/EML1-20210915.csv": 1 for n in range(5)})
    monkeypatch.setattr(nestary, "extract_date_from_filename", lambda name: os.kill(os.getpid(), signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        scan_replica_folder(root)


# ---- compare_replicas ----


def info(folder, relative, size, day):
    return FileInfo(relative, os.path.join(str(folder), relative), size, day)


def test_compare_lists_each_path_once(tmp_path, make_tree):
    one = make_tree(
        tmp_path / "one",
        {"Bb-20210915.csv": 1, "bb-20210915.csv": 2, "same-20210915.csv": 100, "smaller-20210915.csv": 100, "p/x-20210916.csv": 10},
    )
    two = make_tree(
        tmp_path / "two",
        {"same-20210915.csv": 100, "smaller-20210915.csv": 90, "p/x-20210916.csv": 11, "only2-20210917.csv": 5},
    )
    report = compare_replicas(one, two)
    assert report == ComparisonReport(
        only_in_folder_1=[info(one, "Bb-20210915.csv", 1, D(2021, 9, 15)), info(one, "bb-20210915.csv", 2, D(2021, 9, 15))],
        only_in_folder_2=[info(two, "only2-20210917.csv", 5, D(2021, 9, 17))],
        different_files=[FileDifference("p/x-20210916.csv", 10, 11, 1), FileDifference("smaller-20210915.csv", 100, 90, -10)],
        identical_files=1,
        total_files_1=5,
        total_files_2=4,
    )
    assert report.total_files_1 == len(report.only_in_folder_1) + len(report.different_files) + report.identical_files
    assert report.total_files_2 == len(report.only_in_folder_2) + len(report.different_files) + report.identical_files


@pytest.mark.parametrize(
    "files_1, files_2, start, end, expected",
    [
        ({}, {}, None, None, ([], [], [], 0, 0, 0)),
        # equal sizes are identical whatever the bytes
        ({"a-20210915.csv": 100}, {"a-20210915.csv": 100}, None, None, ([], [], [], 1, 1, 1)),
        # a dangling link on both sides: size 0 twice
        ({"d-20210915.csv": ("link", "gone")}, {"d-20210915.csv": ("link", "gone")}, None, None, ([], [], [], 1, 1, 1)),
        # a start after the end keeps nothing
        ({"a-20210915.csv": 1}, {"a-20210915.csv": 2}, D(2021, 9, 20), D(2021, 9, 10), ([], [], [], 0, 0, 0)),
        # files outside the range are not counted anywhere
        ({"a-20210915.csv": 1, "b-20210801.csv": 1}, {"a-20210915.csv": 2}, D(2021, 9, 1), None,
         ([], [], [("a-20210915.csv", 1, 2, 1)], 0, 1, 1)),
    ],
)
def test_compare_cases(tmp_path, make_tree, files_1, files_2, start, end, expected):
    one, two = make_tree(tmp_path / "one", files_1), make_tree(tmp_path / "two", files_2)
    report = compare_replicas(folder_1=one, folder_2=two, start_date=start, end_date=end)
    only_1, only_2, different, identical, total_1, total_2 = expected
    assert [i.relative_path for i in report.only_in_folder_1] == only_1
    assert [i.relative_path for i in report.only_in_folder_2] == only_2
    assert [dataclasses.astuple(d) for d in report.different_files] == different
    assert (report.identical_files, report.total_files_1, report.total_files_2) == (identical, total_1, total_2)


def test_compare_with_a_missing_folder(tmp_path, make_tree):
    two = make_tree(tmp_path / "two", {"a-20210915.csv": 1, "b-20210915.csv": 1, "c/d-20210915.csv": 1})
    report = compare_replicas(tmp_path / "missing", two)
    assert [i.relative_path for i in report.only_in_folder_2] == ["a-20210915.csv", "b-20210915.csv", "c/d-20210915.csv"]
    assert (report.only_in_folder_1, report.total_files_1, report.total_files_2) == ([], 0, 3)


# ---- native steps and the general way agree ----


def general_names(monkeypatch, recorded):
    """Replaces every module name the native steps depend on with an equivalent one."""
    monkeypatch.setattr(nestary, "os", types.SimpleNamespace(walk=os.walk, stat=os.stat, path=os.path))
    monkeypatch.setattr(nestary, "is_within_date_range", lambda d, s, e: recorded.append(d) or is_within_date_range(d, s, e))

    @dataclasses.dataclass
    class RecordedInfo(FileInfo):
        pass

    @dataclasses.dataclass
    class RecordedDifference(FileDifference):
        pass

    monkeypatch.setattr(nestary, "FileInfo", RecordedInfo)
    monkeypatch.setattr(nestary, "FileDifference", RecordedDifference)
    return RecordedInfo, RecordedDifference


def as_plain(report):
    return dataclasses.astuple(report)


@pytest.mark.parametrize("start, end", [(None, None), (D(2021, 9, 16), None), (D(2021, 9, 15), D(2021, 9, 17))])
def test_general_way_gives_the_same_report(tmp_path, make_tree, monkeypatch, start, end):
    # a name that is no UTF-8 (byte 0xE9) comes back with the interpreter's surrogate escape
    extra = {"Plot-01.C/caf\udce9-20210916.csv": 3, "x/y/z/EML6-20210917.csv": 4}
    one = make_tree(tmp_path / "one", {**REPLICA, **extra})
    two = make_tree(tmp_path / "two", {**REPLICA, "EML1-A-20210915.csv": 90, "Plot-02.C/EML5-20210916.csv": 1})
    native = compare_replicas(one, two, start, end)
    assert "Plot-01.C/caf\udce9-20210916.csv" in [i.relative_path for i in native.only_in_folder_1]
    recorded = []
    info_class, difference_class = general_names(monkeypatch, recorded)
    general = compare_replicas(one, two, start, end)
    assert as_plain(general) == as_plain(native)
    assert recorded  # the replaced names were used
    assert all(type(i) is info_class for i in general.only_in_folder_1 + general.only_in_folder_2)
    assert all(type(d) is difference_class for d in general.different_files)


def test_replaced_scan_is_used_by_the_comparison(monkeypatch):
    scans = {"one": {"a": FileInfo("a", "one/a", 1, None)}, "two": types.MappingProxyType({"a": FileInfo("a", "two/a", 3, None)})}
    monkeypatch.setattr(nestary, "scan_replica_folder", lambda folder, start, end: scans[folder])
    report = compare_replicas("one", "two")
    assert report.different_files == [FileDifference("a", 1, 3, 2)]
    assert (report.total_files_1, report.total_files_2) == (1, 1)
