// Reports the prepayment meters that need an automatic top-up.
//
// Every meter of schema tenvar is read with its wallet; a meter whose stored balance is
// below the wallet's minimum, and whose wallet has automatic top-up on, has its live
// balance read through its mediator, and is reported when that is still below the minimum.
// Nothing is written to the backend.
#include "tarv/tarv.hpp"

namespace {

// Module-wide store for imported names, the logger and environment values. The module init below
// fills it once, and every method reads from it.
tarv::Globals g;

// Embedded select for the meters query. Each row carries its wallet as a nested `wallets` mapping,
// and `examine` and `check_live_balance` read the minimum, target, balance, auto_topup and id from
// it.
const char *const METERS_SELECT =
    "\n"
    "                    id,\n"
    "                    serial,\n"
    "                    balance,\n"
    "                    wallet,\n"
    "                    wallets(id, balance, minimum_balance, target_balance, auto_topup)\n"
    "                    ";

// Column names, interned once: the meter loop reads them from every row.
struct Names {
    // Filled by tarv::intern in the module init and held for the module's lifetime. These are the
    // keys passed to row_get and row_item, so the init must have run before any meter row is
    // examined.
    PyObject *id, *serial, *balance, *wallets, *minimum_balance, *target_balance, *auto_topup;
} n;

// `a < b`, as the interpreter compares them.
bool less(py::handle a, py::handle b) {
    // Two exact floats are compared directly. This gives the same answer as Py_LT, including false
    // when either side is NaN. Any other pair, such as ints, decimals or mixed types, goes through
    // the interpreter.
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return PyFloat_AS_DOUBLE(a.ptr()) < PyFloat_AS_DOUBLE(b.ptr());
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    // A result of -1 means the comparison raised, for example a number against None. The pending
    // Python error is rethrown so that the caller's handler sees it.
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The logger is bound before `_check_environment` because that check logs through self.log. Both
// clients are built after the check, from values read at import: one on schema tenvar for meters
// and wallets, and one on schema vantle for the registry and ESCOs.
py::object init(const tarv::Args &a) {
    const py::object &self = a["self"];
    self.attr("log") = g["logger"].attr("bind")();
    self.attr("_check_environment")();
    self.attr("backend_supabase") = g["supa_client"](g["supabase_url"], g["supabase_key"],
                                                     g["public_backend_role_key"], py::arg("schema") = "tenvar");
    self.attr("vantle_supabase") = g["supa_client"](g["supabase_url"], g["supabase_key"], g["vantle_role_key"],
                                                    py::arg("schema") = "vantle");
    // Kept on the instance because check_live_balance passes it to the adapter factory as the
    // region.
    self.attr("FLY_REGION") = g["fly_region"];
    return py::none();
}

py::object check_environment(const tarv::Args &a) {
    // Each entry pairs global names with a message and a code. What happens when one of them is
    // unset is up to tarv::check_environment.
    tarv::check_environment(
        g, a["self"].attr("log"),
        {
            {{"supabase_url", "supabase_key"}, "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set.", 2},
            {{"public_backend_role_key"}, "Environment variable PUBLIC_BACKEND_ROLE_KEY not set.", 3},
            {{"fly_region"}, "Environment variable FLY_REGION not set.", 4},
        });
    return py::none();
}

// The live check of one meter below its minimum: registry, ESCO, mediator, balance.
// Appends the meter's report entry when the live balance is still below the minimum.
void check_live_balance(const py::object &self, const py::object &log, py::handle meter, py::handle wallet,
                        py::handle minimum, py::list &entries) {
    py::object vantle = self.attr("vantle_supabase");
    py::object serial = tarv::row_item(meter, n.serial);
    // The registry is matched on serial alone, and only its first row is used. No row means a
    // warning and no report entry for this meter.
    py::object registry =
        vantle.attr("table")("meter_registry").attr("select")("id,esco,single_meter_app").attr("eq")("serial", serial)
            .attr("execute")();
    py::object registry_rows = registry.attr("data");
    if (py::len(registry_rows) == 0) {
        log.attr("warning")("Meter not found in meter_registry", py::arg("serial") = serial);
        return;
    }
    py::object registry_row = registry_rows[py::int_(0)];
    py::object registry_id = registry_row["id"];
    py::object esco_id = registry_row["esco"];
    py::object single_meter_app = registry_row["single_meter_app"];

    // The ESCO code stays None when the registry row has no ESCO, or when the ESCO id matches no
    // row. The adapter factory is then given None.
    py::object esco_code = py::none();
    if (!esco_id.is_none()) {
        py::object escos = vantle.attr("table")("escos").attr("select")("code").attr("eq")("id", esco_id).attr(
            "execute")();
        py::object esco_rows = escos.attr("data");
        if (py::len(esco_rows) > 0) esco_code = esco_rows[py::int_(0)]["code"];
    }

    // The adapter is chosen per meter from single_meter_app, ESCO code, serial and region. It maps
    // the registry id and serial to a mediator address, and a falsy address ends the check with a
    // warning.
    py::object adapter = g["get_instance"](py::arg("is_single_meter_app") = single_meter_app,
                                           py::arg("esco") = esco_code, py::arg("serial") = serial,
                                           py::arg("region") = self.attr("FLY_REGION"));
    py::object mediator_address = adapter.attr("mediator_address")(registry_id, serial);
    if (!tarv::truthy(mediator_address)) {
        log.attr("warning")("Unable to get mediator address", py::arg("meter_id") = tarv::row_item(meter, n.id),
                            py::arg("serial") = serial);
        return;
    }

    // single_meter_app also decides whether the client uses certificate authentication. Any
    // Exception raised from here on is caught in examine and logged as a warning for this meter
    // only.
    py::object client = g["DedivoMediatorClient"](
        py::arg("mediator_address") = mediator_address, py::arg("meter_id") = registry_id,
        py::arg("use_cert_auth") = single_meter_app, py::arg("logging_level") = g["logging"].attr("INFO"));
    py::object latest = client.attr("prepay_balance")();

    py::object meter_id = tarv::row_item(meter, n.id);
    log.attr("info")("Fetched latest prepay balance from meter", py::arg("meter_id") = meter_id,
                     py::arg("serial") = serial, py::arg("latest_balance") = latest,
                     py::arg("wallet_minimum_balance") = minimum);

    // This is the same test as in examine, now on the live reading. Example: stored 3.0 against a
    // minimum of 5.0 led here. A live 4.2 adds an entry, while a live 12.0 only logs that the
    // balance is above the minimum.
    if (less(latest, minimum)) {
        py::dict entry;
        entry["meter_id"] = meter_id;
        entry["serial"] = serial;
        entry["meter_balance"] = latest;
        // Wallet id, target and balance are the stored values from the meters query, not live
        // ones.
        entry["wallet_id"] = tarv::row_get(wallet, n.id);
        entry["wallet_minimum_balance"] = minimum;
        entry["wallet_target_balance"] = tarv::row_get(wallet, n.target_balance);
        entry["wallet_current_balance"] = tarv::row_get(wallet, n.balance);
        entries.append(entry);
        log.attr("info")("Meter needs topup", py::arg("meter_id") = meter_id, py::arg("serial") = serial,
                         py::arg("meter_balance") = latest,
                         py::arg("wallet_minimum_balance") = minimum);
    } else {
        log.attr("info")("Meter balance is now above minimum (likely topped up)",
                         py::arg("meter_id") = meter_id, py::arg("serial") = serial, py::arg("latest_balance") = latest,
                         py::arg("wallet_minimum_balance") = minimum);
    }
}

// One meter row; most are passed over on their stored values alone.
void examine(const py::object &self, const py::object &log, py::handle meter, py::list &entries) {
    // Filters run in this order: wallet present, stored balance below minimum, auto_topup on. Only
    // a meter that passes all three costs registry and mediator calls.
    py::object wallet = tarv::row_get(meter, n.wallets);
    if (wallet.is_none()) {
        log.attr("warning")("Meter has no associated wallet", py::arg("meter_id") = tarv::row_item(meter, n.id),
                            py::arg("serial") = tarv::row_item(meter, n.serial));
        return;
    }
    py::object balance = tarv::row_get(meter, n.balance);
    py::object minimum = tarv::row_get(wallet, n.minimum_balance);
    py::object auto_topup = tarv::row_get(wallet, n.auto_topup);

    // A null stored balance, or one not below the minimum, skips the meter without a log line.
    // This comparison sits outside the try below, so an error it raises leaves examine and reaches
    // run's handler.
    if (balance.is_none() || !less(balance, minimum)) return;
    // A meter below the minimum with a falsy auto_topup is logged at info and not checked live.
    if (!tarv::truthy(auto_topup)) {
        log.attr("info")("Meter below minimum but auto_topup disabled",
                         py::arg("meter_id") = tarv::row_item(meter, n.id),
                         py::arg("serial") = tarv::row_item(meter, n.serial), py::arg("meter_balance") = balance,
                         py::arg("wallet_minimum_balance") = minimum);
        return;
    }

    // Only the live check is guarded. An Exception from it costs this meter a warning, and the
    // loop goes on with the next row. A BaseException such as KeyboardInterrupt is rethrown.
    try {
        check_live_balance(self, log, meter, wallet, minimum, entries);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log.attr("warning")("Failed to fetch latest balance from meter",
                            py::arg("meter_id") = tarv::row_item(meter, n.id),
                            py::arg("serial") = tarv::row_item(meter, n.serial), py::arg("error") = e.value());
    }
}

// An empty list still prints the header, "Total meters needing topup: 0" and the footer.
void print_report(const py::list &entries) {
    py::object print = g["print"];
    // Each line is the label and the value joined by tarv::text and printed as one string.
    auto line = [&](const char *label, py::handle value) { print(tarv::text({py::str(label), py::reinterpret_borrow<py::object>(value)})); };
    print("\n=== METERS NEEDING TOPUP ===");
    for (py::handle entry : entries) {
        line("\nMeter ID: ", entry["meter_id"]);
        line("  Serial: ", entry["serial"]);
        line("  Meter Balance: ", entry["meter_balance"]);
        line("  Wallet ID: ", entry["wallet_id"]);
        line("  Wallet Minimum Balance: ", entry["wallet_minimum_balance"]);
        line("  Wallet Target Balance: ", entry["wallet_target_balance"]);
        line("  Wallet Current Balance: ", entry["wallet_current_balance"]);
    }
    line("\nTotal meters needing topup: ", py::int_(py::len(entries)));
    print("=== END RESULTS ===\n");
}

void run_steps(const py::object &self, const py::object &log) {
    // One backend query reads every meter with no filter, so each row goes through examine.
    py::object meters =
        self.attr("backend_supabase").attr("table")("meters").attr("select")(METERS_SELECT).attr("execute")();
    py::object rows = meters.attr("data");
    py::list entries;
    // Exact lists are walked by index, with the size re-read on each pass. Any other iterable
    // falls back to plain iteration.
    if (PyList_CheckExact(rows.ptr())) {
        // indexed, so that the list may change under a logger without harm
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
            py::object meter = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rows.ptr(), i));
            examine(self, log, meter, entries);
        }
    } else {
        for (py::handle meter : rows) examine(self, log, meter, entries);
    }

    Py_ssize_t count = static_cast<Py_ssize_t>(py::len(entries));
    // The count is a Py_ssize_t, matched by %zd, and is logged both in the message and as a field.
    log.attr("info")(tarv::steal(PyUnicode_FromFormat("Found %zd meters needing topup", count)),
                     py::arg("count") = py::int_(count));
    print_report(entries);
}

