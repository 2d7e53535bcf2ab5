#include "tarv/capi.hpp"

namespace tarv {

PyObject *intern(const char *text) {
    PyObject *interned = PyUnicode_InternFromString(text);
    if (interned == nullptr) throw py::error_already_set();
    return interned;
}

py::object steal(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object row_get(py::handle row, PyObject *key) {
    if (PyDict_CheckExact(row.ptr())) {
        PyObject *value = PyDict_GetItemWithError(row.ptr(), key);  // borrowed
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return row.attr("get")(py::handle(key));
}

py::object row_item(py::handle row, PyObject *key) {
    if (PyDict_CheckExact(row.ptr())) {
        PyObject *value = PyDict_GetItemWithError(row.ptr(), key);  // borrowed
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw py::error_already_set();
    }
    return steal(PyObject_GetItem(row.ptr(), key));
}

}  // namespace tarv
