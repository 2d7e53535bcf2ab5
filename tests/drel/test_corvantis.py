import inspect
import os
import re
import types
from datetime import date

import pytest

from tarv_dedivo.drel import corvantis
from tarv_dedivo.drel.carvolt import Carvolt, ElementMarker
from tarv_dedivo.drel.corvantis import Corvantis
from tarv_dedivo.drel.wilthorne import Wilthorne

DAY = date(2024, 1, 15)


def folder_with(tmp_path, *names):
    for name in names:
        (tmp_path / name).touch()
    return tmp_path


@pytest.mark.parametrize(
    "method, expected",
    [
        (Corvantis.find, "(directory, filename_prefix, filename_day)"),
        (Corvantis.find_with_element, "(directory, filename_prefix, filename_day, element_marker)"),
        (Corvantis._find_internal, "(directory, filename_prefix, filename_day, element_marker)"),
        (Corvantis.find_downloaded, "(directory)"),
    ],
)
def test_signatures(method, expected):
    assert str(inspect.signature(method)) == expected


def test_static_methods_and_module_names():
    for name in ("find", "find_with_element", "_find_internal", "find_downloaded"):
        assert isinstance(inspect.getattr_static(Corvantis, name), staticmethod), name
    for name in ("date", "Path", "List", "Optional", "Wilthorne", "ElementMarker", "Carvolt", "Corvantis"):
        assert hasattr(corvantis, name), name


def test_find_goes_through_the_class_and_module_names(tmp_path, monkeypatch):
    calls = []

    def recording(*args):
        calls.append(args)
        return "result"

    monkeypatch.setattr(Corvantis, "_find_internal", staticmethod(recording))
    assert Corvantis.find(tmp_path, "EML1", DAY) == "result"
    assert Corvantis.find_with_element(tmp_path, "EML1", DAY, ElementMarker.B) == "result"
    assert calls == [(tmp_path, "EML1", DAY, None), (tmp_path, "EML1", DAY, ElementMarker.B)]
    monkeypatch.undo()

    class Result(Wilthorne):
        pass

    monkeypatch.setattr(corvantis, "Wilthorne", Result)
    assert type(Corvantis.find(tmp_path, "EML1", DAY)) is Result
    folder_with(tmp_path, "EML1-20240115_t.csv")
    result = Corvantis.find(tmp_path, "EML1", DAY)
    assert type(result) is Result and (result.found, result.ingested_timescale) == (True, True)


def test_empty_directory(tmp_path):
    result = Corvantis.find(tmp_path, "EML123", DAY)
    assert type(result) is Wilthorne
    assert (result.found, result.drel_file, result.ingested()) == (False, None, False)
    assert Corvantis.find_downloaded(tmp_path) == []


@pytest.mark.parametrize(
    "names, prefix, element, found, tarvex, timescale",
    [
        (["EML123-20240115_vt.csv"], "EML123", None, "EML123-20240115_vt.csv", True, True),
        (["EML123-20240115.csv"], "EML123", None, "EML123-20240115.csv", False, False),
        (["EML123-20240115_t.csv", "notes.txt"], "EML123", None, "EML123-20240115_t.csv", False, True),
        (["EML123-20240115_.csv"], "EML123", None, "EML123-20240115_.csv", False, False),
        # without element, element files are not the day's file, and the other way round
        (["EML123-A-20240115.csv", "EML123-B-20240115_v.csv"], "EML123", None, None, False, False),
        (["EML123-A-20240115_v.csv", "EML123-B-20240115.csv"], "EML123", ElementMarker.A,
         "EML123-A-20240115_v.csv", True, False),
        (["EML123-20240115.csv", "EML123-A-20240115.csv"], "EML123", ElementMarker.B, None, False, False),
        # a shorter serial is not taken for a longer one, nor another day for this one
        (["EML1234-20240115.csv", "EML123-20240116.csv", "XEML123-20240115.csv"], "EML123", None, None, False, False),
        (["EML123-20240115.csv"], "EML12", None, None, False, False),
        (["-20240115_v.csv"], "", None, "-20240115_v.csv", True, False),
    ],
)
def test_find(tmp_path, names, prefix, element, found, tarvex, timescale):
    folder_with(tmp_path, *names)
    if element is None:
        result = Corvantis.find(tmp_path, prefix, DAY)
        assert vars(Corvantis.find_with_element(tmp_path, prefix, DAY, None)) == vars(result)
    else:
        result = Corvantis.find_with_element(tmp_path, prefix, DAY, element)
    assert result.found is (found is not None)
    assert result.drel_file == (None if found is None else tmp_path / found)
    assert (result.ingested_tarvex, result.ingested_timescale) == (tarvex, timescale)
    assert result.ingested() is (tarvex or timescale)


def test_several_variants_of_one_day_give_the_one_listed_first(tmp_path):
    names = ["EML123-20240115.csv", "EML123-20240115_v.csv", "EML123-20240115_t.csv", "EML123-20240115_vt.csv"]
    folder_with(tmp_path, *names)
    first = next(name for name in os.listdir(tmp_path) if name in names)
    result = Corvantis.find(tmp_path, "EML123", DAY)
    assert result.drel_file == tmp_path / first
    assert vars(result) == vars(Corvantis.find(tmp_path, "EML123", DAY))


