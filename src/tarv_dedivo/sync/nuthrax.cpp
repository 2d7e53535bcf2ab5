// Registry syncer of the firmware version: writes `firmware_version` when the meter's differs from the row.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    // serial is selected, but only firmware_version is compared.
    py::object row = tarv::registry_row(self.attr("supabase"), "firmware_version,serial", self.attr("meter_id"));
    py::object current = self.attr("dedivo_client").attr("firmware_version")();
    // An equal stored version means nothing is written. A None stored value differs from any read
    // version, so it gets written.
    if (py::object(row["firmware_version"]).equal(current)) return tarv::nothing(g);

    g["logger"].attr("info")("update firmware_version", py::arg("new_firmware_version") = current);
    py::dict registry;
    registry["firmware_version"] = current;
    // A registry update only; metrics is None.
    return tarv::updates(g, py::none(), registry);
}

}  // namespace

PYBIND11_MODULE(nuthrax, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));
    tarv::syncer_class(g, "Nuthrax", fetch_metrics, "Keeps meter_registry.firmware_version in step with the meter.");
}
