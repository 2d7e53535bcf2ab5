// Fetches one day of profile log 2 of one meter and prints it on standard output.
//
// The constructor finds the meter by its serial, its ESCO and its mediator; `fetch_and_print`
// asks the meter for the log from 00:00 UTC of the day. Nothing is written to the backend.
#include "tarv/tarv.hpp"

namespace {

// Builds an extension module whose class `OstraneJob` does its work in two calls. `__init__` works
// out everything needed to reach the meter's mediator and stores it on the instance.
// `fetch_and_print` then reads `day`, `is_twin_element`, `dedivo_client` and `log` back from those
// attributes. The module-wide `g` holds the imported names and the bound logger; it is filled once
// at import, before either method can run. `_main` parses `--day` and `--serial`, builds the job
// and runs the fetch, so a failed fetch ends the program with the exception that `fetch_and_print`
// re-raises.
tarv::Globals g;

// Raises the interpreter's base `Exception` with the message.
[[noreturn]] void fail(const py::str &message) {
    // The message becomes the exception's value; throwing `error_already_set` hands this pending
    // error back to the interpreter once the C++ stack unwinds.
    PyErr_SetObject(PyExc_Exception, message.ptr());
    throw py::error_already_set();
}

// None or an empty value (both are false).
bool empty(const py::object &value) { return !tarv::truthy(value); }

// Serial and day are checked and stored before anything else, so a wrongly typed argument fails
// before the config is loaded or any query is made.
py::object init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str serial = tarv::check_str(a["serial"], "serial");
    py::str day = tarv::check_str(a["day"], "day");
    self.attr("serial") = serial;
    self.attr("day") = day;

    py::object config = g["load_config"]();
    py::object access_token = config["supabase_access_token"];
    py::object anon_key = config["supabase_anon_key"];
    py::object url = config["supabase_url"];
    // The region is type-checked before the credentials are tested, so a wrongly typed region is
    // reported first; it is only passed on to `get_instance`.
    py::object region = tarv::check_optional_str(config["fly_region"], "fly_region");
    // Any of the three being None or empty stops construction before a client is built.
    if (empty(url) || empty(anon_key) || empty(access_token))
        fail("SUPABASE_URL, SUPABASE_ANON_KEY and/or SUPABASE_ACCESS_TOKEN not set");

    py::object supabase = g["supa_client"](tarv::str_of(url), tarv::str_of(anon_key), tarv::str_of(access_token));
    self.attr("supabase") = supabase;

    // Serial is the only filter; when several rows match, the first one returned is used.
    py::object rows = supabase.attr("table")("meter_registry")
                          .attr("select")("id,esco,single_meter_app,hardware")
                          .attr("eq")("serial", serial)
                          .attr("execute")()
                          .attr("data");
    // An empty result means no meter has this serial, and indexing row 0 below would otherwise
    // fail with an unclear error.
    if (py::len(rows) == 0) fail(py::str("meter ") + serial + py::str(" not found"));
    py::object meter = rows[py::int_(0)];
    py::object meter_id = meter["id"];
    py::object esco_id = meter["esco"];
    py::object single_meter_app = meter["single_meter_app"];
    // When the row has no `hardware` entry, `get` yields the empty string, and that is what
    // `is_twin_element` receives.
    py::object hardware = tarv::check_optional_str(meter.attr("get")("hardware", ""), "hardware");

    self.attr("is_twin_element") = g["is_twin_element"](hardware);

    // A meter without an ESCO keeps the code None, and `get_instance` receives it as is; the ESCO
    // table is read from the `vantle` schema, not the default one.
    py::object esco_code = py::none();
    if (!esco_id.is_none()) {
        py::object escos = supabase.attr("schema")("vantle")
                               .attr("table")("escos")
                               .attr("select")("code")
                               .attr("eq")("id", esco_id)
                               .attr("execute")()
                               .attr("data");
        // a meter may name an ESCO that has no row (any more); its code cannot be known
        if (py::len(escos) == 0) fail(py::str("esco {} of meter {} not found").format(esco_id, serial));
        esco_code = escos[py::int_(0)]["code"];
    }

    // The adapter is chosen from these four values, and the mediator address comes from that
    // adapter for this meter id and serial.
    py::object containers = g["get_instance"](py::arg("is_single_meter_app") = single_meter_app,
                                              py::arg("esco") = esco_code, py::arg("serial") = serial,
                                              py::arg("region") = region);
    py::object mediator_address = containers.attr("mediator_address")(meter_id, serial);
    if (empty(mediator_address)) fail("unable to get mediator address");

    // `single_meter_app` also decides whether the client uses certificate authentication.
    self.attr("dedivo_client") = g["DedivoMediatorClient"](
        py::arg("mediator_address") = mediator_address, py::arg("meter_id") = meter_id,
        py::arg("use_cert_auth") = single_meter_app, py::arg("logging_level") = g["logging"].attr("INFO"));
    // Every later log line of this job carries serial, day, meter id and mediator address.
    self.attr("log") = g["logger"].attr("bind")(py::arg("serial") = serial, py::arg("day") = day,
                                                py::arg("meter_id") = meter_id,
                                                py::arg("mediator_address") = mediator_address);
    return py::none();
}

