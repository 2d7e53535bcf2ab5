// Syncer of the import and export register readings.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object supabase = self.attr("supabase");
    py::object meter_id = self.attr("meter_id");
    py::object client = self.attr("dedivo_client");

    py::object hardware = g["get_hardware"](supabase, meter_id);
    // With no hardware stored for the meter (None or falsy), nothing is read from the meter and
    // nothing is written.
    if (hardware.is_none() || !tarv::truthy(hardware)) return tarv::nothing(g);

    py::dict metrics;
    // On a three-phase meter only import_a and export_a are filled, from one combined read. On a
    // single-phase meter elements A and B are read separately, giving four metrics.
    if (tarv::truthy(g["is_three_phase_lookup"](supabase, meter_id))) {
        // hardware is passed explicitly as None.
        py::object reading = client.attr("three_phase_read")(py::arg("hardware") = py::none());
        metrics["import_a"] = reading["active_import"];
        metrics["export_a"] = reading["active_export"];
    } else {
        py::object element_a = client.attr("read_element_a")();
        py::object element_b = client.attr("read_element_b")();
        metrics["import_a"] = element_a["import_active"];
        metrics["import_b"] = element_b["import_active"];
        metrics["export_a"] = element_a["export_active"];
        metrics["export_b"] = element_b["export_active"];
    }
    // The metrics dict only; registry is None.
    return tarv::updates(g, metrics, py::none());
}

}  // namespace

PYBIND11_MODULE(ellisand, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "get_hardware", "get_hardware");
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase_lookup", "is_three_phase_lookup");
    tarv::syncer_class(g, "Ellisand", fetch_metrics, "Import and export register readings of the meter.");
}
