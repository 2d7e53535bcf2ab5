"""The failed mediator recovery job, `python -m tarv_dedivo.jobs.quenth --esco CODE`.

The exits that need no wait run as real processes. Recoveries run in this process
against the local Fly API with `time.sleep` replaced, so that the 20-second wait and
the 10-second retry waits are recorded instead of waited for.
"""

import inspect

import pytest

from tests.jobs.conftest import FLY_APP, FLY_IMAGE
from tests.rig.fly import LOST_ANSWER

PROGRAM = "tarv_dedivo.jobs.quenth"
DESTROY_FAILED = "destroy failed (possibly failed if no response)"
CREATE_FAILED = "create failed (possibly failed if no response)"
RECOVERY_FAILED = "failure occured recovering machine"
MACHINES = f"/v1/apps/{FLY_APP}/machines"


def add_mediator(fly, serial, state="failed", name=None, port=50051, metadata=None, services=None):
    """Seeds the mediator machine of one meter; returns its id."""
    if metadata is None:
        metadata = {"meter_id": f"rm-{serial}", "dedivo_host": f"192.0.2.{len(fly.machines(FLY_APP)) + 10}"}
    return fly.add_machine(FLY_APP, name or "mediator-" + serial, state=state, port=port, metadata=metadata,
                           services=services)


def by_name(fly):
    return {m["name"]: m for m in fly.machines(FLY_APP)}


# ------------------------------------------------------------ as a program --


def test_missing_esco_is_refused_before_the_environment_is_checked(run_program, backend, fly):
    run = run_program(PROGRAM, env={"SUPABASE_URL": None})
    assert run.returncode == 2
    assert "usage: python -m tarv_dedivo.jobs.quenth [-h] --esco ESCO" in run.stderr
    assert "the following arguments are required: --esco" in run.stderr
    assert run.logs == []
    assert backend.requests == [] and fly.requests == []