// The steps of one fetch; every failure they raise is logged by `fetch_and_print`.
void fetch_steps(const py::object &self) {
    py::object log = self.attr("log");
    // the day's wall clock read as UTC, whatever the host's time zone
    py::object start = g["datetime"]
                           .attr("datetime")
                           .attr("strptime")(self.attr("day"), "%Y-%m-%d")
                           .attr("replace")(py::arg("tzinfo") = g["ZoneInfo"]("UTC"));
    // A day in YYYY-MM-DD form gives midnight of that day with UTC attached; a malformed day makes
    // `strptime` raise ValueError before the meter is asked.
    log.attr("info")("Fetching profile_log_2", py::arg("timestamp") = start);
    // The twin-element flag worked out at construction is passed through; the response is printed
    // as the interpreter's `print` renders it.
    py::object response = self.attr("dedivo_client").attr("profile_log_2")(start, self.attr("is_twin_element"));
    g["print"](response);
    log.attr("info")("Successfully fetched and printed profile_log_2");
}

// Each failure is logged by the first matching branch and then re-raised unchanged, so the caller
// still sees it. `Yelverin` is tested first because it derives from `Exception` and would
// otherwise land in the generic branch. Errors not derived from `Exception`, such as
// KeyboardInterrupt, are re-raised without a log line.
py::object fetch_and_print(const tarv::Args &a) {
    const py::object &self = a["self"];
    try {
        fetch_steps(self);
    } catch (py::error_already_set &e) {
        py::object log = self.attr("log");
        if (e.matches(g["Yelverin"])) {
            tarv::log_exception(log, "Mediator client failure", e.value(), g["traceback"]);
        } else if (e.matches(PyExc_ValueError)) {
            log.attr("error")("Invalid date format", py::arg("error") = e.value(), py::arg("day") = self.attr("day"));
        } else if (e.matches(PyExc_Exception)) {
            tarv::log_exception(log, "Unknown failure during profile_log_2 fetch", e.value(), g["traceback"]);
        }
        throw;
    }
    return py::none();
}

// Both options are required, so argparse exits with a usage message before a job is built if
// either is missing; the day stays text until the fetch parses it.
py::object main_program(const tarv::Args &) {
    py::object parser = g["argparse"].attr("ArgumentParser")(
        py::arg("description") = "Fetch profile_log_2 for a single day and print to stdout");
    parser.attr("add_argument")(
        "--day", py::arg("action") = "store", py::arg("required") = true,
        py::arg("help") = "Day to fetch profile_log_2 for (format: YYYY-MM-DD, e.g., 2025-08-01)");
    parser.attr("add_argument")("--serial", py::arg("action") = "store", py::arg("required") = true,
                                py::arg("help") = "Meter serial number to fetch profile_log_2 for");
    py::object arguments = parser.attr("parse_args")();

    py::object job =
        g["OstraneJob"](py::arg("serial") = arguments.attr("serial"), py::arg("day") = arguments.attr("day"));
    job.attr("fetch_and_print")();
    return py::none();
}

}  // namespace

PYBIND11_MODULE(ostrane, m) {
    g.bind(m);
    tarv::import_into(g, "argparse", nullptr, "argparse");
    tarv::import_into(g, "datetime", nullptr, "datetime");
    tarv::import_into(g, "logging", nullptr, "logging");
    tarv::import_into(g, "traceback", nullptr, "traceback");
    tarv::import_into(g, "typing", "cast", "cast");
    tarv::import_into(g, "zoneinfo", "ZoneInfo", "ZoneInfo");
    tarv::import_into(g, "tarv_dedivo.mediator.client", "DedivoMediatorClient", "DedivoMediatorClient");
    tarv::import_into(g, "tarv_dedivo.mediator.yelverin", "Yelverin", "Yelverin");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.factory", "get_instance", "get_instance");
    tarv::import_into(g, "tarv_dedivo.util.config", "load_config", "load_config");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.meters", "is_twin_element", "is_twin_element");
    tarv::import_into(g, "tarv_dedivo.util.supabase", "supa_client", "supa_client");

    // The logger is named after the module and its file; `init` binds the per-job fields onto it.
    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));

    const std::string &module = g.module_name();
    // The class has no bases; `__init__` takes serial and day only as keywords.
    py::object cls = tarv::ClassBuilder(module, "OstraneJob", py::tuple(),
                                        "Fetches one day of profile log 2 of one meter and prints it.")
                         .def("__init__", "self, *, serial, day", init)
                         .def("fetch_and_print", "self", fetch_and_print,
                              "Fetch profile_log_2 from 00:00 UTC of the day and print it to stdout.")
                         .build();
    g.set("OstraneJob", cls);

    g.set("_main", tarv::function(module, "_main", "", main_program, "Run the job from the command line."));
}
