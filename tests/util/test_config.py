import pytest

from tarv_dedivo.util.config import load_config

VARIABLES = ("SUPABASE_URL", "SUPABASE_ANON_KEY", "SUPABASE_ACCESS_TOKEN", "FLY_REGION")


@pytest.mark.parametrize(
    "env, expected",
    [
        (
            {"SUPABASE_URL": "http://127.0.0.1:1", "SUPABASE_ANON_KEY": "anon", "SUPABASE_ACCESS_TOKEN": "role",
             "FLY_REGION": "ams"},
            {"supabase_url": "http://127.0.0.1:1", "supabase_anon_key": "anon", "supabase_access_token": "role",
             "fly_region": "ams"},
        ),
        ({}, {"supabase_url": None, "supabase_anon_key": None, "supabase_access_token": None, "fly_region": None}),
        (
            {"SUPABASE_URL": "", "SUPABASE_ACCESS_TOKEN": "", "FLY_REGION": ""},
            {"supabase_url": "", "supabase_anon_key": None, "supabase_access_token": "", "fly_region": None},
        ),
    ],
)
def test_the_settings_come_from_the_environment_at_each_call(monkeypatch, env, expected):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert load_config() == expected
    monkeypatch.setenv("FLY_REGION", "lhr")
    assert load_config()["fly_region"] == "lhr"
