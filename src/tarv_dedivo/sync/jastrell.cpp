// Syncer of the meter's voltage: one value, or one per phase on a three-phase meter.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

tarv::Globals g;

py::object fetch_metrics(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object client = self.attr("dedivo_client");
    py::dict metrics;
    if (tarv::truthy(g["is_three_phase_lookup"](self.attr("supabase"), self.attr("meter_id")))) {
        // exactly three values, as `l1, l2, l3 = ...` unpacks them
        py::object voltages = client.attr("three_phase_instantaneous_voltage")();
        // Any iterable is accepted. A null result means the conversion raised, and that error is
        // passed on.
        py::tuple unpacked = py::reinterpret_steal<py::tuple>(PySequence_Tuple(voltages.ptr()));
        if (!unpacked) throw py::error_already_set();
        // Raises Python's own unpacking messages. Two values give "not enough values to unpack
        // (expected 3, got 2)".
        if (unpacked.size() != 3) {
            PyErr_Format(PyExc_ValueError,
                         unpacked.size() > 3 ? "too many values to unpack (expected 3, got %zd)"
                                             : "not enough values to unpack (expected 3, got %zd)",
                         static_cast<Py_ssize_t>(unpacked.size()));
            throw py::error_already_set();
        }
        // Positions 0, 1 and 2 map to phases l1, l2 and l3 in that order.
        metrics["3p_voltage_l1"] = unpacked[0];
        metrics["3p_voltage_l2"] = unpacked[1];
        metrics["3p_voltage_l3"] = unpacked[2];
    } else {
        // A single-phase meter gives one value, stored as voltage.
        metrics["voltage"] = client.attr("instantaneous_voltage")();
    }
    return tarv::updates(g, metrics, py::none());
}

}  // namespace

PYBIND11_MODULE(jastrell, m) {
    g.bind(m);
    tarv::import_syncer_base(g);
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_three_phase_lookup", "is_three_phase_lookup");
    tarv::syncer_class(g, "Jastrell", fetch_metrics, "The meter's instantaneous voltage.");
}
