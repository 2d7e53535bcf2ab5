// Project header: included first by every module source.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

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
