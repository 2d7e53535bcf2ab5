"""The environment that the tests give the processes they start."""

import os

# What a child process needs of the test run's own environment: the search path and
# locale, and the sanitizer runtime and its settings when the suite runs under the
# sanitizers (scripts/sanitize.sh), so that a job process is checked as the tests are.
INHERITED = (
    "PATH",
    "HOME",
    "LANG",
    "SYSTEMROOT",
    "LD_PRELOAD",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
)


def base_env():
    """A fresh environment holding only the inherited variables that are set."""
    return {key: value for key, value in os.environ.items() if key in INHERITED}
