// Registry syncer of the prepay enabled flag of a single-phase meter, written every time.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

// Registry column `prepay_enabled` = `prepay_enabled()`, unless the stored hardware is three-phase.
py::object fetch_metrics(const tarv::Args &a) {
    return tarv::single_phase_registry_flag(g, a["self"], "prepay_enabled");
}

}  // namespace

PYBIND11_MODULE(garnock, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase", "is_three_phase");
    tarv::syncer_class(g, "Garnock", fetch_metrics,
                       "Writes the meter's prepay enabled flag into meter_registry.prepay_enabled.");
}
