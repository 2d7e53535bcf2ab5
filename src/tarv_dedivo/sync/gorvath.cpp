// Registry syncer of the meter serial: writes `serial` when the meter's differs from the row.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    // Both columns are selected. hardware decides which serial read is used, and serial is the
    // value compared against.
    py::object row = tarv::registry_row(self.attr("supabase"), "hardware,serial", self.attr("meter_id"));
    py::object client = self.attr("dedivo_client");
    // A three-phase meter is asked through three_phase_serial; every other meter through
    // serial_read.
    py::object serial = tarv::truthy(g["is_three_phase"](row["hardware"])) ? client.attr("three_phase_serial")()
                                                                           : client.attr("serial_read")();
    // An unchanged serial writes and logs nothing. A None stored serial differs from any read
    // value, so it gets written.
    if (serial.equal(row["serial"])) return tarv::nothing(g);

    g["logger"].attr("info")("update serial", py::arg("serial") = serial);
    py::dict registry;
    registry["serial"] = serial;
    return tarv::updates(g, py::none(), registry);
}

}  // namespace

PYBIND11_MODULE(gorvath, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase", "is_three_phase");
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));
    tarv::syncer_class(g, "Gorvath", fetch_metrics, "Keeps meter_registry.serial in step with the meter.");
}
