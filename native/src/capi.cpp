/*
 * Handles reference ownership between the C API and pybind11. The row readers forward to the
 * general `get` and `getitem`, which choose the exact-dict path themselves.
 */
#include "tarv/capi.hpp"

#include "tarv/fast.hpp"

namespace tarv {

PyObject *intern(const char *text) {
    // The new reference is never released, so the interned text outlives every caller.
    PyObject *interned = PyUnicode_InternFromString(text);
    if (interned == nullptr) throw py::error_already_set();
    return interned;
}

py::object steal(PyObject *result) {
    // A null result means the call has already set the interpreter's error, which
    // `error_already_set` picks up.
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object row_get(py::handle row, PyObject *key) { return get(row, key); }

py::object row_item(py::handle row, PyObject *key) { return getitem(row, key); }

}  // namespace tarv
