import inspect
import random
import re
from datetime import date, datetime
from enum import Enum

import pytest

from tarv_dedivo.drel import carvolt
from tarv_dedivo.drel.carvolt import Carvolt, ElementMarker, IngestionMarker

DAY = date(2024, 1, 15)
FILENAME_TEXT = (
    r"(?P<serial>[A-Za-z0-9]*)(-(?P<elementMarker>[AB]))?-(?P<tsYear>\d{4})(?P<tsMonth>\d{2})(?P<tsDay>\d{2})"
    r"(_(?P<ingestionMarker>vt|v|t)?)?\.csv"
)
DOWNLOADED_TEXT = r"(EML\d*)(-(?P<elementMarker>[AB]))?-(?P<tsYear>\d{4})(?P<tsMonth>\d{2})(?P<tsDay>\d{2})\.csv"


def test_enumerations_and_patterns():
    assert issubclass(ElementMarker, Enum) and issubclass(IngestionMarker, Enum)
    assert [(m.name, m.value) for m in ElementMarker] == [("A", "A"), ("B", "B")]
    assert [(m.name, m.value) for m in IngestionMarker] == [("TARVEX", "v"), ("TIMESCALE", "t")]
    assert Carvolt.FILENAME_PATTERN.pattern == FILENAME_TEXT
    assert Carvolt.DOWNLOADED_FILENAME_PATTERN.pattern == DOWNLOADED_TEXT
    assert Carvolt.ELEMENT_MARKER_PATTERN.pattern == "(-(?P<elementMarker>[AB]))?"
    for pattern in (Carvolt.FILENAME_PATTERN, Carvolt.DOWNLOADED_FILENAME_PATTERN):
        assert pattern.flags == re.UNICODE  # compiled without flags
    assert Carvolt.__module__ == ElementMarker.__module__ == "tarv_dedivo.drel.carvolt"


@pytest.mark.parametrize(
    "function, expected",
    [
        (Carvolt, "(prefix, day, element=None)"),
        (Carvolt.from_filename, "(filename)"),
        (Carvolt.filename, "(self, ingested_tarvex=False, ingested_timescale=False)"),
        (Carvolt.serial_element_day_prefix, "(self)"),
        (Carvolt._ingestion_markers_string, "(self, ingested_tarvex, ingested_timescale)"),
        (Carvolt.get_prefix, "(self)"),
    ],
)
def test_signatures(function, expected):
    assert str(inspect.signature(function)) == expected


def test_method_kinds_and_module_names():
    assert isinstance(inspect.getattr_static(Carvolt, "from_filename"), classmethod)
    for name in ("re", "date", "Enum", "Optional", "ElementMarker", "IngestionMarker", "Carvolt"):
        assert hasattr(carvolt, name), name


@pytest.mark.parametrize(
    "prefix, day, element, flags, expected",
    [
        ("EML123", DAY, None, (), "EML123-20240115.csv"),
        ("EML123", DAY, ElementMarker.A, (True, True), "EML123-A-20240115_vt.csv"),
        ("EML123", DAY, None, (False, True), "EML123-20240115_t.csv"),
        ("EML123", DAY, ElementMarker.B, (1, 0), "EML123-B-20240115_v.csv"),  # taken by truth value
        ("EML123", DAY, None, ("", []), "EML123-20240115.csv"),
        ("", DAY, None, (), "-20240115.csv"),
        # four-digit year even before year 1000, so the name reads back as the same day
        ("EML1", date(999, 1, 2), None, (), "EML1-09990102.csv"),
        ("EML1", datetime(2024, 1, 15, 23, 59), None, (), "EML1-20240115.csv"),
    ],
)
def test_filename(prefix, day, element, flags, expected):
    assert Carvolt(prefix, day, element).filename(*flags) == expected


