// Syncer of the prepay balance of a single-phase meter.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object row = tarv::registry_row(self.attr("supabase"), "prepay_enabled, hardware", self.attr("meter_id"));
    if (tarv::truthy(g["is_three_phase"](row["hardware"]))) return tarv::nothing(g);

    py::dict metrics;
    // str() of the balance: a Decimal keeps its exact digits ("12.50")
    metrics["balance"] = tarv::str_of(self.attr("dedivo_client").attr("prepay_balance")());
    return tarv::updates(g, metrics, py::none());
}

}  // namespace

PYBIND11_MODULE(lorrimax, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase", "is_three_phase");
    tarv::syncer_class(g, "Lorrimax", fetch_metrics, "The meter's prepay balance, as its exact text.");
}
