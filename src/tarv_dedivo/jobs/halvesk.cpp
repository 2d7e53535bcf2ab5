// Pushes one prepayment top-up token to one meter and records the outcome in its `topups` row.
//
// A push is proven by the meter's prepay balance: read it, send the token, read it
// again; only a higher second reading counts as done.
#include "tarv/tarv.hpp"

namespace {

// Module-wide store for imported names and the logger, filled by the module init and read by every
// method.
tarv::Globals g;

const char *const COMPLETED = "completed";
// The same text galvorn uses for failed pushes, so galvorn's failed_token_push pass picks these
// rows up again while used_at stays null.
const char *const FAILED = "failed_token_push";

// The current local wall-clock time in ISO 8601, without zone.
py::object now_iso() { return g["datetime"].attr("datetime").attr("now")().attr("isoformat")(); }

py::object init(const tarv::Args &a) {
    const py::object &self = a["self"];
    // Each of the four values goes through tarv::check_str before anything is stored. The mediator
    // client and the bound logger are both keyed on them.
    py::str topup_id = tarv::check_str(a["topup_id"], "topup_id");
    py::str meter_id = tarv::check_str(a["meter_id"], "meter_id");
    py::str token = tarv::check_str(a["token"], "token");
    py::str mediator_address = tarv::check_str(a["mediator_address"], "mediator_address");

    self.attr("topup_id") = topup_id;
    self.attr("meter_id") = meter_id;
    self.attr("token") = token;
    self.attr("mediator_address") = mediator_address;
    self.attr("supabase") = a["supabase"];
    self.attr("dedivo_client") =
        g["DedivoMediatorClient"](py::arg("mediator_address") = mediator_address, py::arg("meter_id") = meter_id);
    self.attr("log") = g["logger"].attr("bind")(py::arg("topup_id") = topup_id, py::arg("meter_id") = meter_id,
                                                py::arg("mediator_address") = mediator_address);
    return py::none();
}

py::object check_balance(const tarv::Args &a) {
    const py::object &self = a["self"];
    try {
        // Any Exception is logged and turned into None, which push_steps records as a failed
        // check. Errors that are not Exception subclasses are rethrown.
        return self.attr("dedivo_client").attr("prepay_balance")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        tarv::log_exception(self.attr("log"), "Failed to check balance", e.value(), g["traceback"]);
        return py::none();
    }
}

py::object send_token(const tarv::Args &a) {
    const py::object &self = a["self"];
    // Has no handler of its own; whatever it raises is handled by push.
    self.attr("dedivo_client").attr("prepay_send_token")(self.attr("token"));
    return py::none();
}

py::object update_status(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str status = tarv::check_str(a["status"], "status");
    py::str notes = tarv::check_str(a["notes"], "notes");
    try {
        py::dict update;
        update["status"] = status;
        update["notes"] = notes;
        // now_iso is called separately for updated_at and used_at, so the two values can differ by
        // a few microseconds.
        update["updated_at"] = now_iso();
        if (py::bool_(a["mark_used"])) update["used_at"] = now_iso();

        self.attr("supabase")
            .attr("table")("topups")
            .attr("update")(update)
            .attr("eq")("id", self.attr("topup_id"))
            .attr("execute")();
        self.attr("log").attr("info")("Updated topup status", py::arg("topup_id") = self.attr("topup_id"),
                                      py::arg("status") = status, py::arg("notes") = notes);
        // The return value is true only for "completed". A ConnectError is passed to
        // handle_supabase_faliure and gives False. Any other error leaves this method, and when
        // called from push_steps it reaches push's handler.
        return py::bool_(status.equal(py::str(COMPLETED)));
    } catch (py::error_already_set &e) {
        if (!e.matches(g["ConnectError"])) throw;
        g["handle_supabase_faliure"](self.attr("log"), e.value());
        return py::bool_(false);
    }
}

// The steps of one push; every failure they raise is handled by `push`.
py::object push_steps(const py::object &self) {
    py::object log = self.attr("log");
    // Every branch ends in `_update_status`, and its result becomes push's result.
    py::object first = self.attr("_check_balance")();
    if (first.is_none()) return self.attr("_update_status")(FAILED, "Failed to check initial balance");
    log.attr("info")("Initial balance checked", py::arg("balance") = first);

    self.attr("_send_token")();
    log.attr("info")("Token sent");

    py::object second = self.attr("_check_balance")();
    if (second.is_none()) return self.attr("_update_status")(FAILED, "Failed to check updated balance");
    log.attr("info")("Updated balance checked", py::arg("balance") = second);

    py::str readings = py::str("{} -> {}").format(first, second);
    // A rise counts only when the second reading is strictly higher. For example, 12.5 then 32.5
    // gives "Balance increased: 12.5 -> 32.5" and sets used_at, while 12.5 then 12.5 is recorded
    // failed.
    if (second <= first) return self.attr("_update_status")(FAILED, py::str("Balance did not increase: ") + readings);
    return self.attr("_update_status")(COMPLETED, py::str("Balance increased: ") + readings,
                                       py::arg("mark_used") = true);
}

py::object push(const tarv::Args &a) {
    const py::object &self = a["self"];
    try {
        return push_steps(self);
    } catch (py::error_already_set &e) {
        py::object error = e.value();
        // Checked first so that a mediator error gets its own note built from its `message`
        // attribute. Other Exceptions get the error's text, and non-Exception errors are rethrown
        // unrecorded.
        if (e.matches(g["Yelverin"])) {
            tarv::log_exception(self.attr("log"), "Mediator client failure", error, g["traceback"]);
            // If `_update_status` raises here with something other than a ConnectError, that error
            // leaves push unrecorded.
            return self.attr("_update_status")(FAILED, py::str("Mediator error: ") + py::str(error.attr("message")));
        }
        if (!e.matches(PyExc_Exception)) throw;
        tarv::log_exception(self.attr("log"), "Unknown failure during token push", error, g["traceback"]);
        return self.attr("_update_status")(FAILED, py::str("Error: ") + py::str(error));
    }
}

}  // namespace

