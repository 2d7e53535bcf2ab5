// Entry checks of declared argument kinds; each refusal is a TypeError naming the argument.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarv {
namespace py = pybind11;

/// The interpreter's name of the value's type ("int", "NoneType", ...).
std::string type_name(py::handle value);

/// Raises `TypeError: Argument 'NAME' has incorrect type (expected EXPECTED, got TYPE)`.
[[noreturn]] void refuse(const char *name, const char *expected, py::handle value);

/// Exactly `str`; a subclass is refused.
py::str check_str(py::handle value, const char *name);

/// Exactly `str`, or None.
py::object check_optional_str(py::handle value, const char *name);

/// An `int`; another number goes through `int()`, anything else is refused.
py::int_ check_int(py::handle value, const char *name);

/// Exactly `float`.
py::float_ check_float(py::handle value, const char *name);

/// Exactly `list`.
py::list check_list(py::handle value, const char *name);

/// Exactly `list`, or None.
py::object check_optional_list(py::handle value, const char *name);

/// Exactly `dict`.
py::dict check_dict(py::handle value, const char *name);

/// Exactly `bytes`.
py::bytes check_bytes(py::handle value, const char *name);

/// Exactly `bytearray`.
py::object check_bytearray(py::handle value, const char *name);

/// True when the value is exactly `str`.
inline bool is_exact_str(py::handle value) { return PyUnicode_CheckExact(value.ptr()) != 0; }

}  // namespace tarv
