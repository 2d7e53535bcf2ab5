// Registry syncer of the prepay enabled flag of a single-phase meter, written every time.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object row = tarv::registry_row(self.attr("supabase"), "hardware", self.attr("meter_id"));
    if (tarv::truthy(g["is_three_phase"](row["hardware"]))) return tarv::nothing(g);

    py::dict registry;
    registry["prepay_enabled"] = self.attr("dedivo_client").attr("prepay_enabled")();
    return tarv::updates(g, py::none(), registry);
}

}  // namespace

PYBIND11_MODULE(garnock, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase", "is_three_phase");
    tarv::syncer_class(g, "Garnock", fetch_metrics, "Writes the meter's prepay enabled flag into meter_registry.prepay_enabled.");
}
