"""The automatic top-up report, run as `python -m tarv_dedivo.jobs.dravelin`.

Each test seeds the local backend (meters with their wallets in tenvar, the meter
registry and ESCOs in vantle), the simulated mediator and the local Fly API, runs
the program as a real process and checks its exit code, its log lines and the
report it prints.
"""

import inspect
import socket
import zlib
from collections import UserDict
from dataclasses import dataclass, field

import pytest

from tests.jobs.conftest import FLY_APP

PROGRAM = "tarv_dedivo.jobs.dravelin"
REGION = "lhr"
START = "Starting auto_topup job..."


@dataclass
class Meter:
    """One tenvar meter, its wallet, its registry row and its mediator."""

    key: str
    balance: str | None = "2.00"  # meters.balance, the stored balance
    wallet: bool = True
    minimum: str | None = "5.00"
    target: str | None = "20.00"
    wallet_balance: str | None = "40.00"
    auto_topup: bool | None = True
    registered: bool = True
    esco: str | None = "e1"  # the registry row's vantle ESCO id
    single_meter_app: bool | None = False
    machine: bool = True
    live: str = "1.50"  # the balance the meter reports
    failures: dict = field(default_factory=dict)
    broken: set = field(default_factory=set)

    @property
    def serial(self):
        return "EML" + str(zlib.crc32(self.key.encode())).zfill(10)

    @property
    def meter_id(self):
        return f"tm-{self.key}"

    @property
    def registry_id(self):
        return f"rm-{self.key}"

    @property
    def wallet_id(self):
        return f"w-{self.key}"

    @property
    def fly_app(self):
        """The Fly application of the meter's mediator, as the adapter factory names it (no ENV)."""
        return ("mediator-" + self.serial).lower() if self.single_meter_app else FLY_APP


def seed(backend, mediator, fly, meters, escos=(("e1", "NORTH"),)):
    backend.seed_all(
        {
            "tenvar": {
                "wallets": [
                    {
                        "id": m.wallet_id,
                        "balance": m.wallet_balance,
                        "minimum_balance": m.minimum,
                        "target_balance": m.target,
                        "auto_topup": m.auto_topup,
                    }
                    for m in meters
                    if m.wallet
                ],
                "meters": [
                    {
                        "id": m.meter_id,
                        "serial": m.serial,
                        "balance": m.balance,
                        "wallet": m.wallet_id if m.wallet else None,
                    }
                    for m in meters
                ],
            },
            "vantle": {
                "escos": [{"id": e, "code": code} for e, code in escos],
                "meter_registry": [
                    {
                        "id": m.registry_id,
                        "serial": m.serial,
                        "mode": "active",
                        "esco": m.esco,
                        "single_meter_app": m.single_meter_app,
                    }
                    for m in meters
                    if m.registered
                ],
            },
        }
    )
    for m in meters:
        mediator.add_meter(m.registry_id, balance=m.live, failures=m.failures, broken=m.broken)
        if m.machine:
            fly.add_machine(m.fly_app, "mediator-" + m.serial, port=mediator.port)
    return {m.key: m for m in meters}


def report(*entries):
    """The report text as the program prints it."""
    lines = ["", "=== METERS NEEDING TOPUP ==="]
    for meter_id, serial, live, wallet_id, minimum, target, current in entries:
        lines += [
            "",
            f"Meter ID: {meter_id}",
            f"  Serial: {serial}",
            f"  Meter Balance: {live}",
            f"  Wallet ID: {wallet_id}",
            f"  Wallet Minimum Balance: {minimum}",
            f"  Wallet Target Balance: {target}",
            f"  Wallet Current Balance: {current}",
        ]
    lines += ["", f"Total meters needing topup: {len(entries)}", "=== END RESULTS ===", "", ""]
    return "\n".join(lines)


@pytest.fixture
def dravelin(run_program):
    """Runs the program with a Fly region set; `env` as for `run_program`."""

    def run(env=None):
        return run_program(PROGRAM, env={"FLY_REGION": REGION, **(env or {})})

    return run


# ------------------------------------------------------------ environment --


