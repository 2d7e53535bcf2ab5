"""The adapter factory names the Fly application from the keywords it receives."""

import pytest

from tarv_dedivo.orchestrate.adapter.factory import get_instance
from tarv_dedivo.orchestrate.adapter.fly_adapter import FlyAdapter
from tarv_dedivo.orchestrate.adapter.lumbrek import Lumbrek


@pytest.fixture
def settings(monkeypatch):
    monkeypatch.setenv("TARV_DEDIVO_ADAPTER", "fly")
    monkeypatch.setenv("FLY_API_HOSTNAME", "http://127.0.0.1:9")
    monkeypatch.delenv("FLY_APP_NAME", raising=False)
    monkeypatch.delenv("FLY_REGION", raising=False)
    return monkeypatch


@pytest.mark.parametrize(
    "keywords, fly_app_name, app",
    [
        ({"esco": "North", "env": "Dev"}, None, "mediators-dev-north"),
        ({"esco": "North", "env": "prod"}, "Ignored", "mediators-north"),
        ({"is_single_meter_app": True, "serial": "EML2001", "esco": "North", "region": "lhr"}, None,
         "mediator-eml2001"),
        ({"is_single_meter_app": True, "serial": "EML2001", "env": "qa"}, None, "mediator-eml2001"),
        ({"esco": "North"}, "Mediators-RIG", "mediators-rig"),
        ({}, "mediators-rig", "mediators-rig"),
    ],
)
def test_fly_application_named_from_the_keywords(settings, keywords, fly_app_name, app):
    if fly_app_name is not None:
        settings.setenv("FLY_APP_NAME", fly_app_name)
    adapter = get_instance(**keywords)
    assert isinstance(adapter, FlyAdapter)
    assert adapter.fly_app == app


@pytest.mark.parametrize(
    "fly_app_name, error, text",
    [(None, Exception, "One of ENV or FLY_APP_NAME must be set"), ("", ValueError, "name of its Fly application")],
)
def test_no_application_name(settings, fly_app_name, error, text):
    if fly_app_name is not None:
        settings.setenv("FLY_APP_NAME", fly_app_name)
    with pytest.raises(error, match=text):
        get_instance(esco="North")


def test_a_wrong_keyword_kind_reaches_the_caller(settings):
    with pytest.raises(TypeError, match="Argument 'esco'"):
        get_instance(esco=5, env="dev")


@pytest.mark.parametrize("image, expected", [(None, "tarv-dedivo"), ("mediator:2", "mediator:2")])
def test_docker_gives_lumbrek_on_the_engine(docker_engine, monkeypatch, image, expected):
    monkeypatch.setenv("TARV_DEDIVO_ADAPTER", "docker")
    if image is None:
        monkeypatch.delenv("TARV_DEDIVO_IMAGE", raising=False)
    else:
        monkeypatch.setenv("TARV_DEDIVO_IMAGE", image)
    adapter = get_instance(esco="North", env="dev")
    assert type(adapter) is Lumbrek and adapter.image == expected
    assert adapter.mediator_address("m", "EML1") == "0.0.0.0:50051"
