import datetime

import pytest

import tarv_dedivo.jobs.astrov as astrov
import tarv_dedivo.sync as sync
from tarv_dedivo.jobs.astrov import AstrovJob, find_syncer_class
from tarv_dedivo.mediator.client import DedivoMediatorClient
from tarv_dedivo.sync import Vintor
from tarv_dedivo.sync.syncer_base import SyncerBase, UpdatesTuple

METER = "rm-1"


def settings(backend, **changes):
    values = {
        "meter_id": METER,
        "supabase_url": backend.url,
        "supabase_key": backend.anon_key,
        "vantle_role_key": backend.role_keys["vantle"],
        "run_frequency": "hourly",
    }
    values.update(changes)
    return values


@pytest.fixture
def job(backend, mediator):
    backend.seed("vantle", "meter_registry", [{"id": METER, "hardware": "C1.w", "serial": "EML0"}])
    mediator.add_meter(METER)
    return AstrovJob(**settings(backend, mediator_address=mediator.address))


def enable(backend, *names, run_frequency="hourly", enabled=True):
    backend.seed(
        "vantle", "meter_metrics", [{"name": n, "run_frequency": run_frequency, "enabled": enabled} for n in names]
    )


def metric_values(backend):
    return {r["name"]: r["value"] for r in backend.rows("vantle", "meter_metric_values")}


# -- construction --


def test_the_job_holds_the_meters_clients(backend):
    job = AstrovJob(**settings(backend))
    assert (job.meter_id, job.mediator_address, job.run_frequency) == (METER, "0.0.0.0:50051", "hourly")
    assert (job.supabase_url, job.supabase_key, job.vantle_role_key) == (
        backend.url,
        backend.anon_key,
        backend.role_keys["vantle"],
    )
    assert isinstance(job.dedivo_client, DedivoMediatorClient)
    assert (job.dedivo_client.mediator_address, job.dedivo_client.meter_id) == ("0.0.0.0:50051", METER)
    assert job.supabase.postgrest.session.headers["authorization"] == "Bearer " + backend.role_keys["vantle"]


def test_the_logger_carries_the_meter_and_its_mediator(job, logs):
    job.log.info("hello")
    assert (logs[0]["meter_id"], logs[0]["mediator_address"]) == (METER, job.mediator_address)


@pytest.mark.parametrize(
    "name", ["meter_id", "mediator_address", "supabase_url", "supabase_key", "vantle_role_key", "run_frequency"]
)
@pytest.mark.parametrize("value, kind", [(7, "int"), (None, "NoneType")])
def test_every_argument_must_be_text(backend, name, value, kind):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {kind}\)$"):
        AstrovJob(**settings(backend, **{name: value}))


def test_arguments_are_keyword_only(backend):
    values = settings(backend)
    with pytest.raises(TypeError, match="positional"):
        AstrovJob(values.pop("meter_id"), **values)


# -- finding a syncer class --


@pytest.mark.parametrize(
    "name, found",
    [
        ("Vintor", Vintor),
        ("Brixane", sync.Brixane),
        ("vintor", None),
        ("VINTOR", None),
        ("Vin", None),
        ("Vintors", None),
        ("", None),
        ("syncer_base", None),
        (None, None),
        (3, None),
    ],
)
def test_find_syncer_class_by_exact_name(name, found):
    assert find_syncer_class(name) is found


SYNCER_NAMES = [
    "Vintor", "Ellisand", "Gorvath", "Ivorne", "Jastrell", "Brixane", "Lorrimax", "Morvale",
    "Nuthrax", "Garnock", "Penwarde", "Quillane", "Rostrel", "Cardenne", "Vardane",
]  # fmt: skip


@pytest.mark.parametrize("name", SYNCER_NAMES)
def test_a_submodule_of_the_package_is_no_syncer(name):
    module = getattr(sync, name.lower())
    assert module.__name__ == f"tarv_dedivo.sync.{name.lower()}"
    assert find_syncer_class(name.lower()) is None
    assert find_syncer_class(name) is getattr(module, name)


def test_find_syncer_class_lists_the_package_anew(monkeypatch):
    marker = object()
    monkeypatch.setattr(sync, "Extra", marker, raising=False)
    assert find_syncer_class(name="Extra") is marker


# -- running the enabled metrics --


class Recording(SyncerBase):
    """Notes each construction and sync; the syncer named in `failing` fails."""

    seen = []
    failing = None

    def fetch_metrics(self):
        return UpdatesTuple(None, None)

    def sync(self):
        name = type(self).__name__
        Recording.seen.append((name, self.meter_id))
        if name == Recording.failing:
            raise RuntimeError(f"{name} broke")


@pytest.fixture
def recording(monkeypatch):
    Recording.seen = []
    Recording.failing = None
    for name in ("First", "Second", "Third"):
        monkeypatch.setattr(sync, name, type(name, (Recording,), {}), raising=False)
    return Recording


def test_no_enabled_metric(job, backend, mediator, logs, recording):
    enable(backend, "First", enabled=False)
    enable(backend, "Second", run_frequency="daily")
    assert job.sync() is None
    assert recording.seen == []
    assert logs == []
    assert mediator.calls == []


def test_a_failing_metric_does_not_stop_the_others(job, backend, logs, recording):
    enable(backend, "First", "Second", "Third")
    recording.failing = "Second"
    assert job.sync() is None
    assert recording.seen == [("First", METER), ("Second", METER), ("Third", METER)]
    (error,) = logs
    assert (error["event"], error["log_level"]) == ("failure occurred syncing metric Second", "error")
    assert str(error["error"]) == "Second broke"
    assert isinstance(error["exception"], list) and "RuntimeError: Second broke" in error["exception"][-1]
    assert (error["meter_id"], error["mediator_address"]) == (METER, job.mediator_address)


