// Runs the enabled syncers of one meter for one run frequency.
//
// Each `meter_metrics` row names a syncer class of the `tarv_dedivo.sync` package; a failing
// metric is logged and the next one runs.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;

py::object find_syncer_class(const tarv::Args &a) {
    const py::object &name = a["name"];
    py::object found = py::none();
    size_t matches = 0;
    // inspect.getmembers lists (name, value) pairs of every attribute of the sync package. Only a
    // member whose name is equal to `name` is counted, and the answer is None unless exactly one
    // matched.
    for (py::handle member : g["inspect"].attr("getmembers")(g["sync"])) {
        py::object pair = py::reinterpret_borrow<py::object>(member);
        if (py::object(pair[py::int_(0)]).equal(name)) {
            found = pair[py::int_(1)];
            ++matches;
        }
    }
    // the package's submodules (`vintor`, `syncer_base`, ...) are members too, and no syncer
    if (matches != 1 || tarv::truthy(g["inspect"].attr("ismodule")(found))) return py::none();
    // For example, "vintor" names a submodule, so it gives None instead of the module.
    return found;
}

py::object job_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    const char *names[] = {"meter_id", "mediator_address", "supabase_url", "supabase_key", "vantle_role_key",
                           "run_frequency"};
    // All six values are checked before any is stored, so a value that is not a str leaves self
    // without any of these attributes.
    for (const char *name : names) tarv::check_str(a[name], name);
    for (const char *name : names) self.attr(name) = a[name];

    // The client and the logger are built from the values just stored. The logger is bound so that
    // each of its lines carries the meter and the mediator address.
    self.attr("dedivo_client") = g["DedivoMediatorClient"](py::arg("mediator_address") = a["mediator_address"],
                                                           py::arg("meter_id") = self.attr("meter_id"));
    self.attr("supabase") =
        g["supa_client"](self.attr("supabase_url"), self.attr("supabase_key"), self.attr("vantle_role_key"));
    self.attr("log") = g["logger"].attr("bind")(py::arg("meter_id") = self.attr("meter_id"),
                                                py::arg("mediator_address") = self.attr("mediator_address"));
    return py::none();
}

py::object job_sync(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object log = self.attr("log");
    py::object response;
    try {
        // Selects every column of the enabled meter_metrics rows whose run_frequency equals this
        // job's.
        response = self.attr("supabase")
                       .attr("table")("meter_metrics")
                       .attr("select")("*")
                       .attr("eq")("enabled", true)
                       .attr("eq")("run_frequency", self.attr("run_frequency"))
                       .attr("execute")();
    } catch (py::error_already_set &e) {
        // Only httpx's ConnectError is handled. It is passed with the logger to
        // handle_supabase_faliure, and sync returns without running any metric; any other error
        // propagates.
        if (!e.matches(g["ConnectError"])) throw;
        g["handle_supabase_faliure"](log, e.value());
        return py::none();
    }

    py::object supabase = self.attr("supabase");
    py::object dedivo_client = self.attr("dedivo_client");
    py::object meter_id = self.attr("meter_id");
    for (py::handle row : response.attr("data")) {
        py::object name = row["name"];
        try {
            // The lookup goes through the module's name. For an unknown name it yields None, and
            // calling None raises TypeError; that is an Exception, so the metric is logged below
            // like a failing syncer.
            py::object syncer_class = g["find_syncer_class"](name);
            py::object syncer = syncer_class(supabase, dedivo_client, meter_id);
            syncer.attr("sync")();
        } catch (py::error_already_set &e) {
            // Only Exception subclasses are logged and skipped. Others, such as KeyboardInterrupt,
            // stop the loop and reach the caller.
            if (!e.matches(PyExc_Exception)) throw;
            tarv::log_exception(log, py::str("failure occurred syncing metric ") + tarv::str_of(name), e.value(),
                                g["traceback"]);
        }
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(astrov, m) {
    // The module's names, filled by the imports below; find_syncer_class and the job methods read
    // them when they run.
    g.bind(m);
    tarv::import_into(g, "inspect", nullptr, "inspect");
    tarv::import_into(g, "traceback", nullptr, "traceback");
    tarv::import_into(g, "httpx", "ConnectError", "ConnectError");
    tarv::import_into(g, "tarv_dedivo.sync", nullptr, "sync");
    tarv::import_into(g, "tarv_dedivo.jobs.util", "handle_supabase_faliure", "handle_supabase_faliure");
    tarv::import_into(g, "tarv_dedivo.mediator.client", "DedivoMediatorClient", "DedivoMediatorClient");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.supabase", "supa_client", "supa_client");
    // One logger for the module, made at load from its name and file; job_init binds per-meter
    // fields onto it.
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));

    g.set("find_syncer_class",
          tarv::function(g.module_name(), "find_syncer_class", "name", find_syncer_class,
                         "The member of the tarv_dedivo.sync package named exactly `name`, or None "
                         "(also when that member is a module)."));

    // Every __init__ argument is keyword-only; only mediator_address has a default.
    py::object cls =
        tarv::ClassBuilder(g.module_name(), "AstrovJob", py::tuple(),
                           "Runs the enabled syncers of one meter for one run frequency.")
            .def("__init__",
                 "self, *, meter_id, mediator_address='0.0.0.0:50051', supabase_url, supabase_key, vantle_role_key, "
                 "run_frequency",
                 job_init)
            .def("sync", "self", job_sync, "Run every enabled metric of the run frequency; a failing one is logged.")
            .build();
    g.set("AstrovJob", cls);
}