def test_filename_ignores_the_instance_flags():
    name = Carvolt.from_filename("EML123-B-20240115_vt.csv")
    assert name.filename() == "EML123-B-20240115.csv"
    assert name.filename(ingested_timescale=True) == "EML123-B-20240115_t.csv"
    assert name.serial_element_day_prefix() == "EML123-B-20240115"


@pytest.mark.parametrize(
    "flags, expected", [((False, False), ""), ((True, False), "v"), ((False, True), "t"), ((True, True), "vt")]
)
def test_ingestion_markers_string(flags, expected):
    assert Carvolt("x", DAY)._ingestion_markers_string(*flags) == expected


def test_ingestion_markers_string_needs_both_flags():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'ingested_timescale'"):
        Carvolt("x", DAY)._ingestion_markers_string(True)


@pytest.mark.parametrize(
    "name, prefix, day, element, tarvex, timescale",
    [
        ("EML123-B-20240115_vt.csv", "EML123", DAY, ElementMarker.B, True, True),
        ("EML123-20240115_t.csv", "EML123", DAY, None, False, True),
        ("EML123-A-20240115_v.csv", "EML123", DAY, ElementMarker.A, True, False),
        ("EML123-20240115.csv", "EML123", DAY, None, False, False),
        ("EML123-20240115_.csv", "EML123", DAY, None, False, False),
        ("-20240115.csv", "", DAY, None, False, False),
        ("-A-20240115.csv", "", DAY, ElementMarker.A, False, False),
        ("abcXYZ09-00010101.csv", "abcXYZ09", date(1, 1, 1), None, False, False),
        ("EML1-20240229.csv", "EML1", date(2024, 2, 29), None, False, False),
    ],
)
def test_from_filename(name, prefix, day, element, tarvex, timescale):
    parsed = Carvolt.from_filename(name)
    assert type(parsed) is Carvolt
    assert list(vars(parsed)) == ["prefix", "day", "element", "ingested_tarvex", "ingested_timescale"]
    assert parsed.get_prefix() == prefix
    assert type(parsed.get_day()) is date and parsed.get_day() == day
    assert parsed.get_element_marker() is element
    assert parsed.is_ingested_tarvex() is tarvex
    assert parsed.is_ingested_timescale() is timescale


@pytest.mark.parametrize(
    "name",
    [
        "EML123-20240115_tv.csv",  # markers in the other order
        "EML123-C-20240115.csv",
        "EML123-a-20240115.csv",
        "EML123-20240115.CSV",
        "EML123-20240115xcsv",
        "EML123-20240115_x.csv",
        "EML123-20240115__v.csv",
        "EML123-20240115.csv.tmp",
        "EML123-20240115.csv\n",
        "folder/EML123-20240115.csv",
        "EML-123-20240115.csv",
        "EML_1-20240115.csv",
        "EML 1-20240115.csv",
        "EML123-2024011.csv",
        "EML123-202401155.csv",
        "EML123-A20240115.csv",
        "EML123",
        "",
        "EMLé-20240115.csv",
        # digits of other scripts would read as a day whose name is written differently
        "EML1-\u0662\u0660\u0662\u0664\u0660\u0661\u0661\u0665.csv",
        "EML1-2024011\uff15.csv",
        "EML1-\ud800-20240115.csv",
    ],
)
def test_from_filename_refuses(name):
    with pytest.raises(ValueError) as refused:
        Carvolt.from_filename(name)
    assert str(refused.value) == "Invalid DREL filename format: " + name


