// Syncer of the load switch (supply relay) setting of a single-phase meter.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    if (tarv::truthy(g["is_three_phase_lookup"](self.attr("supabase"), self.attr("meter_id")))) return tarv::nothing(g);

    py::object setting = self.attr("dedivo_client").attr("load_switch")();
    // only a member of the enumeration is a known setting; any other value stands for a code it lacks
    if (!py::isinstance(setting, g["EmopMessage"].attr("LoadSwitchSettingType"))) {
        g["logger"].attr("warn")("skipping because the load_switch value is unknown");
        return tarv::nothing(g);
    }
    py::dict metrics;
    metrics["load_switch"] = setting.attr("name");
    return tarv::updates(g, metrics, py::none());
}

}  // namespace

PYBIND11_MODULE(penwarde, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "emop_frame_protocol.emop_message", "EmopMessage", "EmopMessage");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase_lookup", "is_three_phase_lookup");
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));
    tarv::syncer_class(g, "Penwarde", fetch_metrics, "The meter's load switch setting.");
}