@pytest.mark.parametrize("name", ["Nope", "first", "syncer_base", "vintor"])
def test_a_name_the_package_lacks(job, backend, logs, recording, name):
    enable(backend, name, "Third")
    job.sync()
    assert recording.seen == [("Third", METER)]
    assert [(r["event"], type(r["error"])) for r in logs] == [(f"failure occurred syncing metric {name}", TypeError)]


class ShownAs(str):
    def __str__(self):
        return "shown"


def test_the_logged_name_is_its_str(job, logs, monkeypatch):
    class Metrics:
        data = [{"name": ShownAs("Nope")}]

        def __getattr__(self, name):
            return lambda *args, **kwargs: self

    monkeypatch.setattr(job, "supabase", Metrics())
    job.sync()
    assert [r["event"] for r in logs] == ["failure occurred syncing metric shown"]


def test_a_syncer_that_cannot_be_constructed(job, backend, logs, monkeypatch, recording):
    monkeypatch.setattr(sync, "First", lambda: None, raising=False)
    enable(backend, "First", "Third")
    job.sync()
    assert recording.seen == [("Third", METER)]
    assert [r["event"] for r in logs] == ["failure occurred syncing metric First"]


def test_each_sync_reads_the_metrics_again(job, backend, recording):
    enable(backend, "First")
    backend.clear_requests()
    job.sync()
    enable(backend, "Third")
    job.sync()
    reads = [r for r in backend.requests if r.table == "meter_metrics"]
    assert len(reads) == 2
    assert [(k, v) for k, v in reads[0].params if k != "select"] == [("enabled", "eq.true"), ("run_frequency", "eq.hourly")]
    assert reads[0].param("select") == "*"
    assert recording.seen == [("First", METER), ("First", METER), ("Third", METER)]


def test_backend_unreachable(mediator, monkeypatch, recording):
    reported = []
    monkeypatch.setattr(astrov, "handle_supabase_faliure", lambda log, error: reported.append((log, error)))
    job = AstrovJob(
        meter_id=METER,
        mediator_address=mediator.address,
        supabase_url="http://127.0.0.1:9",
        supabase_key="anon",
        vantle_role_key="role",
        run_frequency="hourly",
    )
    assert job.sync() is None
    ((log, error),) = reported
    assert log is job.log
    assert type(error).__name__ == "ConnectError"
    assert recording.seen == [] and mediator.calls == []


def test_backend_unreachable_is_reported_on_the_jobs_logger(mediator, logs):
    job = AstrovJob(meter_id=METER, supabase_url="http://127.0.0.1:9", supabase_key="a", vantle_role_key="r", run_frequency="x")
    job.sync()
    assert [(r["event"], r["meter_id"]) for r in logs] == [("Supabase connection failure", METER)]


def test_other_backend_failures_reach_the_caller(backend, recording):
    job = AstrovJob(**settings(backend, vantle_role_key="wrong"))
    with pytest.raises(Exception, match="401|JWT|role|key|nauthori"):
        job.sync()
    assert recording.seen == []


# -- one meter synced end to end --


def test_one_meter_synced_through_the_mediator(backend, mediator, logs):
    backend.seed(
        "vantle",
        "meter_registry",
        [{"id": METER, "serial": "EML0", "hardware": None, "firmware_version": "1.0", "prepay_enabled": False}],
    )
    base = 850_000_000
    mediator.add_meter(
        METER,
        balance="12.50",
        clock_offset=-7.2,
        events=[{"timestamp": base + i, "event_id": i % 3, "event_set": 1} for i in range(12)],
        failures={"csq": ("E_MODEM", "modem asleep")},
    )
    enable(backend, "Ivorne", "Gorvath", "Nuthrax", "Garnock", "Vardane", "Lorrimax", "Ellisand", "Brixane", "Vintor")
    enable(backend, "Jastrell", run_frequency="daily")
    enable(backend, "Morvale", enabled=False)

    AstrovJob(**settings(backend, mediator_address=mediator.address)).sync()

    (row,) = backend.rows("vantle", "meter_registry")
    assert (row["hardware"], row["serial"], row["firmware_version"], row["prepay_enabled"]) == (
        "C1.w",
        "EML2201000001",
        "1.4.2",
        True,
    )
    values = metric_values(backend)
    assert set(values) == {
        "balance",
        "import_a",
        "import_b",
        "export_a",
        "export_b",
        "clock_time_diff_seconds",
        "clock_time_diff_synced_at",
    }
    assert values["balance"] == "12.50" and values["import_a"] == "1520.25"
    assert values["clock_time_diff_seconds"] in (7, 8)
    events = backend.rows("vantle", "meter_event_log")
    assert len(events) == 8  # 12 events, the 4 with id 0 left out
    assert all(e["meter_id"] == METER and e["event_type"] in (1, 2) for e in events)
    assert {e["timestamp"] for e in events} <= {
        (datetime.datetime(2000, 1, 1, tzinfo=datetime.UTC) + datetime.timedelta(seconds=base + i)).isoformat()
        for i in range(12)
    }
    operations = [op for _, op, _ in mediator.calls_of(METER)]
    assert "instantaneous_voltage" not in operations and "backlight" not in operations
    errors = [r for r in logs if r["log_level"] == "error"]
    assert [r["event"] for r in errors] == ["failure occurred syncing metric Vardane"]
