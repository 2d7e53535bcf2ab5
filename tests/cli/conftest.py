"""Fixtures of the command-line tool tests."""

import pytest


@pytest.fixture
def command_line_error(run_tool):
    """Runs a tool with a wrong command line, checks that it ends with status 2 before doing
    anything (nothing on standard output, the usage first on standard error) and gives the
    message the argument parser printed after "error: "."""

    def run(module, *args, cwd):
        done = run_tool(module, *args, cwd=cwd)
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr.startswith(f"usage: python -m {module} [-h]")
        return done.stderr.rstrip().rsplit("error: ", 1)[1]

    return run
