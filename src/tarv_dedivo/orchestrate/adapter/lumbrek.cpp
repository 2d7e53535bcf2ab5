// Container adapter on the local Docker engine: runs one mediator container per meter.
//
// Every container it makes runs on the host's network with the restart policy
// "always" and carries the labels of the adapter base. Listing is narrowed to the
// containers of the mediator image ("tarv-dedivo" and images made from it),
// stopped ones included.
#include "tarv/tarv.hpp"

namespace {

// Builds `Lumbrek`, a `BaseAdapter` subclass whose methods all go through the Docker client made
// in `__init__` and kept on the instance. Two module-level dicts, built at import from one table,
// translate between the adapter's `ContainerState` members and Docker status texts. `list` uses
// one dict to filter by state and the other to report each container's state. `start`, `stop` and
// `destroy` look containers up by id; `create` returns the full id, while `list` reports ids cut
// to 12 characters.
tarv::Globals g;
py::handle lumbrek_class;  // this module's own class, as `super()` would find it

// The `ancestor` filter in `list` matches containers of this image and of images built on it;
// `create` runs `self.image`, which shows up in `list` only if it descends from this image.
const char *const MEDIATOR_IMAGE = "tarv-dedivo";
// `mediator_address` returns this same address for every meter, and `list` reports the same port
// for every container.
const char *const MEDIATOR_ADDRESS = "0.0.0.0:50051";
const int MEDIATOR_PORT = 50051;
// Twelve characters is the short id form the Docker command line shows.
const py::ssize_t SHORT_ID_LENGTH = 12;
// Seconds `destroy` waits between kill and remove.
const int DESTROY_WAIT_SECONDS = 5;

// Docker status texts of the container states, in the engine's own words.
const std::pair<const char *, const char *> STATUS_TEXTS[] = {
    {"STARTED", "running"},   {"STOPPED", "exited"},    {"STOPPING", "stopping"},
    {"STARTING", "starting"}, {"REMOVING", "removing"}, {"CREATED", "created"},
};

// Looked up on each call, so every method uses the client set in `__init__`.
py::object containers(const py::object &self) { return self.attr("docker_client").attr("containers"); }

py::object init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str image = tarv::check_str(a["image"], "image");
    // The base initialiser runs first with no arguments, before the Docker client is made.
    py::module_::import("builtins").attr("super")(lumbrek_class, self).attr("__init__")();
    self.attr("docker_client") = g["docker"].attr("from_env")();
    self.attr("image") = image;
    return py::none();
}

// The first tag of a container's image; an untagged image is refused with a clear error.
py::object first_tag(const py::object &container) {
    // docker-py gives tags as name:tag strings; when an image has several, only the first is
    // reported.
    py::object tags = container.attr("image").attr("tags");
    if (py::len(tags) == 0)
        throw py::value_error(py::str("Container {} runs an untagged image").format(container.attr("name")));
    return tags[py::int_(0)];
}

py::object list(const tarv::Args &a) {
    const py::object &self = a["self"];
    const py::object &metadata_filter = a["metadata_filter"];
    const py::object &status_filter = a["status_filter"];
    // Only an exact tuple passes; a list, or a tuple subclass, is refused even when it holds the
    // right two items.
    if (!metadata_filter.is_none() && !PyTuple_CheckExact(metadata_filter.ptr()))
        tarv::refuse("metadata_filter", "tuple", metadata_filter);

    py::dict filters;
    filters["ancestor"] = MEDIATOR_IMAGE;
    if (!metadata_filter.is_none()) {
        // Extra items past the first two are ignored; for example ("a", "b") becomes the Docker
        // label filter a=b.
        if (PyTuple_GET_SIZE(metadata_filter.ptr()) < 2)
            throw py::value_error("metadata_filter must be a pair (label, value)");
        py::tuple pair = py::reinterpret_borrow<py::tuple>(metadata_filter);
        filters["label"] = tarv::text({pair[0], py::str("="), pair[1]});
    }
    // `status_filter` must be a `ContainerState` member from the table; any other value raises
    // KeyError before Docker is asked.
    if (!status_filter.is_none()) filters["status"] = g["DOCKER_STATUS"][status_filter];

    // `all=True` includes stopped containers, which Docker lists only when asked.
    py::object found = containers(self).attr("list")(py::arg("all") = true, py::arg("filters") = filters);

    py::object container_record = g["Container"];
    py::object docker_environment = g["ContainerEnvironment"].attr("DOCKER");
    py::list result;
    for (py::handle item : found) {
        py::object container = py::reinterpret_borrow<py::object>(item);
        py::object id = container.attr("id");
        // A container whose Docker status is outside the table, such as paused, raises KeyError,
        // and so does an untagged image raise ValueError; either one fails the whole listing.
        result.append(container_record(
            py::arg("id") = id[py::slice(0, SHORT_ID_LENGTH, 1)], py::arg("name") = container.attr("name"),
            py::arg("image") = first_tag(container), py::arg("port") = MEDIATOR_PORT,
            py::arg("status") = g["CONTAINER_STATUS"][container.attr("status")],
            py::arg("container_environment") = docker_environment, py::arg("metadata") = container.attr("labels")));
    }
    return std::move(result);
}

