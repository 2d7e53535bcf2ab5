"""The pending top-ups batch job, run as `python -m tarv_dedivo.jobs.galvorn`.

Each test seeds the local backend, the simulated mediator and the local Fly API,
runs the program as a real process and checks its exit code, its log lines and
the `topups` rows it leaves behind.
"""

import re
import zlib
from dataclasses import dataclass, field

import pytest

from tests.jobs.conftest import FLY_APP

PROGRAM = "tarv_dedivo.jobs.galvorn"
START = "Starting token push job..."


@dataclass
class Meter:
    """One supply meter of the fleet and how its mediator behaves."""

    key: str
    mode: str | None = "active"  # its meter_registry row's mode; None: no row at all
    machine: bool = True  # has a mediator machine on Fly
    balance: str = "10.00"
    token_rise: str = "5.00"
    failures: dict = field(default_factory=dict)
    latency: float = 0.0
    esco: str | None = None  # tenvar ESCO id whose supply meter it is

    @property
    def serial(self):
        return "EML" + str(zlib.crc32(self.key.encode())).zfill(10)

    @property
    def tenvar_id(self):
        return f"tm-{self.key}"

    @property
    def registry_id(self):
        return f"rm-{self.key}"


def token_of(topup_id):
    return f"SECRET-{topup_id}-20731946"


def seed(backend, mediator, fly, meters, topups, escos=(), tokens=None):
    """Seeds the fleet; `topups` maps top-up ids to meter keys (or (key, status, used_at));
    `tokens` replaces the tokens of some top-ups."""
    by_key = {m.key: m for m in meters}
    data = {
        "tenvar": {
            "escos": [{"id": e, "code": code} for e, code in escos],
            "meters": [{"id": m.tenvar_id, "serial": m.serial, "esco": m.esco} for m in meters],
            "properties": [{"esco": m.esco, "supply_meter": m.tenvar_id} for m in meters if m.esco],
            "topups": [],
        },
        "vantle": {
            "meter_registry": [
                {"id": m.registry_id, "serial": m.serial, "mode": m.mode} for m in meters if m.mode is not None
            ]
        },
    }
    for topup_id, spec in topups.items():
        key, status, used_at = spec if isinstance(spec, tuple) else (spec, "wait_token_push", None)
        data["tenvar"]["topups"].append(
            {
                "id": topup_id,
                "meter": by_key[key].tenvar_id,
                "token": (tokens or {}).get(topup_id, token_of(topup_id)),
                "status": status,
                "used_at": used_at,
            }
        )
    backend.seed_all(data)
    for m in meters:
        mediator.add_meter(
            m.registry_id, balance=m.balance, token_rise=m.token_rise, failures=m.failures, latency=m.latency
        )
        if m.machine:
            fly.add_machine(FLY_APP, "mediator-" + m.serial, port=mediator.port, metadata={"meter_id": m.registry_id})
    return by_key


def topup_rows(backend):
    return {row["id"]: row for row in backend.rows("tenvar", "topups")}


def finish_lines(run):
    return [e for e in run.events() if e.startswith("Finished token push job.")]


# ------------------------------------------------------------ environment --


