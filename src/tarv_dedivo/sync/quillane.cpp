// Registry syncer of the daylight savings correction flag of a single-phase meter, written every time.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

// Registry column `daylight_savings_correction_enabled` = `daylight_savings_correction_enabled()`,
// unless the stored hardware is three-phase.
py::object fetch_metrics(const tarv::Args &a) {
    return tarv::single_phase_registry_flag(g, a["self"], "daylight_savings_correction_enabled");
}

}  // namespace

PYBIND11_MODULE(quillane, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase", "is_three_phase");
    tarv::syncer_class(g, "Quillane", fetch_metrics,
                       "Writes the meter's daylight savings correction flag into "
                       "meter_registry.daylight_savings_correction_enabled.");
}
