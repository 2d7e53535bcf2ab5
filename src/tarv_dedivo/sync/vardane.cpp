// Syncer of the signal quality of the meter's modem.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    py::dict metrics;
    metrics["csq"] = a["self"].attr("dedivo_client").attr("csq")();
    return tarv::updates(g, metrics, py::none());
}

}  // namespace

PYBIND11_MODULE(vardane, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::syncer_class(g, "Vardane", fetch_metrics, "The signal quality of the meter's modem.");
}
