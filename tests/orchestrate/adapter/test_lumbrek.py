"""The Docker container adapter, driven against the run's own Docker engine."""

import inspect
import time
from types import SimpleNamespace

import docker
import pytest

from tarv_dedivo.orchestrate.adapter import lumbrek
from tarv_dedivo.orchestrate.adapter.base_adapter import BaseAdapter
from tarv_dedivo.orchestrate.adapter.container import Container, ContainerEnvironment, ContainerState
from tarv_dedivo.orchestrate.adapter.lumbrek import Lumbrek
from tests.rig.docker_engine import IMAGE

COMMAND = "sleep 600"
IP = "10.1.2.3"
TAG = IMAGE + ":latest"


class Shown(str):
    """Text whose str() is another text than the characters it holds."""

    def __new__(cls, raw, shown):
        text = super().__new__(cls, raw)
        text.shown = shown
        return text

    def __str__(self):
        return self.shown


def remove_all_containers(client):
    for container in client.containers.list(all=True):
        container.remove(force=True)


@pytest.fixture
def engine(docker_engine):
    """A Docker SDK client on the test engine; every container is removed after the test."""
    client = docker_engine.client()
    remove_all_containers(client)
    yield client
    remove_all_containers(client)
    client.close()


@pytest.fixture
def adapter(engine):
    return Lumbrek(IMAGE)


class Unreachable:
    """Stands in for the engine client where the engine must not be asked."""

    def __getattr__(self, name):
        raise AssertionError(f"the engine was asked ({name})")


@pytest.fixture
def offline():
    """An adapter whose engine client fails the test when used."""
    adapter = Lumbrek.__new__(Lumbrek)
    adapter.docker_client = Unreachable()
    adapter.image = IMAGE
    return adapter


class Recording:
    """Passes every call through to the wrapped object and records it in `calls`."""

    def __init__(self, target, calls):
        self._target, self._calls = target, calls

    def __getattr__(self, name):
        value = getattr(self._target, name)
        if not callable(value):
            return value

        def call(*args, **kwargs):
            self._calls.append((name, args, kwargs))
            return value(*args, **kwargs)

        return call


def state(engine, container_id):
    return engine.containers.get(container_id).attrs["State"]["Status"]


# ------------------------------------------------------------ module --


def test_status_maps_cover_six_states_in_order():
    pairs = [
        (ContainerState.STARTED, "running"),
        (ContainerState.STOPPED, "exited"),
        (ContainerState.STOPPING, "stopping"),
        (ContainerState.STARTING, "starting"),
        (ContainerState.REMOVING, "removing"),
        (ContainerState.CREATED, "created"),
    ]
    assert list(lumbrek.DOCKER_STATUS.items()) == pairs
    assert list(lumbrek.CONTAINER_STATUS.items()) == [(text, member) for member, text in pairs]
    assert issubclass(Lumbrek, BaseAdapter)
    assert str(inspect.signature(Lumbrek.create)) == (
        "(self, cmd, meter_id, serial, ip_address, port=None, additional_internal_port=None, "
        "skip_confirm=False, use_cert_auth=False)"
    )


# ------------------------------------------------------------ create --


def test_create_runs_a_detached_mediator_on_the_host_network(adapter, engine):
    full_id = adapter.create(COMMAND, "meter-1", "EMLaB12", IP)

    assert isinstance(full_id, str) and len(full_id) == 64
    attrs = engine.containers.get(full_id).attrs
    assert attrs["Name"] == "/mediator-EMLaB12"
    assert attrs["Config"]["Image"] == IMAGE
    assert attrs["Config"]["Cmd"] == ["sleep", "600"]
    assert attrs["Config"]["Labels"] == adapter._metadata("meter-1", IP)
    environment = adapter._env_vars(IP, use_cert_auth=False)
    assert {f"{key}={value}" for key, value in environment.items()} <= set(attrs["Config"]["Env"])
    assert attrs["HostConfig"]["NetworkMode"] == "host"
    assert attrs["HostConfig"]["RestartPolicy"]["Name"] == "always"
    assert attrs["State"]["Running"] is True


