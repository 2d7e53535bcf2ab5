"""The profile log 2 fetch: `python -m tarv_dedivo.jobs.ostrane` as a real process against the
local backend, the simulated mediator and the local Fly API, and `OstraneJob` in-process for what
a process cannot show (the keywords handed on, the log fields, the re-raised errors)."""

import datetime
import inspect
import logging
import re
import traceback
from decimal import Decimal
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

import tarv_dedivo.jobs.ostrane as ostrane
from tarv_dedivo.jobs.ostrane import OstraneJob
from tarv_dedivo.mediator.yelverin import Yelverin
from tests.jobs.conftest import FLY_APP
from tests.rig.backend import SCHEMA_FILE, Backend

PROGRAM = "tarv_dedivo.jobs.ostrane"
SERIAL = "EML2208000042"
METER = "rm-42"
ESCO = "esco-n"
UTC = datetime.timezone.utc
DAY = "2025-08-01"
MIDNIGHT = datetime.datetime(2025, 8, 1, tzinfo=UTC)
NOT_SET = "SUPABASE_URL, SUPABASE_ANON_KEY and/or SUPABASE_ACCESS_TOKEN not set"


def record(hour, minute, wh):
    return {"timestamp": MIDNIGHT + datetime.timedelta(hours=hour, minutes=minute), "import_wh": Decimal(wh)}


# the meter's log around the day: the mediator answers the 24 hours from the start asked for
PROFILE_LOG = [
    record(-1, 30, "1.5"),
    record(0, 0, "2.25"),
    record(12, 30, "0.75"),
    record(23, 30, "3"),
    record(24, 0, "9"),
]
DAY_RECORDS = PROFILE_LOG[1:4]


def answer_text(is_twin_element):
    """What the program prints: the text form of the mediator client's answer."""
    return str({"is_twin_element": is_twin_element, "records": DAY_RECORDS}) + "\n"


def seed(backend, mediator, fly, *, hardware="C1.w", esco=ESCO, esco_row=True, machine=True, single_meter_app=False):
    data = {"vantle": {"escos": [], "meter_registry": []}}
    if esco_row:
        data["vantle"]["escos"].append({"id": ESCO, "code": "NORTH"})
    data["vantle"]["meter_registry"].append(
        {"id": METER, "serial": SERIAL, "mode": "active", "hardware": hardware, "esco": esco,
         "single_meter_app": single_meter_app}
    )
    backend.seed_all(data)
    mediator.add_meter(METER, values={"profile_log_2": PROFILE_LOG})
    if machine:
        fly.add_machine(FLY_APP, "mediator-" + SERIAL, port=mediator.port, metadata={"meter_id": METER})


@pytest.fixture
def ostrane_run(run_program, backend):
    """Runs the program; its settings come from the configuration loader's variables."""

    def run(*args, env=None):
        environment = {"SUPABASE_ACCESS_TOKEN": backend.role_keys["vantle"], "VANTLE_ROLE_KEY": None}
        environment.update(env or {})
        return run_program(PROGRAM, *args, env=environment)

    return run


def backend_tables(backend):
    """The tables the program read, in order."""
    return [request.path.rsplit("/", 1)[-1] for request in backend.requests]


# ------------------------------------------------------------- the fetch --


@pytest.mark.parametrize(
    "host_zone, hardware, is_twin_element",
    [
        ("UTC", "C1.w", True),
        ("Pacific/Kiritimati", "C1.w", True),  # UTC+14: local midnight is the previous day in UTC
        ("Pacific/Pago_Pago", "P1.ax", False),  # UTC-11
        ("America/Los_Angeles", "B1.w", False),
    ],
)
def test_the_day_is_asked_from_midnight_utc_and_printed(
    ostrane_run, backend, mediator, fly, host_zone, hardware, is_twin_element
):
    seed(backend, mediator, fly, hardware=hardware)
    run = ostrane_run("--serial", SERIAL, "--day", DAY, env={"TZ": host_zone})

    assert run.returncode == 0, run.stderr
    assert run.stdout == answer_text(is_twin_element)
    assert "datetime.datetime(2025, 8, 1, 0, 0, tzinfo=datetime.timezone.utc)" in run.stdout
    ((_, _, (start, flag)),) = mediator.calls_of(METER, "profile_log_2")
    assert start.isoformat() == "2025-08-01T00:00:00+00:00"
    assert flag is is_twin_element
    assert run.events() == ["Fetching profile_log_2", "Successfully fetched and printed profile_log_2"]
    for line in run.logs:
        assert (line["serial"], line["day"], line["meter_id"]) == (SERIAL, DAY, METER)
        assert line["mediator_address"] == mediator.address
    assert backend_tables(backend) == ["meter_registry", "escos"]
    assert all(request.method == "GET" for request in backend.requests)


