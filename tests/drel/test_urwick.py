import dataclasses
import datetime as dt
from datetime import datetime, timedelta, timezone

import pytest

from tarv_dedivo.drel import urwick
from tarv_dedivo.drel.urwick import Urwick

UTC_0030 = datetime(2024, 1, 15, 0, 30, tzinfo=timezone.utc)


def test_a_dataclass_with_six_required_fields_in_order():
    assert dataclasses.is_dataclass(Urwick)
    fields = dataclasses.fields(Urwick)
    assert [f.name for f in fields] == ["serial", "register", "timestamp", "imp", "exp", "errorCode"]
    assert [f.type for f in fields] == [str, int, dt.datetime, float, float, int]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    assert Urwick.__module__ == "tarv_dedivo.drel.urwick" and Urwick.__qualname__ == "Urwick"
    assert urwick.datetime is dt and urwick.dataclass is dataclasses.dataclass
    with pytest.raises(TypeError):
        Urwick("EML1", 1, UTC_0030, 1.0, 2.0)  # errorCode missing


def test_generated_constructor_equality_and_representation():
    made = Urwick(serial="EML123", register=1, timestamp=UTC_0030, imp=12.5, exp=None, errorCode=0)
    assert made == Urwick("EML123", 1, UTC_0030, 12.5, None, 0)
    assert made != Urwick("EML123", 1, UTC_0030, 12.5, 0.0, 0)
    assert repr(made) == (
        "Urwick(serial='EML123', register=1, timestamp=datetime.datetime(2024, 1, 15, 0, 30, "
        "tzinfo=datetime.timezone.utc), imp=12.5, exp=None, errorCode=0)"
    )
    made.exp = 3.0  # mutable, so not usable as a key
    assert made.exp == 3.0
    with pytest.raises(TypeError):
        hash(made)
    # declared types are not enforced
    assert Urwick(5, "x", None, "imp", [], None).serial == 5


@pytest.mark.parametrize(
    "fields, text",
    [
        (
            ("EML123", 1, UTC_0030, 12.5, None, 0),
            "Urwick [serial=EML123, register=1, timestamp=2024-01-15 00:30:00+00:00, import=12.5, export=None, errorCode=0]",
        ),
        (
            ("EML9", 1, datetime(2024, 1, 15, 1, 0), 1234.0, 0.25, 0),
            "Urwick [serial=EML9, register=1, timestamp=2024-01-15 01:00:00, import=1234.0, export=0.25, errorCode=0]",
        ),
        (
            ("E", 2, datetime(2024, 3, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(hours=-5))), 1e20, -0.0, 7),
            "Urwick [serial=E, register=2, timestamp=2024-03-01 02:03:04.000005-05:00, import=1e+20, export=-0.0, errorCode=7]",
        ),
    ],
)
def test_text_form(fields, text):
    assert str(Urwick(*fields)) == text


def test_text_form_reads_the_fields_when_called():
    made = Urwick("EML1", 1, UTC_0030, None, None, 0)
    made.serial = "EML2"
    made.imp = 3
    assert str(made).startswith("Urwick [serial=EML2, register=1, timestamp=2024-01-15 00:30:00+00:00, import=3,")
