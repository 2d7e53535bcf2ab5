/*
 * Globals holds a module's namespace dict and the builtins dict as raw pointers and resolves names
 * the way Python's global lookup does: the module first, then builtins, and a NameError when
 * neither has the name. find and set read the dicts stored by bind, so bind has to run before any
 * lookup or assignment. The free helpers build on that lookup. import_into binds a module or
 * attribute under a chosen name, getenv and getenv_int read the environment through the bound os
 * module, check_environment exits through the bound sys module, and raise turns a Python exception
 * object into a pending C++ exception.
 */
#include "tarv/globals.hpp"

#include "tarv/fast.hpp"

namespace tarv {

void Globals::bind(py::module_ module) {
    py::dict d = module.attr("__dict__");
    dict_ = d.inc_ref().ptr();  // modules are never unloaded; their namespace outlives every call
    name_ = py::str(module.attr("__name__"));
    // The builtins dict gets its own reference as well, so names missing from the module can fall
    // through to it for as long as this object lives.
    py::dict builtins = py::module_::import("builtins").attr("__dict__");
    builtins_ = builtins.inc_ref().ptr();
}

PyObject *Globals::find(PyObject *name) const {
    PyObject *value = PyDict_GetItemWithError(dict_, name);  // borrowed
    // Builtins are searched only when the module dict has no entry and its lookup raised nothing.
    // An error from the first lookup, such as an unhashable key, is kept rather than hidden by a
    // second lookup.
    if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(builtins_, name);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::object Globals::operator[](PyObject *name) const {
    PyObject *value = find(name);
    // The value is borrowed from a dict, so the returned object takes its own reference.
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
}

py::object Globals::operator[](const char *name) const {
    py::str key(name);
    return (*this)[key.ptr()];
}

void Globals::set(const char *name, py::handle value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) != 0) throw py::error_already_set();
}

void import_into(const Globals &g, const char *module, const char *attr, const char *as) {
    py::module_ imported = py::module_::import(module);
    if (attr == nullptr) {
        g.set(as, imported);
        return;
    }
    // When the module has no such attribute, the name is tried as a submodule. For example, module
    // "a" with attr "b" imports "a.b". Any Python error from that import is replaced by an
    // ImportError worded like Python's own.
    if (!py::hasattr(imported, attr)) {
        // `from package import submodule`
        std::string sub = std::string(module) + "." + attr;
        try {
            g.set(as, py::module_::import(sub.c_str()));
            return;
        } catch (py::error_already_set &) {
            throw py::import_error(std::string("cannot import name '") + attr + "' from '" + module + "'");
        }
    }
    g.set(as, imported.attr(attr));
}

// The environment is read at call time through whatever `os` is bound in the namespace. An unset
// variable yields None.
py::object getenv(const Globals &g, const char *name) { return g["os"].attr("environ").attr("get")(name); }

bool truthy(py::handle value) {
    // PyObject_IsTrue returns -1 when `__bool__` or `__len__` raises, so that error is propagated
    // instead of being read as false.
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void check_environment(const Globals &g, py::handle log, std::initializer_list<EnvironmentTest> tests) {
    for (const EnvironmentTest &test : tests) {
        for (const char *name : test.names) {
            // read_now chooses between reading the environment variable now and reading a module
            // global of that name. Each name of each test must be truthy. The first falsy one logs
            // that test's message and exits with its code.
            if (truthy(test.read_now ? getenv(g, name) : g[name])) continue;
            log.attr("error")(test.message);
            g["sys"].attr("exit")(test.code);
            return;  // only when `sys.exit` was replaced by something that returns
        }
    }
}

void sleep_seconds(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

py::object getenv_int(const Globals &g, const char *name, long default_value) {
    py::object value = getenv(g, name);
    // An unset or empty variable gives the default. Any other text goes through the bound int(),
    // so non-numeric text raises ValueError.
    if (value.is_none() || py::len(value) == 0) return py::int_(default_value);
    return g["int"](value);
}

py::str text(std::initializer_list<py::object> parts) {
    py::list texts;
    for (const py::object &part : parts) texts.append(format(part));
    return py::str("").attr("join")(texts);
}

void raise(py::handle error) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    // A real exception instance is raised with its own type. Any other object becomes the
    // TypeError that Python's raise statement gives.
    if (PyExceptionInstance_Check(error.ptr())) PyErr_SetObject(type, error.ptr());
    else PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::error_already_set();
}

}  // namespace tarv