def test_a_meter_without_an_esco_asks_no_escos_row(ostrane_run, backend, mediator, fly):
    seed(backend, mediator, fly, esco=None, esco_row=False)
    run = ostrane_run("--day", DAY, "--serial", SERIAL)
    assert run.returncode == 0, run.stderr
    assert run.stdout == answer_text(True)
    assert backend_tables(backend) == ["meter_registry"]


# -------------------------------------------------------------- failures --


def test_an_unparsable_day_is_logged_after_the_lookups_and_ends_with_1(ostrane_run, backend, mediator, fly):
    seed(backend, mediator, fly)
    run = ostrane_run("--serial", SERIAL, "--day", "2025-13-01")

    assert run.returncode == 1
    assert run.stdout == ""
    assert run.events() == ["Invalid date format"]
    (line,) = run.logs
    assert (line["level"], line["day"]) == ("error", "2025-13-01")
    assert "does not match format '%Y-%m-%d'" in line["error"]
    assert "ValueError" in run.stderr.splitlines()[-1]
    assert backend_tables(backend) == ["meter_registry", "escos"]  # the constructor ran
    assert mediator.calls == []


@pytest.mark.parametrize(
    "meter, event, error_kind",
    [
        ({"failures": {"profile_log_2": ("E_LOG", "log busy")}}, "Mediator client failure", "Yelverin"),
        ({"broken": {"profile_log_2"}}, "Unknown failure during profile_log_2 fetch", "RemoteProtocolError"),
    ],
)
def test_a_failed_fetch_is_logged_and_ends_with_1(ostrane_run, backend, mediator, fly, meter, event, error_kind):
    seed(backend, mediator, fly)
    mediator.add_meter(METER, **meter)
    run = ostrane_run("--serial", SERIAL, "--day", DAY)

    assert run.returncode == 1
    assert run.stdout == ""
    assert run.events() == ["Fetching profile_log_2", event]
    failure = run.records(event)[0]
    assert error_kind in failure["exception"]
    last = run.stderr.splitlines()[-1]
    assert last.startswith("tarv_dedivo.mediator.yelverin.Yelverin" if error_kind == "Yelverin" else "httpx.")


@pytest.mark.parametrize(
    "setup, args, message",
    [
        ({}, ("--serial", "EML0000000000"), "Exception: meter EML0000000000 not found"),
        ({"machine": False}, ("--serial", SERIAL), "Exception: unable to get mediator address"),
        ({"hardware": None}, ("--serial", SERIAL), "TypeError"),
    ],
)
def test_constructor_failures_end_with_1_before_any_fetch(ostrane_run, backend, mediator, fly, setup, args, message):
    seed(backend, mediator, fly, **setup)
    run = ostrane_run(*args, "--day", DAY)

    assert run.returncode == 1
    assert run.stdout == ""
    assert run.logs == []  # the constructor logs nothing
    assert run.stderr.splitlines()[-1].startswith(message)
    assert mediator.calls == []


@pytest.mark.parametrize(
    "env",
    [
        {"SUPABASE_ACCESS_TOKEN": ""},
        {"SUPABASE_ACCESS_TOKEN": None},
        {"SUPABASE_URL": None},
        {"SUPABASE_ANON_KEY": ""},
    ],
)
def test_missing_backend_settings_end_before_any_request(ostrane_run, backend, mediator, fly, env):
    seed(backend, mediator, fly)
    run = ostrane_run("--serial", SERIAL, "--day", DAY, env=env)
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1] == "Exception: " + NOT_SET
    assert backend.requests == [] and fly.requests == [] and mediator.calls == []


