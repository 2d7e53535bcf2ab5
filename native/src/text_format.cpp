/*
 * Appends Python-style text for floats, datetimes and UTC offsets to a std::string, with no Python
 * formatting calls. append_float_repr rebuilds repr of a float from the shortest round-trip
 * digits. append_date_time reads datetime fields through the C datetime macros. utc_offset_micros
 * loads the datetime C API on first use and reports an offset in microseconds plus whether one
 * exists, and append_utc_offset writes that offset as text.
 */
#include "tarv/text_format.hpp"

#include <datetime.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tarv/capi.hpp"

namespace tarv {

void append_padded(std::string &out, long long value, int width) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    // Zeros are added only up to the width, so 7 with width 2 gives "07". Longer values are never
    // cut.
    for (int pad = width - int(end - digits); pad > 0; --pad) out.push_back('0');
    out.append(digits, end);
}

void append_float_repr(std::string &out, double value) {
    if (std::isnan(value)) {
        out.append("nan");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    if (value == 0.0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    // The shortest round-trip digits, as d.ddde±x.
    char text[40];
    auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char *p = text;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    int count = 0;
    // The mantissa digits are gathered without the point. For example, 1234.5 is "1.2345e+03",
    // which gives digits "12345" and exponent 3.
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    const char *sign = p + 1;
    std::from_chars(*sign == '+' ? sign + 1 : sign, end, exponent);
    const int point = exponent + 1;  // digits are 0.ddd times ten to this
    // These are repr's limits. Scientific notation is used when the point falls four or more
    // places before the first digit, or past 16 digits: 1e-05 has point -4 and 1e+16 has point 17,
    // while 0.0001 has point -3 and stays fixed.
    if (point <= -4 || point > 16) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits + 1, size_t(count - 1));
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        append_padded(out, std::llabs(exponent), 2);
    } else if (point <= 0) {
        out.append("0.");
        out.append(size_t(-point), '0');
        out.append(digits, size_t(count));
    } else if (point < count) {
        out.append(digits, size_t(point));
        out.push_back('.');
        out.append(digits + point, size_t(count - point));
    } else {
        out.append(digits, size_t(count));
        out.append(size_t(point - count), '0');
        out.append(".0");
    }
}

namespace {

void import_datetime_api() {
    // The C API is loaded once. If the import fails, the pointer stays null and the pending Python
    // error is raised.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
}

}  // namespace

void append_date_time(std::string &out, PyObject *datetime, char separator) {
    append_padded(out, PyDateTime_GET_YEAR(datetime), 4);
    out.push_back('-');
    append_padded(out, PyDateTime_GET_MONTH(datetime), 2);
    out.push_back('-');
    append_padded(out, PyDateTime_GET_DAY(datetime), 2);
    out.push_back(separator);
    append_padded(out, PyDateTime_DATE_GET_HOUR(datetime), 2);
    out.push_back(':');
    append_padded(out, PyDateTime_DATE_GET_MINUTE(datetime), 2);
    out.push_back(':');
    append_padded(out, PyDateTime_DATE_GET_SECOND(datetime), 2);
}

bool utc_offset_micros(PyObject *datetime, long long &offset, bool &has_offset) {
    static PyObject *utcoffset = intern("utcoffset");
    import_datetime_api();
    offset = 0;
    has_offset = false;
    PyObject *tzinfo = PyDateTime_DATE_GET_TZINFO(datetime);
    // A naive datetime reports offset 0 with has_offset false. The UTC singleton skips the Python
    // utcoffset call.
    if (tzinfo == Py_None) return true;
    if (tzinfo == PyDateTime_TimeZone_UTC) {
        has_offset = true;
        return true;
    }
    py::object delta = steal(PyObject_CallMethodOneArg(tzinfo, utcoffset, datetime));
    if (delta.ptr() == Py_None) return true;
    // A result that is not exactly a timedelta, even a subclass, makes the function return false.
    if (!PyDelta_CheckExact(delta.ptr())) return false;
    offset = (PyDateTime_DELTA_GET_DAYS(delta.ptr()) * 86400LL + PyDateTime_DELTA_GET_SECONDS(delta.ptr())) * 1000000LL +
             PyDateTime_DELTA_GET_MICROSECONDS(delta.ptr());
    // The offset must lie strictly within one day either way. Anything else returns false.
    if (offset <= -86400000000LL || offset >= 86400000000LL) return false;
    has_offset = true;
    return true;
}

void append_utc_offset(std::string &out, long long offset, const char *separator) {
    out.push_back(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    // For example, 3630000250 microseconds has seconds 3630 and microseconds 250, which prints
    // "+01:00:30.000250". Seconds and fractions appear only when they are nonzero.
    const long long microseconds = offset % 1000000, seconds = offset / 1000000;
    append_padded(out, seconds / 3600, 2);
    out.append(separator);
    append_padded(out, seconds / 60 % 60, 2);
    if (seconds % 60 || microseconds) {
        out.append(separator);
        append_padded(out, seconds % 60, 2);
    }
    if (microseconds) {
        out.push_back('.');
        append_padded(out, microseconds, 6);
    }
}

}  // namespace tarv
