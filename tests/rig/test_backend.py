"""The local backend, driven through the real supabase client as the jobs drive it."""

import socket
from concurrent.futures import ThreadPoolExecutor
from decimal import Decimal

import httpx
import pytest
from postgrest.exceptions import APIError
from supabase import create_client
from supabase.lib.client_options import SyncClientOptions

from tests.rig.backend import Backend

@pytest.fixture
def rig(backend):
    return backend


@pytest.fixture
def connect(rig):
    """Makes clients the way the system's client factory does; closes them after the test."""
    made = []

    def make(schema, role_key=None, anon_key=None):
        role_key = rig.role_keys[schema] if role_key is None else role_key
        options = SyncClientOptions(
            schema=schema,
            auto_refresh_token=False,
            headers={"Authorization": "Bearer " + role_key},
        )
        client = create_client(rig.url, anon_key or rig.anon_key, options)
        client.postgrest.session.headers["authorization"] = "Bearer " + role_key
        made.append(client)
        return client

    yield make
    for client in made:
        client.postgrest.aclose()


@pytest.fixture
def tenvar(rig, connect):
    rig.seed_all(
        {
            "tenvar": {
                "escos": [{"id": "e1", "code": "ACME_1"}, {"id": "e2", "code": "ACMEx1"}],
                "wallets": [
                    {"id": "w1", "balance": "5.00", "minimum_balance": "10.50", "target_balance": 40, "auto_topup": True},
                ],
                "meters": [
                    {"id": "m1", "serial": "EML1", "balance": "3.25", "wallet": "w1", "esco": "e1"},
                    {"id": "m2", "serial": "EML2", "balance": None, "esco": "e2"},
                ],
                "properties": [{"id": "p1", "esco": "e1", "supply_meter": "m1"}],
                "topups": [
                    {"id": "t1", "meter": "m1", "token": "1111", "status": "wait_token_push"},
                    {"id": "t2", "meter": "m2", "token": "2222", "status": "wait_token_push"},
                    {"id": "t3", "meter": "m1", "token": "3333", "status": "wait_token_push", "used_at": "2025-01-01T00:00:00"},
                    {"id": "t4", "meter": "m2", "token": "a,b", "status": "failed_token_push"},
                ],
            }
        }
    )
    return connect("tenvar")


@pytest.fixture
def vantle(rig, connect):
    rig.seed_all(
        {
            "vantle": {
                "escos": [{"id": "e1", "code": "ACME"}],
                "meter_registry": [
                    {"id": "r1", "serial": "EML1", "mode": "active", "hardware": "C1.w", "esco": "e1", "single_meter_app": True},
                    {"id": "r2", "serial": "EML2", "mode": "inactive", "hardware": "P1.ax"},
                ],
                "meter_event_log": [
                    {"meter_id": "r1", "timestamp": "2025-01-01T00:00:00+00:00", "event_type": 1, "event_set": 0},
                    {"meter_id": "r1", "timestamp": "2025-03-01T00:00:00+00:00", "event_type": 2, "event_set": 0},
                    {"meter_id": "r1", "timestamp": "2025-02-01T00:00:00+00:00", "event_type": 3, "event_set": 1},
                ],
            }
        }
    )
    return connect("vantle")


def test_select_embeds_through_foreign_keys_both_ways(tenvar):
    topups = tenvar.table("topups").select("id, meter, token, status, meters(serial)").eq("id", "t1").execute()
    assert topups.data == [
        {"id": "t1", "meter": "m1", "token": "1111", "status": "wait_token_push", "meters": {"serial": "EML1"}}
    ]

    # the automatic top-up report's multi-line select; a meter without wallet embeds null
    columns = "\n" + "".join(
        " " * 20 + line + "\n"
        for line in ["id,", "serial,", "balance,", "wallet,", "wallets(id, balance, minimum_balance, target_balance, auto_topup)"]
    ) + " " * 20
    meters = tenvar.table("meters").select(columns).execute()
    assert meters.data == [
        {
            "id": "m1",
            "serial": "EML1",
            "balance": 3.25,
            "wallet": "w1",
            "wallets": {"id": "w1", "balance": 5.0, "minimum_balance": 10.5, "target_balance": 40, "auto_topup": True},
        },
        {"id": "m2", "serial": "EML2", "balance": None, "wallet": None, "wallets": None},
    ]

    escos = tenvar.table("escos").select("code, properties(supply_meter)").execute()
    assert escos.data == [
        {"code": "ACME_1", "properties": [{"supply_meter": "m1"}]},
        {"code": "ACMEx1", "properties": []},
    ]


