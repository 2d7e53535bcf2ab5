// Small bridges for code that calls the interpreter's C API directly.
#pragma once

#include <pybind11/pybind11.h>

namespace tarv {
namespace py = pybind11;

/// An interned str for an attribute or key name, kept for the life of the process.
PyObject *intern(const char *text);

/// Owns a new reference returned by a C API call; a null result raises the pending error.
py::object steal(PyObject *result);

/// A new reference to a borrowed object.
inline py::object borrow(PyObject *object) { return py::reinterpret_borrow<py::object>(object); }

// Rows read from the backend are maps from column name to value. Exact dicts are read
// directly; any other mapping goes through its own `get` / `[]` (tarv::get and tarv::getitem).

/// `row.get(key)`: the value, or None when the key is absent.
py::object row_get(py::handle row, PyObject *key);

/// `row[key]`: the value; KeyError (or the mapping's own error) when absent.
py::object row_item(py::handle row, PyObject *key);

}  // namespace tarv
