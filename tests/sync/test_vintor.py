import datetime
import enum

import pytest

import tarv_dedivo.sync.vintor as vintor
from emop_frame_protocol.generated.emop_event_log_response import EmopEventLogResponse
from emop_frame_protocol.util import emop_datetime_to_epoch_seconds, emop_epoch_seconds_to_datetime
from tarv_dedivo.mediator.yelverin import Yelverin
from tarv_dedivo.sync import Vintor
from tarv_dedivo.sync.syncer_base import UpdatesTuple
from tarv_dedivo.sync.vintor import event_rec_to_table_row, event_table_row_to_rec, filter_event_log_for_unseen_events

NOTHING = UpdatesTuple(None, None)
BASE = 850_000_000  # EMOP seconds, in 2026


def history(count, start=BASE, event_id=3, event_set=1):
    """`count` events a minute apart, the newest last."""
    return [{"timestamp": start + 60 * i, "event_id": event_id, "event_set": event_set} for i in range(count)]


def record(timestamp, event_id=3, event_set=1):
    rec = EmopEventLogResponse.EventRec()
    rec.timestamp, rec.event_id, rec.event_set = timestamp, event_id, event_set
    return rec


def stored_row(timestamp, event_type=3, event_set=1):
    return {
        "meter_id": "rm-1",
        "timestamp": emop_epoch_seconds_to_datetime(timestamp).isoformat(),
        "event_type": event_type,
        "event_set": event_set,
    }


@pytest.fixture
def pages(mediator):
    """The event-log page indexes the meter was asked for."""
    return lambda: [args[0] for _, operation, args in mediator.calls_of("rm-1") if operation == "event_log"]


def stored_events(backend):
    return [(r["timestamp"], r["event_type"], r["event_set"]) for r in backend.rows("vantle", "meter_event_log")]


def upserts(backend):
    return [r for r in backend.requests if r.method == "POST" and r.table == "meter_event_log"]


@pytest.mark.parametrize(
    "count, asked, written",
    [
        (0, [0], 0),
        (4, [0], 4),
        (10, [0, 1], 10),
        (14, [0, 1], 14),
        (25, [0, 1, 2], 25),
        (100, list(range(10)), 100),
        (150, list(range(10)), 100),
    ],
)
def test_pages_are_read_while_full_and_never_past_page_nine(meter, syncer, backend, pages, count, asked, written):
    meter({"hardware": "C1.w"}, events=history(count))
    assert syncer(Vintor).fetch_metrics() == NOTHING
    assert pages() == asked
    rows = stored_events(backend)
    assert len(rows) == written
    newest = [e["timestamp"] for e in history(count)][::-1][:written]
    assert sorted(emop_datetime_to_epoch_seconds(datetime.datetime.fromisoformat(t)) for t, _, _ in rows) == sorted(
        newest
    )
    assert len(upserts(backend)) == (1 if count else 0)


@pytest.mark.parametrize(
    "on_meter, asked, written",
    [
        # 10 events on page 0, the newest 3 after the stored one: one page, 3 rows
        (history(10, start=BASE - 6 * 60), [0], 3),
        # an event at exactly the stored time is not unseen, whatever its type
        ([{"timestamp": BASE, "event_id": 5, "event_set": 2}, {"timestamp": BASE + 1, "event_id": 5, "event_set": 2}], [0], 1),
        (history(5, start=BASE - 300), [0], 0),
    ],
)
# a `timestamp` column without time zone hands the stored UTC times back without "+00:00"
@pytest.mark.parametrize("zone", ["+00:00", ""])
def test_only_events_after_the_newest_stored_one(meter, syncer, backend, pages, on_meter, asked, written, zone):
    meter({"hardware": "C1.w"}, events=on_meter)
    stored = [stored_row(BASE - 3600), stored_row(BASE)]
    for row in stored:
        row["timestamp"] = row["timestamp"].removesuffix("+00:00") + zone
    backend.seed("vantle", "meter_event_log", stored)
    syncer(Vintor).fetch_metrics()
    assert pages() == asked
    assert len(backend.rows("vantle", "meter_event_log")) == 2 + written


