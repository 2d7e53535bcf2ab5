"""Fixtures shared by the whole suite: the local stand-ins of the outside services."""

import os

import pytest
from structlog.testing import capture_logs

from tests.rig.backend import Backend
from tests.rig.docker_engine import DockerEngine, EngineUnavailable
from tests.rig.fly import FakeFly
from tests.rig.mediator import SimulatedMediator

FLY_APP = "mediators-rig"
FLY_TOKEN = "rig-fly-token"


@pytest.fixture
def backend():
    """A fresh local backend (both schemas, empty tables) for one test."""
    server = Backend()
    yield server
    server.stop()


@pytest.fixture
def mediator():
    """A simulated mediator with no meters yet."""
    server = SimulatedMediator()
    yield server
    server.stop()


@pytest.fixture
def fly():
    """A local Fly Machines API with no machines yet."""
    server = FakeFly(token=FLY_TOKEN)
    yield server
    server.stop()


@pytest.fixture
def logs():
    """Every structured log record written during the test."""
    with capture_logs() as records:
        yield records


# -- backend client on the schema the meter syncers and their helpers use --


@pytest.fixture
def vantle(backend):
    """A backend client on schema vantle, as the meter sync job makes it."""
    from tarv_dedivo.util.supabase import supa_client

    return supa_client(backend.url, backend.anon_key, backend.role_keys["vantle"])


@pytest.fixture(scope="session")
def docker_engine():
    """The run's own Docker engine, holding the image "tarv-dedivo"; DOCKER_HOST points at it.

    Started once, by the first test that asks for it, and stopped at the end of the run.
    Where it cannot start (no dockerd, not root) its tests are skipped; with CI set,
    that is a failure instead.
    """
    engine = DockerEngine()
    try:
        engine.start()
    except EngineUnavailable as error:
        if os.environ.get("CI"):
            pytest.fail(f"the test Docker engine did not start: {error}")
        pytest.skip(f"no Docker engine for the tests: {error}")
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("DOCKER_HOST", engine.host)
            for name in ("DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"):
                patch.delenv(name, raising=False)
            yield engine
    finally:
        engine.stop()


@pytest.fixture
def sleeps(monkeypatch):
    """Replaces `time.sleep` for one test: the seconds of every wait asked for, in order; nothing waits."""
    import time

    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits


# ---- Command-line tools run as real processes ----


@pytest.fixture
def run_tool(tmp_path):
    """Runs `python -m MODULE ARGS...` in `cwd` (default: the test's folder) with a bare
    environment and UTF-8 output; gives the finished process (`returncode`, text `stdout`
    and `stderr`).

    With `setup` (Python lines), the process runs those lines first and then the module as
    the module runner does, so that a test can replace a name the tool looks up.
    """
    import subprocess
    import sys

    from tests.rig.processes import base_env

    def run(module, *args, cwd=None, setup=None, timeout=120):
        env = base_env()
        env.update({"PYTHONIOENCODING": "utf-8", "PYTHONDONTWRITEBYTECODE": "1"})
        command = [sys.executable, "-m", module, *args]
        if setup is not None:
            runner = f"import runpy, sys\nsys.argv[1:] = {list(args)!r}\nrunpy.run_module({module!r}, run_name='__main__', alter_sys=True)\n"
            command = [sys.executable, "-c", setup + "\n" + runner]
        return subprocess.run(
            command, cwd=cwd or tmp_path, env=env, capture_output=True, text=True, encoding="utf-8", timeout=timeout
        )

    return run


@pytest.fixture
def make_tree():
    """Writes a folder tree: `make(root, {relative path: size in bytes, or ("link", target)})`
    makes each file (of that many bytes) or symbolic link, with its folders; gives `root`."""

    def make(root, files):
        root.mkdir(parents=True, exist_ok=True)
        for relative, content in files.items():
            path = root / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, tuple):
                path.symlink_to(content[1])
            else:
                path.write_bytes(b"x" * content)
        return root

    return make
