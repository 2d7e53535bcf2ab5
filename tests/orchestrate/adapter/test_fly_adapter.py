"""The Fly adapter's destroy against the local Fly Machines API."""

import pytest

from tarv_dedivo.orchestrate.adapter.fly_adapter import FlyAdapter, FlyMachinesApi
from tests.conftest import FLY_APP as APP
from tests.conftest import FLY_TOKEN as TOKEN
from tests.rig.fly import LOST_ANSWER


@pytest.fixture
def adapter(fly):
    return FlyAdapter(APP, image="tarv-dedivo", api=FlyMachinesApi(hostname=fly.url, token=TOKEN))


def adapter_logs(logs):
    return [(r["log_level"], r["event"], r.get("machine_id")) for r in logs]


@pytest.mark.parametrize(
    "answers, response, still_there, logged",
    [
        ([], {"ok": True}, False, []),
        ([(404, {"error": "machine not found"})], {"ok": True}, True, [("info", "Fly machine already gone")]),
        ([(409, {"error": "machine is starting; use force"})], {"error": "machine is starting; use force",
                                                                "ok": False}, True, []),
        ([(500, {"error": "busy"})], {"error": "busy", "ok": False}, True, []),
        ([(401, {"error": "unauthorized"})], {"error": "unauthorized", "ok": False}, True, []),
        ([LOST_ANSWER], None, False, [("warning", "Fly machine not destroyed")]),
    ],
    ids=["destroyed", "not-found", "conflict", "server-error", "unauthorized", "answer-lost"],
)
def test_destroy_answers_ok_true_for_a_machine_that_is_gone(fly, adapter, logs, answers, response, still_there,
                                                            logged):
    machine = fly.add_machine(APP, "mediator-EML0001", state="failed")
    fly.script("DELETE", APP, machine, *answers)

    assert adapter.destroy(id=machine, force=True) == response

    assert (machine in {m["id"] for m in fly.machines(APP)}) == still_there
    assert adapter_logs(logs) == [(level, event, machine) for level, event in logged]


def test_a_destroy_whose_answer_was_lost_succeeds_when_tried_again(fly, adapter, logs):
    machine = fly.add_machine(APP, "mediator-EML0001", state="failed")
    other = fly.add_machine(APP, "mediator-EML0002", state="failed")
    fly.script("DELETE", APP, machine, LOST_ANSWER)

    assert adapter.destroy(id=machine, force=True) is None
    assert adapter.destroy(id=machine, force=True) == {"ok": True}

    assert [m["id"] for m in fly.machines(APP)] == [other]
    assert [r for r in fly.requests if r[0] == "DELETE"] == [("DELETE", f"/v1/apps/{APP}/machines/{machine}")] * 2
    assert adapter_logs(logs) == [
        ("warning", "Fly machine not destroyed", machine),
        ("info", "Fly machine already gone", machine),
    ]