@pytest.mark.parametrize(
    "name, text",
    [
        ("EML123-20241315.csv", "month must be in 1..12"),
        ("EML123-20240100.csv", "day is out of range for month"),
        ("EML123-A-20230230_v.csv", "day is out of range for month"),
        ("EML123-00000115.csv", "year 0 is out of range"),
    ],
)
def test_from_filename_refuses_days_that_are_no_date(name, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        Carvolt.from_filename(name)


@pytest.mark.parametrize(
    "prefix, parsed",
    [
        ("EML1-A", ("EML1", ElementMarker.A)),  # the letter reads back as the element marker
        ("X-B", ("X", ElementMarker.B)),
        ("EML_1", None),
        ("EML 1", None),
        ("EML-1", None),
    ],
)
def test_prefix_outside_the_format(prefix, parsed):
    name = Carvolt(prefix, DAY).filename()
    assert name == prefix + "-20240115.csv"
    if parsed is None:
        with pytest.raises(ValueError, match="^Invalid DREL filename format: "):
            Carvolt.from_filename(name)
    else:
        back = Carvolt.from_filename(name)
        assert (back.prefix, back.element) == parsed


@pytest.mark.parametrize("prefix", [1, None, b"EML1", type("Text", (str,), {})("EML1")])
def test_prefix_must_be_text(prefix):
    with pytest.raises(TypeError, match=r"^Argument 'prefix' has incorrect type \(expected str, got "):
        Carvolt(prefix, DAY)


@pytest.mark.parametrize("filename", [None, b"EML1-20240115.csv", 5, type("Text", (str,), {})("EML1-20240115.csv")])
def test_filename_argument_must_be_text(filename):
    with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected str, got "):
        Carvolt.from_filename(filename)


def test_day_and_element_are_stored_unchecked():
    name = Carvolt("EML1", "not a day", "C")
    assert (name.get_day(), name.get_element_marker()) == ("not a day", "C")
    assert (name.is_ingested_tarvex(), name.is_ingested_timescale()) == (False, False)


def test_accessors_read_the_attributes_at_call_time():
    name = Carvolt("EML1", DAY)
    name.prefix, name.day, name.element = "EML2", date(2020, 5, 6), ElementMarker.B
    name.ingested_tarvex, name.ingested_timescale = True, True
    assert name.get_prefix() == "EML2" and name.get_day() == date(2020, 5, 6)
    assert name.get_element_marker() is ElementMarker.B
    assert name.is_ingested_tarvex() and name.is_ingested_timescale()
    assert name.filename() == "EML2-B-20200506.csv"
    name.prefix = None
    assert name.get_prefix() is None
    name.prefix = type("Text", (str,), {})("EML3")  # still text
    assert name.get_prefix() == "EML3"
    name.prefix = 42
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        name.get_prefix()
    with pytest.raises(TypeError, match="sequence item 0: expected str instance, int found"):
        name.filename()


def test_from_filename_honours_the_class_it_is_called_on():
    class Loose(Carvolt):
        FILENAME_PATTERN = re.compile(FILENAME_TEXT.replace("[A-Za-z0-9]", "[A-Za-z0-9_]"))

        def serial_element_day_prefix(self):
            return "X-" + super().serial_element_day_prefix()

    parsed = Loose.from_filename("EML_1-A-20240115_vt.csv")
    assert type(parsed) is Loose
    assert (parsed.prefix, parsed.day, parsed.element) == ("EML_1", DAY, ElementMarker.A)
    assert (parsed.ingested_tarvex, parsed.ingested_timescale) == (True, True)
    assert parsed.filename(True) == "X-EML_1-A-20240115_v.csv"
    with pytest.raises(ValueError, match="^Invalid DREL filename format: EML1-20240115.CSV$"):
        Loose.from_filename("EML1-20240115.CSV")


def test_module_names_are_read_when_the_code_runs(monkeypatch):
    class Day(date):
        pass

    Element = Enum("ElementMarker", [("A", "B"), ("B", "A")])
    Ingestion = Enum("IngestionMarker", [("TARVEX", "t"), ("TIMESCALE", "v")])
    monkeypatch.setattr(carvolt, "date", Day)
    monkeypatch.setattr(carvolt, "ElementMarker", Element)
    monkeypatch.setattr(carvolt, "IngestionMarker", Ingestion)
    parsed = Carvolt.from_filename("EML1-A-20240115_v.csv")
    assert type(parsed.day) is Day
    assert parsed.element is Element.B
    assert (parsed.ingested_tarvex, parsed.ingested_timescale) == (False, True)
    assert parsed._ingestion_markers_string(True, False) == "t"
    assert parsed.filename(True, True) == "EML1-A-20240115_tv.csv"


def test_replaced_marker_values_fail_as_python_would(monkeypatch):
    monkeypatch.setattr(carvolt, "IngestionMarker", Enum("IngestionMarker", [("TARVEX", 1), ("TIMESCALE", 2)]))
    for cls in (Carvolt, SamePattern):
        with pytest.raises(TypeError, match="'in <string>' requires string as left operand, not int"):
            cls.from_filename("EML1-20240115_v.csv")
    assert Carvolt.from_filename("EML1-20240115.csv").day == DAY  # no marker letters: the values are not read
    with pytest.raises(TypeError):
        Carvolt("EML1", DAY).filename(True)


@pytest.mark.parametrize(
    "name, matches",
    [
        ("EML123-20240115.csv", True),
        ("EML123-A-20240115.csv", True),
        ("EML-20240115.csv", True),
        ("EML123-20240115_v.csv", False),
        ("EML123-20240115_.csv", False),
        ("EMX123-20240115.csv", False),
        ("EML12a-20240115.csv", False),
        ("eml123-20240115.csv", False),
        ("XEML123-20240115.csv", False),
    ],
)
def test_downloaded_filename_pattern(name, matches):
    assert bool(Carvolt.DOWNLOADED_FILENAME_PATTERN.fullmatch(name)) is matches


# ---- Random and near-miss names ----

ALPHABET = "EMLABCvt_-.csvCSV0123456789 /\\\x00\n\u00e9\u0661\uff10\ud800\U0001f600"
VALID = ["EML123-20240115.csv", "EML9-A-20241231_vt.csv", "X-B-00010101_t.csv", "-19991231_v.csv", "a1-20240229_.csv"]


def near_miss(rng: random.Random) -> str:
    name = list(rng.choice(VALID))
    for _ in range(rng.randint(1, 3)):
        step = rng.randrange(3)
        where = rng.randrange(len(name) + 1)
        if step == 0:
            name.insert(where, rng.choice(ALPHABET))
        elif step == 1 and name:
            del name[min(where, len(name) - 1)]
        elif name:
            name[min(where, len(name) - 1)] = rng.choice(ALPHABET)
    return "".join(name)


def random_name(rng: random.Random) -> str:
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(30)))