@pytest.mark.parametrize(
    ("query", "expected_ids"),
    [
        (lambda q: q.eq("status", "wait_token_push").is_("used_at", "null"), ["t1", "t2"]),
        (lambda q: q.is_("used_at", None), ["t1", "t2", "t4"]),
        (lambda q: q.in_("meter", ["m2"]), ["t2", "t4"]),
        (lambda q: q.in_("token", ["a,b", "1111"]), ["t1", "t4"]),
        (lambda q: q.in_("token", []), []),
        (lambda q: q.neq("status", "wait_token_push"), ["t4"]),
        (lambda q: q.gte("token", "2222").lt("token", "3334"), ["t2", "t3"]),
        (lambda q: q.order("token", desc=True).limit(2), ["t4", "t3"]),
        (lambda q: q.order("used_at", desc=True).limit(1), ["t1"]),  # nulls first when descending
        (lambda q: q.order("used_at").order("id", desc=True), ["t3", "t4", "t2", "t1"]),
    ],
)
def test_filters_order_and_limit_on_topups(tenvar, query, expected_ids):
    result = query(tenvar.table("topups").select("id")).execute()
    assert [row["id"] for row in result.data] == expected_ids


@pytest.mark.parametrize(
    ("pattern", "expected_codes"),
    [
        ("acme_1", ["ACME_1", "ACMEx1"]),  # case-insensitive; "_" matches any one character
        ("ACME\\_1", ["ACME_1"]),
        ("acme*", ["ACME_1", "ACMEx1"]),
        ("%x1", ["ACMEx1"]),
        ("ACME", []),
    ],
)
def test_ilike_follows_postgres_patterns(tenvar, pattern, expected_codes):
    result = tenvar.table("escos").select("code").ilike("code", pattern).execute()
    assert [row["code"] for row in result.data] == expected_codes


def test_vantle_reads_used_by_syncers_and_jobs(vantle):
    newest = (
        vantle.table("meter_event_log")
        .select("timestamp,event_type,event_set")
        .eq("meter_id", "r1")
        .order(column="timestamp", desc=True)
        .limit(1)
        .execute()
    )
    assert newest.data == [{"timestamp": "2025-03-01T00:00:00+00:00", "event_type": 2, "event_set": 0}]

    active = vantle.table("meter_registry").select("id, serial").eq("serial", "EML1").eq("mode", "active").execute()
    assert active.data == [{"id": "r1", "serial": "EML1"}]

    row = vantle.table("meter_registry").select("id,esco,single_meter_app,hardware").eq("serial", "EML1").execute()
    assert row.data == [{"id": "r1", "esco": "e1", "single_meter_app": True, "hardware": "C1.w"}]

    code = vantle.schema("vantle").table("escos").select("code").eq("id", "e1").execute()
    assert code.data == [{"code": "ACME"}]


def test_update_writes_matching_rows_with_either_return_mode(rig, tenvar):
    changes = {"status": "completed", "notes": "Balance increased: 1 -> 2", "used_at": "2025-05-01T10:00:00"}
    updated = tenvar.table("topups").update(changes).eq("id", "t1").execute()
    assert [(r["id"], r["status"], r["used_at"]) for r in updated.data] == [("t1", "completed", "2025-05-01T10:00:00")]

    quiet = tenvar.table("topups").update({"status": "failed_token_push"}, returning="minimal").eq("id", "t2").execute()
    assert quiet.data == []

    nothing = tenvar.table("topups").update({"status": "x"}).eq("id", "missing").execute()
    assert nothing.data == []

    stored = {r["id"]: (r["status"], r["notes"]) for r in rig.rows("tenvar", "topups")}
    assert stored == {
        "t1": ("completed", "Balance increased: 1 -> 2"),
        "t2": ("failed_token_push", None),
        "t3": ("wait_token_push", None),
        "t4": ("failed_token_push", None),
    }

    request = rig.requests[-2]
    assert (request.method, request.table, request.params, request.json, request.status) == (
        "PATCH",
        "topups",
        [("id", "eq.t2")],
        {"status": "failed_token_push"},
        204,
    )
    assert request.headers["content-profile"] == "tenvar"