def test_create_ignores_ports_confirmation_and_certificate_flags(adapter, engine):
    plain = engine.containers.get(adapter.create(COMMAND, "meter-1", "EML1", IP)).attrs
    flagged = engine.containers.get(
        adapter.create(COMMAND, "meter-1", "EML2", IP, 8080, additional_internal_port=9000.0, skip_confirm=True,
                       use_cert_auth=True)
    ).attrs
    assert flagged["Config"] == plain["Config"]
    assert flagged["HostConfig"] == plain["HostConfig"]
    environment = adapter._env_vars(IP, use_cert_auth=False)
    assert {f"{key}={value}" for key, value in environment.items()} <= set(flagged["Config"]["Env"])


def test_create_runs_the_adapters_image(engine, docker_engine):
    docker_engine.import_image("other-mediator")
    container_id = Lumbrek("other-mediator").create(COMMAND, "m", "EML3", IP)
    assert engine.containers.get(container_id).attrs["Config"]["Image"] == "other-mediator"


def test_a_taken_name_reaches_the_caller(adapter):
    adapter.create(COMMAND, "meter-1", "EML1", IP)
    with pytest.raises(docker.errors.APIError, match="Conflict"):
        adapter.create(COMMAND, "meter-2", "EML1", IP)


@pytest.mark.parametrize("returned, expected", [(None, None), ("abc", "abc"), (5, TypeError)])
def test_create_returns_text_or_none(offline, returned, expected):
    offline.docker_client = SimpleNamespace(
        containers=SimpleNamespace(run=lambda *args, **kwargs: SimpleNamespace(id=returned))
    )
    if expected is TypeError:
        with pytest.raises(TypeError, match="Expected str, got int"):
            offline.create(COMMAND, "m", "EML1", IP)
    else:
        assert offline.create(COMMAND, "m", "EML1", IP) == expected


# -------------------------------------------------------------- list --


@pytest.fixture(scope="class")
def fleet(docker_engine):
    """Mediators in three states and one container of an unrelated image; their full ids by name."""
    client = docker_engine.client()
    remove_all_containers(client)
    docker_engine.import_image("unrelated")
    adapter = Lumbrek(IMAGE)
    ids = {
        "running": adapter.create(COMMAND, "m-run", "EMLrun", IP),
        "seven": adapter.create(COMMAND, "7", "EMLseven", IP),
        "exited": adapter.create(COMMAND, "m-exit", "EMLexit", IP),
    }
    adapter.stop(ids["exited"])
    ids["created"] = client.containers.create(IMAGE, COMMAND, name="mediator-EMLnew", labels={"meter_id": "m-new"}).id
    client.containers.run("unrelated", COMMAND, name="unrelated", detach=True, labels={"meter_id": "m-run"})
    yield ids
    remove_all_containers(client)
    client.close()


