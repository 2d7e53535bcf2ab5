"""The future tariff update: one tariff record written to one meter through the simulated mediator."""

import datetime
import inspect
import traceback
from collections import OrderedDict
from decimal import Decimal

import pytest
from supabase import Client

import tarv_dedivo.jobs.bellweth as bellweth
from tarv_dedivo.jobs.bellweth import BellwethJob
from tarv_dedivo.util.supabase import supa_client
from tests.rig.mediator import FutureTariff

METER = "rm-7"
SERIAL = "EML2207000007"
UTC = datetime.timezone.utc
UNKNOWN = "Unknown failure during future tariff update"
AMOUNT_KEYS = (
    "customer_standing_charge",
    "customer_unit_rate",
    "emergency_credit",
    "ecredit_button_threshold",
    "debt_recovery_rate",
)


def a_tariff(**changes):
    tariff = {
        "meter_id": METER,
        "serial": SERIAL,
        "tariff_period_start": "2025-08-01",
        "customer_standing_charge": 0.45,
        "customer_unit_rate": "0.2875",
        "emergency_credit": 10,
        "ecredit_button_threshold": Decimal("2.50"),
        "debt_recovery_rate": 0.1,
        "name": "ignored",
    }
    tariff.update(changes)
    return tariff


@pytest.fixture
def client(backend):
    return supa_client(backend.url, backend.anon_key, backend.role_keys["vantle"])


@pytest.fixture
def make_job(mediator, client):
    """A job on the simulated mediator's meter METER."""
    mediator.add_meter(METER)

    def make(tariff, address=None):
        return BellwethJob(tariff=tariff, mediator_address=address or mediator.address, supabase=client)

    return make


def written(mediator):
    return mediator.meters[METER].values.get("future_tariffs", [])


def exact(values):
    """Decimals compared with their exponent (12.50 is not 12.5 here)."""
    return [(type(v), str(v)) for v in values]


# ---------------------------------------------------------------- writes --


def test_a_tariff_reaches_the_meter_as_midnight_utc_and_exact_decimals(make_job, mediator, backend, logs):
    job = make_job(a_tariff())
    assert job.update() is True

    (tariff,) = written(mediator)
    assert tariff.start == datetime.datetime(2025, 8, 1, tzinfo=UTC)
    assert tariff.start.isoformat() == "2025-08-01T00:00:00+00:00"
    amounts = [getattr(tariff, name) for name in list(FutureTariff.__dataclass_fields__)[1:]]
    assert exact(amounts) == exact(
        [Decimal("0.45"), Decimal("0.2875"), Decimal("10"), Decimal("2.50"), Decimal("0.1")]
    )
    assert [(r["event"], r["log_level"]) for r in logs] == [("future tariff set", "info")]
    assert {k: logs[0][k] for k in ("serial", "meter_id", "mediator_address")} == {
        "serial": SERIAL,
        "meter_id": METER,
        "mediator_address": mediator.address,
    }
    assert backend.requests == []  # the backend client is only kept


class Amount(str):
    """An amount held as words, whose str() is its figure."""

    def __str__(self):
        return {"twelve": "12"}[super().__str__()]


@pytest.mark.parametrize(
    "value, expected",
    [
        (12.5, "12.5"),
        ("12.5", "12.5"),
        (12, "12"),
        (0.1, "0.1"),  # the float's shortest text, not its binary value
        (1e-7, "1E-7"),
        ("0.10", "0.10"),
        (-3, "-3"),
        (Decimal("7.000"), "7.000"),
        (10**20, "100000000000000000000"),
        (Amount("twelve"), "12"),  # text with its own str()
    ],
)
def test_each_amount_is_the_decimal_of_its_text_form(monkeypatch, value, expected):
    sent = []

    class RecordingClient:
        def __init__(self, **keywords):
            pass

        def tariffs_future_write(self, *args):
            sent.append(args)

    monkeypatch.setattr(bellweth, "DedivoMediatorClient", RecordingClient)
    tariff = a_tariff(**{key: value for key in AMOUNT_KEYS})
    assert BellwethJob(tariff=tariff, mediator_address="m:1", supabase=None).update() is True

    ((start, *amounts),) = sent
    assert start.tzinfo is UTC and (start.hour, start.minute, start.second) == (0, 0, 0)
    assert exact(amounts) == [(Decimal, expected)] * 5


def test_every_update_reads_the_tariff_again_and_sends_it(make_job, mediator, logs):
    tariff = a_tariff()
    job = make_job(tariff)
    assert job.update() is True
    tariff["customer_unit_rate"] = "0.30"
    tariff["tariff_period_start"] = "2025-09-01"
    assert job.update() is True

    first, second = written(mediator)
    assert (first.unit_rate, second.unit_rate) == (Decimal("0.2875"), Decimal("0.30"))
    assert second.start == datetime.datetime(2025, 9, 1, tzinfo=UTC)
    assert [r["event"] for r in logs] == ["future tariff set"] * 2


# -------------------------------------------------------------- failures --