py::object create(const tarv::Args &a) {
    const py::object &self = a["self"];
    // Arguments are type-checked in order, so the first wrong one is the one named in the error.
    py::str cmd = tarv::check_str(a["cmd"], "cmd");
    py::str meter_id = tarv::check_str(a["meter_id"], "meter_id");
    py::str serial = tarv::check_str(a["serial"], "serial");
    py::str ip_address = tarv::check_str(a["ip_address"], "ip_address");
    // Checked, but without effect here: the mediator listens on the host's network at its own port,
    // and certificate authentication stays off on a local engine.
    if (!a["port"].is_none()) tarv::check_int(a["port"], "port");
    if (!a["additional_internal_port"].is_none())
        tarv::check_int(a["additional_internal_port"], "additional_internal_port");

    // Docker refuses a second container with the same name, so each serial can have only one
    // container here.
    py::str name = py::str("mediator-") + serial;
    py::object environment = self.attr("_env_vars")(ip_address, py::arg("use_cert_auth") = false);
    py::dict restart_policy;
    restart_policy["Name"] = "always";
    py::object labels = self.attr("_metadata")(meter_id, ip_address);

    // With detach set, `run` returns the container object at once instead of waiting for it to
    // end.
    py::object container =
        containers(self).attr("run")(self.attr("image"), py::arg("name") = name, py::arg("command") = cmd,
                                     py::arg("environment") = environment, py::arg("network_mode") = "host",
                                     py::arg("restart_policy") = restart_policy, py::arg("labels") = labels,
                                     py::arg("detach") = true);
    // The id is returned in full, unlike the 12-character ids `list` reports; `containers.get`
    // accepts either form.
    py::object id = container.attr("id");
    if (!id.is_none() && !PyUnicode_CheckExact(id.ptr()))
        throw py::type_error("Expected str, got " + tarv::type_name(id));
    return id;
}

py::object start(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str id = tarv::check_str(a["id"], "id");
    containers(self).attr("get")(id).attr("start")();
    return py::none();
}

py::object stop(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str id = tarv::check_str(a["id"], "id");
    // Stopping sends kill, not a graceful stop.
    containers(self).attr("get")(id).attr("kill")();
    return py::none();
}

py::object destroy(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str id = tarv::check_str(a["id"], "id");
    // `force` is read by truthiness and only affects the remove step; the kill and the wait happen
    // either way.
    bool force = tarv::truthy(a["force"]);
    py::object container = containers(self).attr("get")(id);
    container.attr("kill")();
    g["time"].attr("sleep")(DESTROY_WAIT_SECONDS);
    container.attr("remove")(py::arg("force") = force);
    return py::none();
}

py::object mediator_address(const tarv::Args &a) {
    // Both arguments are only type-checked; the answer is the same fixed address for every meter.
    tarv::check_str(a["meter_id"], "meter_id");
    tarv::check_str(a["serial"], "serial");
    return py::str(MEDIATOR_ADDRESS);
}

}  // namespace

PYBIND11_MODULE(lumbrek, m) {
    g.bind(m);
    tarv::import_into(g, "time", nullptr, "time");
    tarv::import_into(g, "docker", nullptr, "docker");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.base_adapter", "BaseAdapter", "BaseAdapter");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.container", "Container", "Container");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.container", "ContainerEnvironment",
                      "ContainerEnvironment");
    tarv::import_into(g, "tarv_dedivo.orchestrate.adapter.container", "ContainerState", "ContainerState");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");

    g.set("logger", g["get_logger"](g.module_name(), m.attr("__file__")));

    py::object state = g["ContainerState"];
    py::dict docker_status, container_status;
    // Both dicts come from one table, so they stay inverse: for example STOPPED maps to exited,
    // and exited maps back to STOPPED.
    for (const auto &[member, text] : STATUS_TEXTS) docker_status[state.attr(member)] = text;
    for (const auto &[member, text] : STATUS_TEXTS) container_status[text] = state.attr(member);
    g.set("DOCKER_STATUS", docker_status);
    g.set("CONTAINER_STATUS", container_status);

    py::object cls =
        tarv::ClassBuilder(g.module_name(), "Lumbrek", py::make_tuple(g["BaseAdapter"]),
                           "Mediator containers on the host's Docker engine.")
            .def("__init__", "self, image", init)
            .def("list", "self, metadata_filter=None, status_filter=None", list,
                 "The mediator containers, running or not, optionally of one label value and one state.")
            .def("create",
                 "self, cmd, meter_id, serial, ip_address, port=None, additional_internal_port=None, "
                 "skip_confirm=False, use_cert_auth=False",
                 create, "Start a meter's mediator container in the background; its full id.")
            .def("start", "self, id", start, "Start the container.")
            .def("stop", "self, id", stop, "Kill the container.")
            .def("destroy", "self, id, force=True", destroy, "Kill the container, wait 5 seconds and remove it.")
            .def("mediator_address", "self, meter_id, serial", mediator_address,
                 "Where the jobs reach a meter's mediator on this engine.")
            .build();
    // A new reference is taken with `inc_ref` and kept for the module's life, so the `super()`
    // call in `init` can always find the class.
    lumbrek_class = cls.inc_ref();
    g.set("Lumbrek", cls);
}
