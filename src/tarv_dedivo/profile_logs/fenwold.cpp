// The settings of one profile-log download group, read from the downloader's properties.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;

// The constructor's parameters, which are also the instance's fields, in order.
const char *const FIELDS[] = {"folder",    "prefix", "devicetype", "element", "startdate", "enddate",
                              "yearadjust", "overwrite", "host",   "port",    "test",      "raw_properties"};

// `mapping.get(key)`.
py::object get(py::handle mapping, py::handle key) { return mapping.attr("get")(key); }

// `datetime.strptime(text, Fenwold.DATE_FORMAT).date()`.
py::object parse_date(py::handle text) {
    return g["datetime"].attr("strptime")(text, g["Fenwold"].attr("DATE_FORMAT")).attr("date")();
}

// `date.today() - timedelta(days=days)`; a distance the calendar cannot hold is a value error.
py::object days_before_today(py::handle days) {
    try {
        return g["date"].attr("today")() - g["timedelta"](py::arg("days") = days);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        std::string text = py::str("default.startdays out of range: {}").format(days);
        py::raise_from(e, PyExc_ValueError, text.c_str());
        throw py::error_already_set();
    }
}

py::object fenwold_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    self.attr("folder") = g["Path"](a["folder"]);
    for (size_t i = 1; i < sizeof(FIELDS) / sizeof(FIELDS[0]); ++i) self.attr(FIELDS[i]) = a[FIELDS[i]];
    return py::none();
}

py::object get_property_or_default(const tarv::Args &a) {
    py::str group_key = py::str("{}.{}").format(a["group_name"], a["prop_name"]);
    const py::object &group_props = a["group_props"];
    int has_group_key = PySequence_Contains(group_props.ptr(), group_key.ptr());
    if (has_group_key < 0) throw py::error_already_set();
    py::object group_value = has_group_key ? py::object(group_props[group_key]) : py::object(py::none());
    py::object default_value = get(a["default_props"], a["prop_name"]);
    return has_group_key ? group_value : default_value;
}

py::object get_instance_from_properties(const tarv::Args &a) {
    const py::object &group_name = a["group_name"];
    const py::object &props = a["props"];
    const py::object &default_props = a["default_props"];
    py::object fenwold = g["Fenwold"];
    auto property_or_default = [&](const char *prop_name) {
        return fenwold.attr("get_property_or_default")(prop_name, group_name, props, default_props);
    };
    py::str group_prefix = py::str("{}.").format(group_name);
    auto group_key = [&](const char *setting) { return group_prefix + py::str(setting); };

    py::object startdate_text = property_or_default("startdate");
    py::object startdate;
    if (tarv::truthy(startdate_text)) {
        startdate = parse_date(startdate_text);
    } else {
        py::object startdays = default_props.attr("get")("startdays", "30");
        startdate = days_before_today(g["int"](startdays));
    }

    py::object enddate_text = property_or_default("enddate");
    py::object enddate = tarv::truthy(enddate_text) ? parse_date(enddate_text) : g["date"].attr("today")();

    py::object yearadjust_text = get(props, group_key("yearadjust"));
    py::object yearadjust = tarv::truthy(yearadjust_text) ? g["int"](yearadjust_text) : py::object(py::none());

    bool test = get(props, group_key("test")).equal(py::str("yes"));

    py::object port_text = property_or_default("port");
    py::object devicetype = property_or_default("devicetype");
    py::object prefix = property_or_default("prefix");

    py::object overwrite_text = property_or_default("overwrite");
    bool overwrite = !overwrite_text.is_none() && overwrite_text.attr("lower")().equal(py::str("true"));

    py::object folder = get(props, group_key("folder"));
    py::object element = get(props, group_key("element"));
    py::object host = get(props, group_key("host"));
    py::object port = tarv::truthy(port_text) ? g["int"](port_text) : py::object(py::int_(8080));

    return fenwold(py::arg("folder") = folder, py::arg("prefix") = prefix, py::arg("devicetype") = devicetype,
                   py::arg("element") = element, py::arg("startdate") = startdate, py::arg("enddate") = enddate,
                   py::arg("yearadjust") = yearadjust, py::arg("overwrite") = overwrite, py::arg("host") = host,
                   py::arg("port") = port, py::arg("test") = test, py::arg("raw_properties") = props);
}

py::object get_address(const tarv::Args &a) {
    const py::object &self = a["self"];
    return py::make_tuple(self.attr("host"), self.attr("port"));
}

py::object fenwold_str(const tarv::Args &a) {
    const py::object &self = a["self"];
    const char *const shown[] = {"devicetype", "element",  "folder", "startdate", "enddate", "yearadjust",
                                 "overwrite",  "host",     "port",   "test",      "prefix"};
    py::str text("Fenwold [");
    for (const char *name : shown) text = text + py::str("\n  {}={}").format(name, py::str(self.attr(name)));
    return text + py::str("\n]");
}

}  // namespace

PYBIND11_MODULE(fenwold, m) {
    g.bind(m);
    tarv::import_into(g, "datetime", "date", "date");
    tarv::import_into(g, "datetime", "datetime", "datetime");
    tarv::import_into(g, "datetime", "timedelta", "timedelta");
    tarv::import_into(g, "pathlib", "Path", "Path");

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
}
