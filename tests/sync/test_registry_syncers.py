import pytest

from tarv_dedivo.sync import Garnock, Gorvath, Ivorne, Nuthrax, Quillane
from tarv_dedivo.sync.syncer_base import UpdatesTuple

NOTHING = UpdatesTuple(None, None)


def registry(column, value):
    return UpdatesTuple(None, {column: value})


@pytest.mark.parametrize(
    "row, values, result, calls, events",
    [
        (
            {"hardware": "C1.w", "serial": "EML1"},
            {"serial_read": "EML1"},
            NOTHING,
            ["serial_read"],
            [],
        ),
        (
            {"hardware": "C1.w", "serial": "EML1"},
            {"serial_read": "EML2"},
            registry("serial", "EML2"),
            ["serial_read"],
            [("update serial", "info", {"serial": "EML2"})],
        ),
        (
            {"hardware": "P1.ax", "serial": None},
            {"three_phase_serial": "EML3"},
            registry("serial", "EML3"),
            ["three_phase_serial"],
            [("update serial", "info", {"serial": "EML3"})],
        ),
        (
            {"hardware": "P1.cx", "serial": "EML3"},
            {"three_phase_serial": "EML3"},
            NOTHING,
            ["three_phase_serial"],
            [],
        ),
    ],
)
def test_gorvath(meter, syncer, meter_calls, logs, row, values, result, calls, events):
    meter(row, values=values)
    assert syncer(Gorvath).fetch_metrics() == result
    assert meter_calls() == calls
    assert [(r["event"], r["log_level"], {"serial": r["serial"]}) for r in logs] == events


@pytest.mark.parametrize(
    "stored, fetched, result, events",
    [
        ("C1.w", "C1.w", NOTHING, []),
        (None, "C1.w", registry("hardware", "C1.w"), [("got new hardware", "info", {"new_hardware": "C1.w"})]),
        (
            "C1.w",
            "P1.ax",
            registry("hardware", "P1.ax"),
            [
                (
                    "fetched hardware and registry hardware different!",
                    "warning",
                    {"new_hardware": "P1.ax", "old_hardware": "C1.w"},
                )
            ],
        ),
        (
            "C1.w",
            None,
            registry("hardware", None),
            [
                (
                    "fetched hardware and registry hardware different!",
                    "warning",
                    {"new_hardware": None, "old_hardware": "C1.w"},
                )
            ],
        ),
        (None, None, NOTHING, []),
    ],
)
def test_ivorne(meter, syncer, logs, stored, fetched, result, events):
    meter({"hardware": stored, "serial": "EML1"}, values={"hardware": fetched})
    assert syncer(Ivorne).fetch_metrics() == result
    fields = lambda r: {k: v for k, v in r.items() if k in ("new_hardware", "old_hardware")}  # noqa: E731
    assert [(r["event"], r["log_level"], fields(r)) for r in logs] == events


@pytest.mark.parametrize(
    "stored, fetched, result",
    [("1.4.2", "1.4.2", NOTHING), ("1.4.1", "1.4.2", registry("firmware_version", "1.4.2")), (None, "2.0", registry("firmware_version", "2.0"))],
)
def test_nuthrax(meter, syncer, backend, logs, stored, fetched, result):
    meter({"hardware": "C1.w", "firmware_version": stored}, values={"firmware_version": fetched})
    backend.clear_requests()
    assert syncer(Nuthrax).fetch_metrics() == result
    assert backend.requests[0].param("select") == "firmware_version,serial"
    if result == NOTHING:
        assert logs == []
    else:
        assert [(r["event"], r["log_level"], r["new_firmware_version"]) for r in logs] == [
            ("update firmware_version", "info", fetched)
        ]


@pytest.mark.parametrize(
    "cls, column", [(Garnock, "prepay_enabled"), (Quillane, "daylight_savings_correction_enabled")]
)
@pytest.mark.parametrize("hardware, stored, fetched", [("C1.w", True, True), ("B1.w", True, False), ("C1.w", None, True)])
def test_flags_are_written_every_time(meter, syncer, meter_calls, logs, cls, column, hardware, stored, fetched):
    meter({"hardware": hardware, column: stored}, values={column: fetched})
    assert syncer(cls).fetch_metrics() == registry(column, fetched)
    assert meter_calls() == [column]
    assert logs == []


@pytest.mark.parametrize("cls", [Garnock, Quillane])
@pytest.mark.parametrize("hardware", ["P1.ax", "P1.cx"])
def test_flags_skip_three_phase_meters(meter, syncer, meter_calls, cls, hardware):
    meter({"hardware": hardware})
    assert syncer(cls).fetch_metrics() == NOTHING
    assert meter_calls() == []


@pytest.mark.parametrize("cls", [Gorvath, Garnock, Quillane])
def test_an_empty_hardware_column_fails_before_the_meter_is_asked(meter, syncer, meter_calls, cls):
    meter({"hardware": None})
    with pytest.raises(TypeError, match="'hardware'"):
        syncer(cls).fetch_metrics()
    assert meter_calls() == []


@pytest.mark.parametrize("cls", [Gorvath, Ivorne, Nuthrax, Garnock, Quillane])
def test_a_meter_without_a_registry_row(meter, syncer, meter_calls, cls):
    meter(None)
    with pytest.raises(LookupError, match="no meter_registry row has the id 'rm-1'"):
        syncer(cls).fetch_metrics()
    assert meter_calls() == []