@pytest.mark.parametrize(
    "args, complaint",
    [
        (("--day", DAY), "the following arguments are required: --serial"),
        (("--serial", SERIAL), "the following arguments are required: --day"),
        (("--serial", SERIAL, "--day", DAY, "--esco", "NORTH"), "unrecognized arguments: --esco NORTH"),
    ],
)
def test_command_line_errors_end_with_2(ostrane_run, backend, args, complaint):
    run = ostrane_run(*args)
    assert run.returncode == 2
    assert complaint in run.stderr
    assert backend.requests == []


def test_help_describes_the_options(ostrane_run):
    run = ostrane_run("--help")
    assert run.returncode == 0
    assert run.stdout.startswith("usage: python -m tarv_dedivo.jobs.ostrane [-h] --day DAY --serial SERIAL")
    text = " ".join(run.stdout.split())
    assert "Fetch profile_log_2 for a single day and print to stdout" in text
    assert "--day DAY Day to fetch profile_log_2 for (format: YYYY-MM-DD, e.g., 2025-08-01)" in text
    assert "--serial SERIAL Meter serial number to fetch profile_log_2 for" in text
    assert text.index("--day DAY") < text.index("--serial SERIAL")


class TestAnEscoWithoutItsRow:
    """A deployment whose registry may name an ESCO that has no `escos` row."""

    @pytest.fixture
    def backend(self, tmp_path_factory):
        schema = re.sub(r"(\n\s*esco\s+TEXT) REFERENCES escos \(id\)", r"\1", SCHEMA_FILE.read_text())
        path = tmp_path_factory.mktemp("schema") / "schema.sql"
        path.write_text(schema)
        server = Backend(schema_file=path)
        yield server
        server.stop()

    def test_the_constructor_fails_naming_the_esco(self, ostrane_run, backend, mediator, fly):
        seed(backend, mediator, fly, esco="esco-gone", esco_row=False)
        run = ostrane_run("--serial", SERIAL, "--day", DAY)
        assert run.returncode == 1
        assert run.stderr.splitlines()[-1] == f"Exception: esco esco-gone of meter {SERIAL} not found"
        assert run.logs == [] and run.stdout == ""
        assert backend_tables(backend) == ["meter_registry", "escos"]
        assert fly.requests == [] and mediator.calls == []


# ------------------------------------------------------------- in-process --


class FakeAdapter:
    def __init__(self, address):
        self.address = address
        self.asked = []

    def mediator_address(self, *args, **keywords):
        self.asked.append((args, keywords))
        return self.address


class RowsClient:
    """A backend client whose every query answers the same rows."""

    def __init__(self, rows):
        self.data = rows

    def __getattr__(self, name):
        return lambda *args, **keywords: self


@pytest.fixture
def wired(monkeypatch, backend, mediator):
    """The module's outside names replaced by recorders; the backend and mediator are real."""
    config = {
        "supabase_access_token": backend.role_keys["vantle"],
        "supabase_anon_key": backend.anon_key,
        "supabase_url": backend.url,
        "fly_region": "ams",
    }
    adapter = FakeAdapter(mediator.address)
    instances, clients = [], []

    def get_instance(**keywords):
        instances.append(keywords)
        return adapter

    real_client = ostrane.DedivoMediatorClient

    def client(**keywords):
        clients.append(keywords)
        return real_client(**keywords)

    monkeypatch.setattr(ostrane, "load_config", lambda: dict(config))
    monkeypatch.setattr(ostrane, "get_instance", get_instance)
    monkeypatch.setattr(ostrane, "DedivoMediatorClient", client)

    return SimpleNamespace(config=config, adapter=adapter, instances=instances, clients=clients)


