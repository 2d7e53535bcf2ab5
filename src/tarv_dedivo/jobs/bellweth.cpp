// Writes one future tariff to one meter through the meter's mediator.
//
// The tariff record is a map; its start day and five amounts are turned into what the
// mediator client expects (an aware midnight UTC and exact decimals) at every `update`.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;

// The tariff's amounts, in the order the mediator client takes them.
const char *const AMOUNT_KEYS[] = {"customer_standing_charge", "customer_unit_rate", "emergency_credit",
                                   "ecredit_button_threshold", "debt_recovery_rate"};

py::object init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::dict tariff = tarv::check_dict(a["tariff"], "tariff");
    py::str mediator_address = tarv::check_str(a["mediator_address"], "mediator_address");

    self.attr("tariff") = tariff;
    self.attr("mediator_address") = mediator_address;
    self.attr("supabase") = a["supabase"];
    self.attr("dedivo_client") = g["DedivoMediatorClient"](py::arg("mediator_address") = mediator_address,
                                                           py::arg("meter_id") = tariff["meter_id"]);
    self.attr("log") = g["logger"].attr("bind")(py::arg("serial") = tariff["serial"],
                                                py::arg("meter_id") = tariff["meter_id"],
                                                py::arg("mediator_address") = mediator_address);
    return py::none();
}

// One amount of the tariff as an exact decimal, built from its text form (a float 0.1 gives 0.1).
py::object amount(const py::object &tariff, const char *key) {
    py::object value = tariff[key];
    py::object decimal = g["Decimal"](tarv::str_of(value));
    // NaN and the infinities are decimals too, but no meter can charge them
    if (!tarv::truthy(decimal.attr("is_finite")())) {
        py::str message = py::str(key) + py::str(" is not a finite number: ") + py::repr(value);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    return decimal;
}

// The steps of one write; every failure they raise is handled by `update`.
void update_steps(const py::object &self) {
    py::object tariff = self.attr("tariff");
    py::object start = g["datetime"]
                           .attr("strptime")(tariff["tariff_period_start"], "%Y-%m-%d")
                           .attr("replace")(py::arg("tzinfo") = g["timezone"].attr("utc"));
    py::tuple args(6);
    args[0] = start;
    size_t i = 1;
    for (const char *key : AMOUNT_KEYS) args[i++] = amount(tariff, key);

    self.attr("dedivo_client").attr("tariffs_future_write")(*args);
    self.attr("log").attr("info")("future tariff set");
}

py::object update(const tarv::Args &a) {
    const py::object &self = a["self"];
    try {
        update_steps(self);
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (e.matches(g["Yelverin"])) {
            tarv::log_exception(self.attr("log"), "Mediator client failure", e.value(), g["traceback"]);
            return py::bool_(false);
        }
        if (!e.matches(PyExc_Exception)) throw;
        tarv::log_exception(self.attr("log"), "Unknown failure during future tariff update", e.value(),
                            g["traceback"]);
        return py::bool_(false);
    }
}

}  // namespace

PYBIND11_MODULE(bellweth, m) {
    g.bind(m);
    tarv::import_into(g, "traceback", nullptr, "traceback");
    tarv::import_into(g, "datetime", "datetime", "datetime");
    tarv::import_into(g, "datetime", "timezone", "timezone");
    tarv::import_into(g, "decimal", "Decimal", "Decimal");
    tarv::import_into(g, "typing", "Any", "Any");
    tarv::import_into(g, "typing", "Dict", "Dict");
    tarv::import_into(g, "tarv_dedivo.mediator.client", "DedivoMediatorClient", "DedivoMediatorClient");
    tarv::import_into(g, "tarv_dedivo.mediator.yelverin", "Yelverin", "Yelverin");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.util.supabase", "Client", "SupabaseClient");

    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));

    py::object cls =
        tarv::ClassBuilder(g.module_name(), "BellwethJob", py::tuple(), "Writes one future tariff to one meter.")
            .def("__init__", "self, *, tariff, mediator_address, supabase", init)
            .def("update", "self", update,
                 "Update the future tariff on the meter.\nReturns True if successful, False if failed.")
            .build();
    g.set("BellwethJob", cls);
}
