// Numbers and date-times written as the interpreter writes them, into a C++ text buffer.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarv {
namespace py = pybind11;

/// Appends the decimal digits of `value`, zero-padded on the left to `width` digits.
void append_padded(std::string &out, long long value, int width);

/// Appends `repr(value)` of a float: the shortest text that reads back as the same value.
void append_float_repr(std::string &out, double value);

/// Appends a datetime's "YYYY-MM-DD", `separator`, "HH:MM:SS" (year zero-padded to four digits).
void append_date_time(std::string &out, PyObject *datetime, char separator);

/// The UTC offset of a datetime in microseconds, as its tzinfo's `utcoffset(dt)` gives it.
/// `has_offset` is false for a naive datetime or an offset of None. Returns false, with no
/// error set, when the tzinfo answers with something other than a timedelta within a day
/// (the interpreter's own formatting then has to judge it).
bool utc_offset_micros(PyObject *datetime, long long &offset, bool &has_offset);

/// Appends an offset in microseconds as "+HH" SEP "MM", then SEP "SS" when there are
/// seconds or microseconds, then ".ffffff" when there are microseconds.
void append_utc_offset(std::string &out, long long offset, const char *separator);

}  // namespace tarv
