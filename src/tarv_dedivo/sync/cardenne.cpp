// Syncer of the future tariff settings of a single-phase meter.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    if (tarv::truthy(g["is_three_phase_lookup"](self.attr("supabase"), self.attr("meter_id")))) return tarv::nothing(g);

    py::dict metrics;
    metrics["tariffs_future"] = self.attr("dedivo_client").attr("tariffs_future_read")();
    return tarv::updates(g, metrics, py::none());
}

}  // namespace

PYBIND11_MODULE(cardenne, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase_lookup", "is_three_phase_lookup");
    tarv::syncer_class(g, "Cardenne", fetch_metrics, "The meter's future tariff settings.");
}