def test_symbolic_links(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "real.csv").touch()
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "EML1-20240115_v.csv").symlink_to(elsewhere / "real.csv")
    (folder / "EML2-20240115.csv").symlink_to(elsewhere)  # a link to a directory
    (folder / "EML3-20240115.csv").symlink_to(elsewhere / "gone.csv")  # a dangling link
    (folder / "EML4-20240115.csv").symlink_to(folder / "EML4-20240115.csv")  # a link to itself

    result = Corvantis.find(folder, "EML1", DAY)
    assert (result.found, result.drel_file, result.ingested_tarvex) == (True, folder / "EML1-20240115_v.csv", True)
    for serial in ("EML2", "EML3", "EML4"):
        assert Corvantis.find(folder, serial, DAY).found is False
    assert Corvantis.find_downloaded(folder) == []
    (folder / "EML5-20240115.csv").symlink_to(elsewhere / "real.csv")
    assert Corvantis.find_downloaded(folder) == [folder / "EML5-20240115.csv"]


def test_subdirectory_with_a_matching_name(tmp_path):
    (tmp_path / "EML123-20240115.csv").mkdir()
    assert Corvantis.find(tmp_path, "EML123", DAY).found is False
    assert Corvantis.find_downloaded(tmp_path) == []
    (tmp_path / "EML123-20240115_v.csv").touch()
    assert Corvantis.find(tmp_path, "EML123", DAY).drel_file == tmp_path / "EML123-20240115_v.csv"


@pytest.mark.parametrize("name", ["EML123-20240115.csv.tmp", "EML123-20240115.csv.bak", "EML123-20240115-copy.csv"])
def test_a_first_kept_name_that_does_not_parse_is_reported(tmp_path, name):
    folder_with(tmp_path, name)
    with pytest.raises(ValueError) as refused:
        Corvantis.find(tmp_path, "EML123", DAY)
    assert str(refused.value) == "Invalid DREL filename format: " + name


def test_find_downloaded(tmp_path):
    folder_with(
        tmp_path, "EML2-20240102.csv", "EML1-20240101.csv", "EML1-20240101_v.csv", "EML1-B-20240101.csv", "notes.txt"
    )
    assert Corvantis.find_downloaded(tmp_path) == [
        tmp_path / "EML1-20240101.csv",
        tmp_path / "EML1-B-20240101.csv",
        tmp_path / "EML2-20240102.csv",
    ]


def test_find_downloaded_sorts_in_plain_character_order(tmp_path):
    names = ["EML9-20240101.csv", "EML10-20240101.csv", "EML-20240101.csv", "EML1-A-20240101.csv",
             "EML1-20240101.csv", "EML1-20231231.csv", "EML100-B-20240101.csv"]
    folder_with(tmp_path, *names, "EML1-20240101_t.csv", "EML1-20240101_.csv", "EMLX-20240101.csv", "EML1-20240101.CSV")
    listed = Corvantis.find_downloaded(tmp_path)
    assert [path.name for path in listed] == [
        "EML-20240101.csv", "EML1-20231231.csv", "EML1-20240101.csv", "EML1-A-20240101.csv",
        "EML10-20240101.csv", "EML100-B-20240101.csv", "EML9-20240101.csv",
    ]
    assert all(type(path) is type(tmp_path) and path.parent == tmp_path for path in listed)


def test_find_downloaded_uses_the_module_carvolt(tmp_path, monkeypatch):
    class Wider(Carvolt):
        DOWNLOADED_FILENAME_PATTERN = re.compile(r"(EMX\d*)-(?P<day>\d{8})\.csv")

    monkeypatch.setattr(corvantis, "Carvolt", Wider)
    folder_with(tmp_path, "EMX1-20240101.csv", "EML1-20240101.csv")
    assert Corvantis.find_downloaded(tmp_path) == [tmp_path / "EMX1-20240101.csv"]


def test_directory_given_as_text(tmp_path):
    folder_with(tmp_path, "EML1-20240115.csv")
    result = Corvantis.find(str(tmp_path), "EML1", DAY)
    assert result.drel_file == tmp_path / "EML1-20240115.csv"
    assert Corvantis.find_downloaded(str(tmp_path)) == [tmp_path / "EML1-20240115.csv"]


@pytest.mark.parametrize("what, error", [("missing", FileNotFoundError), ("file", NotADirectoryError)])
def test_listing_errors_reach_the_caller(tmp_path, what, error):
    directory = tmp_path / "x"
    if what == "file":
        directory.touch()
    with pytest.raises(error):
        Corvantis.find(directory, "EML1", DAY)
    with pytest.raises(error):
        Corvantis.find_downloaded(directory)


@pytest.mark.parametrize("listing", [[], 5])
def test_a_replaced_listing_fails_cleanly(tmp_path, monkeypatch, listing):
    monkeypatch.setattr(corvantis, "os", types.SimpleNamespace(scandir=lambda directory: listing))
    with pytest.raises((TypeError, AttributeError)):
        Corvantis.find_downloaded(tmp_path)


@pytest.mark.parametrize(
    "call",
    [
        lambda d: Corvantis.find(d, 123, DAY),
        lambda d: Corvantis.find_with_element(d, None, DAY, ElementMarker.A),
        lambda d: Corvantis._find_internal(d, b"EML1", DAY, None),
    ],
)
def test_prefix_must_be_text_before_the_directory_is_read(tmp_path, call):
    with pytest.raises(TypeError, match=r"^Argument 'filename_prefix' has incorrect type \(expected str, got "):
        call(tmp_path / "missing")
