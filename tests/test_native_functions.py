"""The package's C++ functions and methods behave like Python's for callers and tools."""

import inspect
import subprocess
import sys
import traceback

import pytest

from tarv_dedivo.drel.corvantis import Corvantis
from tarv_dedivo.jobs.halvesk import HalveskJob
from tarv_dedivo.mediator.yelverin import Yelverin
from tarv_dedivo.util.supabase import supa_client
from tests.rig.processes import base_env


@pytest.mark.parametrize(
    "function, module, qualname, signature",
    [
        (supa_client, "tarv_dedivo.util.supabase", "supa_client", "(supabase_url, supabase_key, role_key=None, schema=None)"),
        (HalveskJob.push, "tarv_dedivo.jobs.halvesk", "HalveskJob.push", "(self)"),
        (HalveskJob._update_status, "tarv_dedivo.jobs.halvesk", "HalveskJob._update_status",
         "(self, status, notes, mark_used=False)"),
        (Corvantis.find, "tarv_dedivo.drel.corvantis", "Corvantis.find", "(directory, filename_prefix, filename_day)"),
    ],
)
def test_names_and_signatures(function, module, qualname, signature):
    assert (function.__module__, function.__qualname__, str(inspect.signature(function))) == (
        module,
        qualname,
        signature,
    )


def test_methods_bind_and_subclasses_extend_them():
    class Job(HalveskJob):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.extended = True

        def _check_balance(self):
            return "overridden"

    job = Job(topup_id="t", meter_id="m", token="x", mediator_address="a:1", supabase=None)
    assert job.extended and job.topup_id == "t"
    assert job._check_balance() == "overridden"
    assert job.push.__self__ is job and job.push.__func__ is HalveskJob.push
    assert str(inspect.signature(job._update_status)) == "(status, notes, mark_used=False)"
    assert str(inspect.signature(Job.__mro__[1])) == "(*, topup_id, meter_id, token, mediator_address, supabase)"


def test_exception_subclass():
    class Refused(Yelverin):
        pass

    with pytest.raises(Yelverin) as caught:
        raise Refused("E1", "refused")
    assert (type(caught.value), str(caught.value), caught.value.code_str) == (Refused, "refused", "E1")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: supa_client(), "supa_client() missing 2 required positional arguments: 'supabase_url' and 'supabase_key'"),
        (lambda: supa_client("u", "k", None, None, None), "supa_client() takes from 2 to 4 positional arguments but 5 were given"),
        (lambda: supa_client("u", supabase_url="u", supabase_key="k"), "supa_client() got multiple values for argument 'supabase_url'"),
        (lambda: HalveskJob(), "HalveskJob.__init__() missing 5 required keyword-only arguments: 'topup_id', 'meter_id', 'token', 'mediator_address', and 'supabase'"),
    ],
)
def test_argument_errors_read_as_the_interpreter_writes_them(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# -------------------------------------------------------------- tracebacks --


def frames(error):
    """(file, function) of each traceback entry, outermost first."""
    return [(entry.filename, entry.name) for entry in traceback.extract_tb(error.__traceback__)]


def test_an_error_leaving_a_compiled_function_carries_its_entry(monkeypatch):
    import tarv_dedivo.util.supabase as supabase

    cause, context = KeyError("cause"), LookupError("context")

    def refuse(*args, **keywords):
        try:
            raise context
        except LookupError:
            raise ValueError("refused") from cause

    monkeypatch.setattr(supabase, "create_client", refuse)
    with pytest.raises(ValueError) as caught:
        supa_client("http://127.0.0.1:1", "key")

    error = caught.value
    assert frames(error)[1:] == [
        ("tarv_dedivo/util/supabase.cpp", "supa_client"),
        (__file__, "refuse"),
    ]
    assert (error.args, error.__cause__, error.__context__) == (("refused",), cause, context)
    printed = "".join(traceback.format_exception(error))
    assert printed.count("Traceback (most recent call last):\n") == 1  # the cause was never raised
    assert '  File "tarv_dedivo/util/supabase.cpp", line 0, in supa_client\n' in printed


@pytest.mark.parametrize(
    "call, entries",
    [
        # refused by the function's own check: the error left its body
        (lambda: supa_client(1, "key"), [("tarv_dedivo/util/supabase.cpp", "supa_client")]),
        # a method names its class
        (
            lambda: HalveskJob(topup_id=1, meter_id="m", token="x", mediator_address="a:1", supabase=None),
            [("tarv_dedivo/jobs/halvesk.cpp", "HalveskJob.__init__")],
        ),
        # refused while binding the arguments, before the body runs, as for a Python function
        (lambda: supa_client(), []),
    ],
)
def test_entries_for_errors_raised_in_compiled_code(call, entries):
    with pytest.raises(TypeError) as caught:
        call()
    assert frames(caught.value)[2:] == entries  # after this test's and the lambda's own


def test_every_compiled_step_an_error_passes_has_its_entry():
    with pytest.raises(AttributeError) as caught:
        Corvantis.find("folder", "EML1", None)  # no day: the name cannot be made
    assert frames(caught.value)[1:] == [
        ("tarv_dedivo/drel/corvantis.cpp", "Corvantis.find"),
        ("tarv_dedivo/drel/corvantis.cpp", "Corvantis._find_internal"),
        ("tarv_dedivo/drel/carvolt.cpp", "Carvolt.serial_element_day_prefix"),
    ]


# ------------------------------------------------------------ module import --


@pytest.mark.parametrize("module", ["tarv_dedivo.jobs.galvorn", "tarv_dedivo.jobs.quenth"])
def test_a_failing_top_level_reaches_the_importer_as_itself(module):
    code = (
        "import importlib, sys\n"
        "try:\n"
        f"    importlib.import_module({module!r})\n"
        "except ValueError as error:\n"
        "    print(type(error).__name__, error, error.__cause__, error.__context__)\n"
    )
    run = subprocess.run(
        [sys.executable, "-c", code],
        env={**base_env(), "MAX_PARALLEL_JOBS": "five"},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (run.returncode, run.stdout, run.stderr) == (
        0,
        "ValueError invalid literal for int() with base 10: 'five' None None\n",
        "",
    )