// The imports and the logger are set up before the class is built, so every method finds its names
// in `g`.
PYBIND11_MODULE(halvesk, m) {
    g.bind(m);
    tarv::import_into(g, "datetime", nullptr, "datetime");
    tarv::import_into(g, "traceback", nullptr, "traceback");
    tarv::import_into(g, "decimal", "Decimal", "Decimal");
    tarv::import_into(g, "typing", "Optional", "Optional");
    tarv::import_into(g, "httpx", "ConnectError", "ConnectError");
    tarv::import_into(g, "tarv_dedivo.util.supabase", "Client", "SupabaseClient");
    tarv::import_into(g, "tarv_dedivo.mediator.client", "DedivoMediatorClient", "DedivoMediatorClient");
    tarv::import_into(g, "tarv_dedivo.mediator.yelverin", "Yelverin", "Yelverin");
    tarv::import_into(g, "tarv_dedivo.jobs.util", "handle_supabase_faliure", "handle_supabase_faliure");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");

    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));

    py::object cls =
        tarv::ClassBuilder(g.module_name(), "HalveskJob", py::tuple(),
                           "Pushes one top-up token to one meter and records the outcome in its topups row.")
            .def("__init__", "self, *, topup_id, meter_id, token, mediator_address, supabase", init)
            .def("push", "self", push, "Push the token; true exactly when the top-up was recorded completed.")
            .def("_check_balance", "self", check_balance, "One prepay balance reading, or None when it failed.")
            .def("_send_token", "self", send_token, "Enter the token into the meter.")
            .def("_update_status", "self, status, notes, mark_used=False", update_status,
                 "Record one outcome in the topups row.")
            .build();
    g.set("HalveskJob", cls);
}
