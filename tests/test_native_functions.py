"""The package's C++ functions and methods behave like Python's for callers and tools."""

import inspect

import pytest

from tarv_dedivo.drel.corvantis import Corvantis
from tarv_dedivo.jobs.halvesk import HalveskJob
from tarv_dedivo.mediator.yelverin import Yelverin
from tarv_dedivo.util.supabase import supa_client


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
