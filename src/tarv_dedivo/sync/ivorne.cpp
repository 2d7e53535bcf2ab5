// Registry syncer of the hardware code: writes `hardware` when the meter's differs from the row.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    // serial is selected too, but only hardware is used here.
    py::object row = tarv::registry_row(self.attr("supabase"), "hardware,serial", self.attr("meter_id"));
    py::object hardware = self.attr("dedivo_client").attr("hardware")();
    py::object stored = row["hardware"];
    // When the values are equal, nothing is written and nothing is logged.
    if (stored.equal(hardware)) return tarv::nothing(g);

    py::object logger = g["logger"];
    // A None stored value means the hardware is recorded for the first time and is logged at info.
    // A different stored value is logged as a warning with both codes.
    if (stored.is_none()) {
        logger.attr("info")("got new hardware", py::arg("new_hardware") = hardware);
    } else {
        logger.attr("warning")("fetched hardware and registry hardware different!", py::arg("new_hardware") = hardware,
                               py::arg("old_hardware") = stored);
    }
    py::dict registry;
    registry["hardware"] = hardware;
    // A registry update only; metrics is None.
    return tarv::updates(g, py::none(), registry);
}

}  // namespace

PYBIND11_MODULE(ivorne, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));
    tarv::syncer_class(g, "Ivorne", fetch_metrics, "Keeps meter_registry.hardware in step with the meter.");
}
