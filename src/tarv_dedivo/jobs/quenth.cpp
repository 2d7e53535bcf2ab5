// Recovers the failed mediator machines of one ESCO on the Fly Machines service:
// each failed machine is destroyed and, 20 seconds later, made again for the same
// meter with the same meter id, meter address and port.
#include "tarv/tarv.hpp"

namespace {

// Builds the `QuenthJob` class. `__init__` checks the environment, then binds a container adapter
// for the ESCO and a Supabase client. `run` lists the adapter's machines, keeps those whose state
// equals the Fly failed state and passes each to `recover_mediator`. For each machine, recovery
// reads the new machine's settings from the record, destroys the old machine, waits, and creates
// the new one; destroy and create are each wrapped to retry. Environment values are read into `g`
// once at import, so a change after import is not seen by later jobs.
tarv::Globals g;

// Machine names are this prefix plus the meter serial; `recover_mediator` strips it to get the
// serial back.
const char *const MEDIATOR_PREFIX = "mediator-";
const char *const MEDIATOR_COMMAND = "tarv_dedivo.mediator.grpc.server";
// Seconds between destroying a failed machine and creating its successor.
const int RECREATE_WAIT_SECONDS = 20;
// With 3 attempts 10 seconds apart, a step that keeps failing waits 20 seconds in all before
// tenacity gives up and raises its RetryError, since the decorator does not set reraise.
const int RETRY_ATTEMPTS = 3;
const int RETRY_WAIT_SECONDS = 10;

// `key in container`, as the interpreter tests it.
bool has(py::handle container, const char *key) {
    // PySequence_Contains returns -1 on error, which is turned back into the pending interpreter
    // exception; for a dict response it tests the keys.
    int found = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The number of the attempt under way, from the retry statistics of the named wrapped method.
py::object attempt_number(const py::object &self, const char *method) {
    // tenacity keeps a `statistics` dict on the wrapped function, and it is read here through the
    // bound method; `get` yields None when the entry is absent.
    return self.attr(method).attr("statistics").attr("get")("attempt_number");
}

// `log` is bound first because the environment check reports through it, and the check runs before
// the adapter and client are built, so missing settings stop construction early.
py::object job_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    const py::object &esco = a["esco"];
    self.attr("log") = g["logger"].attr("bind")(py::arg("esco") = esco);
    self.attr("_check_environment")();
    self.attr("esco") = esco;
    // `env_code` is the ENV value captured at import.
    self.attr("containers") = g["get_instance"](py::arg("esco") = esco, py::arg("env") = g["env_code"]);
    self.attr("supabase") = g["supa_client"](g["supabase_url"], g["supabase_key"], g["vantle_role_key"]);
    return py::none();
}

py::object run(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object log = self.attr("log");
    log.attr("info")("starting ...");

    py::object containers = self.attr("containers");
    // The listing below goes through `fly_app` and `api`, which this job takes from a FlyAdapter;
    // any other adapter is refused before anything is listed.
    if (!py::isinstance(containers, g["FlyAdapter"]))
        tarv::raise(g["Exception"]("This job only works with FlyAdapter"));

    py::object app = containers.attr("fly_app");
    log.attr("info")(tarv::text({py::str("app is "), app}));

    py::object machines = containers.attr("api").attr("list")(py::arg("app") = app);
    // `FLY_STATUS` turns the generic FAILED state into the Fly state value that the records are
    // compared against; a record whose state is None is skipped.
    py::object failed_state = g["FLY_STATUS"][g["ContainerState"].attr("FAILED")];
    py::list failed;
    for (py::handle record : machines) {
        py::object state = record["state"];
        if (!state.is_none() && state.equal(failed_state)) failed.append(record);
    }
    log.attr("info")(tarv::text({py::str("failed state machine records ["), failed, py::str("]")}));
    log.attr("info")(tarv::text({py::int_(py::len(failed)), py::str(" machines in failed state")}));
    // With nothing failed, `sys.exit()` raises SystemExit with status 0, so "finished" is never
    // logged and a caller in the same process sees SystemExit.
    if (py::len(failed) == 0) g["sys"].attr("exit")();

    // Machines are recovered one after another; a failure derived from `Exception` is logged
    // inside `recover_mediator`, and the loop moves on to the next machine.
    for (py::handle record : failed) self.attr("recover_mediator")(record);
    log.attr("info")("finished");
    return py::none();
}

py::object recover_mediator(const tarv::Args &a) {
    const py::object &self = a["self"];
    const py::object &record = a["machine_rec"];
    py::object log = self.attr("log");

    py::object machine_id = record["id"];
    // For a name such as mediator-ABC123 the serial is ABC123; `replace` removes every occurrence
    // of the prefix, not only a leading one.
    py::object serial = record["name"].attr("replace")(MEDIATOR_PREFIX, "");
    log.attr("info")(tarv::text({py::str("recover_mediator "), machine_id, py::str(" "), serial}));

    try {
        // The new machine's settings are read before the old one is destroyed: a record
        // that lacks them leaves the failed machine in place instead of destroying a
        // mediator that could not be made again.
        py::object config = record["config"];
        py::object metadata = config["metadata"];
        py::object ip_address = metadata["dedivo_host"];
        py::object meter_id = metadata["meter_id"];
        // Only the first port of the first service is carried over to the new machine.
        py::object port = config["services"][py::int_(0)]["ports"][py::int_(0)]["port"];

        // Destroy and create retry on their own; if destroy exhausts its attempts, the sleep and
        // create are skipped and no new machine is made.
        self.attr("_destroy_failed_mediator")(machine_id);
        g["time"].attr("sleep")(RECREATE_WAIT_SECONDS);
        self.attr("_recreate_failed_mediator")(serial, ip_address, meter_id, port);
    } catch (py::error_already_set &e) {
        // Only `Exception` subclasses are logged and absorbed, and tenacity's RetryError after the
        // last attempt is among them; SystemExit and KeyboardInterrupt still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        tarv::log_exception(log, "failure occured recovering machine", e.value(), g["traceback"]);
    }
    return py::none();
}

// One attempt; the retry wrapper repeats it.
py::object destroy_failed_mediator(const tarv::Args &a) {
    const py::object &self = a["self"];
    const py::object &machine_id = a["machine_id"];
    py::object response =
        self.attr("containers").attr("destroy")(py::arg("id") = machine_id, py::arg("force") = true);
    // Success needs an `ok` entry that is the True object itself. A None response, a missing key
    // or a truthy non-bool such as 1 all fall through to the raise, and the wrapper tries again.
    if (!response.is_none() && has(response, "ok") && response["ok"].ptr() == Py_True) {
        self.attr("log").attr("info")("destroy success", py::arg("machine_id") = machine_id);
        return py::none();
    }
    // The exception's args are the message, the machine id and the attempt number, so each
    // attempt's failure can be told apart in the log.
    tarv::raise(g["Exception"]("destroy failed (possibly failed if no response)", machine_id,
                               attempt_number(self, "_destroy_failed_mediator")));
}

// One attempt; the retry wrapper repeats it.
py::object recreate_failed_mediator(const tarv::Args &a) {
    const py::object &self = a["self"];
    const py::object &serial = a["meter_serial"];
    py::object machine = self.attr("containers").attr("create")(
        py::arg("cmd") = MEDIATOR_COMMAND, py::arg("serial") = serial, py::arg("ip_address") = a["ip_address"],
        py::arg("meter_id") = a["meter_id"], py::arg("port") = a["port"], py::arg("skip_confirm") = true);
    // A result that is neither None nor an exact str raises TypeError. The wrapper retries that
    // too, since tenacity by default retries on any exception.
    if (!machine.is_none() && !tarv::is_exact_str(machine))
        throw py::type_error("Expected str or None, got " + tarv::type_name(machine));
    // A None result counts as failure and raises below, which starts the next attempt.
    if (!machine.is_none()) {
        self.attr("log").attr("info")("recreated mediator success", py::arg("serial") = serial);
        return py::none();
    }
    tarv::raise(g["Exception"]("create failed (possibly failed if no response)", serial,
                               attempt_number(self, "_recreate_failed_mediator")));
}

// The lower-case names in the first two entries are the values set into `g` at import; the last
// two entries name environment variables directly.
py::object check_environment(const tarv::Args &a) {
    // Only the Fly adapter uses the last two; they are read now and only tested for presence.
    tarv::check_environment(
        g, a["self"].attr("log"),
        {
            {{"supabase_url", "supabase_key"}, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set.", 2},
            {{"vantle_role_key"}, "Environment variable VANTLE_ROLE_KEY not set.", 3},
            {{"FLY_API_TOKEN"}, "Environment variable FLY_API_TOKEN not set.", 4, true},
            {{"TARV_DEDIVO_IMAGE"}, "Environment variable TARV_DEDIVO_IMAGE not set.", 5, true},
        });
    return py::none();
}

// `--esco` is required, so the `esco=None` default of `__init__` is never reached from the command
// line.
py::object main_program(const tarv::Args &) {
    py::object parser = g["argparse"].attr("ArgumentParser")();
    parser.attr("add_argument")("--esco", py::arg("required") = true, py::arg("action") = "store",
                                py::arg("help") = "Check meters in this esco only");
    py::object arguments = parser.attr("parse_args")();
    py::object job = g["QuenthJob"](py::arg("esco") = arguments.attr("esco"));
    job.attr("run")();
    return py::none();
}

// A method wrapped by the retry package: RETRY_ATTEMPTS attempts, RETRY_WAIT_SECONDS apart.
py::object with_retries(const std::string &module, const std::string &qualname, const std::string &params,
                        tarv::Body body) {
    // Each call builds its own decorator, so the two wrapped methods keep separate retry
    // statistics and attempt counts.
    py::object decorator = g["retry"](py::arg("stop") = g["stop_after_attempt"](RETRY_ATTEMPTS),
                                      py::arg("wait") = g["wait_fixed"](RETRY_WAIT_SECONDS));
    return decorator(tarv::method(module, qualname, params, std::move(body)));
}

}  // namespace

// Environment values are captured once, here; `_check_environment` later reports the ones that
// were unset.
PYBIND11_MODULE(quenth, m) {
    g.bind(m);
    tarv::import_into(g, "argparse", nullptr, "argparse");
    tarv::import_into(g, "os", nullptr, "os");
    tarv::import_into(g, "sys", nullptr, "sys");
    tarv::import_into(g, "time", nullptr, "time");
    tarv::import_into(g, "traceback", nullptr, "traceback");
    tarv::import_into(g, "tenacity", "retry", "retry");
    tarv::import_into(g, "tenacity", "stop_after_attempt", "stop_after_attempt");
    tarv::import_into(g, "tenacity", "wait_fixed", "wait_fixed");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.supabase", "supa_client", "supa_client");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.factory", "get_instance", "get_instance");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.container", "ContainerState", "ContainerState");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.fly_adapter", "FlyAdapter", "FlyAdapter");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.fly_adapter", "FLY_STATUS", "FLY_STATUS");

    g.set("logger", g["get_logger"](m.attr("__name__"), m.attr("__file__")));
    g.set("supabase_url", tarv::getenv(g, "SUPABASE_URL"));
    g.set("supabase_key", tarv::getenv(g, "SUPABASE_ANON_KEY"));
    g.set("vantle_role_key", tarv::getenv(g, "VANTLE_ROLE_KEY"));
    // Read as every job reads it; this job works on one machine at a time and does not use it.
    g.set("max_parallel_jobs", tarv::getenv_int(g, "MAX_PARALLEL_JOBS", 5));
    g.set("env_code", tarv::getenv(g, "ENV"));

    const std::string &module = g.module_name();
    const std::string cls = "QuenthJob";
    // The two retried methods are attached through `attr` rather than `def`, each holding the
    // tenacity-wrapped function that `with_retries` returns.
    py::object job =
        tarv::ClassBuilder(module, cls, py::tuple(), "Destroys and recreates the failed mediator machines of an ESCO.")
            .def("__init__", "self, esco=None", job_init)
            .def("run", "self", run, "Recover every mediator machine of the ESCO's application in the failed state.")
            .def("recover_mediator", "self, machine_rec", recover_mediator,
                 "Destroy one failed machine and make it again; a failure is logged.")
            .attr("_destroy_failed_mediator",
                  with_retries(module, cls + "._destroy_failed_mediator", "self, machine_id", destroy_failed_mediator))
            .attr("_recreate_failed_mediator",
                  with_retries(module, cls + "._recreate_failed_mediator",
                               "self, meter_serial, ip_address, meter_id, port", recreate_failed_mediator))
            .def("_check_environment", "self", check_environment)
            .build();
    g.set("QuenthJob", job);

    g.set("_main", tarv::function(module, "_main", "", main_program, "Run the job from the command line."));
}
