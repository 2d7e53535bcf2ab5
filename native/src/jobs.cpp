#include "tarv/jobs.hpp"

namespace tarv {

void exit_on_failed_check(py::handle log, py::handle sys, std::initializer_list<EnvironmentCheck> checks) {
    for (const EnvironmentCheck &check : checks) {
        if (!check.failed) continue;
        log.attr("error")(check.message);
        sys.attr("exit")(check.code);
        return;  // a replaced `sys.exit` that returns ends the checks all the same
    }
}

}  // namespace tarv