class TestList:
    @pytest.mark.parametrize("image", [IMAGE, "another-image"])
    def test_everything_of_the_mediator_image_whatever_the_adapters_image(self, fleet, image):
        listed = Lumbrek(image).list()
        assert {c.name for c in listed} == {"mediator-EMLrun", "mediator-EMLseven", "mediator-EMLexit",
                                            "mediator-EMLnew"}
        by_name = {c.name: c for c in listed}
        assert by_name["mediator-EMLrun"] == Container(
            id=fleet["running"][:12],
            name="mediator-EMLrun",
            image=TAG,
            port=50051,
            status=ContainerState.STARTED,
            container_environment=ContainerEnvironment.DOCKER,
            metadata={"meter_id": "m-run", "dedivo_host": IP},
        )
        assert by_name["mediator-EMLexit"].status is ContainerState.STOPPED
        assert by_name["mediator-EMLnew"].status is ContainerState.CREATED
        assert by_name["mediator-EMLnew"].metadata == {"meter_id": "m-new"}

    @pytest.mark.parametrize(
        "metadata_filter, status_filter, names",
        [
            (("meter_id", "m-run"), None, {"EMLrun"}),
            (("meter_id", 7), None, {"EMLseven"}),  # a non-text value is written as its text
            ((Shown("label", "meter_id"), Shown("value", "m-run")), None, {"EMLrun"}),  # as str() gives it
            (("meter_id", "m-run", "ignored"), None, {"EMLrun"}),
            (("meter_id", "nobody"), None, set()),
            (None, ContainerState.STARTED, {"EMLrun", "EMLseven"}),
            (None, ContainerState.STOPPED, {"EMLexit"}),
            (None, ContainerState.CREATED, {"EMLnew"}),
            (None, ContainerState.REMOVING, set()),
            (("meter_id", "m-run"), ContainerState.STOPPED, set()),
            (("meter_id", "m-exit"), ContainerState.STOPPED, {"EMLexit"}),
        ],
    )
    def test_narrowed_by_label_and_state(self, fleet, metadata_filter, status_filter, names):
        listed = Lumbrek(IMAGE).list(metadata_filter, status_filter=status_filter)
        assert type(listed) is list
        assert {c.name for c in listed} == {"mediator-" + name for name in names}


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ((None, ContainerState.FAILED), KeyError, "FAILED"),
        ((None, "running"), KeyError, "running"),
        ((["meter_id", "m"],), TypeError, "Argument 'metadata_filter' has incorrect type (expected tuple, got list)"),
        ((("meter_id",),), ValueError, "metadata_filter must be a pair"),
        (((),), ValueError, "metadata_filter must be a pair"),
    ],
)
def test_list_refuses_before_asking_the_engine(offline, arguments, error, text):
    with pytest.raises(error) as raised:
        offline.list(*arguments)
    assert text in str(raised.value)


def test_list_fails_on_a_container_of_an_untagged_image(adapter, engine):
    adapter.create(COMMAND, "m", "EMLtagged", IP)
    base = engine.containers.create(IMAGE, COMMAND)
    untagged = base.commit()  # an image made from the mediator image, without a tag
    assert untagged.tags == []
    engine.containers.run(untagged.id, COMMAND, name="mediator-EMLuntagged", detach=True)
    with pytest.raises(ValueError, match="mediator-EMLuntagged runs an untagged image"):
        adapter.list()


def test_list_fails_on_a_status_outside_the_six(adapter, engine):
    adapter.create(COMMAND, "m", "EMLpaused", IP)
    paused = adapter.create(COMMAND, "m2", "EMLpaused2", IP)
    engine.containers.get(paused).pause()
    with pytest.raises(KeyError, match="paused"):
        adapter.list()
    assert [c.name for c in adapter.list(("meter_id", "m"))] == ["mediator-EMLpaused"]


# ----------------------------------------------- stop, start, destroy --


def container_events(engine, container_id, since):
    until = time.time() + 1
    events = engine.events(since=since, until=until, decode=True, filters={"container": container_id})
    return [(e["Action"], e["Actor"]["Attributes"].get("signal")) for e in events]


def test_stop_kills_and_start_restarts_the_same_container(adapter, engine):
    container_id = adapter.create(COMMAND, "m", "EML1", IP)
    since = time.time()

    adapter.stop(container_id)
    assert state(engine, container_id) == "exited"
    events = container_events(engine, container_id, since)
    assert ("kill", "9") in events and ("stop", None) not in events  # never a graceful stop

    adapter.start(container_id)
    assert state(engine, container_id) == "running"
    assert engine.containers.get(container_id).id == container_id


def test_start_and_stop_take_the_short_id(adapter, engine):
    container_id = adapter.create(COMMAND, "m", "EML1", IP)
    short = adapter.list()[0].id
    adapter.stop(short)
    assert state(engine, container_id) == "exited"
    adapter.start(short)
    assert state(engine, container_id) == "running"


