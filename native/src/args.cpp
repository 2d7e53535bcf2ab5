/*
 * Implements the entry checks. Each check hands the value back under its declared wrapper when it
 * passes, and otherwise calls `refuse`, whose thrown `py::type_error` reaches the interpreter as a
 * TypeError naming the argument, the expected kind and the actual type. Most checks demand the
 * exact type, so a subclass is refused. The optional checks also let None through. `check_int`
 * alone converts what it accepts.
 */
#include "tarv/args.hpp"

namespace tarv {

// Reads `tp_name` straight from the type object, so the text is whatever name that type recorded
// for itself.
std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

void refuse(const char *name, const char *expected, py::handle value) {
    throw py::type_error(std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                         ", got " + type_name(value) + ")");
}

py::str check_str(py::handle value, const char *name) {
    if (!PyUnicode_CheckExact(value.ptr())) refuse(name, "str", value);
    // Borrowing adds a reference, so the returned wrapper owns one reference apart from the
    // caller's handle.
    return py::reinterpret_borrow<py::str>(value);
}

py::object check_optional_str(py::handle value, const char *name) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) refuse(name, "str or None", value);
    return py::reinterpret_borrow<py::object>(value);
}

py::int_ check_int(py::handle value, const char *name) {
    // `PyLong_Check` also accepts int subclasses, so `True` comes back as itself rather than as 1.
    if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
    // Text and byte values are refused before conversion, even though `int()` would parse them. So
    // "5" is refused instead of becoming 5.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
        !PyNumber_Check(value.ptr()))
        refuse(name, "int", value);
    // `int()` semantics apply: 3.9 becomes 3. Any error the conversion raises, such as for an
    // infinite float, propagates unchanged.
    PyObject *converted = PyNumber_Long(value.ptr());
    if (converted == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(converted);
}

py::float_ check_float(py::handle value, const char *name) {
    if (!PyFloat_CheckExact(value.ptr())) refuse(name, "float", value);
    return py::reinterpret_borrow<py::float_>(value);
}

py::list check_list(py::handle value, const char *name) {
    if (!PyList_CheckExact(value.ptr())) refuse(name, "list", value);
    return py::reinterpret_borrow<py::list>(value);
}

py::object check_optional_list(py::handle value, const char *name) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr())) refuse(name, "list or None", value);
    return py::reinterpret_borrow<py::object>(value);
}

py::dict check_dict(py::handle value, const char *name) {
    if (!PyDict_CheckExact(value.ptr())) refuse(name, "dict", value);
    return py::reinterpret_borrow<py::dict>(value);
}

py::bytes check_bytes(py::handle value, const char *name) {
    if (!PyBytes_CheckExact(value.ptr())) refuse(name, "bytes", value);
    return py::reinterpret_borrow<py::bytes>(value);
}

py::object check_bytearray(py::handle value, const char *name) {
    if (!PyByteArray_CheckExact(value.ptr())) refuse(name, "bytearray", value);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace tarv