py::object run(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object log = self.attr("log");
    log.attr("info")("Starting auto_topup job...");
    try {
        run_steps(self, log);
    } catch (py::error_already_set &e) {
        // sys.exit raises SystemExit from inside this handler. A ConnectError therefore leaves run
        // with exit status 5 and never reaches the checks below.
        if (e.matches(g["ConnectError"])) {
            g["handle_supabase_faliure"](log, e.value());
            g["sys"].attr("exit")(5);
        }
        // Errors that are not Exception subclasses are rethrown unlogged. Every other Exception is
        // logged with its traceback and ends the process with status 6.
        if (!e.matches(PyExc_Exception)) throw;
        tarv::log_exception(log, "Failure occurred during auto_topup job", e.value(), g["traceback"]);
        g["sys"].attr("exit")(6);
    }
    return py::none();
}

// Registered as `_main`. It builds a Dravelin, which checks the environment and makes its clients,
// then runs it once.
py::object main_program(const tarv::Args &) {
    g["Dravelin"]().attr("run")();
    return py::none();
}

}  // namespace

PYBIND11_MODULE(dravelin, m) {
    g.bind(m);
    tarv::import_into(g, "logging", nullptr, "logging");
    tarv::import_into(g, "os", nullptr, "os");
    tarv::import_into(g, "sys", nullptr, "sys");
    tarv::import_into(g, "traceback", nullptr, "traceback");
    tarv::import_into(g, "httpx", "ConnectError", "ConnectError");
    tarv::import_into(g, "tarv_dedivo.jobs.util", "handle_supabase_faliure", "handle_supabase_faliure");
    tarv::import_into(g, "tarv_dedivo.mediator.client", "DedivoMediatorClient", "DedivoMediatorClient");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.factory", "get_instance", "get_instance");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.supabase", "supa_client", "supa_client");

    // Interned before the class is built, so the Names fields are set by the time run first reads
    // a row.
    n = Names{tarv::intern("id"),         tarv::intern("serial"),          tarv::intern("balance"),
              tarv::intern("wallets"),    tarv::intern("minimum_balance"), tarv::intern("target_balance"),
              tarv::intern("auto_topup")};

    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));
    // Environment values are read once, at import. Later changes to the environment are not seen
    // by instances made afterwards.
    g.set("supabase_url", tarv::getenv(g, "SUPABASE_URL"));
    g.set("supabase_key", tarv::getenv(g, "SUPABASE_ANON_KEY"));
    g.set("public_backend_role_key", tarv::getenv(g, "PUBLIC_BACKEND_ROLE_KEY"));
    g.set("vantle_role_key", tarv::getenv(g, "VANTLE_ROLE_KEY"));
    g.set("fly_region", tarv::getenv(g, "FLY_REGION"));

    const std::string &module = g.module_name();
    py::object cls =
        tarv::ClassBuilder(module, "Dravelin", py::tuple(), "Reports the meters that need an automatic top-up.")
            .def("__init__", "self", init)
            .def("run", "self", run, "Find all meters where current balance is less than wallet minimum_balance.")
            .def("_check_environment", "self", check_environment)
            .build();
    // Stored in the globals so that main_program can find the class by name.
    g.set("Dravelin", cls);

    g.set("_main", tarv::function(module, "_main", "", main_program, "Run the job from the command line."));
}
