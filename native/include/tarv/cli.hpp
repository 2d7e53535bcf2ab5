// What the command-line tools share: report lines, command-line days, the interrupt exit.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "tarv/globals.hpp"

namespace tarv {
namespace py = pybind11;

/// The text of a value as an f-string shows it, except a date (or date and time): YYYY-MM-DD.
py::str shown(py::handle value);

/// The parts joined into one text; a part that is not exactly `str` goes through `shown`.
py::str joined(std::initializer_list<py::handle> parts);

/// `print(line)` through the `print` that the module's globals (else the builtins) hold now.
void print_line(const Globals &g, py::handle line);
void print_line(const Globals &g, const std::string &line);
/// `print()`: an empty line.
void print_line(const Globals &g);

/// A command-line day: `datetime.strptime(text, "%Y-%m-%d").date()` through the module's
/// `datetime`; a text the parser refuses raises the module's `argparse.ArgumentTypeError`
/// "Invalid date format: TEXT. Use YYYY-MM-DD".
py::object parse_day_argument(const Globals &g, py::handle text);

/// Runs `body`; a keyboard interrupt in it prints "\nKeyboardInterrupt: Operation cancelled by
/// user." and ends the process with `sys.exit(1)` through the module's `sys`.
void exit_on_interrupt(const Globals &g, const std::function<void()> &body);

}  // namespace tarv
