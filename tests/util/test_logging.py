import json
import subprocess
import sys

import pytest

from tests.rig.processes import base_env

# A fresh process, so that the factory configures structlog itself, as in a job.
PROGRAM = """
import datetime
from tarv_dedivo.util.logging import get_logger
log = get_logger("probe", None)
log.info("fetch started", timestamp=datetime.datetime(2025, 8, 1, tzinfo=datetime.timezone.utc))
log.info("done")
log.debug("hidden")
"""


def run(log_format):
    env = base_env() | {"TARV_DEDIVO_LOG_FORMAT": log_format}
    done = subprocess.run([sys.executable, "-c", PROGRAM], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    return done.stderr.splitlines()


def test_an_events_own_timestamp_reaches_the_log_beside_the_time_it_was_written():
    started, done = (json.loads(line) for line in run("json"))
    assert started["event"] == "fetch started"
    assert started["timestamp"].startswith("datetime.datetime(2025, 8, 1, 0, 0")
    assert started["logged_at"] != started["timestamp"] and started["logged_at"].endswith("Z")
    assert set(done) == {"event", "level", "logger", "logged_at"}


@pytest.mark.parametrize("log_format", ["console", "json"])
def test_debug_lines_are_dropped_at_the_default_level(log_format):
    lines = run(log_format)
    assert len(lines) == 2 and not any("hidden" in line for line in lines)
    assert "fetch started" in lines[0] and "2025, 8, 1" in lines[0]
