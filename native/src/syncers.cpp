/*
 * Builds syncer classes on SyncerBase and the UpdatesTuple results their fetch_metrics returns.
 * import_syncer_base must run first, because syncer_class, updates and nothing look up override,
 * SyncerBase and UpdatesTuple in the module globals. The two single-phase helpers check whether
 * the meter is three-phase and return an all-None update for such meters. Otherwise they return
 * one value read from the client, either as a metric or as a registry column.
 */
#include "tarv/syncers.hpp"

#include "tarv/classes.hpp"

namespace tarv {

void import_syncer_base(const Globals &g) {
    import_into(g, "typing_extensions", "override", "override");
    import_into(g, "tarv_dedivo.sync.syncer_base", "SyncerBase", "SyncerBase");
    import_into(g, "tarv_dedivo.sync.syncer_base", "UpdatesTuple", "UpdatesTuple");
}

py::object syncer_class(const Globals &g, const char *name, Body body, const std::string &doc,
                        const std::function<void(ClassBuilder &)> &more) {
    const std::string &module = g.module_name();
    py::object fetch = method(module, std::string(name) + ".fetch_metrics", "self", std::move(body),
                              "Read the meter; the metric values and registry columns to write.");
    py::dict annotations;
    // fetch_metrics is annotated to return UpdatesTuple and then wrapped by override before it
    // joins the class. The `more` callback can add further attributes before build.
    annotations["return"] = g["UpdatesTuple"];
    fetch.attr("__annotations__") = annotations;
    fetch = g["override"](fetch);
    ClassBuilder builder(module, name, py::make_tuple(g["SyncerBase"]), doc);
    builder.attr("fetch_metrics", fetch);
    if (more) more(builder);
    py::object cls = builder.build();
    // The class is also stored in the module globals under its own name, so later lookups by name
    // find it.
    g.set(name, cls);
    return cls;
}

py::object updates(const Globals &g, py::handle metrics, py::handle registry) {
    return g["UpdatesTuple"](metrics, registry);
}

py::object nothing(const Globals &g) { return updates(g, py::none(), py::none()); }

py::object registry_row(py::handle supabase, const char *select, py::handle meter_id) {
    py::object data = supabase.attr("table")("meter_registry")
                          .attr("select")(select)
                          .attr("eq")("id", meter_id)
                          .attr("execute")()
                          .attr("data");
    // An empty result becomes a LookupError that names the id, instead of an index error from
    // data[0].
    if (py::len(data) == 0) {
        PyErr_Format(PyExc_LookupError, "no meter_registry row has the id %R", meter_id.ptr());
        throw py::error_already_set();
    }
    return data[py::int_(0)];
}

py::object single_phase_metric(const Globals &g, py::handle self, const char *operation, const char *key) {
    // Here the phase comes from is_three_phase_lookup. A single-phase meter yields one metric
    // whose value is the result of calling the named client operation with no arguments.
    if (truthy(g["is_three_phase_lookup"](self.attr("supabase"), self.attr("meter_id")))) return nothing(g);
    py::dict metrics;
    metrics[key] = self.attr("dedivo_client").attr(operation)();
    return updates(g, metrics, py::none());
}

py::object single_phase_registry_flag(const Globals &g, py::handle self, const char *column) {
    py::object row = registry_row(self.attr("supabase"), "hardware", self.attr("meter_id"));
    // Here the phase comes from the registry's hardware column. The column name is also the name
    // of the client method that supplies its new value.
    if (truthy(g["is_three_phase"](row["hardware"]))) return nothing(g);
    py::dict registry;
    registry[column] = self.attr("dedivo_client").attr(column)();
    return updates(g, py::none(), registry);
}

}  // namespace tarv
