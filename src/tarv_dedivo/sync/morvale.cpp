// Syncer of the display backlight setting.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object setting_type = g["EmopMessage"].attr("BacklightSettingType");
    py::object setting = self.attr("dedivo_client").attr("backlight")();
    // only a member of the enumeration is a known setting; any other value stands for a code it lacks
    if (!py::isinstance(setting, setting_type)) {
        g["logger"].attr("warn")("skipping because the backlight value is unknown");
        return tarv::nothing(g);
    }
    py::object name = setting.attr("name");
    // This one member covers two settings depending on the phase count. The registry lookup
    // resolves it to "always_off_3p" or "normal_sp", and every other member is stored under its
    // own name.
    if (name.equal(setting_type.attr("normal_sp_or_always_off_3p").attr("name"))) {
        bool three_phase = tarv::truthy(g["is_three_phase_lookup"](self.attr("supabase"), self.attr("meter_id")));
        name = py::str(three_phase ? "always_off_3p" : "normal_sp");
    }
    py::dict metrics;
    metrics["backlight"] = name;
    // The metrics dict only; registry is None.
    return tarv::updates(g, metrics, py::none());
}

}  // namespace

PYBIND11_MODULE(morvale, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "emop_frame_protocol.emop_message", "EmopMessage", "EmopMessage");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase_lookup", "is_three_phase_lookup");
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));
    tarv::syncer_class(g, "Morvale", fetch_metrics, "The meter's display backlight setting.");
}
