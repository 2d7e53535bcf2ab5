// The settings of one profile-log download group, read from the downloader's properties.
#include "tarv/tarv.hpp"

namespace {

using tarv::call;
using tarv::call_method;
using tarv::getattr;
using tarv::setattr;

tarv::Globals g;

// The constructor's parameters, which are also the instance's fields, in order; the keyword
// names of the constructor call that builds a group.
constexpr size_t N_FIELDS = 12;
tarv::KwNames fields;

// What the module made or imported, recognised by identity: while they are in place the group
// is built without the interpreter's general lookups and calls, with the same result.
struct Made {
    tarv::Original Fenwold, init, get_property_or_default;  // the class and two of its functions
    tarv::Original datetime, date, timedelta, DATE_FORMAT;  // the datetime types, the class's format
} made;

PyObject *field(size_t i) { return PyTuple_GET_ITEM(fields.tuple(), i); }

// The text of `value` as "{}" formats it.
py::object text_of(py::handle value) { return tarv::format(value); }

// Two texts joined.
py::object joined(py::handle a, py::handle b) { return tarv::steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

// `datetime.strptime(text, Fenwold.DATE_FORMAT).date()`.
py::object parse_date(py::handle text) {
    py::object datetime = g[TARV_NAME("datetime")];
    py::object date_format = getattr(g[TARV_NAME("Fenwold")], TARV_NAME("DATE_FORMAT"));
    if (made.datetime.is(datetime) && made.DATE_FORMAT.is(date_format)) {
        py::object day = tarv::plain_iso_date(text);
        if (day) return day;
    }
    return call_method(call_method(datetime, TARV_NAME("strptime"), text, date_format), TARV_NAME("date"));
}

// `date.today()`.
py::object today() {
    py::object date = g[TARV_NAME("date")];
    if (made.date.is(date)) {
        py::object day = tarv::local_today();
        if (day) return day;
    }
    return call_method(date, TARV_NAME("today"));
}

// `date.today() - timedelta(days=days)`; a distance the calendar cannot hold is a value error.
py::object days_before_today(py::handle days) {
    static const tarv::KwNames by_days{"days"};
    try {
        py::object start = today();
        py::object timedelta = g[TARV_NAME("timedelta")];
        if (made.timedelta.is(timedelta)) {
            py::object day = tarv::days_before(start, days);
            if (day) return day;
        }
        // `days` is the first parameter of the interpreter's own timedelta
        py::object distance = made.timedelta.is(timedelta) ? call(timedelta, days)
                                                           : tarv::call_kw(timedelta, by_days, days);
        return tarv::steal(PyNumber_Subtract(start.ptr(), distance.ptr()));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        std::string text = py::str("default.startdays out of range: {}").format(days);
        py::raise_from(e, PyExc_ValueError, text.c_str());
        throw py::error_already_set();
    }
}

// Sets the fields of a new instance from the constructor's arguments, in order.
void set_fields(py::handle self, PyObject *const *values) {
    setattr(self, field(0), call(g[TARV_NAME("Path")], values[0]));
    for (size_t i = 1; i < N_FIELDS; ++i) setattr(self, field(i), values[i]);
}

py::object fenwold_init(const tarv::Args &a) {
    PyObject *values[N_FIELDS];
    for (size_t i = 0; i < N_FIELDS; ++i) values[i] = a[i + 1].ptr();  // after `self`
    set_fields(a[0], values);
    return py::none();
}

// The group's own value of a setting, else its default, else None.
py::object property_or_default(py::handle prop_name, py::handle group_name, py::handle group_props,
                               py::handle default_props) {
    py::object group_key = joined(joined(text_of(group_name), TARV_NAME(".")), text_of(prop_name));
    bool has_group_key = tarv::contains(group_props, group_key);
    py::object group_value = has_group_key ? tarv::getitem(group_props, group_key) : py::object(py::none());
    py::object default_value = tarv::get(default_props, prop_name);
    return has_group_key ? group_value : default_value;
}

py::object get_property_or_default(const tarv::Args &a) { return property_or_default(a[0], a[1], a[2], a[3]); }

// `property_or_default` for a group name that is an exact str, whose group keys all begin with
// `group_prefix` (the name and a dot). Exact dicts are asked once for the group key, and for the
// default only when the group key is absent: with a str key neither lookup has an effect that
// a caller could see, so the result is the same.
py::object own_property_or_default(py::handle prop_name, py::handle group_name, py::handle group_prefix,
                                   py::handle group_props, py::handle default_props) {
    if (!PyDict_CheckExact(group_props.ptr()) || !PyDict_CheckExact(default_props.ptr()))
        return property_or_default(prop_name, group_name, group_props, default_props);
    py::object group_key = joined(group_prefix, prop_name);
    PyObject *value = PyDict_GetItemWithError(group_props.ptr(), group_key.ptr());  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        value = PyDict_GetItemWithError(default_props.ptr(), prop_name.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    return tarv::borrow(value ? value : Py_None);
}

py::object get_instance_from_properties(const tarv::Args &a) {
    const py::object &group_name = a[0], &props = a[1], &default_props = a[2];
    py::object fenwold = g[TARV_NAME("Fenwold")];
    // `Fenwold.get_property_or_default(prop_name, group_name, props, default_props)`.
    py::object group_prefix = joined(text_of(group_name), TARV_NAME("."));
    const bool name_is_text = PyUnicode_CheckExact(group_name.ptr());
    auto setting = [&](PyObject *prop_name) {
        py::handle name(prop_name);
        if (!tarv::is_own_method(fenwold, made.Fenwold, TARV_NAME("get_property_or_default"),
                                 made.get_property_or_default))
            return call(getattr(fenwold, TARV_NAME("get_property_or_default")), name, group_name, props,
                        default_props);
        if (name_is_text) return own_property_or_default(name, group_name, group_prefix, props, default_props);
        return property_or_default(name, group_name, props, default_props);
    };
    // `props.get(group_prefix + setting)`.
    auto group_value = [&](PyObject *setting) { return tarv::get(props, joined(group_prefix, setting)); };
    py::object int_type = g[TARV_NAME("int")];

    py::object startdate_text = setting(TARV_NAME("startdate"));
    py::object startdate;
    if (tarv::truthy(startdate_text)) {
        startdate = parse_date(startdate_text);
    } else {
        py::object startdays = tarv::get(default_props, TARV_NAME("startdays"), TARV_NAME("30"));
        startdate = days_before_today(tarv::to_int(int_type, startdays));
    }

    py::object enddate_text = setting(TARV_NAME("enddate"));
    py::object enddate = tarv::truthy(enddate_text) ? parse_date(enddate_text) : today();

    py::object yearadjust_text = group_value(TARV_NAME("yearadjust"));
    py::object yearadjust =
        tarv::truthy(yearadjust_text) ? tarv::to_int(int_type, yearadjust_text) : py::object(py::none());

    bool test = tarv::equal(group_value(TARV_NAME("test")), TARV_NAME("yes"));

    py::object port_text = setting(TARV_NAME("port"));
    py::object devicetype = setting(TARV_NAME("devicetype"));
    py::object prefix = setting(TARV_NAME("prefix"));

    py::object overwrite_text = setting(TARV_NAME("overwrite"));
    bool overwrite = !overwrite_text.is_none() &&
                     tarv::equal(call_method(overwrite_text, TARV_NAME("lower")), TARV_NAME("true"));

    py::object folder = group_value(TARV_NAME("folder"));
    py::object element = group_value(TARV_NAME("element"));
    py::object host = group_value(TARV_NAME("host"));
    py::object port = tarv::truthy(port_text) ? tarv::to_int(int_type, port_text) : py::object(py::int_(8080));

    PyObject *values[N_FIELDS] = {folder.ptr(),    prefix.ptr(),     devicetype.ptr(), element.ptr(),
                                  startdate.ptr(), enddate.ptr(),    yearadjust.ptr(), overwrite ? Py_True : Py_False,
                                  host.ptr(),      port.ptr(),       test ? Py_True : Py_False, props.ptr()};
    py::object instance = tarv::new_plain_instance(fenwold, made.Fenwold, made.init);
    if (instance) {
        set_fields(instance, values);
        return instance;
    }
    // `Fenwold(folder=..., ..., raw_properties=props)`.
    return tarv::steal(PyObject_Vectorcall(fenwold.ptr(), values, 0, fields.tuple()));
}

py::object get_address(const tarv::Args &a) {
    const py::object &self = a[0];
    return py::make_tuple(getattr(self, TARV_NAME("host")), getattr(self, TARV_NAME("port")));
}

py::object fenwold_str(const tarv::Args &a) {
    const py::object &self = a[0];
    const char *const shown[] = {"devicetype", "element",  "folder", "startdate", "enddate", "yearadjust",
                                 "overwrite",  "host",     "port",   "test",      "prefix"};
    py::list parts;
    parts.append(py::str("Fenwold ["));
    for (const char *name : shown) {
        parts.append(py::str("\n  ") + py::str(name) + py::str("="));
        parts.append(tarv::steal(PyObject_Str(getattr(self, tarv::intern(name)).ptr())));
    }
    parts.append(py::str("\n]"));
    return tarv::join(TARV_NAME(""), parts);
}

}  // namespace

PYBIND11_MODULE(fenwold, m) {
    g.bind(m);
    tarv::import_into(g, "datetime", "date", "date");
    tarv::import_into(g, "datetime", "datetime", "datetime");
    tarv::import_into(g, "datetime", "timedelta", "timedelta");
    tarv::import_into(g, "pathlib", "Path", "Path");
    fields = tarv::KwNames{"folder",     "prefix",    "devicetype", "element", "startdate", "enddate",
                           "yearadjust", "overwrite", "host",       "port",    "test",      "raw_properties"};

    const std::string name = g.module_name();
    py::object cls =
        tarv::ClassBuilder(name, "Fenwold", py::tuple(), "The settings of one download group.")
            .attr("UTC", py::str("UTC"))
            .attr("DATE_FORMAT", py::str("%Y-%m-%d"))
            .def("__init__",
                 "self, folder, prefix, devicetype, element, startdate, enddate, yearadjust, overwrite, host, port, "
                 "test, raw_properties",
                 fenwold_init)
            .def_static("get_property_or_default", "prop_name, group_name, group_props, default_props",
                        get_property_or_default,
                        "The group's own value of the setting, else its default, else None.")
            .def_static("get_instance_from_properties", "group_name, props, default_props",
                        get_instance_from_properties, "Build the named group from the properties and defaults.")
            .def("get_address", "self", get_address, "The pair (host, port).")
            .def("__str__", "self", fenwold_str)
            .build();
    g.set("Fenwold", cls);

    made.Fenwold = tarv::Original(cls);
    made.init = tarv::Original(cls.attr("__init__"));
    made.get_property_or_default = tarv::Original(cls.attr("get_property_or_default"));
    made.datetime = tarv::Original(g, "datetime");
    made.date = tarv::Original(g, "date");
    made.timedelta = tarv::Original(g, "timedelta");
    made.DATE_FORMAT = tarv::Original(cls.attr("DATE_FORMAT"));
}
