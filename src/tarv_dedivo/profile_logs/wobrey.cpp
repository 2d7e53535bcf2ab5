// The profile-log downloader's configuration: downloader-wide settings and the ordered
// download groups, read from a Java properties file.
#include "tarv/tarv.hpp"

namespace {

using tarv::call;
using tarv::call_method;
using tarv::getattr;
using tarv::setattr;

// Module-wide lookup table filled by the module init below. Every function here reads imported
// names and the two classes from it when called, so each g.set and import_into must run before any
// method is used.
tarv::Globals g;

#define GROUP_FOLDER_SUFFIX ".folder"
#define DEFAULT_PREFIX "default."
// sizeof counts the terminating NUL, hence the minus one. ".folder" gives 7 and "default." gives
// 8, the lengths that are cut off at 102 and 114.
constexpr Py_ssize_t GROUP_FOLDER_SUFFIX_LENGTH = sizeof(GROUP_FOLDER_SUFFIX) - 1;
constexpr Py_ssize_t DEFAULT_PREFIX_LENGTH = sizeof(DEFAULT_PREFIX) - 1;

// The properties must be a dict whose keys and values are all exactly `str`.
py::dict check_properties(py::handle value) {
    // Only an exact dict is accepted; a dict subclass is refused here too.
    if (!PyDict_CheckExact(value.ptr())) tarv::refuse("properties", "dict[str, str]", value);
    py::dict properties = py::reinterpret_borrow<py::dict>(value);
    // The first bad pair stops the check. The key is tested before the value, so a pair where both
    // are wrong is reported as a bad key.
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
    const py::object &self = a[0];
    py::dict properties = check_properties(a[1]);

    // The property name is read from the class constant through self. A value that is not truthy,
    // such as an empty string, raises ConfigException before anything is set on the instance.
    py::object root_folder = tarv::get(properties, getattr(self, TARV_NAME("PROPERTY_ROOT_FOLDER")));
    if (!tarv::truthy(root_folder))
        tarv::raise(call(g[TARV_NAME("ConfigException")],
                   TARV_NAME("no rootfolder property set - specify a rootfolder to download the files to")));

    // Called through self, so an override is used. The defaults it returns are handed to
    // groups_from_properties at 59.
    py::object default_props = call_method(self, TARV_NAME("defaults_from_properties"), properties);

    py::object sleep_seconds = tarv::get(properties, getattr(self, TARV_NAME("PROPERTY_SLEEPSECONDS")));
    // Whitespace-only text counts as unset: "  " strips to "", which is falsy, so the default
    // applies.
    if (sleep_seconds.is_none() || !tarv::truthy(call_method(sleep_seconds, TARV_NAME("strip")))) {
        call(g[TARV_NAME("print")], TARV_NAME("sleepseconds not set - defaulting to 5 seconds"));
        // The default is the text "5", so it takes the same int conversion at 56 as a value read
        // from the file.
        sleep_seconds = tarv::borrow(TARV_NAME("5"));
    }

    py::object test_mode = tarv::get(properties, getattr(self, TARV_NAME("PROPERTY_TESTMODE")));
    py::object esco = tarv::get(properties, getattr(self, TARV_NAME("PROPERTY_ESCO")));

    setattr(self, TARV_NAME("root_folder"), call(g[TARV_NAME("Path")], root_folder));
    setattr(self, TARV_NAME("sleep_seconds"), tarv::to_int(g[TARV_NAME("int")], sleep_seconds));
    // Only text equal to "yes" turns test mode on; any other value, or none, gives False.
    setattr(self, TARV_NAME("test_mode"), py::bool_(tarv::equal(test_mode, TARV_NAME("yes"))));
    // Stored as read, which may be None when the property is absent.
    setattr(self, TARV_NAME("esco"), esco);
    setattr(self, TARV_NAME("groups"),
            call_method(self, TARV_NAME("groups_from_properties"), properties, default_props));
    return py::none();
}

py::object get_instance(const tarv::Args &a) {
    static const tarv::KwNames by_encoding{"encoding"};
    py::str filename = tarv::check_str(a[0], "filename");
    py::object file = tarv::call_kw(g[TARV_NAME("open")], by_encoding, filename, TARV_NAME("r"), TARV_NAME("utf-8"));
    py::object properties;
    try {
        properties = call_method(g[TARV_NAME("javaproperties")], TARV_NAME("load"), file);
    } catch (...) {  // closed whatever ends the load
        call_method(file, TARV_NAME("close"));
        throw;
    }
    call_method(file, TARV_NAME("close"));
    // Looked up in g, so this is the class registered at 156.
    return call(g[TARV_NAME("Wobrey")], properties);
}

// An accessor returning one attribute of the instance.
tarv::Body attribute(const char *name) {
    // The name is interned once when the accessor is defined. Each call then reads the attribute
    // that __init__ set.
    PyObject *interned = tarv::intern(name);
    return [interned](const tarv::Args &a) -> py::object { return getattr(a[0], interned); };
}

py::object groups_from_properties(const tarv::Args &a) {
    const py::object &all_props = a[0], &default_props = a[1];
    // The OrderedDict keeps the groups in the order group_names_from_properties yields them.
    // Distinct keys give distinct names, so no group replaces another.
    py::object groups = call(g[TARV_NAME("OrderedDict")]);
    py::object fenwold = g[TARV_NAME("Fenwold")];
    py::object names = call(getattr(g[TARV_NAME("Wobrey")], TARV_NAME("group_names_from_properties")), all_props);
    for (py::handle name : names) {
        // Each group is built from all the properties plus the shared defaults.
        py::object group =
            call(getattr(fenwold, TARV_NAME("get_instance_from_properties")), name, all_props, default_props);
        tarv::setitem(groups, name, group);
    }
    return groups;
}

py::object group_names_from_properties(const tarv::Args &a) {
    py::list names;
    for (py::handle key : a[0]) {
        // Iterating the mapping yields its keys in order. "logs.folder" ends with the suffix, and
        // slicing off its last 7 characters gives "logs".
        if (tarv::endswith(key, TARV_NAME(GROUP_FOLDER_SUFFIX)))
            tarv::append(names, tarv::slice(key, tarv::kOpen, -GROUP_FOLDER_SUFFIX_LENGTH));
    }
    return names;
}

py::object defaults_from_properties(const tarv::Args &a) {
    py::dict defaults;
    for (py::handle item : call_method(a[0], TARV_NAME("items"))) {
        // Fast path for exact 2-tuples; any other item shape falls back to indexing with 0 and 1.
        bool pair = PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2;
        py::object key = pair ? tarv::borrow(PyTuple_GET_ITEM(item.ptr(), 0)) : tarv::getitem(item, py::int_(0));
        // The value is fetched only for keys that match the prefix.
        if (!tarv::startswith(key, TARV_NAME(DEFAULT_PREFIX))) continue;
        py::object value = pair ? tarv::borrow(PyTuple_GET_ITEM(item.ptr(), 1)) : tarv::getitem(item, py::int_(1));
        // "default.sleep" minus its first 8 characters is stored under "sleep".
        tarv::setitem(defaults, tarv::slice(key, DEFAULT_PREFIX_LENGTH, tarv::kOpen), value);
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
    // Subclass of Exception; it is raised by __init__ at 40.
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
