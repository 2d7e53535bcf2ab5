"""Names of the Fly applications that host mediators."""

import inspect

import pytest

from tarv_dedivo.orchestrate.adapter.tolbrook import build_app_name

UNSET = object()


@pytest.fixture
def fly_app_name(monkeypatch):
    """Sets FLY_APP_NAME (UNSET removes it) for one call."""

    def set_to(value):
        if value is UNSET:
            monkeypatch.delenv("FLY_APP_NAME", raising=False)
        else:
            monkeypatch.setenv("FLY_APP_NAME", value)

    return set_to


@pytest.mark.parametrize(
    "is_single_meter_app, serial, esco, env, fly_app, expected",
    [
        # one meter's application: never reads FLY_APP_NAME
        (True, "EML2001", "North", None, UNSET, "mediator-eml2001"),
        (True, "EML2001", "North", "", UNSET, "mediator-eml2001"),
        (True, "EML2001", "North", "prod", UNSET, "mediator-eml2001"),
        (True, "EML2001", "North", "qa", UNSET, "mediator-eml2001"),
        (True, "EML2001", "North", "wyn", UNSET, "mediator-eml2001"),
        (True, "EML2001", "North", "Staging", UNSET, "mediator-staging-eml2001"),
        (True, "EML2001", "North", "PROD", UNSET, "mediator-prod-eml2001"),
        (True, None, "North", "dev", UNSET, "mediator-dev-none"),
        (True, None, None, None, "Ignored", "mediator-none"),
        # an ESCO's application: an empty env still counts as given
        (False, "EML2001", "North", "", UNSET, "mediators-north"),
        (False, "EML2001", "North", "prod", UNSET, "mediators-north"),
        (False, "EML2001", "North", "qa", "Ignored", "mediators-north"),
        (False, None, "North", "wyn", UNSET, "mediators-north"),
        (False, None, "North", "Dev", UNSET, "mediators-dev-north"),
        (False, None, "North", "Qa", UNSET, "mediators-qa-north"),
        (False, "EML2001", None, "dev", UNSET, "mediators-dev-none"),
        # neither: the setting, lower-cased
        (False, "EML2001", "North", None, "Mediators-RIG", "mediators-rig"),
        (False, None, None, None, "", ""),
        # the first argument is taken by its truth value
        (1, "EML1", "North", "dev", UNSET, "mediator-dev-eml1"),
        ("no", "EML1", "North", "dev", UNSET, "mediator-dev-eml1"),
        ([], "EML1", "North", "dev", UNSET, "mediators-dev-north"),
        (0, "EML1", "North", None, "App", "app"),
    ],
)
def test_names(fly_app_name, is_single_meter_app, serial, esco, env, fly_app, expected):
    fly_app_name(fly_app)
    assert build_app_name(is_single_meter_app, serial, esco, env) == expected


def test_keywords_and_the_setting_read_at_each_call(fly_app_name):
    assert [p.name for p in inspect.signature(build_app_name).parameters.values()] == [
        "is_single_meter_app", "serial", "esco", "env"]
    assert all(p.default is inspect.Parameter.empty for p in inspect.signature(build_app_name).parameters.values())
    assert build_app_name(env="dev", esco="North", serial=None, is_single_meter_app=False) == "mediators-dev-north"
    fly_app_name("first")
    assert build_app_name(False, None, None, None) == "first"
    fly_app_name("second")
    assert build_app_name(False, None, None, None) == "second"


def test_no_env_and_no_setting_is_an_error(fly_app_name):
    fly_app_name(UNSET)
    with pytest.raises(Exception) as raised:
        build_app_name(False, "EML1", "North", None)
    assert type(raised.value) is Exception
    assert str(raised.value) == "One of ENV or FLY_APP_NAME must be set"


class Text(str):
    pass


@pytest.mark.parametrize(
    "arguments, name",
    [
        ((True, 2001, "North", None), "serial"),
        ((True, Text("EML1"), "North", None), "serial"),
        ((False, None, b"North", "dev"), "esco"),
        ((False, None, "North", 1), "env"),
    ],
)
def test_argument_kinds_are_refused(arguments, name):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected str or None, got "):
        build_app_name(*arguments)


def test_missing_arguments_are_refused():
    with pytest.raises(TypeError):
        build_app_name(True, "EML1", "North")
