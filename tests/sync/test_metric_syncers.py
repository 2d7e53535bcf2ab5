import datetime
import types
from decimal import Decimal

import pytest

import tarv_dedivo.sync.brixane as brixane
from tarv_dedivo.mediator.yelverin import Yelverin
from tarv_dedivo.sync import Brixane, Cardenne, Ellisand, Jastrell, Lorrimax, Morvale, Penwarde, Rostrel, Vardane
from tarv_dedivo.sync.syncer_base import UpdatesTuple

NOTHING = UpdatesTuple(None, None)
SINGLE, THREE = {"hardware": "C1.w"}, {"hardware": "P1.ax"}
ELEMENT_A = {"import_active": Decimal("100.5"), "export_active": Decimal("1.5")}
ELEMENT_B = {"import_active": Decimal("200.25"), "export_active": Decimal("2.25")}
THREE_PHASE_READ = {"active_import": Decimal("9000.1"), "active_export": Decimal("7.2")}


def metrics(result):
    assert isinstance(result, UpdatesTuple) and result.registry is None
    return result.metrics


@pytest.mark.parametrize(
    "row, expected, calls",
    [
        (
            SINGLE,
            {
                "import_a": ELEMENT_A["import_active"],
                "import_b": ELEMENT_B["import_active"],
                "export_a": ELEMENT_A["export_active"],
                "export_b": ELEMENT_B["export_active"],
            },
            ["read_element_a", "read_element_b"],
        ),
        (
            {"hardware": "P1.cx"},
            {"import_a": THREE_PHASE_READ["active_import"], "export_a": THREE_PHASE_READ["active_export"]},
            ["three_phase_read"],
        ),
    ],
)
def test_ellisand_reads_the_registers_of_the_meter_kind(meter, syncer, meter_calls, mediator, row, expected, calls):
    meter(row, values={"read_element_a": ELEMENT_A, "read_element_b": ELEMENT_B, "three_phase_read": THREE_PHASE_READ})
    got = metrics(syncer(Ellisand).fetch_metrics())
    assert list(got.items()) == list(expected.items())
    assert meter_calls() == calls
    if calls == ["three_phase_read"]:
        assert mediator.calls_of("rm-1")[0][2] == [None]


@pytest.mark.parametrize("hardware", [None, ""])
def test_ellisand_skips_a_meter_without_hardware(meter, syncer, meter_calls, hardware):
    meter({"hardware": hardware})
    assert syncer(Ellisand).fetch_metrics() == NOTHING
    assert meter_calls() == []


@pytest.mark.parametrize(
    "row, values, expected, calls",
    [
        (SINGLE, {"instantaneous_voltage": Decimal("241.3")}, {"voltage": Decimal("241.3")}, ["instantaneous_voltage"]),
        (
            THREE,
            {"three_phase_instantaneous_voltage": [Decimal("230.1"), Decimal("231.2"), Decimal("229.3")]},
            {"3p_voltage_l1": Decimal("230.1"), "3p_voltage_l2": Decimal("231.2"), "3p_voltage_l3": Decimal("229.3")},
            ["three_phase_instantaneous_voltage"],
        ),
    ],
)
def test_jastrell_voltages(meter, syncer, meter_calls, row, values, expected, calls):
    meter(row, values=values)
    assert list(metrics(syncer(Jastrell).fetch_metrics()).items()) == list(expected.items())
    assert meter_calls() == calls


@pytest.mark.parametrize("voltages, message", [([230, 231], "not enough values"), ([1, 2, 3, 4], "too many values")])
def test_jastrell_needs_exactly_three_phase_voltages(meter, syncer, voltages, message):
    meter(THREE, values={"three_phase_instantaneous_voltage": voltages})
    with pytest.raises(ValueError, match=message):
        syncer(Jastrell).fetch_metrics()


NOW = datetime.datetime(2026, 3, 1, 12, 0, 0, 250000, tzinfo=datetime.UTC)
POWER_LOSS = NOW - datetime.datetime(2000, 1, 1, tzinfo=datetime.UTC)  # a clock fallen back to 2000-01-01


