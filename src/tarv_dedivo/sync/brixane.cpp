// Syncer of the meter clock's difference from UTC.
//
// The stored number is the whole seconds of the absolute difference, days included and the
// fraction of a second dropped: a meter one day and 5.7 s off gives 86 405, one ahead gives
// the same number as one behind.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object utc_now() {
    py::object datetime = g["datetime"];
    return datetime.attr("datetime").attr("now")(datetime.attr("UTC"));
}

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object clock_time = self.attr("dedivo_client").attr("clock_time_read")();
    py::object difference = utc_now() - clock_time;
    py::object distance = tarv::steal(PyNumber_Absolute(difference.ptr()));
    py::object one_second = g["datetime"].attr("timedelta")(py::arg("seconds") = 1);
    py::object seconds = tarv::steal(PyNumber_FloorDivide(distance.ptr(), one_second.ptr()));

    g["logger"].attr("info")("clock_time_diff_seconds calculated", py::arg("clock_time_diff_seconds") = seconds);

    py::dict metrics;
    metrics["clock_time_diff_seconds"] = seconds;
    metrics["clock_time_diff_synced_at"] = utc_now().attr("isoformat")();
    return tarv::updates(g, metrics, py::none());
}

}  // namespace

PYBIND11_MODULE(brixane, m) {
    g.bind(m);
    tarv::import_into(g, "datetime", nullptr, "datetime");
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));
    tarv::syncer_class(g, "Brixane", fetch_metrics, "How far the meter clock is from UTC, in seconds.");
}
