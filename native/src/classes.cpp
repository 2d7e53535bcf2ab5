/*
 * Builds a Python class from C++ bodies. `ClassBuilder` fills one namespace dict with functions,
 * each qualified as "Class.member", and hands that dict to the builtin `type` in `build`. Every
 * `def*` and `attr` call returns the builder for chaining. A later entry under an existing name
 * replaces the earlier one.
 */
#include "tarv/classes.hpp"

namespace tarv {

ClassBuilder::ClassBuilder(const std::string &module, const std::string &name, py::tuple bases,
                           const std::string &doc)
    : module_(module), name_(name), bases_(std::move(bases)) {
    // Setting these explicitly makes the class report the given module and name, rather than
    // anything `type()` would derive from the calling context.
    namespace_["__module__"] = py::str(module);
    namespace_["__qualname__"] = py::str(name);
    // An empty doc writes no entry, which leaves the built class's `__doc__` as None.
    if (!doc.empty()) namespace_["__doc__"] = py::str(doc);
}

ClassBuilder &ClassBuilder::def(const std::string &name, const std::string &params, Body body,
                                const std::string &doc, const std::map<std::string, py::object> &defaults) {
    // The "Class.member" qualname, for example "Meter.sync", is what the method's argument errors
    // and `__qualname__` show.
    namespace_[py::str(name)] = method(module_, name_ + "." + name, params, std::move(body), doc, defaults);
    return *this;
}

ClassBuilder &ClassBuilder::def_static(const std::string &name, const std::string &params, Body body,
                                       const std::string &doc) {
    namespace_[py::str(name)] = static_method(module_, name_ + "." + name, params, std::move(body), doc);
    return *this;
}

ClassBuilder &ClassBuilder::def_class(const std::string &name, const std::string &params, Body body,
                                      const std::string &doc) {
    namespace_[py::str(name)] = class_method(module_, name_ + "." + name, params, std::move(body), doc);
    return *this;
}

ClassBuilder &ClassBuilder::def_property(const std::string &name, Body getter, const std::string &doc) {
    namespace_[py::str(name)] = property(module_, name_ + "." + name, std::move(getter), doc);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const std::string &name, py::handle value) {
    // The value is stored as given, with no wrapping into a method or descriptor.
    namespace_[py::str(name)] = value;
    return *this;
}

py::object ClassBuilder::build() {
    // `type()` copies the namespace. So a later change to the builder does not reach an already
    // built class, and each call makes a new class.
    py::object type = py::module_::import("builtins").attr("type");
    return type(py::str(name_), bases_, namespace_);
}

}  // namespace tarv
