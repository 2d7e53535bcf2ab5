import datetime
from decimal import Decimal

import pytest

import tarv_dedivo.jobs.halvesk as halvesk
from tarv_dedivo.jobs.halvesk import HalveskJob
from tarv_dedivo.util.supabase import supa_client

TOKEN = "73914582061937452810"


@pytest.fixture
def topup(backend):
    """One pending top-up row in the local backend."""
    backend.seed("tenvar", "meters", [{"id": "meter-1", "serial": "EML2201000001"}])
    backend.seed(
        "tenvar",
        "topups",
        [{"id": "topup-1", "meter": "meter-1", "token": TOKEN, "status": "wait_token_push"}],
    )
    return backend


def make_job(backend, mediator_address, supabase=None):
    if supabase is None:
        supabase = supa_client(backend.url, backend.anon_key, backend.role_keys["tenvar"], schema="tenvar")
    return HalveskJob(
        topup_id="topup-1", meter_id="meter-1", token=TOKEN, mediator_address=mediator_address, supabase=supabase
    )


def stored(backend):
    (row,) = [r for r in backend.rows("tenvar", "topups") if r["id"] == "topup-1"]
    return row


def assert_local_iso(text):
    moment = datetime.datetime.fromisoformat(text)
    assert moment.tzinfo is None
    assert abs(datetime.datetime.now() - moment) < datetime.timedelta(minutes=1)


@pytest.mark.parametrize(
    "meter, status, notes, tokens_sent",
    [
        ({"balance": "10.00", "token_rise": "5.00"}, "completed", "Balance increased: 10.00 -> 15.00", 1),
        ({"balance": "10.00", "token_rise": "0"}, "failed_token_push", "Balance did not increase: 10.00 -> 10.00", 1),
        ({"balance": "10.00", "token_rise": "-0.50"}, "failed_token_push", "Balance did not increase: 10.00 -> 9.50", 1),
        (
            {"failures": {"prepay_balance": [("E_BUSY", "meter busy")]}},
            "failed_token_push",
            "Failed to check initial balance",
            0,
        ),
        (
            {"failures": {"prepay_balance": [None, ("E_BUSY", "meter busy")]}},
            "failed_token_push",
            "Failed to check updated balance",
            1,
        ),
        (
            {"failures": {"prepay_send_token": ("E_TOKEN", "Token rejected")}},
            "failed_token_push",
            "Mediator error: Token rejected",
            0,
        ),
        ({"failures": {"prepay_send_token": ("E_TOKEN", "")}}, "failed_token_push", "Mediator error: ", 0),
    ],
)
def test_each_outcome_lands_in_the_row(topup, mediator, logs, meter, status, notes, tokens_sent):
    scripted = mediator.add_meter("meter-1", **meter)
    result = make_job(topup, mediator.address).push()

    row = stored(topup)
    assert (row["status"], row["notes"]) == (status, notes)
    assert result is (status == "completed")
    assert_local_iso(row["updated_at"])
    if status == "completed":
        assert_local_iso(row["used_at"])
    else:
        assert row["used_at"] is None
    assert scripted.tokens == [TOKEN] * tokens_sent
    assert len(mediator.calls_of("meter-1", "prepay_send_token")) == (0 if "Failed to check initial" in notes else 1)
    assert TOKEN not in repr(logs)
    assert all(record["topup_id"] == "topup-1" and record["meter_id"] == "meter-1" for record in logs)
    assert logs[-1]["event"] == "Updated topup status"
    assert (logs[-1]["status"], logs[-1]["notes"]) == (status, notes)


def test_log_lines_of_a_proven_push(topup, mediator, logs):
    mediator.add_meter("meter-1", balance="10.00", token_rise="5.00")
    make_job(topup, mediator.address).push()
    assert [(r["event"], r["log_level"], r.get("balance")) for r in logs] == [
        ("Initial balance checked", "info", Decimal("10.00")),
        ("Token sent", "info", None),
        ("Updated balance checked", "info", Decimal("15.00")),
        ("Updated topup status", "info", None),
    ]
    assert all(r["mediator_address"] == mediator.address for r in logs)


def test_failures_are_logged_with_their_traceback(topup, mediator, logs):
    mediator.add_meter("meter-1", failures={"prepay_balance": [None, ("E1", "gone")], "prepay_send_token": None})
    make_job(topup, mediator.address).push()
    (failure,) = [r for r in logs if r["log_level"] == "error"]
    assert failure["event"] == "Failed to check balance"
    assert str(failure["error"]) == "gone"
    assert isinstance(failure["exception"], list) and "Yelverin" in failure["exception"][-1]