def test_log_lines_of_a_run(meter, syncer, backend, logs):
    meter({"hardware": "C1.w"}, events=history(12, start=BASE - 60))
    backend.seed("vantle", "meter_event_log", [stored_row(BASE)])
    syncer(Vintor).fetch_metrics()
    assert [(r["event"], r["log_level"]) for r in logs] == [
        ("last seen event row", "info"),
        ("unseen in current fetched logs", "info"),
        ("unseen in current fetched logs", "info"),
        ("unseen events count", "info"),
        ("10 records to insert", "info"),
        ("supabase insert response", "info"),
    ]
    assert logs[0]["last_seen_event"] == {
        "timestamp": stored_row(BASE)["timestamp"],
        "event_type": 3,
        "event_set": 1,
    }
    assert [len(r["unseen_in_fetched"]) for r in logs[1:3]] == [10, 0]
    assert logs[3]["unseen_event_count"] == 10
    assert [row["timestamp"] for row in logs[4]["insert_recs"]][0] == stored_row(BASE + 600)["timestamp"]
    assert list(logs[4]["insert_recs"][0]) == ["meter_id", "timestamp", "event_type", "event_set"]
    assert all(r["logger"] == "tarv_dedivo.sync.vintor" for r in logs)


def test_nothing_unseen_writes_nothing(meter, syncer, backend, logs):
    meter({"hardware": "C1.w"}, events=history(3, start=BASE - 300))
    backend.seed("vantle", "meter_event_log", [stored_row(BASE)])
    syncer(Vintor).fetch_metrics()
    assert upserts(backend) == []
    assert [r["unseen_event_count"] for r in logs if r["event"] == "unseen events count"] == [0]
    assert not any(r["event"].endswith(" records to insert") for r in logs)


@pytest.mark.parametrize(
    "event_ids, kept",
    [
        ([3, 0, 7, 0, 5], [3, 7, 5]),
        ([0, 0], []),
    ],
)
def test_events_with_id_zero_are_dropped_with_one_warning(meter, syncer, backend, logs, event_ids, kept):
    events = [{"timestamp": BASE + i, "event_id": e, "event_set": 1} for i, e in enumerate(event_ids)]
    meter({"hardware": "C1.w"}, events=events)
    syncer(Vintor).fetch_metrics()
    warnings = [r for r in logs if r["log_level"] == "warning"]
    assert [(r["event"], set(r) - {"event", "log_level", "logger"}) for r in warnings] == [
        ("ignoring events with event_id 0", set())
    ]
    assert f"{len(kept)} records to insert" in [r["event"] for r in logs]
    (upsert,) = upserts(backend)
    assert upsert.param("on_conflict") == "meter_id,timestamp,event_type"
    assert "resolution=ignore-duplicates" in upsert.headers.get("prefer", "")
    assert sorted(e for _, e, _ in stored_events(backend)) == sorted(kept)
    assert len(upsert.json) == len(kept)


def test_known_event_codes_arrive_as_members_and_are_stored_as_integers(meter, syncer, backend):
    meter({"hardware": "C1.w"}, events=[{"timestamp": BASE, "event_id": 7, "event_set": 2}, {"timestamp": BASE + 1, "event_id": 42, "event_set": 2}])
    page = syncer(Vintor).dedivo_client.event_log(0)
    assert [e.event_id for e in page.events] == [42, EmopEventLogResponse.EventType.relay_open]
    assert type(page.events[0].event_id) is int
    syncer(Vintor).fetch_metrics()
    assert sorted(stored_events(backend)) == [
        (stored_row(BASE)["timestamp"], 7, 2),
        (stored_row(BASE + 1)["timestamp"], 42, 2),
    ]


def test_a_second_run_at_the_same_time_stores_nothing_twice(meter, syncer, backend, monkeypatch):
    meter({"hardware": "C1.w"}, events=history(6))
    syncer(Vintor).fetch_metrics()
    first = stored_events(backend)
    # a run that started before the first one stored anything sees no stored event either
    monkeypatch.setattr(vintor, "event_table_row_to_rec", lambda row: None)
    syncer(Vintor).fetch_metrics()
    assert stored_events(backend) == first
    assert [len(u.json) for u in upserts(backend)] == [6, 6]
    assert all(u.status == 201 for u in upserts(backend))


@pytest.mark.parametrize("hardware", ["P1.ax", "P1.cx"])
def test_three_phase_meters_are_skipped(meter, syncer, backend, pages, hardware):
    meter({"hardware": hardware}, events=history(3))
    backend.clear_requests()
    assert syncer(Vintor).fetch_metrics() == NOTHING
    assert pages() == []
    assert {r.table for r in backend.requests} == {"meter_registry"}