@pytest.mark.parametrize(
    "env, code, message",
    [
        ({"SUPABASE_URL": None}, 2, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."),
        ({"SUPABASE_ANON_KEY": ""}, 2, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."),
        ({"VANTLE_ROLE_KEY": None, "PUBLIC_BACKEND_ROLE_KEY": None}, 3, "Environment variable VANTLE_ROLE_KEY not set."),
        ({"PUBLIC_BACKEND_ROLE_KEY": ""}, 4, "Environment variable PUBLIC_BACKEND_ROLE_KEY not set."),
    ],
)
def test_incomplete_environment_ends_before_any_query(run_program, backend, fly, env, code, message):
    run = run_program(PROGRAM, env=env)
    assert run.returncode == code
    assert run.events() == [message]
    assert run.logs[0]["level"] == "error" and run.logs[0]["esco"] is None
    assert backend.requests == [] and fly.requests == []


@pytest.mark.parametrize(
    "value, where",
    [
        ("many", "ValueError"),  # import fails: nothing is read
        ("0", "max_workers must be greater than 0"),  # the pool cannot be made
    ],
)
def test_unusable_worker_count_ends_with_status_1(run_program, backend, mediator, fly, value, where):
    seed(backend, mediator, fly, [Meter("a")], {"t1": "a"})
    run = run_program(PROGRAM, env={"MAX_PARALLEL_JOBS": value})
    assert run.returncode == 1
    assert where in run.stderr
    assert mediator.calls == []
    assert topup_rows(backend)["t1"]["status"] == "wait_token_push"


# ------------------------------------------------------------ command line --


@pytest.mark.parametrize(
    "args, code, stream, first_line",
    [
        (["--help"], 0, "stdout", "usage: python -m tarv_dedivo.jobs.galvorn [-h] [--esco ESCO]"),
        (["--bogus"], 2, "stderr", "usage: python -m tarv_dedivo.jobs.galvorn [-h] [--esco ESCO]"),
    ],
)
def test_usage_names_the_command_as_typed(run_program, args, code, stream, first_line):
    run = run_program(PROGRAM, *args)
    assert run.returncode == code
    text = getattr(run, stream)
    assert text.splitlines()[0] == first_line
    assert "cpython" not in text
    if code == 2:
        assert "python -m tarv_dedivo.jobs.galvorn: error: unrecognized arguments: --bogus" in text


# ------------------------------------------------------------ ESCO choice --


def test_unknown_esco_ends_with_10_before_anything_is_pushed(run_program, backend, mediator, fly):
    seed(backend, mediator, fly, [Meter("a")], {"t1": "a"}, escos=[("e1", "NORTH")])
    run = run_program(PROGRAM, "--esco", "SOUTH")
    assert run.returncode == 10
    assert run.events() == [START, "No esco found for SOUTH"]
    assert run.records("No esco found for SOUTH")[0]["esco"] == "SOUTH"
    assert mediator.calls == []
    assert topup_rows(backend)["t1"]["status"] == "wait_token_push"


@pytest.mark.parametrize(
    "args, pushed, warnings",
    [
        ([], {"tn", "ts", "tx"}, []),
        (["--esco", ""], {"tn", "ts", "tx"}, []),  # an empty code means every ESCO
        (["--esco", "north"], {"tn"}, []),  # codes match whatever their letter case
        (["--esco", "Quiet"], set(), ["No supply meters found for esco Quiet"] * 2),
    ],
    ids=["no-esco", "empty-esco", "one-esco", "esco-without-supply-meters"],
)
def test_esco_selects_its_supply_meters_only(run_program, backend, mediator, fly, args, pushed, warnings):
    escos = [("e-n", "NORTH"), ("e-s", "SOUTH"), ("e-q", "QUIET")]
    meters = [Meter("n", esco="e-n"), Meter("s", esco="e-s"), Meter("x")]
    seed(backend, mediator, fly, meters, {"tn": "n", "ts": "s", "tx": "x"}, escos=escos)

    run = run_program(PROGRAM, *args)

    assert run.returncode == 0
    rows = topup_rows(backend)
    assert {t for t, row in rows.items() if row["status"] == "completed"} == pushed
    assert all(rows[t]["status"] == "wait_token_push" for t in rows.keys() - pushed)
    assert run.events("warning") == warnings
    assert run.events().count(START) == 2
    expected_esco = args[1] if args else None
    assert {r["esco"] for r in run.logs if r["logger"] == PROGRAM} == {expected_esco}


# ------------------------------------------------------------ the pushes --


def test_each_outcome_lands_in_its_topup_row(run_program, backend, mediator, fly):
    meters = [
        Meter("ok"),
        Meter("flat", token_rise="0"),
        Meter("refused", failures={"prepay_send_token": ("E17", "Token rejected")}),
        Meter("nomachine", machine=False),
        Meter("inactive", mode="inactive"),
        Meter("unregistered", mode=None),
    ]
    topups = {
        "t-ok": "ok",
        "t-flat": "flat",
        "t-refused": "refused",
        "t-nomachine": "nomachine",
        "t-inactive-1": "inactive",
        "t-inactive-2": "inactive",
        "t-unregistered": "unregistered",
        "t-used": ("ok", "wait_token_push", "2026-01-02T03:04:05"),  # already used: never selected
    }
    by_key = seed(backend, mediator, fly, meters, topups)

    run = run_program(PROGRAM)

    assert run.returncode == 0, run.stderr
    rows = topup_rows(backend)
    ok = rows["t-ok"]
    assert (ok["status"], ok["notes"]) == ("completed", "Balance increased: 10.00 -> 15.00")
    assert ok["used_at"] and ok["updated_at"]
    failed = {
        "t-flat": "Balance did not increase: 10.00 -> 10.00",
        "t-refused": "Mediator error: Token rejected",
        "t-nomachine": "No mediator container available",
    }
    for topup_id, notes in failed.items():
        assert (rows[topup_id]["status"], rows[topup_id]["notes"], rows[topup_id]["used_at"]) == (
            "failed_token_push",
            notes,
            None,
        ), topup_id
    for topup_id in ("t-inactive-1", "t-inactive-2", "t-unregistered"):
        assert (rows[topup_id]["status"], rows[topup_id]["notes"]) == ("wait_token_push", None)
    assert rows["t-used"]["status"] == "wait_token_push"

    # The first run pushes four; the second retries the three failures, which fail again.
    assert finish_lines(run) == ["Finished token push job. Success: 1/4", "Finished token push job. Success: 0/3"]
    assert "Found 7 topups requiring token push" in run.events()
    assert "Found 3 topups requiring token push" in run.events()
    assert "Processing 4 valid topups with active meters" in run.events()

    missing = {by_key["inactive"].serial, by_key["unregistered"].serial}
    warned = [r for r in run.logs if r["event"].endswith("in meter_registry") and r["event"].startswith("Topup ")]
    assert sorted((r["topup"], r["serial"], r["level"]) for r in warned) == [
        ("t-inactive-1", by_key["inactive"].serial, "warning"),
        ("t-inactive-2", by_key["inactive"].serial, "warning"),
        ("t-unregistered", by_key["unregistered"].serial, "warning"),
    ]
    assert warned[0]["event"] == f"Topup t-inactive-1 has no active meter {by_key['inactive'].serial} in meter_registry"
    summary = [e for e in run.events("warning") if e.startswith("Found ")]
    assert len(summary) == 1
    listed = re.fullmatch(r"Found 2 topups with no active meters: \[(.*)\]", summary[0]).group(1)
    assert set(listed.split(", ")) == {repr(s) for s in missing}
    assert run.events("warning").count("No mediator container exists for meter " + by_key["nomachine"].serial) == 2

    # Each valid top-up's task logs where it pushes; the token never reaches a log.
    pushed = {r["topup_id"]: r for r in run.records("run_job")}
    assert set(pushed) == {"t-ok", "t-flat", "t-refused"}
    assert pushed["t-ok"]["meter_id"] == "rm-ok"
    assert pushed["t-ok"]["serial"] == by_key["ok"].serial
    assert pushed["t-ok"]["mediator_address"] == mediator.address
    assert "SECRET-" not in run.stderr

    # The refused token was entered once per run; the inactive meters were never asked.
    assert len(mediator.calls_of("rm-refused", "prepay_send_token")) == 2
    assert mediator.calls_of("rm-inactive") == [] and mediator.calls_of("rm-unregistered") == []


def test_a_topup_failed_by_the_first_run_is_completed_by_the_second(run_program, backend, mediator, fly):
    busy_once = Meter("busy", failures={"prepay_send_token": [("E05", "Meter busy")]})
    seed(backend, mediator, fly, [busy_once], {"t1": "busy"})

    run = run_program(PROGRAM)

    assert run.returncode == 0, run.stderr
    row = topup_rows(backend)["t1"]
    assert (row["status"], row["notes"]) == ("completed", "Balance increased: 10.00 -> 15.00")
    assert finish_lines(run) == ["Finished token push job. Success: 0/1", "Finished token push job. Success: 1/1"]
    assert [t for (_, op, t) in mediator.calls if op == "prepay_send_token"] == [[token_of("t1")]] * 2


def test_nothing_pending_gives_two_quiet_runs(run_program, backend, mediator, fly):
    seed(backend, mediator, fly, [Meter("a")], {"t1": ("a", "completed", "2026-01-02T03:04:05")})
    run = run_program(PROGRAM)
    assert run.returncode == 0
    assert run.events() == [START, "No topups in status wait_token_push", START, "No topups in status failed_token_push"]
    assert fly.requests == []


def test_two_topups_of_one_meter_are_pushed_one_after_another(run_program, backend, mediator, fly):
    # Both pushes are proven by the same meter's balance: run side by side, the
    # first token's rise would also "prove" the second.
    seed(backend, mediator, fly, [Meter("a", latency=0.05), Meter("b", latency=0.05)],
         {"t1": "a", "t2": "a", "t3": "b"})

    run = run_program(PROGRAM, env={"MAX_PARALLEL_JOBS": "3"})

    assert run.returncode == 0, run.stderr
    rows = topup_rows(backend)
    assert sorted(rows[t]["notes"] for t in ("t1", "t2")) == [
        "Balance increased: 10.00 -> 15.00",
        "Balance increased: 15.00 -> 20.00",
    ]
    assert rows["t3"]["notes"] == "Balance increased: 10.00 -> 15.00"
    operations = [op for (_, op, _) in mediator.calls_of("rm-a")]
    assert operations == ["prepay_balance", "prepay_send_token", "prepay_balance"] * 2


def test_a_push_that_cannot_start_is_logged_and_counts_as_no_success(run_program, backend, mediator, fly):
    seed(backend, mediator, fly, [Meter("a"), Meter("b")], {"t1": "a", "t2": "b"}, tokens={"t1": None})

    run = run_program(PROGRAM)

    assert run.returncode == 0, run.stderr
    failure = run.records("Failure occurred pushing token")
    assert len(failure) == 1 and failure[0]["level"] == "error"
    assert "Argument 'token' has incorrect type" in failure[0]["error"]
    assert "TypeError: Argument 'token'" in failure[0]["exception"]
    rows = topup_rows(backend)
    assert rows["t1"]["status"] == "wait_token_push" and rows["t2"]["status"] == "completed"
    assert finish_lines(run) == ["Finished token push job. Success: 1/2"]


def test_a_failing_adapter_ends_the_program_after_every_task_finished(run_program, backend, mediator, fly):
    seed(backend, mediator, fly, [Meter("a")], {"t1": "a"})
    fly.fail[("GET", FLY_APP)] = 500

    run = run_program(PROGRAM)

    assert run.returncode == 1
    assert "HTTPStatusError" in run.stderr
    assert run.events().count(START) == 1 and finish_lines(run) == []
    assert topup_rows(backend)["t1"]["status"] == "wait_token_push"


# ------------------------------------------------------------ the module --


def test_importing_the_module_runs_nothing_and_keeps_the_documented_signatures():
    import inspect

    from tarv_dedivo.jobs import galvorn

    job = galvorn.GalvornJob
    assert str(inspect.signature(job.__init__)) == "(self, esco=None)"
    assert str(inspect.signature(job.run)) == "(self, status='wait_token_push')"
    assert str(inspect.signature(job.run_job)) == "(self, topup)"
    assert str(inspect.signature(job._get_topups_query)) == "(self, status, meters=None)"
    assert job._get_topups_query.__doc__ == "Query topups table with optional meter filter"
    assert (job.__module__, job.__qualname__) == (PROGRAM, "GalvornJob")


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda job: job.run(job, b"wait_token_push"), "status"),
        (lambda job: job._get_topups_query(job, None), "status"),
        (lambda job: job._get_topups_query(job, "wait_token_push", ("m1",)), "meters"),
    ],
)
def test_argument_kinds_are_refused_on_entry(call, argument):
    from tarv_dedivo.jobs.galvorn import GalvornJob

    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        call(GalvornJob)


