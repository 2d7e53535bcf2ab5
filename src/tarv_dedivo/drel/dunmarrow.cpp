// Interval readings made from the profile-log records of a meter.
//
// `create_urwicks` walks a time range interval by interval and makes, for every interval
// that has a profile log 1 or log 2 record, the reading of element A and, on a
// twin-element meter, the reading of element B.
#include "tarv/tarv.hpp"

namespace {

using tarv::intern;
using tarv::steal;

tarv::Globals g;

struct Names {
    PyObject *import_a, *import_b, *active_export_a, *active_export_b, *Urwick, *create_urwick_from_profile,
        *__init__, *timedelta, *datetime;
    PyObject *urwick_fields[6];  // serial, register, timestamp, imp, exp, errorCode
} n;

// Keyword-name tuples of the two calls made by keyword, made once.
struct Kwnames {
    PyObject *urwick, *is_element_a;
} kw;

// What this module made or imported at load, recognised again by identity: while the
// module's names still hold these objects, readings are made directly; once a caller
// replaces one, the general call runs.
struct Made {
    PyObject *urwick = nullptr;       // the Urwick class
    PyObject *urwick_init = nullptr;  // its generated __init__
    newfunc urwick_new = nullptr;
    PyObject *create = nullptr;  // create_urwick_from_profile
} made;

py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// The global `name` of the module, else the builtin; NameError when neither exists.
py::object global(PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(g.dict().ptr(), name);
    if (value != nullptr) return borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return g[PyUnicode_AsUTF8(name)];
}

bool truthy(PyObject *value) {
    int result = PyObject_IsTrue(value);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `float(getattr(record, name))`.
py::object float_attr(PyObject *record, PyObject *name) {
    py::object value = steal(PyObject_GetAttr(record, name));
    return steal(PyNumber_Float(value.ptr()));
}

// True while `Urwick` is the class made at load with its own constructor.
bool urwick_is_original(PyObject *cls) {
    if (cls != made.urwick) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (type->tp_new != made.urwick_new) return false;
    PyObject *init = PyDict_GetItemWithError(type->tp_dict, n.__init__);
    if (init == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return init == made.urwick_init;
}

// `Urwick(serial=..., register=1, timestamp=..., imp=..., exp=..., errorCode=0)`.
py::object make_urwick(PyObject *serial, PyObject *timestamp, PyObject *imp, PyObject *exp) {
    static PyObject *const one = PyLong_FromLong(1), *const zero = PyLong_FromLong(0);
    PyObject *const values[6] = {serial, one, timestamp, imp, exp, zero};
    py::object cls = global(n.Urwick);
    if (urwick_is_original(cls.ptr())) {
        // What the generated __init__ does: the six fields set on a new instance in order.
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        py::object empty = steal(PyTuple_New(0));
        py::object instance = steal(type->tp_new(type, empty.ptr(), nullptr));
        for (int k = 0; k < 6; ++k)
            if (PyObject_SetAttr(instance.ptr(), n.urwick_fields[k], values[k]) != 0) throw py::error_already_set();
        return instance;
    }
    return steal(PyObject_Vectorcall(cls.ptr(), values, 0, kw.urwick));
}

// One reading from the log 1 and log 2 records of one interval (either may be None).
py::object urwick_from_profile(PyObject *serial, PyObject *timestamp, PyObject *log1, PyObject *log2,
                               PyObject *is_element_a) {
    py::object imp = py::none(), exp = py::none();
    if (log1 != Py_None) imp = float_attr(log1, truthy(is_element_a) ? n.import_a : n.import_b);
    if (log2 != Py_None) exp = float_attr(log2, truthy(is_element_a) ? n.active_export_a : n.active_export_b);
    return make_urwick(serial, timestamp, imp.ptr(), exp.ptr());
}

py::object create_urwick_from_profile(const tarv::Args &a) {
    py::str serial = tarv::check_str(a["serial"], "serial");
    return urwick_from_profile(serial.ptr(), a["timestamp"].ptr(), a["log1_record"].ptr(), a["log2_record"].ptr(),
                               a["is_element_a"].ptr());
}

// The reading of one element through the module's `create_urwick_from_profile`.
py::object reading(PyObject *serial, PyObject *t, PyObject *log1, PyObject *log2, bool element_a) {
    py::object create = global(n.create_urwick_from_profile);
    PyObject *flag = element_a ? Py_True : Py_False;
    if (create.ptr() == made.create) return urwick_from_profile(serial, t, log1, log2, flag);
    PyObject *const args[5] = {serial, t, log1, log2, flag};
    return steal(PyObject_Vectorcall(create.ptr(), args, 4, kw.is_element_a));
}

// The entry of an exact dict under `key`, or None.
py::object entry(PyObject *records, PyObject *key) {
    PyObject *value = PyDict_GetItemWithError(records, key);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return borrow(value);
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
    py::object timedelta = steal(PyObject_GetAttr(global(n.datetime).ptr(), n.timedelta));
    py::object step = timedelta(py::arg("minutes") = interval_minutes);
    py::object t = a["start_time"];
    for (;;) {
        int earlier = PyObject_RichCompareBool(t.ptr(), end_time.ptr(), Py_LT);
        if (earlier < 0) throw py::error_already_set();
        if (!earlier) break;
        py::object log1 = entry(log1_records.ptr(), t.ptr());
        py::object log2 = entry(log2_records.ptr(), t.ptr());
        if (!log1.is_none() || !log2.is_none()) {
            py::object reading_a = reading(serial.ptr(), t.ptr(), log1.ptr(), log2.ptr(), true);
            if (PyList_Append(readings_a.ptr(), reading_a.ptr()) != 0) throw py::error_already_set();
            if (truthy(is_twin_element.ptr())) {
                py::object reading_b = reading(serial.ptr(), t.ptr(), log1.ptr(), log2.ptr(), false);
                if (PyList_Append(readings_b.ptr(), reading_b.ptr()) != 0) throw py::error_already_set();
            }
        }
        t = steal(PyNumber_Add(t.ptr(), step.ptr()));
    }
    return py::make_tuple(readings_a, readings_b);
}

}  // namespace

PYBIND11_MODULE(dunmarrow, m) {
    n.import_a = intern("import_a");
    n.import_b = intern("import_b");
    n.active_export_a = intern("active_export_a");
    n.active_export_b = intern("active_export_b");
    n.Urwick = intern("Urwick");
    n.create_urwick_from_profile = intern("create_urwick_from_profile");
    n.__init__ = intern("__init__");
    n.timedelta = intern("timedelta");
    n.datetime = intern("datetime");
    const char *const fields[6] = {"serial", "register", "timestamp", "imp", "exp", "errorCode"};
    py::tuple urwick_kwnames(6);
    for (int k = 0; k < 6; ++k) {
        n.urwick_fields[k] = intern(fields[k]);
        urwick_kwnames[k] = borrow(n.urwick_fields[k]);
    }
    kw.urwick = urwick_kwnames.release().ptr();
    kw.is_element_a = py::make_tuple(py::str("is_element_a")).release().ptr();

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

    // Each kept with a reference of its own, so no other object can ever take its address.
    py::object urwick = g["Urwick"];
    made.urwick = urwick.inc_ref().ptr();
    made.urwick_new = reinterpret_cast<PyTypeObject *>(made.urwick)->tp_new;
    made.urwick_init = py::object(urwick.attr("__dict__")["__init__"]).release().ptr();
    made.create = create.inc_ref().ptr();
}
