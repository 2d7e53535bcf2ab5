// Syncer of the future tariff settings of a single-phase meter.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

// `tariffs_future` = `tariffs_future_read()`, unless the meter is three-phase.
py::object fetch_metrics(const tarv::Args &a) {
    return tarv::single_phase_metric(g, a["self"], "tariffs_future_read", "tariffs_future");
}

}  // namespace

PYBIND11_MODULE(cardenne, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase_lookup", "is_three_phase_lookup");
    tarv::syncer_class(g, "Cardenne", fetch_metrics, "The meter's future tariff settings.");
}
