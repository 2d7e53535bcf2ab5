// What the command-line jobs share.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tarv {
namespace py = pybind11;

/// One environment check of a command-line job: whether it failed, its error event, its exit status.
struct EnvironmentCheck {
    bool failed;
    const char *message;
    int code;
};

/// The first failing check, in the order given, logs its event at error level on `log` and ends
/// the process through `sys.exit` (the caller's module of that name) with its status.
void exit_on_failed_check(py::handle log, py::handle sys, std::initializer_list<EnvironmentCheck> checks);

}  // namespace tarv
