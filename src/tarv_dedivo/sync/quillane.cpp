// Registry syncer of the daylight savings correction flag of a single-phase meter, written every time.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object row = tarv::registry_row(self.attr("supabase"), "hardware", self.attr("meter_id"));
    if (tarv::truthy(g["is_three_phase"](row["hardware"]))) return tarv::nothing(g);

    py::dict registry;
    registry["daylight_savings_correction_enabled"] = self.attr("dedivo_client").attr("daylight_savings_correction_enabled")();
    return tarv::updates(g, py::none(), registry);
}

}  // namespace

PYBIND11_MODULE(quillane, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase", "is_three_phase");
    tarv::syncer_class(g, "Quillane", fetch_metrics, "Writes the meter's daylight savings correction flag into meter_registry.daylight_savings_correction_enabled.");
}
