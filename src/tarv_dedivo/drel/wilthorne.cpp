// The result of one DREL file find: whether a file was found, which one, and where it has
// already been ingested.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;

py::object wilthorne_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    self.attr("ingested_tarvex") = py::bool_(tarv::truthy(a["ingested_tarvex"]));
    self.attr("ingested_timescale") = py::bool_(tarv::truthy(a["ingested_timescale"]));
    const py::object &drel_file = a["drel_file"];
    self.attr("drel_file") = drel_file;
    // Asked once, now: a later change on disk does not change the result.
    self.attr("found") = drel_file.is_none() ? py::object(py::bool_(false)) : drel_file.attr("exists")();
    return py::none();
}

py::object wilthorne_ingested(const tarv::Args &a) {
    py::object tarvex = a["self"].attr("ingested_tarvex");
    if (tarv::truthy(tarvex)) return tarvex;
    return a["self"].attr("ingested_timescale");
}

}  // namespace

PYBIND11_MODULE(wilthorne, m) {
    g.bind(m);
    tarv::import_into(g, "typing", "Optional", "Optional");
    tarv::import_into(g, "pathlib", "Path", "Path");

    g.set("Wilthorne",
          tarv::ClassBuilder(g.module_name(), "Wilthorne", py::tuple(), "The result of one DREL file find.")
              .def("__init__", "self, ingested_tarvex, ingested_timescale, drel_file", wilthorne_init)
              .def("ingested", "self", wilthorne_ingested,
                   "True when the file has been ingested into any database.")
              .build());
}
