// Project header: included first by every module source.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// An error raised by a module's top-level steps reaches the importer as itself, as a Python
// module's would (pybind11 wraps it in "ImportError: initialization failed"). Every module
// defines its init with PYBIND11_MODULE after this header, so the redefinition covers all.
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                          \
    catch (::pybind11::error_already_set & e) {                 \
        e.restore();                                            \
    }                                                           \
    catch (::pybind11::builtin_exception & e) {                 \
        e.set_error();                                          \
    }                                                           \
    catch (const std::exception &e) {                           \
        ::pybind11::set_error(PyExc_ImportError, e.what());     \
    }

#include "tarv/args.hpp"
#include "tarv/capi.hpp"
#include "tarv/classes.hpp"
#include "tarv/fast.hpp"
#include "tarv/function.hpp"
#include "tarv/globals.hpp"
#include "tarv/logs.hpp"
#include "tarv/text_format.hpp"
#include "tarv/dirwalk.hpp"
#include "tarv/cli.hpp"