@pytest.mark.parametrize(
    "row, error",
    [(None, LookupError), ({"hardware": None}, TypeError)],
)
def test_a_meter_that_cannot_be_classified_fails_first(meter, syncer, mediator, row, error):
    meter(row, events=history(3))
    with pytest.raises(error):
        syncer(Vintor).fetch_metrics()
    assert mediator.calls == []


def test_a_failing_page_writes_nothing(meter, syncer, backend, pages):
    meter({"hardware": "C1.w"}, events=history(15), failures={"event_log": [None, ("E_LINK", "link dropped")]})
    with pytest.raises(Yelverin, match="link dropped"):
        syncer(Vintor).fetch_metrics()
    assert pages() == [0, 1]
    assert upserts(backend) == []


def test_a_stored_time_that_is_not_iso_text(meter, syncer, backend, mediator):
    meter({"hardware": "C1.w"}, events=history(3))
    backend.seed("vantle", "meter_event_log", [{**stored_row(BASE), "timestamp": "yesterday"}])
    with pytest.raises(ValueError):
        syncer(Vintor).fetch_metrics()
    assert mediator.calls == []


def test_sync_writes_nothing_through_the_base(meter, syncer, backend):
    meter({"hardware": "C1.w"}, events=history(2))
    syncer(Vintor).sync()
    assert len(stored_events(backend)) == 2
    assert backend.rows("vantle", "meter_metric_values") == []


# -- the module functions --


def test_filter_without_a_stored_event_returns_the_list_itself():
    events = [record(BASE), record(BASE - 60)]
    assert filter_event_log_for_unseen_events(events, None) is events


def test_filter_keeps_newer_events_in_their_order():
    events = [record(BASE + 120, 1), record(BASE), record(BASE + 60, 2), record(BASE - 1)]
    unseen = filter_event_log_for_unseen_events(events=events, latest_event_in_db=record(BASE, 9))
    assert unseen is not events
    assert [(e.timestamp, e.event_id) for e in unseen] == [(BASE + 120, 1), (BASE + 60, 2)]


@pytest.mark.parametrize("events, kind", [(None, "NoneType"), ((record(BASE),), "tuple"), ("abc", "str")])
def test_filter_refuses_anything_but_a_list(events, kind):
    with pytest.raises(TypeError, match=rf"^Argument 'events' has incorrect type \(expected list, got {kind}\)$"):
        filter_event_log_for_unseen_events(events, None)


class PlainEvent(enum.Enum):
    relay_open = 7


class IntEvent(enum.IntEnum):
    relay_open = 7


@pytest.mark.parametrize("event_id", [7, IntEvent.relay_open, PlainEvent.relay_open])
def test_rows_and_records_agree(event_id):
    row = event_rec_to_table_row("rm-1", record(BASE + 59, event_id, 4))
    assert list(row) == ["meter_id", "timestamp", "event_type", "event_set"]
    assert row == {"meter_id": "rm-1", "timestamp": "2026-12-07T23:07:39+00:00", "event_type": 7, "event_set": 4}
    back = event_table_row_to_rec(row=row)
    assert isinstance(back, EmopEventLogResponse.EventRec)
    assert (back.timestamp, back.event_id, back.event_set) == (BASE + 59, 7, 4)


@pytest.mark.parametrize(
    "text", ["2026-12-07T23:07:39+00:00", "2026-12-07T23:07:39", "2026-12-07 23:07:39.5", "2026-12-08T01:07:39+02:00"]
)
def test_a_stored_time_is_read_as_utc_unless_it_has_a_zone(text):
    back = event_table_row_to_rec({"timestamp": text, "event_type": 7, "event_set": 4})
    assert back.timestamp == BASE + 59


def test_row_meter_id_must_be_text():
    with pytest.raises(TypeError, match=r"^Argument 'meter_id' has incorrect type \(expected str, got int\)$"):
        event_rec_to_table_row(1, record(BASE))


def test_the_class_and_its_methods():
    assert [n for n in vars(Vintor) if not n.startswith("__") and n != "_abc_impl"] == ["fetch_metrics", "_fetch_unseen"]
    assert Vintor.fetch_metrics.__override__ is True
    assert Vintor._fetch_unseen.__qualname__ == "Vintor._fetch_unseen"