@pytest.mark.parametrize(
    "arguments, force",
    [((), True), ((False,), False), ((True,), True), ((0,), False), (("yes",), True), (([],), False)],
)
def test_destroy_kills_waits_five_seconds_then_removes(adapter, engine, monkeypatch, arguments, force):
    container_id = adapter.create(COMMAND, "m", "EML1", IP)
    calls = []

    def sleep(seconds):
        calls.append(("sleep", (seconds,), {}))
        assert state(engine, container_id) == "exited"  # killed before the wait, removed after

    monkeypatch.setattr(lumbrek, "time", SimpleNamespace(sleep=sleep))
    real = adapter.docker_client.containers
    adapter.docker_client = SimpleNamespace(
        containers=SimpleNamespace(get=lambda id: Recording(real.get(id), calls))
    )

    assert adapter.destroy(container_id, *arguments) is None
    assert calls == [("kill", (), {}), ("sleep", (5,), {}), ("remove", (), {"force": force})]
    with pytest.raises(docker.errors.NotFound):
        engine.containers.get(container_id)


def test_destroy_of_a_stopped_container_fails_at_the_kill(adapter, engine, monkeypatch):
    container_id = adapter.create(COMMAND, "m", "EML1", IP)
    adapter.stop(container_id)
    slept = []
    monkeypatch.setattr(lumbrek, "time", SimpleNamespace(sleep=slept.append))
    with pytest.raises(docker.errors.APIError, match="is not running"):
        adapter.destroy(container_id)
    assert slept == [] and state(engine, container_id) == "exited"


@pytest.mark.parametrize("operation", ["start", "stop", "destroy"])
def test_an_unknown_container_reaches_the_caller(adapter, operation):
    with pytest.raises(docker.errors.NotFound):
        getattr(adapter, operation)("0123456789ab")


# --------------------------------------------------- address, arguments --


@pytest.mark.parametrize("meter_id, serial", [("m", "EML1"), ("", ""), ("x" * 300, "EMLé")])
def test_mediator_address_is_fixed_and_asks_nothing(offline, meter_id, serial):
    assert offline.mediator_address(meter_id, serial) == "0.0.0.0:50051"


@pytest.mark.parametrize(
    "call, name, expected",
    [
        (lambda a: a.mediator_address("m", 5), "serial", "str"),
        (lambda a: a.mediator_address(None, "EML1"), "meter_id", "str"),
        (lambda a: a.start(5), "id", "str"),
        (lambda a: a.stop(b"id"), "id", "str"),
        (lambda a: a.destroy(None), "id", "str"),
        (lambda a: a.create(["sleep"], "m", "EML1", IP), "cmd", "str"),
        (lambda a: a.create(COMMAND, 7, "EML1", IP), "meter_id", "str"),
        (lambda a: a.create(COMMAND, "m", None, IP), "serial", "str"),
        (lambda a: a.create(COMMAND, "m", "EML1", 10), "ip_address", "str"),
        (lambda a: a.create(COMMAND, "m", "EML1", IP, "8080"), "port", "int"),
        (lambda a: a.create(COMMAND, "m", "EML1", IP, additional_internal_port=[9000]), "additional_internal_port",
         "int"),
        (lambda a: a.list(metadata_filter="meter_id=m"), "metadata_filter", "tuple"),
    ],
)
def test_argument_kinds_are_refused_on_entry(offline, call, name, expected):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got "):
        call(offline)


def test_construction(engine, monkeypatch):
    with pytest.raises(TypeError, match="Argument 'image' has incorrect type"):
        Lumbrek(5)
    adapter = Lumbrek("some-image")
    assert adapter.image == "some-image" and adapter.docker_client.ping() is True

    monkeypatch.setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock")
    with pytest.raises(docker.errors.DockerException):
        Lumbrek(IMAGE)
