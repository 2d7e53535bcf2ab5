// What every meter state syncer module repeats: the syncer base imports, the class with its
// one `fetch_metrics` method, the result pair and the meter's registry row.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "tarv/classes.hpp"
#include "tarv/function.hpp"
#include "tarv/globals.hpp"

namespace tarv {
namespace py = pybind11;

/// Imports `SyncerBase` and `UpdatesTuple` from the syncer base module and `override` from
/// typing_extensions into the module namespace.
void import_syncer_base(const Globals &g);

/// Makes the syncer class `name` (base `SyncerBase`) whose `fetch_metrics(self)` runs `body`,
/// marked with `override` and declaring `UpdatesTuple` as its result; `more` adds the class's
/// other methods after it. Sets the class as a module global.
py::object syncer_class(const Globals &g, const char *name, Body body, const std::string &doc,
                        const std::function<void(ClassBuilder &)> &more = {});

/// `UpdatesTuple(metrics, registry)`, as the module names it.
py::object updates(const Globals &g, py::handle metrics, py::handle registry);

/// The pair of two Nones: nothing to write.
py::object nothing(const Globals &g);

/// The first row of `meter_registry` whose `id` is `meter_id`, read with `select`;
/// LookupError when the meter has no row.
py::object registry_row(py::handle supabase, const char *select, py::handle meter_id);

/// The metric syncers of one single-phase value (`key` = the result of the mediator client's
/// `operation()`): the pair of two Nones for a three-phase meter, without asking it.
py::object single_phase_metric(const Globals &g, py::handle self, const char *operation, const char *key);

/// The registry syncers of one single-phase flag, written every time (`column` = the result of
/// the mediator client's operation of the same name): the pair of two Nones for a meter whose
/// stored hardware is three-phase, without asking it.
py::object single_phase_registry_flag(const Globals &g, py::handle self, const char *column);

}  // namespace tarv