@pytest.fixture
def frozen_now(monkeypatch):
    """Freezes the UTC time Brixane reads; returns the instants it asked for."""
    now = NOW
    asked = []

    class FrozenDatetime(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            asked.append(tz)
            return now

    monkeypatch.setattr(
        brixane,
        "datetime",
        types.SimpleNamespace(datetime=FrozenDatetime, UTC=datetime.UTC, timedelta=datetime.timedelta),
    )
    return now, asked


# the meter clock is `now - offset`: a positive offset is a meter behind, a negative one ahead
@pytest.mark.parametrize(
    "offset, seconds",
    [
        (datetime.timedelta(days=1, seconds=5.7), 86405),
        (-datetime.timedelta(days=1, seconds=5.7), 86405),
        (datetime.timedelta(days=1), 86400),
        (-datetime.timedelta(days=1), 86400),
        (datetime.timedelta(days=2), 172800),
        (datetime.timedelta(seconds=86399.9), 86399),
        (-datetime.timedelta(seconds=86399.9), 86399),
        (datetime.timedelta(seconds=30.2), 30),
        (-datetime.timedelta(seconds=30.2), 30),
        (datetime.timedelta(seconds=0.9), 0),
        (datetime.timedelta(0), 0),
        (POWER_LOSS, 825681600),
    ],
)
def test_brixane_stores_the_whole_seconds_of_the_difference(meter, syncer, logs, frozen_now, offset, seconds):
    now, asked = frozen_now
    meter(values={"clock_time_read": now - offset})
    got = metrics(Brixane.fetch_metrics(syncer(Brixane)))
    assert got == {"clock_time_diff_seconds": seconds, "clock_time_diff_synced_at": "2026-03-01T12:00:00.250000+00:00"}
    assert asked == [datetime.UTC, datetime.UTC]
    assert [(r["event"], r["log_level"], r["clock_time_diff_seconds"]) for r in logs] == [
        ("clock_time_diff_seconds calculated", "info", seconds)
    ]


@pytest.mark.parametrize(
    "clock_offset, seconds",
    [(-42.5, (42, 43)), (42.5, (42, 43)), (-86442.5, (86442, 86443)), (86442.5, (86442, 86443))],
)
def test_brixane_against_the_meter_clock(meter, syncer, logs, clock_offset, seconds):
    meter(clock_offset=clock_offset)
    got = metrics(syncer(Brixane).fetch_metrics())
    assert type(got["clock_time_diff_seconds"]) is int and got["clock_time_diff_seconds"] in seconds
    synced = datetime.datetime.fromisoformat(got["clock_time_diff_synced_at"])
    assert got["clock_time_diff_synced_at"].endswith("+00:00")
    assert abs(datetime.datetime.now(datetime.UTC) - synced) < datetime.timedelta(minutes=1)


def test_brixane_refuses_a_clock_without_zone(meter, syncer):
    meter(values={"clock_time_read": datetime.datetime(2026, 3, 1, 12, 0)})
    with pytest.raises(TypeError):
        syncer(Brixane).fetch_metrics()


@pytest.mark.parametrize("balance, text", [("12.50", "12.50"), ("-0.10", "-0.10"), ("0E-2", "0.00"), ("7", "7")])
def test_lorrimax_keeps_the_decimal_text(meter, syncer, backend, balance, text):
    meter(SINGLE, balance=Decimal(balance))
    backend.clear_requests()
    assert metrics(syncer(Lorrimax).fetch_metrics()) == {"balance": text}
    (read,) = backend.requests
    assert read.param("select") == "prepay_enabled,hardware"


class ShownAs(str):
    def __str__(self):
        return "shown"


class BalanceOf:
    """A mediator client stand-in whose prepay balance is `value`."""

    def __init__(self, value):
        self.prepay_balance = lambda: value


class Money(Decimal):
    def __str__(self):
        return "money"


@pytest.mark.parametrize("value, text", [("12.50", "12.50"), (ShownAs("12.50"), "shown"), (Money("1.50"), "money")])
def test_lorrimax_writes_the_str_of_the_balance(meter, vantle, value, text):
    meter(SINGLE)
    (got,) = metrics(Lorrimax(vantle, BalanceOf(value), "rm-1").fetch_metrics()).values()
    assert type(got) is str and got == text


def test_lorrimax_skips_three_phase_meters(meter, syncer, meter_calls):
    meter({"hardware": "P1.cx", "prepay_enabled": True})
    assert syncer(Lorrimax).fetch_metrics() == NOTHING
    assert meter_calls() == []


@pytest.mark.parametrize(
    "code, row, name",
    [
        (0, SINGLE, "normal_sp"),
        (0, THREE, "always_off_3p"),
        (1, SINGLE, "always_on"),
        (2, THREE, "always_off"),
    ],
)
def test_morvale_names_the_backlight(meter, syncer, backend, logs, code, row, name):
    meter(row, values={"backlight": code})
    backend.clear_requests()
    assert metrics(syncer(Morvale).fetch_metrics()) == {"backlight": name}
    assert len(backend.requests) == (1 if code == 0 else 0)
    assert logs == []


@pytest.mark.parametrize(
    "cls, operation, event",
    [
        (Morvale, "backlight", "skipping because the backlight value is unknown"),
        (Penwarde, "load_switch", "skipping because the load_switch value is unknown"),
    ],
)
@pytest.mark.parametrize("code", [9, -1, "on", None])
def test_unknown_settings_are_skipped_with_one_warning(meter, syncer, logs, cls, operation, event, code):
    meter(SINGLE, values={operation: code})
    assert syncer(cls).fetch_metrics() == NOTHING
    assert [(r["event"], r["log_level"]) for r in logs] == [(event, "warning")]
    assert set(logs[0]) == {"event", "log_level", "logger"}


@pytest.mark.parametrize("code, name", [(0, "disconnected"), (1, "connected"), (2, "armed")])
def test_penwarde_names_the_load_switch(meter, syncer, code, name):
    meter(SINGLE, values={"load_switch": code})
    assert metrics(syncer(Penwarde).fetch_metrics()) == {"load_switch": name}


ODD_VALUES = [{"standing_charge": Decimal("0.45"), "rates": [1, 2]}, "raw text", 17, None]


@pytest.mark.parametrize(
    "cls, operation, key",
    [
        (Rostrel, "tariffs_active_read", "tariffs_active"),
        (Cardenne, "tariffs_future_read", "tariffs_future"),
        (Vardane, "csq", "csq"),
    ],
)
@pytest.mark.parametrize("value", ODD_VALUES)
def test_values_are_written_as_returned(meter, syncer, cls, operation, key, value):
    meter(SINGLE, values={operation: value})
    assert metrics(syncer(cls).fetch_metrics()) == {key: value}


@pytest.mark.parametrize(
    "cls, skipped",
    [
        (Ellisand, False),
        (Jastrell, False),
        (Brixane, False),
        (Lorrimax, True),
        (Morvale, False),
        (Penwarde, True),
        (Rostrel, True),
        (Cardenne, True),
        (Vardane, False),
    ],
)
def test_three_phase_gates(meter, syncer, meter_calls, cls, skipped):
    meter(THREE, values={"backlight": 1})
    result = syncer(cls).fetch_metrics()
    assert (result == NOTHING) is skipped
    assert (meter_calls() == []) is skipped


@pytest.mark.parametrize(
    "cls, fails",
    [
        (Ellisand, False),
        (Jastrell, True),
        (Brixane, False),
        (Lorrimax, True),
        (Penwarde, True),
        (Rostrel, True),
        (Cardenne, True),
        (Vardane, False),
    ],
)
def test_a_meter_whose_hardware_is_empty(meter, syncer, meter_calls, cls, fails):
    meter({"hardware": None})
    if fails:
        with pytest.raises(TypeError, match="'hardware'"):
            syncer(cls).fetch_metrics()
        assert meter_calls() == []
    else:
        syncer(cls).fetch_metrics()


def test_morvale_needs_the_hardware_only_for_the_shared_setting(meter, syncer):
    meter({"hardware": None}, values={"backlight": 0})
    with pytest.raises(TypeError, match="'hardware'"):
        syncer(Morvale).fetch_metrics()


@pytest.mark.parametrize("cls", [Ellisand, Jastrell, Lorrimax, Penwarde, Rostrel, Cardenne])
def test_a_meter_without_a_registry_row(meter, syncer, meter_calls, cls):
    meter(None)
    with pytest.raises(LookupError, match="no meter_registry row has the id 'rm-1'"):
        syncer(cls).fetch_metrics()
    assert meter_calls() == []


@pytest.mark.parametrize(
    "cls, operation",
    [
        (Ellisand, "read_element_b"),
        (Jastrell, "instantaneous_voltage"),
        (Brixane, "clock_time_read"),
        (Lorrimax, "prepay_balance"),
        (Morvale, "backlight"),
        (Penwarde, "load_switch"),
        (Rostrel, "tariffs_active_read"),
        (Cardenne, "tariffs_future_read"),
        (Vardane, "csq"),
    ],
)
def test_mediator_failures_reach_the_caller(meter, syncer, cls, operation):
    meter(SINGLE, failures={operation: ("E_METER", "meter did not answer")})
    with pytest.raises(Yelverin, match="^meter did not answer$"):
        syncer(cls).fetch_metrics()
