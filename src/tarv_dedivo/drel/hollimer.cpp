// One record of the DREL CSV format: an interval's time with its import and export values.
//
// Its line is "2024-01-15 00:30:00+0000,1234,NA": the time, then the integer parts of the
// import and export values, NA_VALUE where a value is missing.
#include "tarv/tarv.hpp"

#include <datetime.h>

#include <cmath>
#include <string>

namespace {

using tarv::getattr;
using tarv::intern;
using tarv::setattr;
using tarv::steal;

tarv::Globals g;

struct Names {
    PyObject *timestamp, *import_value, *export_value, *NA_VALUE, *TIMESTAMP_FORMAT, *strftime;
} n;

const char *const kTimestampFormat = "%Y-%m-%d %H:%M:%S%z";

// The format text made at load, recognised by identity before a comparison of texts.
tarv::Original made_format;

// None stays None, a float passes as it is, any other number becomes its float; anything else
// is refused naming the argument.
py::object float_or_none(const py::object &value, const char *name) {
    PyObject *v = value.ptr();
    if (v == Py_None || PyFloat_Check(v)) return value;
    PyNumberMethods *number = Py_TYPE(v)->tp_as_number;
    if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr))
        tarv::refuse(name, "float", value);
    return steal(PyNumber_Float(v));
}

py::object hollimer_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object import_value = float_or_none(a["import_value"], "import_value");
    py::object export_value = float_or_none(a["export_value"], "export_value");
    setattr(self, n.timestamp, a["timestamp"]);
    setattr(self, n.import_value, import_value);
    setattr(self, n.export_value, export_value);
    return py::none();
}

// Appends an interpreter text; false when it is not ASCII (the caller then joins texts).
bool append_ascii(std::string &out, PyObject *text) {
    if (!PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text)) return false;
    out.append(reinterpret_cast<const char *>(PyUnicode_DATA(text)), size_t(PyUnicode_GET_LENGTH(text)));
    return true;
}

// Writes "%Y-%m-%d %H:%M:%S%z" of an exact datetime as strftime does. False where this
// does not apply (a year before 1000, which the C library writes unpadded, or an offset
// that strftime itself must judge); the caller then asks strftime.
bool write_timestamp(std::string &out, PyObject *ts) {
    if (!PyDateTime_CheckExact(ts) || PyDateTime_GET_YEAR(ts) < 1000) return false;
    long long offset = 0;
    bool has_offset = false;
    if (!tarv::utc_offset_micros(ts, offset, has_offset)) return false;
    tarv::append_date_time(out, ts, ' ');
    if (has_offset) tarv::append_utc_offset(out, offset, "");
    return true;
}

// `str(int(value))`, or NA_VALUE for None, appended; false when the text is not ASCII.
bool write_value(std::string &out, PyObject *value, PyObject *na_value) {
    if (value == Py_None) {
        if (PyUnicode_Check(na_value)) return append_ascii(out, na_value);
        return append_ascii(out, steal(PyObject_Str(na_value)).ptr());
    }
    if (PyFloat_CheckExact(value)) {
        const double whole = std::trunc(PyFloat_AS_DOUBLE(value));
        if (std::isfinite(whole) && std::fabs(whole) < 9.0e18) {
            tarv::append_padded(out, static_cast<long long>(whole), 0);
            return true;
        }
    }
    // Large and non-finite floats and every other kind go through int(): infinity and NaN
    // raise its errors here.
    py::object whole = steal(PyNumber_Long(value));
    return append_ascii(out, steal(PyObject_Str(whole.ptr())).ptr());
}

py::object hollimer_to_csv_line(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object timestamp = getattr(self, n.timestamp);
    py::object format = getattr(self, n.TIMESTAMP_FORMAT);
    py::object na_value = getattr(self, n.NA_VALUE);
    py::object import_value = getattr(self, n.import_value);
    py::object export_value = getattr(self, n.export_value);

    std::string line;
    line.reserve(64);
    const bool standard = made_format.is(format) || tarv::is_text(format, kTimestampFormat);
    py::object time_text;
    if (!(standard && write_timestamp(line, timestamp.ptr()))) {
        time_text = tarv::format(tarv::call_method(timestamp, n.strftime, format));
        line.clear();
    }
    bool ascii = time_text ? append_ascii(line, time_text.ptr()) : true;
    line.push_back(',');
    ascii = ascii && write_value(line, import_value.ptr(), na_value.ptr());
    line.push_back(',');
    ascii = ascii && write_value(line, export_value.ptr(), na_value.ptr());
    if (ascii) {
        py::object result = steal(PyUnicode_New(Py_ssize_t(line.size()), 127));
        std::copy(line.begin(), line.end(), reinterpret_cast<char *>(PyUnicode_DATA(result.ptr())));
        return result;
    }

    // Some text is not ASCII: the three texts joined by the interpreter.
    auto value_text = [&](const py::object &value) -> py::object {
        if (value.is_none()) return steal(PyObject_Str(na_value.ptr()));
        return steal(PyObject_Str(steal(PyNumber_Long(value.ptr())).ptr()));
    };
    if (!time_text) time_text = tarv::format(tarv::call_method(timestamp, n.strftime, format));
    py::list parts;
    parts.append(time_text);
    parts.append(value_text(import_value));
    parts.append(value_text(export_value));
    return tarv::join(py::str(","), parts);
}

// "timestamp=..., import_value=..., export_value=...", each value in its str() form.
py::object hollimer_str(const tarv::Args &a) {
    const py::object &self = a["self"];
    static const char *const labels[] = {"timestamp=", ", import_value=", ", export_value="};
    PyObject *const fields[] = {n.timestamp, n.import_value, n.export_value};
    py::list parts;
    for (int k = 0; k < 3; ++k) {
        parts.append(py::str(labels[k]));
        parts.append(steal(PyObject_Str(getattr(self, fields[k]).ptr())));
    }
    return tarv::join(py::str(""), parts);
}

}  // namespace

PYBIND11_MODULE(hollimer, m) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    n = Names{intern("timestamp"),        intern("import_value"), intern("export_value"), intern("NA_VALUE"),
              intern("TIMESTAMP_FORMAT"), intern("strftime")};

    g.bind(m);
    tarv::import_into(g, "typing", "Optional", "Optional");
    tarv::import_into(g, "datetime", "datetime", "datetime");
    const std::string module = g.module_name();

    py::str format(kTimestampFormat);
    made_format = tarv::Original(format);
    py::object cls = tarv::ClassBuilder(module, "Hollimer", py::tuple(),
                                        "One DREL CSV record: an interval's time with its import and export values.")
                         .attr("NA_VALUE", py::str("NA"))
                         .attr("TIMESTAMP_FORMAT", format)
                         .def("__init__", "self, timestamp, import_value, export_value", hollimer_init)
                         .def("to_csv_line", "self", hollimer_to_csv_line,
                              "The record's CSV line: time, import and export, comma-separated.")
                         .def("__str__", "self", hollimer_str)
                         .build();
    g.set("Hollimer", cls);
}