def test_upserts_merge_or_ignore_on_the_conflict_key(rig, vantle):
    key = "meter_id,timestamp,event_type"
    events = [
        {"meter_id": "r1", "timestamp": "2025-03-01T00:00:00+00:00", "event_type": 2, "event_set": 9},  # stored already
        {"meter_id": "r1", "timestamp": "2025-04-01T00:00:00+00:00", "event_type": 5, "event_set": 1},
    ]
    ignored = vantle.table("meter_event_log").upsert(events, on_conflict=key, ignore_duplicates=True).execute()
    assert [(r["timestamp"], r["event_set"]) for r in ignored.data] == [("2025-04-01T00:00:00+00:00", 1)]
    assert vantle.table("meter_event_log").upsert([], on_conflict=key, ignore_duplicates=True).execute().data == []

    merged = vantle.table("meter_event_log").upsert(events[:1], on_conflict=key).execute()
    assert [r["event_set"] for r in merged.data] == [9]

    stored = [(r["timestamp"], r["event_type"], r["event_set"]) for r in rig.rows("vantle", "meter_event_log", "timestamp")]
    assert stored == [
        ("2025-01-01T00:00:00+00:00", 1, 0),
        ("2025-02-01T00:00:00+00:00", 3, 1),
        ("2025-03-01T00:00:00+00:00", 2, 9),
        ("2025-04-01T00:00:00+00:00", 5, 1),
    ]

    with pytest.raises(APIError) as duplicate:
        vantle.table("meter_event_log").insert(events[:1]).execute()
    assert duplicate.value.code == "23505"


def test_values_keep_their_kinds(rig, connect, vantle):
    vantle.table("meter_registry").update(
        {"prepay_enabled": False, "tariffs_active": {"rate": 0.25, "bands": [1, 2]}, "csq": 17}
    ).eq("id", "r2").execute()
    row = vantle.table("meter_registry").select("prepay_enabled, tariffs_active, csq").eq("id", "r2").execute().data[0]
    assert row == {"prepay_enabled": False, "tariffs_active": {"rate": 0.25, "bands": [1, 2]}, "csq": 17}
    assert row["prepay_enabled"] is False  # a JSON boolean, not 0

    rig.seed("tenvar", "wallets", [{"id": "w9", "balance": Decimal("0.10")}])
    wallet = connect("tenvar").table("wallets").select("balance").eq("balance", "0.1").execute()
    assert wallet.data == [{"balance": 0.1}]

    with pytest.raises(APIError) as bad:
        vantle.table("meter_event_log").insert({"meter_id": "r1", "timestamp": "t", "event_type": "seven"}).execute()
    assert bad.value.code == "22P02"


@pytest.mark.parametrize(
    ("client_args", "table", "status", "code"),
    [
        ({"schema": "vantle", "role_key": "wrong"}, "meter_registry", 401, "PGRST301"),
        ({"schema": "vantle", "role_key": "rig-anon-key"}, "meter_registry", 401, "PGRST301"),
        ({"schema": "vantle", "role_key": "rig-tenvar-role-key"}, "meter_registry", 401, "PGRST301"),
        ({"schema": "tenvar", "anon_key": "not-the-anon-key"}, "topups", 401, "401"),
        ({"schema": "public", "role_key": "rig-vantle-role-key"}, "meter_registry", 406, "PGRST106"),
        ({"schema": "tenvar"}, "meter_registry", 404, "42P01"),
    ],
)
def test_refusals_reach_the_client_as_api_errors(rig, connect, client_args, table, status, code):
    client = connect(**client_args)
    with pytest.raises(APIError) as refused:
        client.table(table).select("*").execute()
    assert refused.value.code == code
    assert rig.requests[-1].status == status


def test_parallel_writers_share_one_client(rig, tenvar):
    ids = [f"c{i}" for i in range(20)]
    rig.seed("tenvar", "topups", [{"id": i, "meter": "m1", "status": "wait_token_push"} for i in ids])

    def push(topup_id):
        return tenvar.table("topups").update({"status": "completed"}).eq("id", topup_id).execute().data

    with ThreadPoolExecutor(max_workers=5) as pool:
        results = list(pool.map(push, ids))
    assert [r[0]["id"] for r in results] == ids
    assert {r["status"] for r in rig.rows("tenvar", "topups") if r["id"] in ids} == {"completed"}


def test_stop_frees_the_port_and_refuses_connections():
    first = Backend()
    port = first.port
    first.stop()
    with pytest.raises(httpx.ConnectError):
        httpx.get(f"http://127.0.0.1:{port}/rest/v1/topups")
    second = Backend(port=port)
    try:
        assert second.url == f"http://127.0.0.1:{port}"
        with socket.create_connection(("127.0.0.1", port)):
            pass
    finally:
        second.stop()
