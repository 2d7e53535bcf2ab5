/*
 * Helpers for the command-line layer. They render values as text the way `f"{value}"` would,
 * except that dates print as YYYY-MM-DD. They print through the `print` found in the globals, turn
 * a malformed day argument into argparse's ArgumentTypeError, and print a notice and exit with
 * status 1 when the user interrupts.
 */
#include "tarv/cli.hpp"

#include <datetime.h>

#include <cstdio>

#include "tarv/capi.hpp"
#include "tarv/fast.hpp"

namespace tarv {

py::str shown(py::handle value) {
    // The datetime C API is loaded on the first call because PyDate_Check needs it; a failed
    // import leaves a pending Python error that is rethrown.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
    // PyDate_Check also accepts datetime instances, so a datetime shows only its date part; year
    // 7, month 3, day 5 prints as 0007-03-05 through the zero padding.
    if (PyDate_Check(value.ptr())) {
        char day[32];
        std::snprintf(day, sizeof day, "%04d-%02d-%02d", PyDateTime_GET_YEAR(value.ptr()),
                      PyDateTime_GET_MONTH(value.ptr()), PyDateTime_GET_DAY(value.ptr()));
        return py::str(day);
    }
    return py::str(format(value));
}

py::str joined(std::initializer_list<py::handle> parts) {
    py::list items;
    // Exact str parts are used as they are; anything else, str subclasses included, goes through
    // `shown`.
    for (py::handle part : parts) items.append(PyUnicode_CheckExact(part.ptr()) ? py::str(part) : shown(part));
    return steal(PyUnicode_Join(py::str("").ptr(), items.ptr()));
}

void print_line(const Globals &g, py::handle line) { g["print"](line); }

void print_line(const Globals &g, const std::string &line) { g["print"](py::str(line)); }

void print_line(const Globals &g) { g["print"](); }

py::object parse_day_argument(const Globals &g, py::handle text) {
    try {
        return g["datetime"].attr("strptime")(text, "%Y-%m-%d").attr("date")();
    } catch (py::error_already_set &e) {
        // Only a ValueError from strptime, raised for a wrong format or an impossible day, is
        // turned into argparse's type error; any other error propagates unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        py::object error = g["argparse"].attr("ArgumentTypeError")(
            joined({py::str("Invalid date format: "), text, py::str(". Use YYYY-MM-DD")}));
        // The ready instance is set as the pending error and rethrown, so the interpreter sees the
        // ArgumentTypeError itself with the joined message.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

void exit_on_interrupt(const Globals &g, const std::function<void()> &body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        print_line(g, "\nKeyboardInterrupt: Operation cancelled by user.");
        // sys.exit raises SystemExit, which leaves this function as a C++ exception carrying the
        // Python error.
        g["sys"].attr("exit")(1);
    }
}

}  // namespace tarv
