// Pushes every pending top-up token of a status, in a pool of worker threads.
#include "tarv/tarv.hpp"

#include <string>

namespace {

// Module-wide store for imported modules, environment values and the logger. The module init fills
// it, and both the job methods and the worker threads read it.
tarv::Globals g;

// The status run picks first. Top-ups that fail are written back as FAILED_TOKEN_PUSH, the same
// text HalveskJob uses for its failures.
const char *const WAIT_TOKEN_PUSH = "wait_token_push";
const char *const FAILED_TOKEN_PUSH = "failed_token_push";

using tarv::text;

// Turns a C++ length into a Python int so it can be joined into log text.
py::object count(size_t n) { return py::int_(n); }

// self.log is bound before `_check_environment` because that check logs through it. `containers`
// is the adapter that run_job asks for mediator addresses. The vantle client is made without a
// schema argument; the backend client uses tenvar.
py::object job_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object esco = a["esco"];
    self.attr("log") = g["logger"].attr("bind")(py::arg("esco") = esco);
    self.attr("_check_environment")();
    self.attr("esco") = esco;
    self.attr("containers") = g["get_instance"](py::arg("esco") = esco, py::arg("env") = g["env"]);
    self.attr("vantle_supabase") = g["supa_client"](g["supabase_url"], g["supabase_key"], g["vantle_role_key"]);
    self.attr("backend_supabase") = g["supa_client"](g["supabase_url"], g["supabase_key"],
                                                     g["public_backend_role_key"], py::arg("schema") = "tenvar");
    // Top-ups of one meter are pushed one after another: a push is proven by the rise of the
    // meter's balance, which a second push on the same meter running at the same time would fake.
    self.attr("_meter_locks") = py::dict();
    // Guards only the `_meter_locks` dict itself, so that two threads asking for a new serial at
    // once end up with one shared Lock rather than two.
    self.attr("_meter_locks_guard") = g["threading"].attr("Lock")();
    return py::none();
}

