"""Fixtures for running the job programs as real processes against the local rig."""

import json
import subprocess
import sys
from dataclasses import dataclass, field

import pytest

from tests.conftest import FLY_APP, FLY_TOKEN
from tests.rig.processes import base_env

FLY_IMAGE = "tarv-dedivo"


@pytest.fixture
def fly_settings(fly):
    """The Fly adapter's settings, pointed at the local Fly API."""
    return {
        "TARV_DEDIVO_ADAPTER": "fly",
        "FLY_API_HOSTNAME": fly.url,
        "FLY_API_TOKEN": FLY_TOKEN,
        "FLY_APP_NAME": FLY_APP,
        "TARV_DEDIVO_IMAGE": FLY_IMAGE,
    }


@dataclass
class ProgramRun:
    returncode: int
    stdout: str
    stderr: str
    logs: list = field(default_factory=list)

    def events(self, level=None):
        """The event texts logged, in order (optionally of one level)."""
        return [r["event"] for r in self.logs if level is None or r.get("level") == level]

    def records(self, event):
        return [r for r in self.logs if r.get("event") == event]


def _parse_logs(stderr):
    records = []
    for line in stderr.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict) and "event" in record:
            records.append(record)
    return records


@pytest.fixture
def program_env(backend, fly_settings):
    """The environment of a job process pointed at the local backend and Fly API."""
    env = base_env()
    env.update(backend.env())
    env.update(fly_settings)
    env.update({"TARV_DEDIVO_LOG_FORMAT": "json", "PYTHONDONTWRITEBYTECODE": "1"})
    return env


@pytest.fixture
def run_program(program_env, tmp_path):
    """Runs `python -m MODULE ARGS...` with the rig's environment; `env` adds (None removes) variables."""

    def run(module, *args, env=None, timeout=120):
        environment = dict(program_env)
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        done = subprocess.run(
            [sys.executable, "-m", module, *args],
            env=environment,
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        return ProgramRun(done.returncode, done.stdout, done.stderr, _parse_logs(done.stderr))

    return run
