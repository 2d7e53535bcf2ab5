// A module's global namespace, read when the code runs, as Python reads its globals.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace tarv {
namespace py = pybind11;

class Globals {
  public:
    /// Binds to the module being initialised; keeps its namespace for the life of the process.
    void bind(py::module_ module);
    /// The value of a global name, else of the builtin of that name; NameError when neither exists.
    py::object operator[](const char *name) const;
    /// The same for an interned name, as the interpreter looks up a global.
    py::object operator[](PyObject *name) const;
    /// The object a global name holds, else the builtin of that name, else null (borrowed).
    PyObject *find(PyObject *name) const;
    /// Sets a global name.
    void set(const char *name, py::handle value) const;
    /// The module's `__name__`.
    const std::string &module_name() const { return name_; }
    /// The module's namespace dict.
    py::dict dict() const { return py::reinterpret_borrow<py::dict>(dict_); }

  private:
    PyObject *dict_ = nullptr;
    PyObject *builtins_ = nullptr;  // the builtins module's namespace
    std::string name_;
};

/// `import NAME` (or `from A import B` when `attr` is given) into the namespace as `as`.
void import_into(const Globals &g, const char *module, const char *attr, const char *as);

/// The environment variable's text, or None when it is unset: `os.environ.get(name)` through
/// the module's own `os`, so a caller that replaces it is honoured.
py::object getenv(const Globals &g, const char *name);

/// The value's truth, as `if value:` tests it.
bool truthy(py::handle value);

/// One environment test of a command-line job: the module values (read at import) that
/// must be set and not empty, and the message and exit code of its failure. With
/// `read_now`, the names are environment variables, read when the test runs (through `getenv`).
struct EnvironmentTest {
    std::initializer_list<const char *> names;
    const char *message;
    int code;
    bool read_now = false;
};

/// Runs the tests in order; the first that fails logs its message at error level on `log`
/// and ends the process through the module's `sys.exit` with its code.
void check_environment(const Globals &g, py::handle log, std::initializer_list<EnvironmentTest> tests);

/// Calls the interpreter's `time.sleep`, looked up when it runs.
void sleep_seconds(double seconds);

/// The environment variable as a whole number (the interpreter's `int()`), `default_value`
/// when it is unset or empty; text that is no whole number raises its ValueError.
py::object getenv_int(const Globals &g, const char *name, long default_value);

/// The parts' text forms joined, as an f-string joins them (`format(part)`: a str subclass's
/// own `__str__` is honoured).
py::str text(std::initializer_list<py::object> parts);

/// `raise error`: raises the exception instance as the interpreter would.
[[noreturn]] void raise(py::handle error);

}  // namespace tarv
