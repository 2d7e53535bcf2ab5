// Interpreter functions with C++ bodies and Python-exact signatures.
//
// A signature is written as Python writes a parameter list, for example
// "self, status='wait_token_push'" or "*, topup_id, meter_id". Defaults are
// Python literals, evaluated once when the function is made. The function's
// `__text_signature__` carries the list, so `inspect.signature` shows it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarv {
namespace py = pybind11;

/// One parameter of a signature.
struct Param {
    enum Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };
    std::string name;
    PyObject *key = nullptr;  // the name as an interned str, matched against keyword names
    Kind kind;
    bool has_default = false;
    py::object default_value;
};

/// A parsed parameter list.
struct Signature {
    std::string qualname;  // used in the interpreter's argument error texts
    std::string text;      // the parameter list as written
    std::vector<Param> params;
    size_t n_positional = 0;   // parameters that a positional argument can fill
    int var_positional = -1;   // index of `*args`, or -1
    int var_keyword = -1;      // index of `**kwargs`, or -1
};

/// Parses a parameter list; `defaults` supplies values that are not Python literals.
Signature parse_signature(const std::string &qualname, const std::string &text,
                          const std::map<std::string, py::object> &defaults = {});

/// Arguments bound to a signature, read by parameter name or position.
class Args {
  public:
    /// Binds vectorcall arguments (`nargs` positional values, then one per name in `kwnames`)
    /// as the interpreter would, raising its TypeError texts.
    Args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
    Args(const Args &) = delete;
    Args &operator=(const Args &) = delete;
    /// The bound value of the named parameter (`*args` gives a tuple, `**kwargs` a dict).
    const py::object &operator[](const char *name) const;
    /// The bound value of the parameter at this position in the signature.
    const py::object &operator[](size_t index) const;
    /// The same for a literal position (`a[0]` is the first parameter).
    const py::object &operator[](int index) const { return (*this)[size_t(index)]; }

  private:
    static constexpr size_t kInline = 8;  // most signatures fit without a heap allocation
    const Signature *sig_;
    py::object inline_[kInline];
    std::unique_ptr<py::object[]> heap_;
    py::object *values_;
};

using Body = std::function<py::object(const Args &)>;

/// Gives a caught exception the traceback entry of the C++ function running on this thread,
/// as the traceback of an error that a Python function catches holds that function's frame
/// (log or print it after this). Nothing when no C++ function is running.
void add_traceback_entry(py::handle error);

/// A plain function; `module` names its `__module__`.
py::object function(const std::string &module, const std::string &qualname, const std::string &params, Body body,
                    const std::string &doc = "", const std::map<std::string, py::object> &defaults = {});

/// A method for a class namespace: a function that binds to its instance (first parameter `self`).
py::object method(const std::string &module, const std::string &qualname, const std::string &params, Body body,
                  const std::string &doc = "", const std::map<std::string, py::object> &defaults = {});

/// A `staticmethod` for a class namespace.
py::object static_method(const std::string &module, const std::string &qualname, const std::string &params,
                         Body body, const std::string &doc = "");

/// A `classmethod` for a class namespace (first parameter `cls`).
py::object class_method(const std::string &module, const std::string &qualname, const std::string &params,
                        Body body, const std::string &doc = "");

/// A read-only `property` whose getter is `body(self)`.
py::object property(const std::string &module, const std::string &qualname, Body body, const std::string &doc = "");

}  // namespace tarv
