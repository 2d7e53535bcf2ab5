// Names of the Fly applications that host mediators.
//
// A single-meter application is named after the meter's serial, an ESCO's after
// the ESCO code; the deployment's name is part of it, except for the deployments
// written without one. Without either, the name is the setting FLY_APP_NAME.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;

// Deployments whose applications carry no deployment name.
const char *const UNNAMED_DEPLOYMENTS[] = {"prod", "qa", "wyn"};

// "-" followed by the deployment's name, or empty when the name is not written.
py::str env_part(const py::object &env) {
    if (env.is_none()) return py::str("");
    py::str name = py::reinterpret_borrow<py::str>(env);
    if (py::len(name) == 0) return py::str("");
    for (const char *unnamed : UNNAMED_DEPLOYMENTS)
        if (name.equal(py::str(unnamed))) return py::str("");
    return py::str("-") + name;
}

py::object build_app_name(const tarv::Args &a) {
    bool is_single_meter_app = tarv::truthy(a["is_single_meter_app"]);
    py::object serial = tarv::check_optional_str(a["serial"], "serial");
    py::object esco = tarv::check_optional_str(a["esco"], "esco");
    py::object env = tarv::check_optional_str(a["env"], "env");

    py::object name;
    if (is_single_meter_app) {
        name = py::str("mediator") + env_part(env) + py::str("-") + py::str(serial);
    } else if (!env.is_none()) {
        name = py::str("mediators") + env_part(env) + py::str("-") + py::str(esco);
    } else {
        py::object app_name = g["os"].attr("environ").attr("get")("FLY_APP_NAME");
        if (app_name.is_none()) {
            PyErr_SetString(PyExc_Exception, "One of ENV or FLY_APP_NAME must be set");
            throw py::error_already_set();
        }
        name = py::str(app_name);
    }
    return name.attr("lower")();
}

}  // namespace

PYBIND11_MODULE(tolbrook, m) {
    g.bind(m);
    tarv::import_into(g, "os", nullptr, "os");

    g.set("build_app_name",
          tarv::function(g.module_name(), "build_app_name", "is_single_meter_app, serial, esco, env", build_app_name,
                         "The name of the Fly application that hosts a meter's or an ESCO's mediators."));
}