def test_the_registry_is_asked_once_per_serial_before_the_pushes(run_program, backend, mediator, fly):
    meters = [Meter("a"), Meter("b", mode="inactive")]
    by_key = seed(backend, mediator, fly, meters, {"t1": "a", "t2": "a", "t3": "b"})

    run = run_program(PROGRAM)

    assert run.returncode == 0, run.stderr
    selects = [r.param("select") for r in backend.requests if r.table == "meter_registry"]
    # run: one check per distinct serial; run_job: one more per pushed top-up
    assert sorted(selects) == ["*", "*", "id,serial", "id,serial"]  # the client drops the blank
    assert run.events("warning") == [
        f"Topup t3 has no active meter {by_key['b'].serial} in meter_registry",
        f"Found 1 topups with no active meters: ['{by_key['b'].serial}']",
    ]
    rows = topup_rows(backend)
    assert [rows[t]["status"] for t in ("t1", "t2", "t3")] == ["completed", "completed", "wait_token_push"]


# ------------------------------------------------------------ in process --


@pytest.fixture
def job(backend, monkeypatch):
    """A job made in this process; the module's settings and adapter factory replaced."""
    from tarv_dedivo.jobs import galvorn

    for name, value in {
        "supabase_url": backend.url,
        "supabase_key": backend.anon_key,
        "vantle_role_key": backend.role_keys["vantle"],
        "public_backend_role_key": backend.role_keys["tenvar"],
    }.items():
        monkeypatch.setattr(galvorn, name, value)
    monkeypatch.setattr(galvorn, "get_instance", lambda **keywords: keywords)
    return galvorn.GalvornJob("north")


