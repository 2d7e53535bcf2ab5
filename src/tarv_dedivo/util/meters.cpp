// Meter hardware helpers: classify a meter by its hardware code, read the code from the backend.
//
// Codes are compared exactly (no trimming, no case folding). Nothing is logged or caught.
#include "tarv/tarv.hpp"
#include "tarv/syncers.hpp"

namespace {

// Module globals: functions below fetch `is_three_phase` and `get_hardware` through this at each
// call, so a replaced module attribute is the one used.
tarv::Globals g;

// Rejects non-str input via check_str, then compares exactly: "C1.w " with a trailing space, or
// "c1.w", gives False.
py::object is_twin_element(const tarv::Args &a) {
    py::str hardware = tarv::check_str(a["hardware"], "hardware");
    return py::bool_(hardware.equal(py::str("C1.w")));
}

// Only these two codes count; "THREE_PHASE_UNKNOWN", though listed among the known three-phase
// strings, gives False.
py::object is_three_phase(const tarv::Args &a) {
    py::str hardware = tarv::check_str(a["hardware"], "hardware");
    return py::bool_(hardware.equal(py::str("P1.ax")) || hardware.equal(py::str("P1.cx")));
}

// Takes the `hardware` column of the meter's registry row: None passes through unchanged, and
// anything but an exact str (a str subclass too) raises TypeError naming the meter id's repr and
// the value's type.
py::object get_hardware(const tarv::Args &a) {
    py::str meter_id = tarv::check_str(a["meter_id"], "meter_id");
    py::object hardware = tarv::registry_row(a["supabase"], "hardware", meter_id)["hardware"];
    if (!hardware.is_none() && !tarv::is_exact_str(hardware)) {
        throw py::type_error("meter_registry.hardware of meter " + std::string(py::str(py::repr(meter_id))) +
                             " is " + tarv::type_name(hardware) + ", expected str or None");
    }
    return hardware;
}

py::object is_three_phase_lookup(const tarv::Args &a) {
    // checked here too: `get_hardware` may be replaced by one that checks nothing
    tarv::check_str(a["meter_id"], "meter_id");
    // A None code from `get_hardware` reaches `is_three_phase`, whose str check raises.
    return g["is_three_phase"](g["get_hardware"](a["supabase"], a["meter_id"]));
}

}  // namespace

PYBIND11_MODULE(meters, m) {
    g.bind(m);
    tarv::import_into(g, "supabase", "Client", "Client");

    // Maps single-phase hardware codes to registry codes; "6C" and "6Cw" both map to "C1.w".
    py::dict single_phase;
    single_phase["6C"] = "C1.w";
    single_phase["6Cw"] = "C1.w";
    single_phase["6Bw"] = "B1.w";
    single_phase["3Aw"] = "EMA1.w";
    g.set("single_phase_hardware_str_to_registry_str", single_phase);
    py::list three_phase;
    // Includes "THREE_PHASE_UNKNOWN", which `is_three_phase` does not accept.
    for (const char *code : {"P1.ax", "P1.cx", "THREE_PHASE_UNKNOWN"}) three_phase.append(code);
    g.set("three_phase_hardware_known_strings", three_phase);

    const std::string &name = g.module_name();
    g.set("is_twin_element", tarv::function(name, "is_twin_element", "hardware", is_twin_element,
                                            "True exactly for the twin-element hardware code \"C1.w\"."));
    g.set("is_three_phase", tarv::function(name, "is_three_phase", "hardware", is_three_phase,
                                           "True exactly for the three-phase hardware codes \"P1.ax\" and \"P1.cx\"."));
    g.set("is_three_phase_lookup",
          tarv::function(name, "is_three_phase_lookup", "supabase, meter_id", is_three_phase_lookup,
                         "Whether the meter's stored hardware code is three-phase; TypeError when it is empty."));
    g.set("get_hardware", tarv::function(name, "get_hardware", "supabase, meter_id", get_hardware,
                                         "The meter's hardware code from meter_registry, or None when empty."));
}
