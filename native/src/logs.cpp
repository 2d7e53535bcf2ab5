/*
 * Logs a caught Python exception as an error event, with the exception and its formatted traceback
 * lines as keyword fields. The const char* overload only turns the event name into a str and
 * forwards to the handle overload.
 */
#include "tarv/logs.hpp"

#include "tarv/function.hpp"

namespace tarv {

py::object exception_of(const py::error_already_set &error) { return error.value(); }

void log_exception(py::handle log, py::handle event, py::handle exc, py::handle traceback) {
    add_traceback_entry(exc);  // the traceback reaches the function that caught the error
    py::object lines = traceback.attr("format_exception")(exc);
    log.attr("error")(event, py::arg("error") = exc, py::arg("exception") = lines);
}

void log_exception(py::handle log, const char *event, py::handle exc, py::handle traceback) {
    log_exception(log, py::str(event), exc, traceback);
}

}  // namespace tarv