@pytest.mark.parametrize(
    "env, code, message",
    [
        ({"SUPABASE_URL": None}, 2, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."),
        ({"SUPABASE_ANON_KEY": ""}, 2, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set."),
        ({"PUBLIC_BACKEND_ROLE_KEY": None, "FLY_REGION": None}, 3,
         "Environment variable PUBLIC_BACKEND_ROLE_KEY not set."),
        ({"FLY_REGION": None}, 4, "Environment variable FLY_REGION not set."),
        ({"FLY_REGION": ""}, 4, "Environment variable FLY_REGION not set."),
    ],
)
def test_incomplete_environment_ends_before_any_query(dravelin, backend, fly, env, code, message):
    run = dravelin(env)
    assert run.returncode == code
    assert run.events() == [message]
    assert run.logs[0]["level"] == "error"
    assert run.stdout == ""
    assert backend.requests == [] and fly.requests == []


def test_without_vantle_role_key_the_job_still_runs(dravelin, backend, mediator, fly):
    # The registry refuses a client without its role key: each meter's live check
    # fails on its own and the report is still printed.
    by_key = seed(backend, mediator, fly, [Meter("a")])
    run = dravelin({"VANTLE_ROLE_KEY": None})
    assert run.returncode == 0, run.stderr
    (failed,) = run.records("Failed to fetch latest balance from meter")
    assert (failed["meter_id"], failed["serial"]) == ("tm-a", by_key["a"].serial)
    assert run.stdout == report()
    assert mediator.calls == []


# ------------------------------------------------------------ the report --


def test_report_of_a_mixed_fleet(dravelin, backend, mediator, fly):
    meters = [
        Meter("needs", live="1.50"),
        Meter("nowallet", wallet=False),
        Meter("at-minimum", balance="5.00"),
        Meter("above", balance="7.25"),
        Meter("no-balance", balance=None),
        Meter("off", auto_topup=False),
        Meter("off-none", auto_topup=None),
        Meter("unregistered", registered=False),
        Meter("no-machine", machine=False),
        Meter("no-esco", esco=None, live="0", single_meter_app=True, target=None),
        Meter("whole-minimum", live="4.99", minimum="5", wallet_balance="0.5"),
        Meter("topped-up", live="12.00"),
        Meter("live-at-minimum", live="5.00"),
        Meter("refused", failures={"prepay_balance": ("E42", "Meter not answering")}),
        Meter("dropped", broken={"prepay_balance"}),
    ]
    by_key = seed(backend, mediator, fly, meters)

    run = dravelin()

    assert run.returncode == 0, run.stderr
    # The report lists the still-low meters in the backend's order, with their live balance
    # (the meter's text form) and the wallet's stored values as received.
    assert run.stdout == report(
        ("tm-needs", by_key["needs"].serial, "1.50", "w-needs", 5.0, 20.0, 40.0),
        ("tm-no-esco", by_key["no-esco"].serial, "0", "w-no-esco", 5.0, None, 40.0),
        ("tm-whole-minimum", by_key["whole-minimum"].serial, "4.99", "w-whole-minimum", 5, 20.0, 0.5),
    )

    def serial(key):
        return by_key[key].serial

    def dec(text):  # a Decimal, as the JSON log shows it
        return f"Decimal('{text}')"

    def fetched(key, live, minimum=5.0):
        return ("info", "Fetched latest prepay balance from meter",
                {"meter_id": f"tm-{key}", "serial": serial(key), "latest_balance": dec(live),
                 "wallet_minimum_balance": minimum})

    def needs(key, live, minimum=5.0):
        return ("info", "Meter needs topup",
                {"meter_id": f"tm-{key}", "serial": serial(key), "meter_balance": dec(live),
                 "wallet_minimum_balance": minimum})

    def above(key, live):
        return ("info", "Meter balance is now above minimum (likely topped up)",
                {"meter_id": f"tm-{key}", "serial": serial(key), "latest_balance": dec(live),
                 "wallet_minimum_balance": 5.0})

    def disabled(key):
        return ("info", "Meter below minimum but auto_topup disabled",
                {"meter_id": f"tm-{key}", "serial": serial(key), "meter_balance": 2.0, "wallet_minimum_balance": 5.0})

    expected = [
        ("info", START, {}),
        fetched("needs", "1.50"),
        needs("needs", "1.50"),
        ("warning", "Meter has no associated wallet", {"meter_id": "tm-nowallet", "serial": serial("nowallet")}),
        disabled("off"),
        disabled("off-none"),
        ("warning", "Meter not found in meter_registry", {"serial": serial("unregistered")}),
        ("warning", "Unable to get mediator address", {"meter_id": "tm-no-machine", "serial": serial("no-machine")}),
        fetched("no-esco", "0"),
        needs("no-esco", "0"),
        fetched("whole-minimum", "4.99", minimum=5),
        needs("whole-minimum", "4.99", minimum=5),
        fetched("topped-up", "12.00"),
        above("topped-up", "12.00"),
        fetched("live-at-minimum", "5.00"),
        above("live-at-minimum", "5.00"),
        ("warning", "Failed to fetch latest balance from meter",
         {"meter_id": "tm-refused", "serial": serial("refused"), "error": "Yelverin('Meter not answering')"}),
        ("warning", "Failed to fetch latest balance from meter",
         {"meter_id": "tm-dropped", "serial": serial("dropped")}),
        ("info", "Found 3 meters needing topup", {"count": 3}),
    ]
    assert [(r["level"], r["event"]) for r in run.logs] == [(level, event) for level, event, _ in expected]
    for record, (_, event, fields) in zip(run.logs, expected):
        assert {k: record[k] for k in fields} == fields, event
        assert set(record) - {"event", "level", "logger", "logged_at"} == set(fields) | (
            {"error"} if event.startswith("Failed") else set()), event
    assert "RemoteProtocolError" in run.records("Failed to fetch latest balance from meter")[1]["error"]

    # Only the meters that got past the stored values were asked, and only for their balance.
    asked = {meter_id for meter_id, _, _ in mediator.calls}
    assert asked == {f"rm-{k}" for k in
                     ("needs", "no-esco", "whole-minimum", "topped-up", "live-at-minimum", "refused", "dropped")}
    assert {operation for _, operation, _ in mediator.calls} == {"prepay_balance"}
    # The report writes nothing.
    assert {r.method for r in backend.requests} == {"GET"}


def test_no_meters_prints_an_empty_report(dravelin, backend, mediator, fly):
    run = dravelin()
    assert run.returncode == 0, run.stderr
    assert run.stdout == "\n=== METERS NEEDING TOPUP ===\n\nTotal meters needing topup: 0\n=== END RESULTS ===\n\n"
    assert run.events() == [START, "Found 0 meters needing topup"]
    assert run.records("Found 0 meters needing topup")[0]["count"] == 0


def test_the_meters_read_and_the_lookups_ask_for_the_documented_columns(dravelin, backend, mediator, fly):
    seed(backend, mediator, fly, [Meter("a")])
    run = dravelin()
    assert run.returncode == 0, run.stderr
    reads = [(r.headers.get("accept-profile"), r.table, r.param("select")) for r in backend.requests]
    assert reads == [
        ("tenvar", "meters", "id,serial,balance,wallet,wallets(id,balance,minimum_balance,target_balance,auto_topup)"),
        ("vantle", "meter_registry", "id,esco,single_meter_app"),
        ("vantle", "escos", "code"),
    ]


# ------------------------------------------------------------ failures --


def test_backend_unreachable_on_the_meters_read_ends_with_5(dravelin, backend, mediator, fly):
    backend.stop()
    run = dravelin()
    assert run.returncode == 5
    assert run.stdout == ""
    assert run.events() == [START, "Supabase connection failure"]
    assert "ConnectError" in run.records("Supabase connection failure")[0]["exception"]
    assert mediator.calls == [] and fly.requests == []


def test_a_wallet_without_minimum_ends_with_6_and_no_report(dravelin, backend, mediator, fly):
    # the stored balance cannot be compared with a missing minimum
    seed(backend, mediator, fly, [Meter("first"), Meter("no-minimum", minimum=None), Meter("last")])
    run = dravelin()
    assert run.returncode == 6
    assert run.stdout == ""
    assert run.events() == [
        START,
        "Fetched latest prepay balance from meter",
        "Meter needs topup",
        "Failure occurred during auto_topup job",
    ]
    (failure,) = run.records("Failure occurred during auto_topup job")
    assert failure["level"] == "error"
    assert "'<' not supported" in failure["error"]
    assert "TypeError" in failure["exception"]
    assert mediator.calls_of("rm-last") == []


def test_a_wallet_without_minimum_is_harmless_while_the_meter_has_no_balance(dravelin, backend, mediator, fly):
    seed(backend, mediator, fly, [Meter("a", minimum=None, balance=None)])
    run = dravelin()
    assert run.returncode == 0, run.stderr
    assert run.stdout == report()


# ------------------------------------------------------------ the module --


def test_importing_the_module_runs_nothing_and_keeps_the_documented_shape():
    from tarv_dedivo.jobs import dravelin

    cls = dravelin.Dravelin
    assert (cls.__module__, cls.__qualname__) == (PROGRAM, "Dravelin")
    methods = [name for name in vars(cls) if callable(vars(cls)[name])]
    assert methods == ["__init__", "run", "_check_environment"]
    assert all(str(inspect.signature(getattr(cls, name))) == "(self)" for name in methods)
    assert cls.run.__doc__ == "Find all meters where current balance is less than wallet minimum_balance."
    for name in ("supabase_url", "supabase_key", "public_backend_role_key", "vantle_role_key", "fly_region"):
        assert hasattr(dravelin, name)


# ------------------------------------------------------------ in process --


class Query:
    """A backend client's query chain answering fixed rows; it records the chain."""

    def __init__(self, rows, calls):
        self.rows, self.calls = rows, calls

    def __getattr__(self, name):
        def step(*args, **kwargs):
            self.calls.append((name, args))
            return self

        return step

    def execute(self):
        self.calls.append(("execute", ()))
        return self

    @property
    def data(self):
        rows = self.rows(self.calls) if callable(self.rows) else self.rows
        if isinstance(rows, Exception):
            raise rows
        return rows


class Client:
    """Stands in for a backend client: `tables` maps table names to rows (or a function of the chain)."""

    def __init__(self, tables):
        self.tables = tables
        self.calls = []

    def table(self, name):
        self.calls.append(("table", (name,)))
        return Query(self.tables.get(name, []), self.calls)


class Mediators:
    """Stands in for the adapter factory and the mediator client, recording what they are given."""

    def __init__(self, address="127.0.0.1:1", balance="1.00"):
        self.address, self.balance = address, balance
        self.adapters, self.clients, self.asked = [], [], []

    def get_instance(self, **keywords):
        self.adapters.append(keywords)
        return self

    def mediator_address(self, *args):
        self.asked.append(args)
        return self.address

    def client(self, **keywords):
        from decimal import Decimal

        self.clients.append(keywords)
        balance = Decimal(self.balance)

        class Client:
            def prepay_balance(self):
                return balance

        return Client()


@pytest.fixture
def job(backend, monkeypatch, logs):
    """A job made in this process; its settings point at the local backend."""
    from tarv_dedivo.jobs import dravelin

    for name, value in {
        "supabase_url": backend.url,
        "supabase_key": backend.anon_key,
        "public_backend_role_key": backend.role_keys["tenvar"],
        "vantle_role_key": backend.role_keys["vantle"],
        "fly_region": REGION,
    }.items():
        monkeypatch.setattr(dravelin, name, value)
    mediators = Mediators()
    monkeypatch.setattr(dravelin, "get_instance", mediators.get_instance)
    monkeypatch.setattr(dravelin, "DedivoMediatorClient", mediators.client)
    made = dravelin.Dravelin()
    made.mediators = mediators
    return made


def wallet_meter(meter_id="m1", serial="EML1", balance=1.0, minimum=5.0, auto_topup=True):
    return {
        "id": meter_id,
        "serial": serial,
        "balance": balance,
        "wallet": "w1",
        "wallets": {"id": "w1", "balance": 9.5, "minimum_balance": minimum, "target_balance": 20,
                    "auto_topup": auto_topup},
    }


def test_job_setup(job, backend):
    from tarv_dedivo.jobs import dravelin

    assert list(vars(job))[:4] == ["log", "backend_supabase", "vantle_supabase", "FLY_REGION"]
    assert job.FLY_REGION == REGION
    assert job.backend_supabase.options.schema == "tenvar"
    assert job.vantle_supabase.options.schema == "vantle"
    assert job.backend_supabase is not job.vantle_supabase
    assert dravelin.Dravelin.__init__.__qualname__ == "Dravelin.__init__"


@pytest.mark.parametrize(
    "registry, escos, expected_esco",
    [
        ([{"id": "r1", "esco": None, "single_meter_app": True}], [], None),
        ([{"id": "r1", "esco": "e9", "single_meter_app": True}], [], None),  # no such ESCO: goes on
        ([{"id": "r1", "esco": "e1", "single_meter_app": True}], [{"code": "NORTH"}, {"code": "SOUTH"}], "NORTH"),
        ([{"id": "r1", "esco": "e1", "single_meter_app": True}, {"id": "r2", "esco": None, "single_meter_app": False}],
         [{"code": "NORTH"}], "NORTH"),  # several registry rows: the first
    ],
    ids=["no-esco", "unknown-esco", "esco", "several-registry-rows"],
)
def test_adapter_and_mediator_client_get_the_registry_row(job, capsys, registry, escos, expected_esco):
    job.backend_supabase = Client({"meters": [wallet_meter()]})
    job.vantle_supabase = Client({"meter_registry": registry, "escos": escos})
    job.run()
    assert job.mediators.adapters == [
        {"is_single_meter_app": True, "esco": expected_esco, "serial": "EML1", "region": REGION}
    ]
    assert [list(k) for k in job.mediators.adapters] == [["is_single_meter_app", "esco", "serial", "region"]]
    assert job.mediators.asked == [("r1", "EML1")]
    assert job.mediators.clients == [
        {"mediator_address": "127.0.0.1:1", "meter_id": "r1", "use_cert_auth": True, "logging_level": 20}
    ]
    assert [list(k) for k in job.mediators.clients] == [["mediator_address", "meter_id", "use_cert_auth",
                                                         "logging_level"]]
    escos_asked = [args for name, args in job.vantle_supabase.calls if name == "eq" and args[0] == "id"]
    assert escos_asked == ([] if registry[0]["esco"] is None else [("id", registry[0]["esco"])])
    assert "Total meters needing topup: 1" in capsys.readouterr().out


@pytest.mark.parametrize("address", [None, ""])
def test_no_mediator_address_skips_the_meter(job, logs, capsys, address):
    job.backend_supabase = Client({"meters": [wallet_meter()]})
    job.vantle_supabase = Client({"meter_registry": [{"id": "r1", "esco": None, "single_meter_app": False}]})
    job.mediators.address = address
    job.run()
    assert [(r["event"], r.get("meter_id"), r.get("serial")) for r in logs if r["log_level"] == "warning"] == [
        ("Unable to get mediator address", "m1", "EML1")
    ]
    assert job.mediators.clients == []
    assert capsys.readouterr().out.endswith("Total meters needing topup: 0\n=== END RESULTS ===\n\n")


def test_a_connection_failure_on_one_meters_lookup_ends_only_that_meter(job, backend, logs, capsys):
    from tarv_dedivo.jobs import dravelin

    backend.seed_all({"vantle": {"meter_registry": [{"id": "r2", "serial": "EML2", "single_meter_app": False}]}})
    rows = [wallet_meter("m1", "EML1"), wallet_meter("m2", "EML2")]
    job.backend_supabase = Client({"meters": rows})
    real_vantle = job.vantle_supabase
    with socket.socket() as free:  # a port that nothing listens on
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    unreachable = dravelin.supa_client(f"http://127.0.0.1:{port}", backend.anon_key, backend.role_keys["vantle"])

    class FirstLookupUnreachable:
        """The first meter's registry lookup goes nowhere; later ones reach the backend."""

        lookups = 0

        def table(self, name):
            self.lookups += 1
            return (unreachable if self.lookups == 1 else real_vantle).table(name)

    job.vantle_supabase = FirstLookupUnreachable()
    job.run()

    (failed,) = [r for r in logs if r["event"] == "Failed to fetch latest balance from meter"]
    assert (failed["meter_id"], failed["serial"], type(failed["error"]).__name__) == ("m1", "EML1", "ConnectError")
    assert "Supabase connection failure" not in [r["event"] for r in logs]
    out = capsys.readouterr().out
    assert "Meter ID: m2" in out and "Meter ID: m1" not in out


@pytest.mark.parametrize(
    "row, outcome",
    [
        ({"serial": "EML1", "balance": 9.0, "wallets": {"minimum_balance": 5.0}}, 0),  # passed over: id never read
        ({"serial": "EML1", "wallets": None}, 6),  # logged without an id
        ({"id": "m1", "balance": 1.0, "wallets": {"minimum_balance": 5.0, "auto_topup": False}}, 6),  # no serial
        ({"id": "m1", "serial": "EML1", "balance": 1.0, "wallets": {"auto_topup": True}}, 6),  # no minimum
        ({"id": "m1", "serial": "EML1", "balance": 1.0, "wallets": ["not", "a", "map"]}, 6),
        ({"id": "m1", "serial": "EML1", "balance": 5.0, "wallets": {"minimum_balance": 5}}, 0),
        ({"id": "m1", "serial": "EML1", "wallets": {}}, 0),  # absent keys read as none
    ],
)
def test_malformed_meter_rows(job, logs, capsys, row, outcome):
    job.backend_supabase = Client({"meters": [row]})
    job.vantle_supabase = Client({})
    if outcome == 0:
        job.run()
        assert "Total meters needing topup: 0" in capsys.readouterr().out
    else:
        with pytest.raises(SystemExit) as ended:
            job.run()
        assert ended.value.code == outcome
        assert capsys.readouterr().out == ""
        assert logs[-1]["event"] == "Failure occurred during auto_topup job"
        assert isinstance(logs[-1]["exception"], list)


def test_rows_of_any_mapping_type_give_the_same_report(job, logs, capsys):
    rows = [
        wallet_meter("m1", "EML1"),
        wallet_meter("m2", "EML2", balance=6.0),
        wallet_meter("m3", "EML3", auto_topup=False),
        {"id": "m4", "serial": "EML4", "balance": 1.0, "wallets": None},
        {"id": "m5", "serial": "EML5", "wallets": {"minimum_balance": 5.0}},
    ]
    registry = [{"id": "r1", "esco": None, "single_meter_app": False}]

    def run_with(meters):
        logs.clear()
        job.backend_supabase = Client({"meters": meters})
        job.vantle_supabase = Client({"meter_registry": registry})
        job.run()
        return capsys.readouterr().out, [dict(r) for r in logs]

    def as_user_dict(row):
        row = UserDict(row)
        if isinstance(row.get("wallets"), dict):
            row["wallets"] = UserDict(row["wallets"])
        return row

    plain = run_with(rows)
    assert "Meter ID: m1" in plain[0] and "Total meters needing topup: 1" in plain[0]
    assert run_with([as_user_dict(r) for r in rows]) == plain
    assert run_with(tuple(rows)) == plain  # any iterable of rows


def test_report_values_are_written_as_str_gives_them(job, logs, capsys):
    class Serial(str):
        def __str__(self):
            return "EML1 (shown)"

    job.backend_supabase = Client({"meters": [wallet_meter("m1", Serial("EML1"))]})
    job.vantle_supabase = Client({"meter_registry": [{"id": "r1", "esco": None, "single_meter_app": False}]})
    job.run()
    assert "\n  Serial: EML1 (shown)\n" in capsys.readouterr().out


def test_a_failing_print_ends_with_6(job, logs, monkeypatch, capsys):
    from tarv_dedivo.jobs import dravelin

    printed = []

    def fragile_print(text):
        if len(printed) == 3:
            raise OSError("stdout closed")
        printed.append(text)

    monkeypatch.setattr(dravelin, "print", fragile_print, raising=False)
    job.backend_supabase = Client({"meters": [wallet_meter()]})
    job.vantle_supabase = Client({"meter_registry": [{"id": "r1", "esco": None, "single_meter_app": False}]})
    with pytest.raises(SystemExit) as ended:
        job.run()
    assert ended.value.code == 6
    assert printed == ["\n=== METERS NEEDING TOPUP ===", "\nMeter ID: m1", "  Serial: EML1"]
    assert logs[-1]["event"] == "Failure occurred during auto_topup job"
