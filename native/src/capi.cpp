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

}  // namespace tarv
