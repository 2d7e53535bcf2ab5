// Event-log syncer: copies the meter's events that the backend does not have yet into
// `meter_event_log`, and hands nothing back for the syncer base to write.
//
// Pages are read from the newest (page 0) backwards while each gives a full 10 unseen
// events, pages 0 to 9 at most. The upsert ignores rows whose (meter_id, timestamp,
// event_type) is already stored, so two runs never store an event twice.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

// A page that yields exactly 10 unseen events may have more unseen ones on the next, older page.
// MAX_PAGES caps the reads at pages 0 to 9, at most 100 events.
constexpr Py_ssize_t FULL_PAGE = 10;
constexpr long MAX_PAGES = 10;

// Set once at module init (709). It must be set before filter_event_log_for_unseen_events runs,
// since attr_of reads it.
PyObject *timestamp_name;  // interned "timestamp"

py::object attr_of(py::handle object, PyObject *name) { return tarv::steal(PyObject_GetAttr(object.ptr(), name)); }

py::object filter_event_log_for_unseen_events(const tarv::Args &a) {
    py::list events = tarv::check_list(a["events"], "events");
    const py::object &latest = a["latest_event_in_db"];
    // With no stored event, every fetched event counts as unseen and the list comes back as
    // checked.
    if (latest.is_none()) return std::move(events);

    py::object newest_stored = attr_of(latest, timestamp_name);
    py::list unseen;
    // the list is read by index each turn, so a list changed while it is compared stays safe
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(events.ptr()); ++i) {
        py::object event = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(events.ptr(), i));
        py::object timestamp = attr_of(event, timestamp_name);
        // A strict greater-than: an event whose timestamp equals the newest stored one is treated
        // as seen, even if its type differs.
        int newer = PyObject_RichCompareBool(timestamp.ptr(), newest_stored.ptr(), Py_GT);
        // A comparison that raises makes the whole filter raise.
        if (newer < 0) throw py::error_already_set();
        if (newer && PyList_Append(unseen.ptr(), event.ptr()) < 0) throw py::error_already_set();
    }
    return std::move(unseen);
}

py::object event_rec_to_table_row(const tarv::Args &a) {
    py::str meter_id = tarv::check_str(a["meter_id"], "meter_id");
    const py::object &event = a["event"];
    py::object event_id = event.attr("event_id");
    py::dict row;
    row["meter_id"] = meter_id;
    // Epoch seconds in the meter's format become ISO text for the table.
    row["timestamp"] = g["emop_epoch_seconds_to_datetime"](event.attr("timestamp")).attr("isoformat")();
    // An int id is stored as is; otherwise its value attribute is used.
    row["event_type"] = PyLong_Check(event_id.ptr()) ? event_id : py::object(event_id.attr("value"));
    row["event_set"] = event.attr("event_set");
    return std::move(row);
}

py::object event_table_row_to_rec(const tarv::Args &a) {
    const py::object &row = a["row"];
    py::object record = g["EmopEventLogResponse"].attr("EventRec")();
    // The reverse of 626: the stored ISO text goes back to epoch seconds, so it can be compared
    // with fetched event timestamps in the filter.
    record.attr("timestamp") =
        g["emop_datetime_to_epoch_seconds"](g["datetime"].attr("fromisoformat")(row["timestamp"]));
    record.attr("event_id") = row["event_type"];
    record.attr("event_set") = row["event_set"];
    return record;
}

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object supabase = self.attr("supabase");
    py::object meter_id = self.attr("meter_id");
    py::object logger = g["logger"];
    // Three-phase meters are skipped entirely.
    if (tarv::truthy(g["is_three_phase_lookup"](supabase, meter_id))) return tarv::nothing(g);

    // Only the newest stored row for this meter is fetched, by descending timestamp with limit 1.
    py::object stored = supabase.attr("table")("meter_event_log")
                            .attr("select")("timestamp,event_type,event_set")
                            .attr("eq")("meter_id", meter_id)
                            .attr("order")(py::arg("column") = "timestamp", py::arg("desc") = true)
                            .attr("limit")(1)
                            .attr("execute")()
                            .attr("data");
    py::object last_seen = py::none();
    if (py::len(stored) > 0) {
        py::object row = stored[py::int_(0)];
        logger.attr("info")("last seen event row", py::arg("last_seen_event") = row);
        // Turned into an event record, so the filter can read its timestamp like a fetched
        // event's.
        last_seen = g["event_table_row_to_rec"](row);
    }

    // Called through self, so an override of _fetch_unseen is used.
    py::object unseen = self.attr("_fetch_unseen")(py::arg("last_seen_event") = last_seen);
    size_t unseen_count = py::len(unseen);
    logger.attr("info")("unseen events count", py::arg("unseen_event_count") = unseen_count);
    if (unseen_count == 0) return tarv::nothing(g);

    py::list kept;
    for (py::handle event : unseen) {
        // Events with event_id 0 are dropped, and a warning is logged once if any were.
        if (py::object(event.attr("event_id")).not_equal(py::int_(0))) kept.append(event);
    }
    if (py::len(kept) != unseen_count) logger.attr("warn")("ignoring events with event_id 0");

    py::list rows;
    py::object to_row = g["event_rec_to_table_row"];
    for (py::handle event : kept) rows.append(to_row(py::arg("meter_id") = meter_id, py::arg("event") = event));
    logger.attr("info")(py::str(py::int_(py::len(rows))) + py::str(" records to insert"),
                        py::arg("insert_recs") = rows);

    // Rows that clash with stored ones on (meter_id, timestamp, event_type) are skipped, not
    // overwritten.
    py::object response = supabase.attr("table")("meter_event_log")
                              .attr("upsert")(rows, py::arg("on_conflict") = "meter_id,timestamp,event_type",
                                              py::arg("ignore_duplicates") = true)
                              .attr("execute")();
    logger.attr("info")("supabase insert response", py::arg("response") = response);
    // The rows are already written here, so nothing is handed back.
    return tarv::nothing(g);
}

