// The profile-log downloader's configuration: downloader-wide settings and the ordered
// download groups, read from a Java properties file.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;

const char *const GROUP_FOLDER_SUFFIX = ".folder";
const char *const DEFAULT_PREFIX = "default.";

// The properties must be a dict whose keys and values are all exactly `str`.
py::dict check_properties(py::handle value) {
    if (!PyDict_CheckExact(value.ptr())) tarv::refuse("properties", "dict[str, str]", value);
    py::dict properties = py::reinterpret_borrow<py::dict>(value);
    for (auto item : properties) {
        bool key_ok = tarv::is_exact_str(item.first);
        if (key_ok && tarv::is_exact_str(item.second)) continue;
        std::string got = std::string(key_ok ? "a value" : "a key") + " of type " +
                          tarv::type_name(key_ok ? item.second : item.first);
        throw py::type_error("Argument 'properties' has incorrect type (expected dict[str, str], got dict with " +
                             got + ")");
    }
    return properties;
}

py::object wobrey_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::dict properties = check_properties(a["properties"]);

    py::object root_folder = properties.attr("get")(self.attr("PROPERTY_ROOT_FOLDER"));
    if (!tarv::truthy(root_folder))
        tarv::raise(g["ConfigException"]("no rootfolder property set - specify a rootfolder to download the files to"));

    py::object default_props = self.attr("defaults_from_properties")(properties);

    py::object sleep_seconds = properties.attr("get")(self.attr("PROPERTY_SLEEPSECONDS"));
    if (sleep_seconds.is_none() || !tarv::truthy(sleep_seconds.attr("strip")())) {
        g["print"]("sleepseconds not set - defaulting to 5 seconds");
        sleep_seconds = py::str("5");
    }

    py::object test_mode = properties.attr("get")(self.attr("PROPERTY_TESTMODE"));
    py::object esco = properties.attr("get")(self.attr("PROPERTY_ESCO"));

    self.attr("root_folder") = g["Path"](root_folder);
    self.attr("sleep_seconds") = g["int"](sleep_seconds);
    self.attr("test_mode") = py::bool_(test_mode.equal(py::str("yes")));
    self.attr("esco") = esco;
    self.attr("groups") = self.attr("groups_from_properties")(properties, default_props);
    return py::none();
}

py::object get_instance(const tarv::Args &a) {
    py::str filename = tarv::check_str(a["filename"], "filename");
    py::object file = g["open"](filename, "r", py::arg("encoding") = "utf-8");
    py::object properties;
    try {
        properties = g["javaproperties"].attr("load")(file);
    } catch (...) {  // closed whatever ends the load
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return g["Wobrey"](properties);
}

// An accessor returning one attribute of the instance.
tarv::Body attribute(const char *name) {
    return [name](const tarv::Args &a) -> py::object { return a["self"].attr(name); };
}

py::object groups_from_properties(const tarv::Args &a) {
    const py::object &all_props = a["all_props"];
    const py::object &default_props = a["default_props"];
    py::object groups = g["OrderedDict"]();
    py::object fenwold = g["Fenwold"];
    for (py::handle name : g["Wobrey"].attr("group_names_from_properties")(all_props))
        groups[name] = fenwold.attr("get_instance_from_properties")(name, all_props, default_props);
    return groups;
}

py::object group_names_from_properties(const tarv::Args &a) {
    py::list names;
    py::ssize_t suffix_length = py::ssize_t(std::char_traits<char>::length(GROUP_FOLDER_SUFFIX));
    for (py::handle key : a["all_props"]) {
        if (tarv::truthy(key.attr("endswith")(GROUP_FOLDER_SUFFIX)))
            names.append(key[py::slice(py::none(), py::int_(-suffix_length), py::none())]);
    }
    return names;
}

py::object defaults_from_properties(const tarv::Args &a) {
    py::dict defaults;
    py::ssize_t prefix_length = py::ssize_t(std::char_traits<char>::length(DEFAULT_PREFIX));
    for (py::handle item : a["all_props"].attr("items")()) {
        py::object key = item[py::int_(0)];
        if (tarv::truthy(key.attr("startswith")(DEFAULT_PREFIX)))
            defaults[key[py::slice(py::int_(prefix_length), py::none(), py::none())]] = item[py::int_(1)];
    }
    return defaults;
}

}  // namespace

PYBIND11_MODULE(wobrey, m) {
    g.bind(m);
    tarv::import_into(g, "collections", "OrderedDict", "OrderedDict");
    tarv::import_into(g, "pathlib", "Path", "Path");
    tarv::import_into(g, "javaproperties", nullptr, "javaproperties");
    tarv::import_into(g, "tarv_dedivo.profile_logs.fenwold", "Fenwold", "Fenwold");

    const std::string name = g.module_name();
    py::object exception = py::module_::import("builtins").attr("Exception");
    g.set("ConfigException",
          tarv::ClassBuilder(name, "ConfigException", py::make_tuple(exception),
                             "The downloader's properties are incomplete.")
              .build());

    py::object cls =
        tarv::ClassBuilder(name, "Wobrey", py::tuple(), "The downloader's settings and its download groups.")
            .attr("CONFIG_PROPERTIES_FILENAME_SUFFIX", py::str("downloader"))
            .attr("PROPERTY_ROOT_FOLDER", py::str("rootfolder"))
            .attr("PROPERTY_SLEEPSECONDS", py::str("sleepseconds"))
            .attr("PROPERTY_TESTMODE", py::str("testmode"))
            .attr("PROPERTY_ESCO", py::str("esco"))
            .def("__init__", "self, properties", wobrey_init)
            .def_static("get_instance", "filename", get_instance, "Load the configuration from a properties file.")
            .def("get_groups", "self", attribute("groups"))
            .def("get_root_folder", "self", attribute("root_folder"))
            .def("get_sleep_seconds", "self", attribute("sleep_seconds"))
            .def("get_test_mode", "self", attribute("test_mode"))
            .def("get_esco", "self", attribute("esco"))
            .def_static("groups_from_properties", "all_props, default_props", groups_from_properties,
                        "The download groups, by name, in the order of their folder keys.")
            .def_static("group_names_from_properties", "all_props", group_names_from_properties,
                        "The names of the groups declared by keys ending in '.folder', in order.")
            .def_static("defaults_from_properties", "all_props", defaults_from_properties,
                        "The settings given by keys beginning with 'default.', by setting name.")
            .build();
    g.set("Wobrey", cls);
}