@pytest.mark.parametrize(
    "meters, selected",
    [(None, {"t1", "t2"}), ([], {"t1", "t2"}), (["tm-a"], {"t1"}), (["tm-none"], set())],
)
def test_topups_query_filters_on_meters_only_when_given_some(job, backend, mediator, fly, meters, selected):
    seed(backend, mediator, fly, [Meter("a"), Meter("b")],
         {"t1": "a", "t2": "b", "t3": ("a", "failed_token_push", None)})
    rows = job._get_topups_query("wait_token_push", meters).data
    assert {row["id"] for row in rows} == selected
    assert all(set(row) == {"id", "meter", "token", "status", "meters"} and "serial" in row["meters"] for row in rows)


def test_job_setup_and_an_empty_mediator_address(job, backend, mediator, fly, monkeypatch):
    from tarv_dedivo.jobs import galvorn

    assert job.containers == {"esco": "north", "env": galvorn.env}
    assert list(vars(job))[:5] == ["log", "esco", "containers", "vantle_supabase", "backend_supabase"]
    by_key = seed(backend, mediator, fly, [Meter("a")], {"t1": "a"})
    made = []

    class Recorder:
        def __init__(self, **keywords):
            made.append(keywords)

        def push(self):
            return True

    class Adapter:
        def mediator_address(self, *args):
            made.append(args)
            return ""  # an empty address is still an address

    monkeypatch.setattr(galvorn, "HalveskJob", Recorder)
    job.containers = Adapter()
    (topup,) = job._get_topups_query("wait_token_push").data
    assert job.run_job(topup) is True
    assert made == [
        ("rm-a", by_key["a"].serial),
        {
            "topup_id": "t1",
            "meter_id": "rm-a",
            "token": token_of("t1"),
            "mediator_address": "",
            "supabase": job.backend_supabase,
        },
    ]