py::object check_environment(const tarv::Args &a) {
    // Each entry pairs global names with a message and a code. The handling of unset names is up
    // to tarv::check_environment.
    tarv::check_environment(
        g, a["self"].attr("log"),
        {
            {{"supabase_url", "supabase_key"}, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set.", 2},
            {{"vantle_role_key"}, "Environment variable VANTLE_ROLE_KEY not set.", 3},
            {{"public_backend_role_key"}, "Environment variable PUBLIC_BACKEND_ROLE_KEY not set.", 4},
        });
    return py::none();
}

py::object get_topups_query(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str status = tarv::check_str(a["status"], "status");
    // Only top-ups with a null used_at are selected. The meter filter is added only for a
    // non-empty list, so None or [] selects the given status across all meters.
    py::object meters = tarv::check_optional_list(a["meters"], "meters");
    py::object query = self.attr("backend_supabase")
                           .attr("table")("topups")
                           .attr("select")("id, meter, token, status, meters(serial)")
                           .attr("eq")("status", status)
                           .attr("is_")("used_at", "null");
    if (!meters.is_none() && py::len(meters) > 0) query = query.attr("in_")("meter", meters);
    return query.attr("execute")();
}

// The meter's lock, made on first use.
py::object meter_lock(const py::object &self, py::handle serial) {
    // The guard is held only while the lock is looked up or inserted, never while a push runs. The
    // catch releases it if the dict access raises, so other threads are not left blocked.
    py::object guard = self.attr("_meter_locks_guard");
    py::dict locks = self.attr("_meter_locks");
    guard.attr("acquire")();
    py::object lock;
    try {
        lock = locks.attr("get")(serial);
        if (lock.is_none()) {
            lock = g["threading"].attr("Lock")();
            // Entries are added per serial and never removed in this file, so the dict grows by
            // one Lock per distinct serial the job sees.
            locks[serial] = lock;
        }
    } catch (...) {
        guard.attr("release")();
        throw;
    }
    guard.attr("release")();
    return lock;
}

py::object run(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str status = tarv::check_str(a["status"], "status");
    py::object log = self.attr("log");
    py::object backend = self.attr("backend_supabase");
    py::object vantle = self.attr("vantle_supabase");

    log.attr("info")("Starting token push job...");

    py::object esco = self.attr("esco");
    py::object topups;
    // With an ESCO named, the code is matched by ilike. An unknown code ends the process with
    // status 10: sys.exit raises, so the next line is not reached.
    if (!esco.is_none() && tarv::truthy(esco)) {
        py::object escos = backend.attr("table")("escos").attr("select")("id").attr("ilike")("code", esco).attr(
            "execute")();
        py::object esco_rows = escos.attr("data");
        if (py::len(esco_rows) == 0) {
            log.attr("error")(text({py::str("No esco found for "), esco}));
            g["sys"].attr("exit")(10);
        }
        py::object esco_id = esco_rows[py::int_(0)]["id"];
        py::object properties =
            backend.attr("table")("properties").attr("select")("supply_meter").attr("eq")("esco", esco_id).attr(
                "execute")();
        py::object property_rows = properties.attr("data");
        py::list meters;
        // The supply_meter ids of the ESCO's properties become the meter filter for the top-ups
        // query.
        for (py::handle row : property_rows) meters.append(row["supply_meter"]);
        // An ESCO without supply meters has no top-ups of its own; the query would
        // otherwise drop its meter filter and select every ESCO's top-ups.
        if (py::len(meters) == 0) {
            log.attr("warn")(text({py::str("No supply meters found for esco "), esco}));
            return py::none();
        }
        topups = self.attr("_get_topups_query")(status, meters);
    } else {
        topups = self.attr("_get_topups_query")(status);
    }

    py::object rows = topups.attr("data");
    // A None or empty result ends this status with one info line.
    if (rows.is_none() || py::len(rows) == 0) {
        log.attr("info")(text({py::str("No topups in status "), status}));
        return py::none();
    }
    log.attr("info")(text({py::str("Found "), count(py::len(rows)), py::str(" topups requiring token push")}));

    py::set serials;
    // A set, so the registry is queried once per distinct serial. For example, five top-ups on two
    // meters make two queries.
    for (py::handle row : rows) serials.add(row["meters"]["serial"]);

    py::dict active;
    for (py::handle serial : serials) {
        py::object found = vantle.attr("table")("meter_registry")
                               .attr("select")("id, serial")
                               .attr("eq")("serial", serial)
                               .attr("eq")("mode", "active")
                               .attr("execute")();
        py::object data = found.attr("data");
        // Only rows in mode active count. The first matching row is kept for the serial, and
        // run_job re-reads the registry itself.
        if (py::len(data) > 0) active[serial] = data[py::int_(0)];
    }

    py::set missing_serials;
    py::list valid;
    // Top-ups are split into those whose serial has an active registry row and those without one.
    // The latter are only logged here and are left in their current status.
    for (py::handle row : rows) {
        py::object serial = row["meters"]["serial"];
        if (active.contains(serial)) {
            valid.append(row);
            continue;
        }
        missing_serials.add(serial);
        py::object topup_id = row["id"];
        log.attr("warn")(text({py::str("Topup "), topup_id, py::str(" has no active meter "), serial,
                               py::str(" in meter_registry")}),
                         py::arg("serial") = serial, py::arg("topup") = topup_id);
    }
    if (py::len(missing_serials) > 0) {
        log.attr("warn")(text({py::str("Found "), count(py::len(missing_serials)),
                               py::str(" topups with no active meters: "), py::list(missing_serials)}));
    }
    if (py::len(valid) == 0) {
        log.attr("warn")("No valid topups with active meters found");
        return py::none();
    }
    log.attr("info")(
        text({py::str("Processing "), count(py::len(valid)), py::str(" valid topups with active meters")}));

    py::object futures_module = g["concurrent"].attr("futures");
    // max_parallel_jobs comes from MAX_PARALLEL_JOBS, with 5 passed as the fallback. Jobs on
    // different meters run in parallel, while meter_lock serialises jobs on the same one.
    py::object pool = futures_module.attr("ThreadPoolExecutor")(py::arg("max_workers") = g["max_parallel_jobs"]);
    py::list futures;
    pool.attr("__enter__")();
    try {
        py::object run_job = self.attr("run_job");
        for (py::handle topup : valid) futures.append(pool.attr("submit")(run_job, topup));
    } catch (py::error_already_set &e) {
        // If a submit raises, the pool is closed with the error's details and the error is
        // rethrown.
        pool.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    // With no error, exiting the executor shuts it down and waits for every submitted job. The
    // wait call below therefore finds all futures done.
    pool.attr("__exit__")(py::none(), py::none(), py::none());

    // Element 0 is the set of done futures. result() returns each job's value, or re-raises
    // whatever run_job raised outside its own handler, which would leave run.
    py::object done = futures_module.attr("wait")(futures)[py::int_(0)];
    size_t successes = 0;
    for (py::handle future : done)
        if (tarv::truthy(future.attr("result")())) ++successes;

    // Only truthy results count. Four valid top-ups with three recorded completed log "Success:
    // 3/4".
    log.attr("info")(text({py::str("Finished token push job. Success: "), count(successes), py::str("/"),
                           count(py::len(valid))}));
    return py::none();
}

// Records a top-up that could not be pushed.
void record_failure(const py::object &self, py::handle topup_id, const char *notes) {
    // Marks the row failed_token_push with a note but leaves used_at null. A failure in the
    // wait_token_push pass is therefore selected again by the failed_token_push pass that
    // main_program runs next.
    py::dict update;
    update["status"] = FAILED_TOKEN_PUSH;
    update["notes"] = notes;
    self.attr("backend_supabase")
        .attr("table")("topups")
        .attr("update")(update)
        .attr("eq")("id", topup_id)
        .attr("execute")();
}

py::object run_job(const tarv::Args &a) {
    const py::object &self = a["self"];
    const py::object &topup = a["topup"];
    py::object log = self.attr("log");

    py::object topup_id = topup["id"];
    py::object token = topup["token"];
    py::object serial = topup["meters"]["serial"];

    // The registry is read again here, in the worker, rather than reusing the row found in run. A
    // missing active row is written back as a failure.
    py::object registry = self.attr("vantle_supabase")
                              .attr("table")("meter_registry")
                              .attr("select")("*")
                              .attr("eq")("serial", serial)
                              .attr("eq")("mode", "active")
                              .attr("execute")();
    py::object registry_rows = registry.attr("data");
    if (py::len(registry_rows) == 0) {
        log.attr("error")(text({py::str("No active meter found in meter_registry with serial "), serial}));
        record_failure(self, topup_id, "No active meter found in meter_registry");
        return py::bool_(false);
    }
    py::object meter_id = registry_rows[py::int_(0)]["id"];

    // A None address means no mediator container for this meter. It is recorded as a failure
    // before any lock is taken.
    py::object mediator_address = self.attr("containers").attr("mediator_address")(meter_id, serial);
    if (mediator_address.is_none()) {
        log.attr("warn")(text({py::str("No mediator container exists for meter "), serial}));
        record_failure(self, topup_id, "No mediator container available");
        return py::bool_(false);
    }

    py::object lock = meter_lock(self, serial);
    // Held across the whole push, so a second top-up for the same serial waits until the first
    // one's before-and-after balance readings are finished.
    lock.attr("acquire")();
    py::object result;
    try {
        log.attr("info")("run_job", py::arg("topup_id") = topup_id, py::arg("meter_id") = meter_id,
                         py::arg("serial") = serial, py::arg("mediator_address") = mediator_address);
        py::object job = g["HalveskJob"](py::arg("topup_id") = topup_id, py::arg("meter_id") = meter_id,
                                         py::arg("token") = token, py::arg("mediator_address") = mediator_address,
                                         py::arg("supabase") = self.attr("backend_supabase"));
        // push returns HalveskJob's result, which is true only when the row was recorded
        // completed.
        result = job.attr("push")();
    } catch (py::error_already_set &e) {
        // Every exit path releases the lock. An Exception is logged and reported as False without
        // a status write here; anything else is rethrown after the release.
        lock.attr("release")();
        if (!e.matches(PyExc_Exception)) throw;
        tarv::log_exception(log, "Failure occurred pushing token", e.value(), g["traceback"]);
        return py::bool_(false);
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return result;
}

// Parses --esco and runs wait_token_push first, then failed_token_push. The second pass retries
// both earlier failures and those just made by the first pass.
py::object main_program(const tarv::Args &) {
    py::object parser = g["argparse"].attr("ArgumentParser")();
    parser.attr("add_argument")("--esco", py::arg("action") = "store",
                                py::arg("help") = "Apply token push to meters in this ESCO only");
    py::object arguments = parser.attr("parse_args")();
    py::object esco = py::getattr(arguments, "esco", py::none());

    py::object job = g["GalvornJob"](py::arg("esco") = esco);
    job.attr("run")(WAIT_TOKEN_PUSH);
    job.attr("run")(FAILED_TOKEN_PUSH);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(galvorn, m) {
    g.bind(m);
    tarv::import_into(g, "argparse", nullptr, "argparse");
    // Importing the submodule first makes `futures` an attribute of the `concurrent` package,
    // which run reads at g["concurrent"].attr("futures").
    py::module_::import("concurrent.futures");
    tarv::import_into(g, "concurrent", nullptr, "concurrent");
    tarv::import_into(g, "os", nullptr, "os");
    tarv::import_into(g, "sys", nullptr, "sys");
    tarv::import_into(g, "threading", nullptr, "threading");
    tarv::import_into(g, "traceback", nullptr, "traceback");
    tarv::import_into(g, "tarv_dedivo.jobs.halvesk", "HalveskJob", "HalveskJob");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.factory", "get_instance", "get_instance");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.supabase", "supa_client", "supa_client");

    // Environment values are read once, at import, before any GalvornJob exists.
    g.set("supabase_url", tarv::getenv(g, "SUPABASE_URL"));
    g.set("supabase_key", tarv::getenv(g, "SUPABASE_ANON_KEY"));
    g.set("vantle_role_key", tarv::getenv(g, "VANTLE_ROLE_KEY"));
    g.set("public_backend_role_key", tarv::getenv(g, "PUBLIC_BACKEND_ROLE_KEY"));
    g.set("max_parallel_jobs", tarv::getenv_int(g, "MAX_PARALLEL_JOBS", 5));
    g.set("env", tarv::getenv(g, "ENV"));

    g.set("logger", g["get_logger"](m.attr("__name__"), m.attr("__file__")));

    const std::string &module = g.module_name();
    py::object cls =
        tarv::ClassBuilder(module, "GalvornJob", py::tuple(), "Pushes the pending top-up tokens of a status.")
            .def("__init__", "self, esco=None", job_init)
            .def("run", "self, status='wait_token_push'", run, "Push every pending top-up of the status.")
            .def("run_job", "self, topup", run_job, "Push one top-up; true when it was recorded completed.")
            .def("_check_environment", "self", check_environment)
            .def("_get_topups_query", "self, status, meters=None", get_topups_query,
                 "Query topups table with optional meter filter")
            .build();
    g.set("GalvornJob", cls);

    g.set("_main", tarv::function(module, "_main", "", main_program, "Run the job from the command line."));
}
