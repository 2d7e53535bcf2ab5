import pytest
from supabase import Client as LibraryClient
from supabase.lib.client_options import SyncClientOptions

import tarv_dedivo.util.supabase as supabase_module
from tarv_dedivo.util.supabase import SCHEMA_NAME, Client, supa_client


def test_module_names():
    assert SCHEMA_NAME == "vantle"
    assert Client is LibraryClient


@pytest.fixture
def options_made(monkeypatch):
    """The options objects the factory makes, read back after the call."""
    made = []

    def recording_options(*args, **kwargs):
        options = SyncClientOptions(*args, **kwargs)
        made.append(options)
        return options

    monkeypatch.setattr(supabase_module, "SyncClientOptions", recording_options)
    return made


@pytest.mark.parametrize(
    "role_key, schema, expected_schema",
    [
        ("role-1", None, "vantle"),
        ("role-1", "tenvar", "tenvar"),
        ("", "tenvar", "tenvar"),
        (None, "", ""),
    ],
)
def test_options_and_headers(options_made, role_key, schema, expected_schema):
    client = supa_client("http://127.0.0.1:9", "anon", role_key, schema=schema)
    (options,) = options_made
    assert options.schema == expected_schema
    assert options.auto_refresh_token is False
    session_authorization = client.postgrest.session.headers.get("authorization")
    if role_key is None:
        assert options.headers == SyncClientOptions().headers
        # the library's own authorisation: the anonymous key
        assert session_authorization == "Bearer anon"
    else:
        assert options.headers == {"Authorization": "Bearer " + role_key}
        assert session_authorization == "Bearer " + role_key


def test_default_schema_is_read_when_called(monkeypatch, options_made):
    monkeypatch.setattr(supabase_module, "SCHEMA_NAME", "elsewhere")
    supa_client("http://127.0.0.1:9", "anon")
    assert options_made[0].schema == "elsewhere"


@pytest.mark.parametrize(
    "args, kwargs, name",
    [
        ((None, "k"), {}, "supabase_url"),
        (("http://x", None), {}, "supabase_key"),
        (("http://x", "k", 5), {}, "role_key"),
        (("http://x", "k"), {"schema": b"tenvar"}, "schema"),
        ((type("Url", (str,), {})("http://x"), "k"), {}, "supabase_url"),
    ],
)
def test_refuses_wrong_kinds_before_building(options_made, args, kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        supa_client(*args, **kwargs)
    assert options_made == []


def test_library_errors_pass_through():
    with pytest.raises(Exception, match="Invalid URL"):
        supa_client("not-a-url", "anon", "role")


def test_two_calls_give_independent_clients():
    first = supa_client("http://127.0.0.1:9", "anon", "role")
    second = supa_client("http://127.0.0.1:9", "anon", "role")
    assert first is not second
    first.postgrest.session.headers["authorization"] = "Bearer other"
    assert second.postgrest.session.headers["authorization"] == "Bearer role"


@pytest.mark.parametrize("schema", ["vantle", "tenvar"])
def test_requests_reach_the_backend_on_the_schema_with_the_role_key(backend, schema):
    backend.seed("vantle", "meter_registry", [{"id": "m1", "serial": "EML1", "mode": "active"}])
    backend.seed("tenvar", "escos", [{"id": "e1", "code": "ALPHA"}])
    table = {"vantle": "meter_registry", "tenvar": "escos"}[schema]
    client = supa_client(backend.url, backend.anon_key, backend.role_keys[schema], schema=schema)
    rows = client.table(table).select("id").execute().data
    assert rows == [{"id": {"vantle": "m1", "tenvar": "e1"}[schema]}]
    request = backend.requests[-1]
    assert request.headers["accept-profile"] == schema
    assert request.headers["authorization"] == "Bearer " + backend.role_keys[schema]
    assert request.headers["apikey"] == backend.anon_key


def test_the_wrong_role_key_is_refused(backend):
    from postgrest.exceptions import APIError

    client = supa_client(backend.url, backend.anon_key, backend.role_keys["tenvar"])
    with pytest.raises(APIError):
        client.table("meter_registry").select("id").execute()
