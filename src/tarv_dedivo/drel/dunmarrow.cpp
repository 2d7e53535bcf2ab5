// Interval readings made from the profile-log records of a meter.
//
// `create_urwicks` walks a time range interval by interval and makes, for every interval
// that has a profile log 1 or log 2 record, the reading of element A and, on a
// twin-element meter, the reading of element B.
#include "tarv/tarv.hpp"

namespace {

using tarv::borrow;
using tarv::getattr;
using tarv::steal;

tarv::Globals g;

// Keyword names of the two calls made by keyword; the reading's are its six fields, in the
// order its generated constructor sets them.
tarv::KwNames urwick_kwnames, is_element_a_kwname;

// What this module made or imported at load, recognised again by identity: while the
// module's names still hold these objects, readings are made directly; once a caller
// replaces one (or the class's constructor), the general call runs.
struct Made {
    tarv::Original urwick, urwick_init, create;
} made;

// `float(getattr(record, name))`.
py::object float_attr(py::handle record, PyObject *name) {
    return steal(PyNumber_Float(getattr(record, name).ptr()));
}

// `Urwick(serial=..., register=1, timestamp=..., imp=..., exp=..., errorCode=0)`.
py::object make_urwick(py::handle serial, py::handle timestamp, py::handle imp, py::handle exp) {
    static PyObject *const one = PyLong_FromLong(1), *const zero = PyLong_FromLong(0);
    py::object cls = g[TARV_NAME("Urwick")];
    py::object instance = tarv::new_plain_instance(cls, made.urwick, made.urwick_init);
    if (!instance) return tarv::call_kw(cls, urwick_kwnames, serial, one, timestamp, imp, exp, zero);
    // What the generated constructor does: the six fields set in order.
    PyObject *const values[6] = {serial.ptr(), one, timestamp.ptr(), imp.ptr(), exp.ptr(), zero};
    for (int k = 0; k < 6; ++k) tarv::setattr(instance, PyTuple_GET_ITEM(urwick_kwnames.tuple(), k), values[k]);
    return instance;
}

// One reading from the log 1 and log 2 records of one interval (either may be None).
py::object urwick_from_profile(py::handle serial, py::handle timestamp, py::handle log1, py::handle log2,
                               py::handle is_element_a) {
    py::object imp = py::none(), exp = py::none();
    if (!log1.is_none())
        imp = float_attr(log1, tarv::truthy(is_element_a) ? TARV_NAME("import_a") : TARV_NAME("import_b"));
    if (!log2.is_none())
        exp = float_attr(log2, tarv::truthy(is_element_a) ? TARV_NAME("active_export_a")
                                                          : TARV_NAME("active_export_b"));
    return make_urwick(serial, timestamp, imp, exp);
}

py::object create_urwick_from_profile(const tarv::Args &a) {
    py::str serial = tarv::check_str(a["serial"], "serial");
    return urwick_from_profile(serial, a["timestamp"], a["log1_record"], a["log2_record"], a["is_element_a"]);
}

// The reading of one element through the module's `create_urwick_from_profile`.
py::object reading(py::handle serial, py::handle t, py::handle log1, py::handle log2, bool element_a) {
    py::object create = g[TARV_NAME("create_urwick_from_profile")];
    py::handle flag = element_a ? Py_True : Py_False;
    if (made.create.is(create)) return urwick_from_profile(serial, t, log1, log2, flag);
    return tarv::call_kw(create, is_element_a_kwname, serial, t, log1, log2, flag);
}

py::object create_urwicks(const tarv::Args &a) {
    py::str serial = tarv::check_str(a["serial"], "serial");
    py::dict log1_records = tarv::check_dict(a["log1_records"], "log1_records");
    py::dict log2_records = tarv::check_dict(a["log2_records"], "log2_records");
    py::int_ interval_minutes = tarv::check_int(a["interval_minutes"], "interval_minutes");
    // With no positive step the walk would never reach its end.
    int positive = PyObject_RichCompareBool(interval_minutes.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (!positive)
        throw py::value_error("interval_minutes must be a positive number of minutes, got " +
                              std::string(py::str(interval_minutes)));
    const py::object &end_time = a["end_time"];
    const py::object &is_twin_element = a["is_twin_element"];

    py::list readings_a, readings_b;
    py::object timedelta = getattr(g[TARV_NAME("datetime")], TARV_NAME("timedelta"));
    py::object step = timedelta(py::arg("minutes") = interval_minutes);
    py::object t = a["start_time"];
    for (;;) {
        int earlier = PyObject_RichCompareBool(t.ptr(), end_time.ptr(), Py_LT);
        if (earlier < 0) throw py::error_already_set();
        if (!earlier) break;
        py::object log1 = tarv::get(log1_records, t);
        py::object log2 = tarv::get(log2_records, t);
        if (!log1.is_none() || !log2.is_none()) {
            tarv::append(readings_a, reading(serial, t, log1, log2, true));
            if (tarv::truthy(is_twin_element)) tarv::append(readings_b, reading(serial, t, log1, log2, false));
        }
        t = steal(PyNumber_Add(t.ptr(), step.ptr()));
    }
    return py::make_tuple(readings_a, readings_b);
}

}  // namespace

PYBIND11_MODULE(dunmarrow, m) {
    urwick_kwnames = tarv::KwNames({"serial", "register", "timestamp", "imp", "exp", "errorCode"});
    is_element_a_kwname = tarv::KwNames({"is_element_a"});

    g.bind(m);
    tarv::import_into(g, "datetime", nullptr, "datetime");
    tarv::import_into(g, "typing", "Dict", "Dict");
    tarv::import_into(g, "typing", "List", "List");
    tarv::import_into(g, "typing", "Optional", "Optional");
    tarv::import_into(g, "typing", "Tuple", "Tuple");
    tarv::import_into(g, "emop_frame_protocol.emop_profile_log_1_record", "EmopProfileLog1Record",
                      "EmopProfileLog1Record");
    tarv::import_into(g, "emop_frame_protocol.emop_profile_log_2_record", "EmopProfileLog2Record",
                      "EmopProfileLog2Record");
    tarv::import_into(g, "tarv_dedivo.drel.urwick", "Urwick", "Urwick");
    const std::string module = g.module_name();

    py::object create = tarv::function(
        module, "create_urwick_from_profile", "serial, timestamp, log1_record, log2_record, is_element_a",
        create_urwick_from_profile, "One reading of element A or B from the log 1 and log 2 records of one interval.");
    g.set("create_urwick_from_profile", create);
    g.set("create_urwicks",
          tarv::function(module, "create_urwicks",
                         "serial, start_time, end_time, log1_records, log2_records, is_twin_element=False, "
                         "interval_minutes=30",
                         create_urwicks,
                         "The readings (element A, element B) of every interval from start_time up to end_time "
                         "that has a log 1 or log 2 record."));

    made.urwick = tarv::Original(g, "Urwick");
    made.urwick_init = tarv::Original(getattr(made.urwick.get(), TARV_NAME("__init__")));
    made.create = tarv::Original(create);
}
