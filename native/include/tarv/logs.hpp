// Logging of caught exceptions.
#pragma once

#include <pybind11/pybind11.h>

namespace tarv {
namespace py = pybind11;

/// The exception object held by a caught interpreter error.
py::object exception_of(const py::error_already_set &error);

/// Logs `event` at error level with the exception as `error` and the lines of
/// `traceback.format_exception(exc)` as `exception`; `traceback` is the caller's module of that name.
/// The traceback first gets the entry of the running C++ function, which caught the error.
void log_exception(py::handle log, const char *event, py::handle exc, py::handle traceback);

/// The same, with an event text made at run time.
void log_exception(py::handle log, py::handle event, py::handle exc, py::handle traceback);

}  // namespace tarv