@pytest.mark.parametrize(
    "env, code, message",
    [
        ({"SUPABASE_URL": None}, 2, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."),
        ({"SUPABASE_ANON_KEY": ""}, 2, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."),
        ({"VANTLE_ROLE_KEY": "", "FLY_API_TOKEN": None}, 3, "Environment variable VANTLE_ROLE_KEY not set."),
        ({"FLY_API_TOKEN": "", "TARV_DEDIVO_IMAGE": None}, 4, "Environment variable FLY_API_TOKEN not set."),
        ({"TARV_DEDIVO_IMAGE": None}, 5, "Environment variable TARV_DEDIVO_IMAGE not set."),
        ({"TARV_DEDIVO_IMAGE": ""}, 5, "Environment variable TARV_DEDIVO_IMAGE not set."),
    ],
)
def test_incomplete_environment_ends_with_the_first_failing_checks_status(run_program, backend, fly, env, code,
                                                                          message):
    add_mediator(fly, "EML0001")
    run = run_program(PROGRAM, "--esco", "north", env=env)
    assert run.returncode == code
    assert run.events() == [message]
    assert run.logs[0]["level"] == "error" and run.logs[0]["esco"] == "north"
    assert backend.requests == [] and fly.requests == []


def test_nothing_failed_ends_with_status_0_without_finishing(run_program, fly):
    # Only the exact failed-state text selects a machine.
    for serial, state in [("EML1", "started"), ("EML2", "stopped"), ("EML3", None), ("EML4", "FAILED"),
                          ("EML5", "failed ")]:
        add_mediator(fly, serial, state=state)
    before = fly.machines(FLY_APP)

    run = run_program(PROGRAM, "--esco", "north")

    assert run.returncode == 0, run.stderr
    assert run.events() == [
        "starting ...",
        f"app is {FLY_APP}",
        "failed state machine records [[]]",
        "0 machines in failed state",
    ]
    assert {r["esco"] for r in run.logs} == {"north"}
    assert fly.requests == [("GET", MACHINES)]
    assert fly.machines(FLY_APP) == before


def test_a_worker_count_that_is_no_whole_number_fails_the_import(run_program, backend, fly):
    add_mediator(fly, "EML0001")
    run = run_program(PROGRAM, "--esco", "north", env={"MAX_PARALLEL_JOBS": "five"})
    assert run.returncode == 1
    assert "ValueError: invalid literal for int()" in run.stderr
    assert run.logs == [] and backend.requests == [] and fly.requests == []


# ------------------------------------------------------------ in process --


@pytest.fixture
def quenth(backend, fly_settings, monkeypatch):
    """The module, its settings pointed at the local backend and Fly API."""
    from tarv_dedivo.jobs import quenth

    monkeypatch.setattr(quenth, "supabase_url", backend.url)
    monkeypatch.setattr(quenth, "supabase_key", backend.anon_key)
    monkeypatch.setattr(quenth, "vantle_role_key", backend.role_keys["vantle"])
    monkeypatch.setattr(quenth, "env_code", None)
    for key, value in fly_settings.items():
        monkeypatch.setenv(key, value)
    return quenth


@pytest.fixture
def job(quenth):
    return quenth.QuenthJob(esco="north")


def recovery_errors(logs):
    return [r for r in logs if r["event"] == RECOVERY_FAILED]


@pytest.mark.parametrize(
    "seen_by_module, code, message",
    [
        ({"TARV_DEDIVO_IMAGE": FLY_IMAGE}, 4, "Environment variable FLY_API_TOKEN not set."),
        ({"FLY_API_TOKEN": "rig-fly-token"}, 5, "Environment variable TARV_DEDIVO_IMAGE not set."),
        ({"FLY_API_TOKEN": "rig-fly-token", "TARV_DEDIVO_IMAGE": FLY_IMAGE}, None, None),
    ],
    ids=["token-only-in-the-process", "image-only-in-the-process", "both-only-in-the-module"],
)
def test_the_fly_settings_are_checked_through_the_modules_os(quenth, logs, monkeypatch, seen_by_module, code,
                                                             message):
    # The process environment holds exactly the variables the module's `os` lacks.
    import types

    for name in ("FLY_API_TOKEN", "TARV_DEDIVO_IMAGE"):
        if name in seen_by_module:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, "set-in-the-process")
    environ = dict(seen_by_module)
    monkeypatch.setattr(quenth, "os", types.SimpleNamespace(environ=environ))

    if code is None:
        quenth.QuenthJob(esco="north")
        assert [r for r in logs if r["log_level"] == "error"] == []
    else:
        with pytest.raises(SystemExit) as exited:
            quenth.QuenthJob(esco="north")
        assert exited.value.code == code
        assert [(r["log_level"], r["event"], r["esco"]) for r in logs] == [("error", message, "north")]


def test_construction_hands_the_esco_and_deployment_to_the_adapter_factory(quenth, monkeypatch):
    from tarv_dedivo.orchestrate.adapter.fly_adapter import FlyAdapter

    asked = []
    factory = quenth.get_instance
    monkeypatch.setattr(quenth, "get_instance", lambda **keywords: asked.append(keywords) or factory(**keywords))

    job = quenth.QuenthJob("north")

    assert asked == [{"esco": "north", "env": None}]
    assert list(vars(job)) == ["log", "esco", "containers", "supabase"]
    assert isinstance(job.containers, FlyAdapter) and job.containers.fly_app == FLY_APP
    assert job.supabase.options.schema == "vantle"


@pytest.mark.parametrize(
    "scripts, failing, sleeps_expected, destroyed, recreated",
    [
        ({}, None, [20], True, True),
        ({"DELETE": [(500, {"error": "busy"})]}, None, [10, 20], True, True),
        ({}, "DELETE", [10, 10], False, False),
        ({"DELETE": [(200, {"ok": False})] * 3}, None, [10, 10], False, False),
        ({"DELETE": [(200, {"ok": 1})] * 3}, None, [10, 10], False, False),  # only True itself is success
        ({"POST": [(500, {"error": "no capacity"})]}, None, [20, 10], True, True),
        ({}, "POST", [20, 10, 10], True, False),
        ({"POST": [(200, {"name": "no id"})] * 3}, None, [20, 10, 10], True, False),
    ],
    ids=[
        "clean",
        "destroy-fails-once",
        "destroy-always-refused",
        "destroy-ok-false",
        "destroy-ok-integer-1",
        "recreate-fails-once",
        "recreate-always-refused",
        "recreate-without-machine-id",
    ],
)
def test_each_failed_machine_is_destroyed_then_recreated_with_retries(
    job, fly, logs, sleeps, scripts, failing, sleeps_expected, destroyed, recreated
):
    old = add_mediator(fly, "EML0001", port=50077)
    bystander = add_mediator(fly, "EML0002", state="started")
    seeded = by_name(fly)["mediator-EML0001"]
    for method, answers in scripts.items():
        fly.script(method, FLY_APP, old if method == "DELETE" else None, *answers)
    if failing:
        fly.fail[(failing, FLY_APP)] = 500

    job.run()

    assert sleeps == sleeps_expected
    machines = by_name(fly)
    assert (old not in {m["id"] for m in machines.values()}) == destroyed
    assert machines["mediator-EML0002"]["id"] == bystander
    new = machines.get("mediator-EML0001")
    if recreated:
        assert new["id"] != old and new["state"] == "started"
        assert new["config"]["metadata"] == seeded["config"]["metadata"]
        assert new["config"]["services"][0]["ports"] == [{"port": 50077}]
        assert new["config"]["image"] == FLY_IMAGE
    elif destroyed:
        assert new is None
    else:
        assert new["id"] == old and new["state"] == "failed"

    events = [r["event"] for r in logs]
    assert "1 machines in failed state" in events
    assert f"recover_mediator {old} EML0001" in events
    assert events.count("destroy success") == int(destroyed)
    assert events.count("recreated mediator success") == int(recreated)
    assert len(recovery_errors(logs)) == int(not recreated)
    assert events[-1] == "finished"
    assert {r["esco"] for r in logs if r["logger"] == PROGRAM} == {"north"}


def test_a_destroy_whose_answer_was_lost_counts_once_the_machine_is_gone(job, fly, logs, sleeps):
    # The first destroy removes the machine but its answer never arrives; the retry finds
    # nothing left to destroy (404), which counts as destroyed, so the meter gets its new machine.
    old = add_mediator(fly, "EML0001", port=50077)
    fly.script("DELETE", FLY_APP, old, LOST_ANSWER)

    job.run()

    assert [r for r in fly.requests if r[0] == "DELETE"] == [("DELETE", f"{MACHINES}/{old}")] * 2
    assert sleeps == [10, 20]
    new = by_name(fly)["mediator-EML0001"]
    assert new["id"] != old and new["state"] == "started"
    assert new["config"]["services"][0]["ports"] == [{"port": 50077}]
    assert [(r["event"], r.get("machine_id")) for r in logs if r.get("machine_id")] == [
        ("Fly machine not destroyed", old),
        ("Fly machine already gone", old),
        ("destroy success", old),
    ]
    assert [r["event"] for r in logs][-2:] == ["recreated mediator success", "finished"]
    assert recovery_errors(logs) == []


def test_the_machine_list_is_logged_with_its_records(job, fly, logs, sleeps):
    add_mediator(fly, "EML0001")
    failed = job.containers.api.list(app=FLY_APP)
    add_mediator(fly, "EML0002", state="started")
    job.run()
    assert [r["event"] for r in logs][:4] == [
        "starting ...",
        f"app is {FLY_APP}",
        f"failed state machine records [{failed}]",
        "1 machines in failed state",
    ]


def test_the_recreate_waits_20_seconds_after_the_destroy(job, fly, sleeps, monkeypatch):
    import time

    old = add_mediator(fly, "EML0001")
    timeline = []
    monkeypatch.setattr(time, "sleep", lambda seconds: timeline.append((seconds, fly.requests[-1])))
    job.run()
    assert timeline == [(20, ("DELETE", f"{MACHINES}/{old}"))]
    assert fly.requests[-1] == ("POST", MACHINES)


@pytest.mark.parametrize(
    "step, failing, message, identity",
    [
        ("_destroy_failed_mediator", "DELETE", DESTROY_FAILED, "machine"),
        ("_recreate_failed_mediator", "POST", CREATE_FAILED, "serial"),
    ],
)
def test_each_failed_attempt_carries_its_number(quenth, job, fly, logs, sleeps, monkeypatch, step, failing,
                                                message, identity):
    machine = add_mediator(fly, "EML0001")
    fly.fail[(failing, FLY_APP)] = 500
    attempts = []
    policy = getattr(quenth.QuenthJob, step).retry
    monkeypatch.setattr(policy, "after", lambda state: attempts.append(state.outcome.exception().args))

    job.run()

    expected = machine if identity == "machine" else "EML0001"
    assert attempts == [(message, expected, n) for n in (1, 2, 3)]
    (error,) = recovery_errors(logs)
    assert type(error["error"]).__name__ == "RetryError"
    assert isinstance(error["exception"], list)
    assert f"Exception: ('{message}', '{expected}', 3)" in "".join(error["exception"])


@pytest.mark.parametrize(
    "name, serial",
    [
        ("mediator-EML0001", "EML0001"),
        ("EML0002", "EML0002"),  # no prefix: the name is the serial
        ("mediator-mediator-EML0003", "EML0003"),  # every occurrence goes
    ],
)
def test_the_serial_is_the_machine_name_without_its_prefix(job, fly, logs, sleeps, name, serial):
    old = add_mediator(fly, serial, name=name)
    job.run()
    assert f"recover_mediator {old} {serial}" in [r["event"] for r in logs]
    assert [r["serial"] for r in logs if r["event"] == "recreated mediator success"] == [serial]
    assert "mediator-" + serial in by_name(fly)


@pytest.mark.parametrize(
    "metadata, services",
    [
        ({"meter_id": "rm-1", "dedivo_host": "192.0.2.1"}, []),
        ({"meter_id": "rm-1", "dedivo_host": "192.0.2.1"}, [{"protocol": "tcp", "internal_port": 50051, "ports": []}]),
        ({"meter_id": "rm-1", "dedivo_host": "192.0.2.1"}, [{"protocol": "tcp", "internal_port": 50051}]),
        ({"meter_id": "rm-1"}, None),
        ({"dedivo_host": "192.0.2.1"}, None),
    ],
    ids=["no-services", "no-ports", "no-port-list", "no-address", "no-meter-id"],
)
def test_a_machine_that_could_not_be_made_again_is_left_in_place(job, fly, logs, sleeps, metadata, services):
    broken = add_mediator(fly, "EML0001", metadata=metadata, services=services)
    add_mediator(fly, "EML0002")

    job.run()

    machines = by_name(fly)
    assert machines["mediator-EML0001"]["id"] == broken and machines["mediator-EML0001"]["state"] == "failed"
    assert machines["mediator-EML0002"]["state"] == "started"  # the next machine was recovered
    assert ("DELETE", f"{MACHINES}/{broken}") not in fly.requests
    assert sleeps == [20]
    (error,) = recovery_errors(logs)
    assert error["log_level"] == "error" and type(error["error"]).__name__ in ("KeyError", "IndexError")
    assert [r["event"] for r in logs][-1] == "finished"


def test_a_machine_that_cannot_be_destroyed_does_not_stop_the_next(job, fly, logs, sleeps):
    first = add_mediator(fly, "EML0001")
    second = add_mediator(fly, "EML0002")
    fly.script("DELETE", FLY_APP, first, *[(500, {"error": "stuck"})] * 3)

    job.run()

    machines = by_name(fly)
    assert machines["mediator-EML0001"]["id"] == first
    assert machines["mediator-EML0002"]["id"] != second
    assert sleeps == [10, 10, 20]
    assert [r["machine_id"] for r in logs if r["event"] == "destroy success"] == [second]
    assert len(recovery_errors(logs)) == 1


# ------------------------------------------------------------ one step --


class Adapter:
    """An adapter whose destroy and create answer as scripted, recording the calls."""

    def __init__(self, destroyed=None, created=None):
        self.destroyed, self.created = destroyed, created
        self.calls = []

    def destroy(self, **keywords):
        self.calls.append(("destroy", keywords))
        if isinstance(self.destroyed, BaseException):
            raise self.destroyed
        return self.destroyed

    def create(self, **keywords):
        self.calls.append(("create", keywords))
        return self.created


@pytest.mark.parametrize(
    "response, success",
    [
        ({"ok": True}, True),
        ({"ok": True, "note": "gone"}, True),
        (None, False),
        ({}, False),
        ({"ok": False}, False),
        ({"ok": 1}, False),
        ({"ok": "true"}, False),
    ],
)
def test_a_destroy_succeeds_only_on_ok_true(job, logs, sleeps, response, success):
    job.containers = Adapter(destroyed=response)
    if success:
        assert job._destroy_failed_mediator("m-1") is None
    else:
        with pytest.raises(Exception, match="RetryError"):
            job._destroy_failed_mediator("m-1")
    assert job.containers.calls == [("destroy", {"id": "m-1", "force": True})] * (1 if success else 3)
    assert sleeps == ([] if success else [10, 10])
    assert [(r["event"], r.get("machine_id")) for r in logs] == ([("destroy success", "m-1")] if success else [])


@pytest.mark.parametrize(
    "created, success, last_error",
    [
        ("m-2", True, None),
        ("", True, None),  # an empty id still means a machine was made
        (None, False, "Exception"),
        (42, False, "TypeError"),
        (b"m-2", False, "TypeError"),
    ],
)
def test_a_recreate_succeeds_on_any_text(job, logs, sleeps, created, success, last_error):
    job.containers = Adapter(created=created)
    if success:
        assert job._recreate_failed_mediator("EML0001", "192.0.2.1", "rm-1", 50051) is None
    else:
        with pytest.raises(Exception, match="RetryError") as raised:
            job._recreate_failed_mediator("EML0001", "192.0.2.1", "rm-1", 50051)
        assert type(raised.value.last_attempt.exception()).__name__ == last_error
    (kind, keywords) = job.containers.calls[0]
    assert kind == "create"
    assert list(keywords.items()) == [
        ("cmd", "tarv_dedivo.mediator.grpc.server"),
        ("serial", "EML0001"),
        ("ip_address", "192.0.2.1"),
        ("meter_id", "rm-1"),
        ("port", 50051),
        ("skip_confirm", True),
    ]
    assert len(job.containers.calls) == (1 if success else 3)
    assert [(r["event"], r.get("serial")) for r in logs] == (
        [("recreated mediator success", "EML0001")] if success else []
    )


def test_an_interrupt_is_neither_retried_nor_caught(job, fly, sleeps):
    record = {"id": "m-1", "name": "mediator-EML0001", "state": "failed",
              "config": {"metadata": {"meter_id": "rm-1", "dedivo_host": "192.0.2.1"},
                         "services": [{"ports": [{"port": 50051}]}]}}
    job.containers = Adapter(destroyed=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        job.recover_mediator(record)
    assert len(job.containers.calls) == 1 and sleeps == []


class Listing:
    """A Fly API stand-in that lists the given records."""

    def __init__(self, records):
        self.records = records

    def list(self, app):
        return self.records


@pytest.mark.parametrize(
    "records, error",
    [
        ([{"id": "m-1", "name": "mediator-EML1"}], KeyError),  # no state
        ([{"name": "mediator-EML1", "state": "failed"}], KeyError),  # no id
        ([{"id": "m-1", "state": "failed"}], KeyError),  # no name
        ([{"id": "m-1", "name": 7, "state": "failed"}], AttributeError),  # a name that is not text
    ],
    ids=["no-state", "no-id", "no-name", "name-not-text"],
)
def test_a_record_that_cannot_be_selected_or_named_ends_the_run(job, logs, sleeps, records, error):
    from tarv_dedivo.orchestrate.adapter.fly_adapter import FlyAdapter

    job.containers = FlyAdapter(FLY_APP, api=Listing(records))
    with pytest.raises(error):
        job.run()
    assert "finished" not in [r["event"] for r in logs]
    assert recovery_errors(logs) == [] and sleeps == []


class Label(str):
    """Text whose own str() differs from its characters."""

    def __str__(self):
        return f"<{super().__str__()}>"


def test_values_are_logged_in_their_str_form(job, logs, sleeps):
    from tarv_dedivo.orchestrate.adapter.fly_adapter import FlyAdapter

    records = [{"id": Label("m-1"), "name": "mediator-EML1", "state": "failed"}]  # no config: not recovered
    job.containers = FlyAdapter(Label(FLY_APP), api=Listing(records))
    job.run()
    events = [r["event"] for r in logs]
    assert events[1] == f"app is <{FLY_APP}>"
    assert "recover_mediator <m-1> EML1" in events


def test_a_failing_machine_listing_ends_the_run(job, fly, logs):
    import httpx

    fly.fail[("GET", FLY_APP)] = 500
    with pytest.raises(httpx.HTTPStatusError):
        job.run()
    assert [r["event"] for r in logs] == ["starting ...", f"app is {FLY_APP}"]


def test_only_the_fly_adapter_is_accepted(job, logs, sleeps):
    job.containers = Adapter()
    with pytest.raises(Exception, match="^This job only works with FlyAdapter$") as raised:
        job.run()
    assert type(raised.value) is Exception
    assert [r["event"] for r in logs] == ["starting ..."]
    assert job.containers.calls == []


# ------------------------------------------------------------ the module --


def test_the_module_keeps_the_documented_signatures_and_retry_policy():
    from tarv_dedivo.jobs import quenth

    job = quenth.QuenthJob
    assert (job.__module__, job.__qualname__) == (PROGRAM, "QuenthJob")
    assert [n for n in vars(job) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "run",
        "recover_mediator",
        "_destroy_failed_mediator",
        "_recreate_failed_mediator",
        "_check_environment",
    ]
    signatures = {
        "__init__": "(self, esco=None)",
        "run": "(self)",
        "recover_mediator": "(self, machine_rec)",
        "_destroy_failed_mediator": "(self, machine_id)",
        "_recreate_failed_mediator": "(self, meter_serial, ip_address, meter_id, port)",
        "_check_environment": "(self)",
    }
    assert {name: str(inspect.signature(getattr(job, name))) for name in signatures} == signatures
    for step in (job._destroy_failed_mediator, job._recreate_failed_mediator):
        assert step.retry.stop.max_attempt_number == 3
        assert step.retry.wait.wait_fixed == 10
    assert callable(quenth._main)
