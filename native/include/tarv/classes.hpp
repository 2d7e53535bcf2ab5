// Building real Python classes whose methods are written in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <string>

#include "tarv/function.hpp"

namespace tarv {
namespace py = pybind11;

/// Collects a class namespace, then makes the class with `type(name, bases, namespace)`.
class ClassBuilder {
  public:
    ClassBuilder(const std::string &module, const std::string &name, py::tuple bases = py::tuple(),
                 const std::string &doc = "");
    /// An instance method; `params` starts with `self`.
    ClassBuilder &def(const std::string &name, const std::string &params, Body body, const std::string &doc = "",
                      const std::map<std::string, py::object> &defaults = {});
    /// A static method.
    ClassBuilder &def_static(const std::string &name, const std::string &params, Body body,
                             const std::string &doc = "");
    /// A class method; `params` starts with `cls`.
    ClassBuilder &def_class(const std::string &name, const std::string &params, Body body,
                            const std::string &doc = "");
    /// A read-only property.
    ClassBuilder &def_property(const std::string &name, Body getter, const std::string &doc = "");
    /// Any other class attribute (constants, annotations, ...).
    ClassBuilder &attr(const std::string &name, py::handle value);
    /// Makes the class.
    py::object build();

  private:
    std::string module_, name_;
    py::tuple bases_;
    py::dict namespace_;
};

}  // namespace tarv
