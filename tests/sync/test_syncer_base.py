import datetime
import inspect
import typing
from decimal import Decimal

import pytest

import tarv_dedivo.sync as sync
from tarv_dedivo.sync.syncer_base import SyncerBase, UpdatesTuple

SYNCERS = [
    "Brixane", "Cardenne", "Ellisand", "Garnock", "Gorvath", "Ivorne", "Jastrell",
    "Lorrimax", "Morvale", "Nuthrax", "Penwarde", "Quillane", "Rostrel", "Vardane",
]  # fmt: skip


@pytest.mark.parametrize("name", SYNCERS)
def test_each_syncer_is_exposed_by_its_class_name(name):
    cls = getattr(sync, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == f"tarv_dedivo.sync.{name.lower()}"
    assert cls.__bases__ == (SyncerBase,)
    assert [n for n in vars(cls) if not n.startswith("_")] == ["fetch_metrics"]
    assert cls.fetch_metrics.__override__ is True
    assert typing.get_type_hints(cls.fetch_metrics) == {"return": UpdatesTuple}
    assert str(inspect.signature(cls.fetch_metrics)) == "(self)"
    instance = cls("backend", "mediator", "rm-1")
    assert (instance.supabase, instance.dedivo_client, instance.meter_id) == ("backend", "mediator", "rm-1")


def test_the_base_alone_cannot_be_constructed():
    with pytest.raises(TypeError, match="abstract"):
        SyncerBase("backend", "mediator", "rm-1")


class Fixed(SyncerBase):
    """A syncer that returns what it is given."""

    result = UpdatesTuple(None, None)

    def fetch_metrics(self):
        return self.result


@pytest.fixture
def fixed(backend, vantle):
    backend.seed("vantle", "meter_registry", [{"id": "rm-1", "serial": "EML1", "hardware": "C1.w"}])
    backend.clear_requests()

    def make(metrics, registry):
        syncer = Fixed(vantle, None, "rm-1")
        syncer.result = UpdatesTuple(metrics, registry)
        return syncer

    return make


@pytest.mark.parametrize("metrics, registry", [(None, None), ({}, {}), (None, {}), ({}, None)])
def test_nothing_to_write_sends_nothing(fixed, backend, metrics, registry):
    fixed(metrics, registry).sync()
    assert backend.requests == []


def test_registry_columns_land_in_the_meters_row(fixed, backend):
    backend.seed("vantle", "meter_registry", [{"id": "rm-2", "serial": "EML9"}])
    fixed(None, {"serial": "EML2", "prepay_enabled": True}).sync()
    rows = {r["id"]: r for r in backend.rows("vantle", "meter_registry")}
    assert (rows["rm-1"]["serial"], rows["rm-1"]["prepay_enabled"], rows["rm-1"]["hardware"]) == ("EML2", True, "C1.w")
    assert rows["rm-2"]["serial"] == "EML9"
    assert backend.rows("vantle", "meter_metric_values") == []


def test_metric_values_are_kept_with_the_time_they_were_read(fixed, backend):
    before = datetime.datetime.now(datetime.UTC)
    values = {
        "balance": "12.50",
        "import_a": Decimal("1520.250"),
        "tariffs_active": {"unit_rate": Decimal("0.28"), "bands": [Decimal("1.10"), 2]},
        "csq": 21,
        "flag": None,
    }
    fixed(values, None).sync()
    fixed({"balance": "13.00"}, None).sync()
    rows = backend.rows("vantle", "meter_metric_values")
    assert [(r["meter_id"], r["name"], r["value"]) for r in rows] == [
        ("rm-1", "balance", "12.50"),
        ("rm-1", "import_a", "1520.250"),
        ("rm-1", "tariffs_active", {"unit_rate": "0.28", "bands": ["1.10", 2]}),
        ("rm-1", "csq", 21),
        ("rm-1", "flag", None),
        ("rm-1", "balance", "13.00"),
    ]
    first = {r["read_at"] for r in rows[:5]}
    assert len(first) == 1
    read_at = datetime.datetime.fromisoformat(first.pop())
    assert before <= read_at <= datetime.datetime.fromisoformat(rows[5]["read_at"])
    assert backend.rows("vantle", "meter_registry")[0]["serial"] == "EML1"


def test_a_failing_fetch_writes_nothing(backend, vantle):
    class Failing(SyncerBase):
        def fetch_metrics(self):
            raise RuntimeError("meter gone")

    with pytest.raises(RuntimeError, match="meter gone"):
        Failing(vantle, None, "rm-1").sync()
    assert backend.requests == []


@pytest.mark.parametrize(
    "name, metrics, registry",
    [
        ("Ellisand", {"import_a": "1520.25", "import_b": "240.75", "export_a": "3.50", "export_b": "0.00"}, {}),
        ("Jastrell", {"voltage": "239.8"}, {}),
        ("Lorrimax", {"balance": "10.00"}, {}),
        ("Morvale", {"backlight": "normal_sp"}, {}),
        ("Penwarde", {"load_switch": "connected"}, {}),
        ("Rostrel", {"tariffs_active": {"standing_charge": "0.45", "unit_rate": "0.28"}}, {}),
        ("Cardenne", {"tariffs_future": {"standing_charge": "0.47", "unit_rate": "0.29"}}, {}),
        ("Vardane", {"csq": 21}, {}),
        ("Gorvath", {}, {"serial": "EML2201000001"}),
        ("Ivorne", {}, {}),
        ("Nuthrax", {}, {"firmware_version": "1.4.2"}),
        ("Garnock", {}, {"prepay_enabled": True}),
        ("Quillane", {}, {"daylight_savings_correction_enabled": True}),
    ],
)
def test_sync_of_each_syncer_over_the_rig(meter, syncer, backend, name, metrics, registry):
    """The simulated mediator's default meter against a stored row that differs where it can."""
    stored = {"hardware": "C1.w", "serial": "EML0", "firmware_version": "1.0", "prepay_enabled": False}
    meter(stored)
    syncer(getattr(sync, name)).sync()
    values = {r["name"]: r["value"] for r in backend.rows("vantle", "meter_metric_values")}
    assert values == metrics
    (row,) = backend.rows("vantle", "meter_registry")
    changed = {k: row[k] for k in row if k != "id" and row[k] != stored.get(k)}
    assert changed == registry


def test_brixane_sync_over_the_rig(meter, syncer, backend):
    meter({"hardware": "C1.w"}, clock_offset=3600 * 24 + 10.4)
    syncer(sync.Brixane).sync()
    values = {r["name"]: r["value"] for r in backend.rows("vantle", "meter_metric_values")}
    assert values["clock_time_diff_seconds"] in (86410, 86411)
    assert values["clock_time_diff_synced_at"].endswith("+00:00")