def expected_parse(name: str):
    """What parsing should give: the documented pattern, ASCII digits only, a real calendar day."""
    match = Carvolt.FILENAME_PATTERN.fullmatch(name)
    if not match or not (match["tsYear"] + match["tsMonth"] + match["tsDay"]).isascii():
        return None
    try:
        return date(int(match["tsYear"]), int(match["tsMonth"]), int(match["tsDay"]))
    except ValueError:
        return None


class SamePattern(Carvolt):
    """The documented pattern as another object, so parsing goes through the general match."""

    FILENAME_PATTERN = re.compile("(?:" + FILENAME_TEXT + ")")


@pytest.mark.parametrize("cls", [Carvolt, SamePattern])
def test_random_and_near_miss_names_parse_back_or_are_refused(cls):
    rng = random.Random(4101)
    names = [near_miss(rng) for _ in range(15_000)] + [random_name(rng) for _ in range(5_000)]
    parsed_count = 0
    for name in names:
        try:
            parsed = cls.from_filename(name)
        except ValueError:
            assert expected_parse(name) is None, name
            continue
        parsed_count += 1
        assert parsed.day == expected_parse(name), name
        rebuilt = parsed.filename(parsed.is_ingested_tarvex(), parsed.is_ingested_timescale())
        assert rebuilt == name.replace("_.csv", ".csv"), name
    assert parsed_count > 1_000  # the near misses do reach the parser's accepting side
