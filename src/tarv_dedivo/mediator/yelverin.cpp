// The error a mediator client raises when the mediator reports a failed operation.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;
py::handle yelverin_class;  // this module's own class, as `super()` would find it

py::object yelverin_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str code_str = tarv::check_str(a["code_str"], "code_str");
    py::str message = tarv::check_str(a["message"], "message");
    self.attr("code_str") = code_str;
    self.attr("message") = message;
    py::module_::import("builtins").attr("super")(yelverin_class, self).attr("__init__")(self.attr("message"));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(yelverin, m) {
    g.bind(m);
    py::object exception = py::module_::import("builtins").attr("Exception");
    py::object cls = tarv::ClassBuilder(g.module_name(), "Yelverin", py::make_tuple(exception))
                         .def("__init__", "self, code_str, message", yelverin_init)
                         .build();
    yelverin_class = cls.inc_ref();
    g.set("Yelverin", cls);
}