@pytest.mark.parametrize(
    "changes, error_kind",
    [
        ({"customer_standing_charge": None}, "InvalidOperation"),
        ({"customer_unit_rate": "twelve"}, "InvalidOperation"),
        ({"emergency_credit": ""}, "InvalidOperation"),
        ({"ecredit_button_threshold": [1]}, "InvalidOperation"),
        ({"debt_recovery_rate": "NaN"}, "ValueError"),  # not a number a meter can charge
        ({"debt_recovery_rate": float("inf")}, "ValueError"),
        ({"customer_unit_rate": "-Infinity"}, "ValueError"),
        ({"tariff_period_start": "2025-08-01T00:00:00"}, "ValueError"),
        ({"tariff_period_start": "2025-08-01 00:00"}, "ValueError"),
        ({"tariff_period_start": "01-08-2025"}, "ValueError"),
        ({"tariff_period_start": "2025-02-30"}, "ValueError"),
        ({"tariff_period_start": None}, "TypeError"),
        ({"tariff_period_start": datetime.date(2025, 8, 1)}, "TypeError"),
    ],
)
def test_an_unusable_tariff_is_logged_and_never_sent(make_job, mediator, logs, changes, error_kind):
    assert make_job(a_tariff(**changes)).update() is False
    assert mediator.calls_of(METER) == []
    (record,) = logs
    assert (record["event"], record["log_level"]) == (UNKNOWN, "error")
    assert type(record["error"]).__name__ == error_kind
    assert record["exception"] == traceback.format_exception(record["error"])
    assert (record["serial"], record["meter_id"]) == (SERIAL, METER)


@pytest.mark.parametrize("missing", ["tariff_period_start", *AMOUNT_KEYS])
def test_a_missing_key_is_logged_and_never_sent(make_job, mediator, logs, missing):
    tariff = a_tariff()
    del tariff[missing]
    assert make_job(tariff).update() is False
    assert mediator.calls_of(METER) == []
    assert [(r["event"], type(r["error"]).__name__) for r in logs] == [(UNKNOWN, "KeyError")]


@pytest.mark.parametrize(
    "meter, event, error_kind",
    [
        ({"failures": {"tariffs_future_write": ("E_TARIFF", "tariff refused")}}, "Mediator client failure", "Yelverin"),
        ({"broken": {"tariffs_future_write"}}, UNKNOWN, "RemoteProtocolError"),
    ],
)
def test_a_failed_write_is_logged_and_answers_false(mediator, client, logs, meter, event, error_kind):
    mediator.add_meter(METER, **meter)
    job = BellwethJob(tariff=a_tariff(), mediator_address=mediator.address, supabase=client)
    assert job.update() is False
    assert len(mediator.calls_of(METER, "tariffs_future_write")) == 1
    (record,) = logs
    assert (record["event"], record["log_level"], type(record["error"]).__name__) == (event, "error", error_kind)
    assert isinstance(record["exception"], list) and error_kind in record["exception"][-1]
    assert record["mediator_address"] == mediator.address
    assert written(mediator) == []


def test_an_unreachable_mediator_answers_false(client, logs):
    job = BellwethJob(tariff=a_tariff(), mediator_address="127.0.0.1:9", supabase=client)
    assert job.update() is False
    assert [(r["event"], type(r["error"]).__name__) for r in logs] == [(UNKNOWN, "ConnectError")]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_interrupts_and_exit_requests_are_not_caught(monkeypatch, logs, stop):
    class StoppingClient:
        def __init__(self, **keywords):
            pass

        def tariffs_future_write(self, *args):
            raise stop()

    monkeypatch.setattr(bellweth, "DedivoMediatorClient", StoppingClient)
    with pytest.raises(stop):
        BellwethJob(tariff=a_tariff(), mediator_address="m:1", supabase=None).update()
    assert logs == []


# ----------------------------------------------------------- constructor --


def test_the_job_keeps_its_inputs_and_makes_its_client(monkeypatch):
    made = []
    monkeypatch.setattr(bellweth, "DedivoMediatorClient", lambda **keywords: made.append(keywords) or "client")
    tariff, supabase = a_tariff(), object()
    job = BellwethJob(tariff=tariff, mediator_address="10.0.0.1:50051", supabase=supabase)

    assert list(vars(job)) == ["tariff", "mediator_address", "supabase", "dedivo_client", "log"]
    assert job.tariff is tariff and job.supabase is supabase and job.dedivo_client == "client"
    assert made == [{"mediator_address": "10.0.0.1:50051", "meter_id": METER}]


@pytest.mark.parametrize(
    "args, keywords, error, message",
    [
        ((a_tariff(),), {}, TypeError, "takes 1 positional argument but 2 were given"),
        ((), {"tariff": None}, TypeError, "Argument 'tariff' has incorrect type (expected dict, got NoneType)"),
        ((), {"tariff": OrderedDict(a_tariff())}, TypeError, "(expected dict, got collections.OrderedDict)"),
        ((), {"mediator_address": None}, TypeError, "Argument 'mediator_address' has incorrect type"),
        ((), {"mediator_address": 50051}, TypeError, "Argument 'mediator_address' has incorrect type"),
        ((), {"supabase": "drop"}, TypeError, "missing 1 required keyword-only argument: 'supabase'"),
        ((), {"tariff": {"serial": SERIAL}}, KeyError, "meter_id"),
        ((), {"tariff": {"meter_id": METER}}, KeyError, "serial"),
    ],
)
def test_constructor_refusals(logs, args, keywords, error, message):
    values = {"tariff": a_tariff(), "mediator_address": "m:1", "supabase": None}
    if args:
        values.pop("tariff")
    values.update(keywords)
    if values.get("supabase") == "drop":
        values.pop("supabase")
    with pytest.raises(error) as caught:
        BellwethJob(*args, **values)
    assert message in str(caught.value)
    assert logs == []


def test_documented_signatures_and_description():
    assert str(inspect.signature(BellwethJob)) == "(*, tariff, mediator_address, supabase)"
    assert str(inspect.signature(BellwethJob.update)) == "(self)"
    assert inspect.getdoc(BellwethJob.update).splitlines() == [
        "Update the future tariff on the meter.",
        "Returns True if successful, False if failed.",
    ]
    assert BellwethJob.__module__ == "tarv_dedivo.jobs.bellweth"
    assert bellweth.SupabaseClient is Client