@pytest.mark.parametrize(
    "meter, event, note_start",
    [
        ({"failures": {"prepay_send_token": ("E_TOKEN", "Token rejected")}}, "Mediator client failure", "Mediator error: "),
        ({"broken": {"prepay_send_token"}}, "Unknown failure during token push", "Error: "),
    ],
)
def test_guard_logs_and_records(topup, mediator, logs, meter, event, note_start):
    mediator.add_meter("meter-1", **meter)
    assert make_job(topup, mediator.address).push() is False
    errors = [r for r in logs if r["log_level"] == "error"]
    assert [r["event"] for r in errors] == [event]
    assert errors[0]["exception"] and isinstance(errors[0]["exception"], list)
    assert stored(topup)["notes"].startswith(note_start)
    assert TOKEN not in repr(logs)


def test_unreachable_mediator_sends_nothing(topup, logs):
    assert make_job(topup, "127.0.0.1:9").push() is False
    assert stored(topup)["notes"] == "Failed to check initial balance"


def test_backend_rejecting_the_completed_write_records_a_failure(topup, mediator, monkeypatch):
    mediator.add_meter("meter-1", balance="1", token_rise="1")
    original = HalveskJob._update_status

    def rejecting(self, status, notes, mark_used=False):
        if status == "completed":
            raise RuntimeError("row rejected")
        return original(self, status, notes, mark_used)

    monkeypatch.setattr(HalveskJob, "_update_status", rejecting)
    assert make_job(topup, mediator.address).push() is False
    row = stored(topup)
    assert (row["status"], row["notes"], row["used_at"]) == ("failed_token_push", "Error: row rejected", None)


def test_backend_unreachable_leaves_the_row_and_reports(topup, mediator, monkeypatch):
    mediator.add_meter("meter-1", balance="1", token_rise="1")
    reported = []
    monkeypatch.setattr(halvesk, "handle_supabase_faliure", lambda log, error: reported.append((log, error)))
    dead = supa_client("http://127.0.0.1:9", topup.anon_key, topup.role_keys["tenvar"], schema="tenvar")
    job = make_job(topup, mediator.address, supabase=dead)

    assert job.push() is False
    (log, error), = reported
    assert log is job.log
    assert type(error).__name__ == "ConnectError"
    assert stored(topup)["status"] == "wait_token_push"


def test_update_status_writes_and_answers(topup, mediator):
    mediator.add_meter("meter-1")
    job = make_job(topup, mediator.address)
    assert job._update_status("completed", "by hand", mark_used=1) is True
    assert stored(topup)["used_at"] is not None
    assert job._update_status("failed_token_push", "again") is False
    with pytest.raises(TypeError, match="Argument 'notes'"):
        job._update_status("completed", None)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("topup-1",), {}, "takes 1 positional argument but 2 were given"),
        ((), {"topup_id": 1}, "Argument 'topup_id' has incorrect type (expected str, got int)"),
        ((), {"meter_id": None}, "Argument 'meter_id' has incorrect type (expected str, got NoneType)"),
        ((), {"token": b"1"}, "Argument 'token' has incorrect type (expected str, got bytes)"),
        ((), {"mediator_address": 50051}, "Argument 'mediator_address' has incorrect type (expected str, got int)"),
        ((), {"supabase": None, "extra": 1}, "got an unexpected keyword argument 'extra'"),
    ],
)
def test_constructor_refusals(args, kwargs, message):
    values = {"topup_id": "t", "meter_id": "m", "token": "x", "mediator_address": "a:1", "supabase": None}
    if args:
        values.pop("topup_id")
    values.update(kwargs)
    with pytest.raises(TypeError) as caught:
        HalveskJob(*args, **values)
    assert message in str(caught.value)


def test_mediator_client_is_made_with_keywords(monkeypatch):
    made = []
    monkeypatch.setattr(halvesk, "DedivoMediatorClient", lambda **kw: made.append(kw) or "client")
    job = HalveskJob(topup_id="t", meter_id="m", token="x", mediator_address="a:1", supabase=None)
    assert made == [{"mediator_address": "a:1", "meter_id": "m"}]
    assert job.dedivo_client == "client"


def test_a_failing_record_inside_the_guard_reaches_the_caller(topup, mediator, monkeypatch):
    mediator.add_meter("meter-1", balance="1", token_rise="1")

    def always_rejecting(self, status, notes, mark_used=False):
        raise RuntimeError("row rejected: " + status)

    monkeypatch.setattr(HalveskJob, "_update_status", always_rejecting)
    with pytest.raises(RuntimeError, match="^row rejected: failed_token_push$"):
        make_job(topup, mediator.address).push()
