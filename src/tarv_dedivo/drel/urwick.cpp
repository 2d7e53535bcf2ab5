// One interval reading of one meter element: import and export of one interval.
//
// `Urwick` is a dataclass (serial, register, timestamp, imp, exp, errorCode) with a
// text form of its own: Urwick [serial=EML123, register=1, timestamp=..., ...].
#include "tarv/tarv.hpp"

namespace {

using tarv::intern;
using tarv::steal;

tarv::Globals g;

struct Names {
    PyObject *serial, *register_, *timestamp, *imp, *exp, *errorCode;
} n;

// "Urwick [serial=..., register=..., timestamp=..., import=..., export=..., errorCode=...]",
// each value in its str() form.
py::object urwick_str(const tarv::Args &a) {
    const py::object &self = a["self"];
    static const char *const labels[] = {"Urwick [serial=", ", register=", ", timestamp=",
                                         ", import=",       ", export=",   ", errorCode="};
    PyObject *const fields[] = {n.serial, n.register_, n.timestamp, n.imp, n.exp, n.errorCode};
    py::list parts;
    for (int k = 0; k < 6; ++k) {
        parts.append(py::str(labels[k]));
        parts.append(steal(PyObject_Str(tarv::getattr(self, fields[k]).ptr())));
    }
    parts.append(py::str("]"));
    return tarv::join(py::str(""), parts);
}

}  // namespace

PYBIND11_MODULE(urwick, m) {
    n = Names{intern("serial"), intern("register"), intern("timestamp"),
              intern("imp"),    intern("exp"),      intern("errorCode")};

    g.bind(m);
    tarv::import_into(g, "datetime", nullptr, "datetime");
    tarv::import_into(g, "dataclasses", "dataclass", "dataclass");
    const std::string module = g.module_name();

    py::dict annotations;
    annotations["serial"] = g["str"];
    annotations["register"] = g["int"];
    annotations["timestamp"] = g["datetime"].attr("datetime");
    annotations["imp"] = g["float"];
    annotations["exp"] = g["float"];
    annotations["errorCode"] = g["int"];

    py::object cls = tarv::ClassBuilder(module, "Urwick", py::tuple(),
                                        "One interval reading of one meter element: import and export values.")
                         .attr("__annotations__", annotations)
                         .def("__str__", "self", urwick_str)
                         .build();
    g.set("Urwick", g["dataclass"](cls));
}