def test_the_constructor_hands_on_what_it_found(wired, backend, mediator, fly):
    seed(backend, mediator, fly, hardware="C1.w", single_meter_app=True)
    job = OstraneJob(serial=SERIAL, day=DAY)

    assert list(vars(job)) == ["serial", "day", "supabase", "is_twin_element", "dedivo_client", "log"]
    assert (job.serial, job.day, job.is_twin_element) == (SERIAL, DAY, True)
    assert wired.instances == [{"is_single_meter_app": True, "esco": "NORTH", "serial": SERIAL, "region": "ams"}]
    assert wired.adapter.asked == [((METER, SERIAL), {})]
    assert wired.clients == [
        {"mediator_address": mediator.address, "meter_id": METER, "use_cert_auth": True, "logging_level": logging.INFO}
    ]
    assert job.supabase.table("meter_registry").select("serial").execute().data == [{"serial": SERIAL}]


class Tagged(str):
    """Configuration text whose str() differs from the characters it holds."""

    def __str__(self):
        return super().__str__().removeprefix("tag:")


def test_the_client_gets_the_settings_as_str_gives_them(wired, backend, mediator, fly, monkeypatch):
    seed(backend, mediator, fly)
    settings = ("supabase_url", "supabase_anon_key", "supabase_access_token")
    for key in settings:
        wired.config[key] = Tagged("tag:" + wired.config[key])
    handed = []
    real_client = ostrane.supa_client
    monkeypatch.setattr(ostrane, "supa_client", lambda *args: handed.append(args) or real_client(*args))

    OstraneJob(serial=SERIAL, day=DAY)

    (arguments,) = handed
    assert [type(value) for value in arguments] == [str, str, str]
    assert arguments == (backend.url, backend.anon_key, backend.role_keys["vantle"])


def test_no_region_and_no_esco_are_handed_on_as_none(wired, backend, mediator, fly):
    wired.config["fly_region"] = None
    seed(backend, mediator, fly, esco=None, esco_row=False)
    OstraneJob(serial=SERIAL, day=DAY)
    assert wired.instances == [{"is_single_meter_app": False, "esco": None, "serial": SERIAL, "region": None}]


@pytest.mark.parametrize("address", [None, ""])
def test_no_mediator_address_makes_no_client(wired, backend, mediator, fly, address):
    seed(backend, mediator, fly)
    wired.adapter.address = address
    with pytest.raises(Exception, match="^unable to get mediator address$") as caught:
        OstraneJob(serial=SERIAL, day=DAY)
    assert type(caught.value) is Exception
    assert wired.clients == []


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"supabase_url": ""}, Exception, NOT_SET),
        ({"supabase_anon_key": None}, Exception, NOT_SET),
        ({"supabase_access_token": ""}, Exception, NOT_SET),
        ({"fly_region": 5}, TypeError, "Argument 'fly_region' has incorrect type (expected str or None, got int)"),
        ({"fly_region": "drop"}, KeyError, "fly_region"),
        ({"supabase_url": "drop"}, KeyError, "supabase_url"),
    ],
)
def test_an_unusable_configuration_fails_before_any_request(wired, backend, change, error, message):
    for key, value in change.items():
        if value == "drop":
            del wired.config[key]
        else:
            wired.config[key] = value
    with pytest.raises(error) as caught:
        OstraneJob(serial=SERIAL, day=DAY)
    assert message in str(caught.value)
    assert backend.requests == [] and wired.instances == []


def test_a_hardware_code_that_is_not_text_is_refused(wired, backend, mediator, fly, monkeypatch):
    seed(backend, mediator, fly)
    monkeypatch.setattr(ostrane, "supa_client", lambda *args: RowsClient([{"id": METER, "esco": None,
                                                                           "single_meter_app": False, "hardware": 7}]))
    with pytest.raises(TypeError, match="hardware"):
        OstraneJob(serial=SERIAL, day=DAY)


def test_a_row_without_hardware_reads_as_empty_text(wired, backend, mediator, fly, monkeypatch):
    seed(backend, mediator, fly)
    monkeypatch.setattr(ostrane, "supa_client", lambda *args: RowsClient([{"id": METER, "esco": None,
                                                                           "single_meter_app": False}]))
    assert OstraneJob(serial=SERIAL, day=DAY).is_twin_element is False