py::object fetch_unseen(const tarv::Args &a) {
    py::object client = a["self"].attr("dedivo_client");
    const py::object &last_seen = a["last_seen_event"];
    py::list result;
    long log_idx = 0;
    bool sync_more = true;
    // Example: page 0 yields 10 unseen and page 1 yields 4. The loop stops after two reads with 14
    // events. With no last seen event, every full page counts as unseen, up to 10 pages.
    while (sync_more) {
        py::object page = client.attr("event_log")(log_idx);
        py::object unseen = g["filter_event_log_for_unseen_events"](page.attr("events"), last_seen);
        g["logger"].attr("info")("unseen in current fetched logs", py::arg("unseen_in_fetched") = unseen);
        for (py::handle event : unseen) result.append(event);
        ++log_idx;
        // Stops on a partial page or after page 9, whichever comes first.
        sync_more = py::len(unseen) == FULL_PAGE && log_idx < MAX_PAGES;
    }
    return std::move(result);
}

}  // namespace

PYBIND11_MODULE(vintor, m) {
    g.bind(m);
    // Interned before any registered function can run.
    timestamp_name = tarv::intern("timestamp");
    tarv::import_into(g, "datetime", "datetime", "datetime");
    tarv::import_into(g, "typing", "List", "List");
    tarv::import_into(g, "emop_frame_protocol.generated.emop_event_log_response", "EmopEventLogResponse",
                      "EmopEventLogResponse");
    for (const char *name : {"emop_datetime_to_epoch_seconds", "emop_epoch_seconds_to_datetime"}) {
        tarv::import_into(g, "emop_frame_protocol.util", name, name);
    }
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase_lookup", "is_three_phase_lookup");
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));

    const std::string &name = g.module_name();
    // Registered in g, and fetch_metrics and fetch_unseen call these through g.
    g.set("filter_event_log_for_unseen_events",
          tarv::function(name, "filter_event_log_for_unseen_events", "events, latest_event_in_db",
                         filter_event_log_for_unseen_events,
                         "The events newer than the newest stored one; the same list when none is stored."));
    g.set("event_rec_to_table_row",
          tarv::function(name, "event_rec_to_table_row", "meter_id, event", event_rec_to_table_row,
                         "The meter_event_log row of one event."));
    g.set("event_table_row_to_rec",
          tarv::function(name, "event_table_row_to_rec", "row", event_table_row_to_rec,
                         "A new event record made from a stored meter_event_log row."));

    tarv::syncer_class(g, "Vintor", fetch_metrics, "Copies the meter's unseen events into meter_event_log.",
                       [](tarv::ClassBuilder &cls) {
                           // The extra method that fetch_metrics calls at 663.
                           cls.def("_fetch_unseen", "self, last_seen_event", fetch_unseen,
                                   "The unseen events of every page read, in fetch order.");
                       });
}