def test_fetch_logs_its_start_and_prints_the_answer(wired, backend, mediator, fly, logs, capsys):
    seed(backend, mediator, fly)
    job = OstraneJob(serial=SERIAL, day=DAY)
    assert job.fetch_and_print() is None

    assert capsys.readouterr().out == answer_text(True)
    fetching, done = logs
    assert fetching["event"] == "Fetching profile_log_2"
    start = fetching["timestamp"]
    assert start.tzinfo == ZoneInfo("UTC") and start.replace(tzinfo=None) == datetime.datetime(2025, 8, 1)
    assert done["event"] == "Successfully fetched and printed profile_log_2" and "timestamp" not in done
    assert all(
        (r["serial"], r["day"], r["meter_id"], r["mediator_address"]) == (SERIAL, DAY, METER, mediator.address)
        for r in logs
    )


@pytest.mark.parametrize(
    "raised, event, fields",
    [
        (Yelverin("E1", "no log"), "Mediator client failure", {"exception"}),
        (ValueError("bad start"), "Invalid date format", {"day"}),
        (RuntimeError("wire cut"), "Unknown failure during profile_log_2 fetch", {"exception"}),
    ],
)
def test_fetch_failures_are_logged_once_and_raised_again(
    wired, backend, mediator, fly, logs, capsys, raised, event, fields
):
    seed(backend, mediator, fly)
    job = OstraneJob(serial=SERIAL, day=DAY)

    def failing(start, is_twin_element):
        raise raised

    job.dedivo_client.profile_log_2 = failing
    with pytest.raises(type(raised)) as caught:
        job.fetch_and_print()
    assert caught.value is raised
    assert capsys.readouterr().out == ""
    failure = logs[-1]
    assert (failure["event"], failure["log_level"], failure["error"]) == (event, "error", raised)
    assert failure["day"] == DAY  # bound, and the date failure's own field
    if "exception" in fields:
        # the lines as they were when it was caught (raising it again grows its traceback)
        lines = failure["exception"]
        assert isinstance(lines, list) and lines[0].startswith("Traceback")
        assert "in failing" in "".join(lines)
        assert lines[-1] == traceback.format_exception_only(raised)[-1]
    else:
        assert "exception" not in failure
    assert [r["log_level"] for r in logs].count("error") == 1


def test_interrupts_are_raised_without_a_log(wired, backend, mediator, fly, logs):
    seed(backend, mediator, fly)
    job = OstraneJob(serial=SERIAL, day=DAY)

    def interrupted(start, is_twin_element):
        raise KeyboardInterrupt

    job.dedivo_client.profile_log_2 = interrupted
    with pytest.raises(KeyboardInterrupt):
        job.fetch_and_print()
    assert [r["event"] for r in logs] == ["Fetching profile_log_2"]


@pytest.mark.parametrize(
    "args, keywords, message",
    [
        ((SERIAL,), {"day": DAY}, "takes 1 positional argument but 2 were given"),
        ((), {"serial": SERIAL}, "missing 1 required keyword-only argument: 'day'"),
        ((), {"serial": 2208000042, "day": DAY}, "Argument 'serial' has incorrect type (expected str, got int)"),
        ((), {"serial": SERIAL, "day": datetime.date(2025, 8, 1)}, "Argument 'day' has incorrect type"),
        ((), {"serial": None, "day": DAY}, "Argument 'serial' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_constructor_arguments_are_refused_before_anything_happens(wired, backend, args, keywords, message):
    with pytest.raises(TypeError) as caught:
        OstraneJob(*args, **keywords)
    assert message in str(caught.value)
    assert backend.requests == [] and wired.instances == []


def test_importing_runs_nothing_and_keeps_the_documented_signatures():
    assert str(inspect.signature(OstraneJob)) == "(*, serial, day)"
    assert str(inspect.signature(OstraneJob.fetch_and_print)) == "(self)"
    assert OstraneJob.__module__ == PROGRAM and OstraneJob.__qualname__ == "OstraneJob"
    assert ostrane.datetime is datetime and ostrane.ZoneInfo is ZoneInfo and ostrane.logging is logging
