// Finds DREL import/export files in a directory: the file of one prefix, day and optional
// element whatever its ingestion markers, and the downloaded files still waiting for ingestion.
#include "tarv/tarv.hpp"

#include <cerrno>

namespace {

using tarv::intern;
using tarv::steal;

// The module's names, filled by the import and class-building calls in the module init below; the
// functions read Path, os, Carvolt, Wilthorne and Corvantis from it when they run.
tarv::Globals g;

// Interned attribute names, set in the module init before any function here can run; the helpers
// pass them to the attribute and method calls instead of building a new string on each call.
struct Names {
    PyObject *name, *is_file, *close, *errno_;
} n;

// The directory as a path object, so that its entries can be joined to it.
py::object as_path(const py::object &directory) {
    py::object path = g["Path"];
    // A Path is returned unchanged; any other value goes through the Path constructor, which
    // raises for values it cannot take.
    if (py::isinstance(directory, path)) return directory;
    return path(directory);
}

// Whether the listed entry is a regular file, a symbolic link to one included. As with a
// path's `is_file()`, an entry that vanished, a dangling or looping link answers false, and
// other failures (a refused `stat`) reach the caller.
bool is_regular_file(py::handle entry) {
    PyObject *answer = PyObject_CallMethodNoArgs(entry.ptr(), n.is_file);
    if (answer == nullptr) {
        py::error_already_set error;
        // A ValueError answers false, like the missing-entry cases below, instead of ending the
        // listing.
        if (error.matches(PyExc_ValueError)) return false;
        if (error.matches(PyExc_OSError)) {
            // An OSError is answered only by its errno. One whose errno is missing or not an int,
            // or has any code other than the four listed (for example EACCES), is raised again
            // unchanged.
            py::object code = steal(PyObject_GetAttr(error.value().ptr(), n.errno_));
            if (PyLong_Check(code.ptr())) {
                long value = PyLong_AsLong(code.ptr());
                if (value == ENOENT || value == ENOTDIR || value == EBADF || value == ELOOP) return false;
            }
        }
        throw error;
    }
    py::object result = steal(answer);
    // The answer need not be a bool; -1 here means its truth test itself raised.
    int t = PyObject_IsTrue(result.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// Calls `visit(entry)` for every entry of the directory, in the order the operating system
// lists them; the listing is closed on every way out.
template <class Visit>
void for_each_entry(const py::object &directory, Visit visit) {
    py::object listing = g["os"].attr("scandir")(directory);
    // If visit throws or the iteration fails, this destructor closes the scandir iterator so its
    // directory handle is released before the exception reaches the caller.
    struct Closer {
        py::object listing;
        bool done = false;
        ~Closer() {
            if (done) return;
            PyObject *result = PyObject_CallMethodNoArgs(listing.ptr(), n.close);
            if (result == nullptr) PyErr_Clear();  // already failing: the first error is the one reported
            Py_XDECREF(result);
        }
    } closer{listing};
    py::object entries = steal(PyObject_GetIter(listing.ptr()));
    // PyIter_Next returns null both at the end of the listing and on an error; the check after the
    // loop tells the two apart.
    while (PyObject *raw = PyIter_Next(entries.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(raw);
        visit(entry);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // Marked done before the normal close, so the destructor does not close a second time.
    closer.done = true;
    steal(PyObject_CallMethodNoArgs(listing.ptr(), n.close));
}

py::object entry_name(py::handle entry) { return steal(PyObject_GetAttr(entry.ptr(), n.name)); }

bool starts_with(const py::object &name, const py::object &prefix) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_Check(prefix.ptr())) {
        // A direction of -1 tests the start of name over its whole length; for example, "abc.csv"
        // with prefix "ab" gives 1 and "xab" gives 0.
        Py_ssize_t t = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (t < 0) throw py::error_already_set();
        return t != 0;
    }
    // Names that are not str, as scandir gives for a bytes directory, fall back to their own
    // startswith.
    return tarv::truthy(name.attr("startswith")(prefix));
}

py::object find_internal(const py::object &directory, const py::object &filename_prefix,
                         const py::object &filename_day, const py::object &element_marker) {
    tarv::check_str(filename_prefix, "filename_prefix");
    py::object carvolt = g["Carvolt"];
    // With no element marker, Carvolt is built from prefix and day only, so its own default for
    // the element applies.
    py::object name = element_marker.is_none() ? carvolt(filename_prefix, filename_day)
                                               : carvolt(filename_prefix, filename_day, element_marker);
    py::object wanted = name.attr("serial_element_day_prefix")();

    py::object folder = as_path(directory);
    py::object first;
    // Every entry is still visited after a match, and each one is checked with is_regular_file
    // first. Only the first match in the operating system's listing order is kept, so when several
    // files share the prefix with different ingestion markers, the order of the listing decides
    // which one is picked.
    for_each_entry(folder, [&](const py::object &entry) {
        if (!is_regular_file(entry)) return;
        py::object entry_text = entry_name(entry);
        if (!first && starts_with(entry_text, wanted)) first = entry_text;
    });

    // No match gives a result with both markers false and no path.
    if (!first) return g["Wilthorne"](false, false, py::none());
    // The ingestion markers are read back from the matched file name itself, not from the name
    // built above.
    py::object parsed = g["Carvolt"].attr("from_filename")(first);
    // Path's "/" operator joins the folder and the matched name.
    py::object path = steal(PyNumber_TrueDivide(folder.ptr(), first.ptr()));
    return g["Wilthorne"](parsed.attr("is_ingested_tarvex")(), parsed.attr("is_ingested_timescale")(), path);
}

py::object corvantis_find(const tarv::Args &a) {
    tarv::check_str(a["filename_prefix"], "filename_prefix");
    // Goes through the class attribute, so a replaced Corvantis._find_internal is the one that
    // runs; None stands for "no element".
    return g["Corvantis"].attr("_find_internal")(a["directory"], a["filename_prefix"], a["filename_day"], py::none());
}

py::object corvantis_find_with_element(const tarv::Args &a) {
    tarv::check_str(a["filename_prefix"], "filename_prefix");
    return g["Corvantis"].attr("_find_internal")(a["directory"], a["filename_prefix"], a["filename_day"],
                                                 a["element_marker"]);
}

py::object corvantis_find_internal(const tarv::Args &a) {
    return find_internal(a["directory"], a["filename_prefix"], a["filename_day"], a["element_marker"]);
}

py::object corvantis_find_downloaded(const tarv::Args &a) {
    py::object folder = as_path(a["directory"]);
    // fullmatch needs the whole name to match the pattern; a name that only starts with a match is
    // left out.
    py::object fullmatch = g["Carvolt"].attr("DOWNLOADED_FILENAME_PATTERN").attr("fullmatch");
    py::list names;
    for_each_entry(folder, [&](const py::object &entry) {
        if (!is_regular_file(entry)) return;
        py::object name = entry_name(entry);
        py::object match = steal(PyObject_CallOneArg(fullmatch.ptr(), name.ptr()));
        if (!match.is_none()) names.append(name);
    });
    // Plain character order of the names: EML10-... before EML9-...
    if (PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
    const Py_ssize_t count = PyList_GET_SIZE(names.ptr());
    // The list is made with count empty slots. Each slot is filled once by PyList_SET_ITEM, which
    // takes over the new path's reference.
    py::list paths(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *path = PyNumber_TrueDivide(folder.ptr(), PyList_GET_ITEM(names.ptr(), i));
        if (path == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(paths.ptr(), i, path);
    }
    return paths;
}

}  // namespace

PYBIND11_MODULE(corvantis, m) {
    // Set first, since every helper above reads these names.
    n = Names{intern("name"), intern("is_file"), intern("close"), intern("errno")};

    g.bind(m);
    tarv::import_into(g, "os", nullptr, "os");
    tarv::import_into(g, "datetime", "date", "date");
    tarv::import_into(g, "pathlib", "Path", "Path");
    tarv::import_into(g, "typing", "List", "List");
    tarv::import_into(g, "typing", "Optional", "Optional");
    tarv::import_into(g, "tarv_dedivo.drel.wilthorne", "Wilthorne", "Wilthorne");
    tarv::import_into(g, "tarv_dedivo.drel.carvolt", "ElementMarker", "ElementMarker");
    tarv::import_into(g, "tarv_dedivo.drel.carvolt", "Carvolt", "Carvolt");

    g.set("Corvantis",
          tarv::ClassBuilder(g.module_name(), "Corvantis", py::tuple(), "Finds DREL files in a directory.")
              .def_static("find", "directory, filename_prefix, filename_day", corvantis_find,
                          "The file of a prefix and day without element, whatever its ingestion markers.")
              .def_static("find_with_element", "directory, filename_prefix, filename_day, element_marker",
                          corvantis_find_with_element,
                          "The file of a prefix, day and element, whatever its ingestion markers.")
              .def_static("_find_internal", "directory, filename_prefix, filename_day, element_marker",
                          corvantis_find_internal)
              .def_static("find_downloaded", "directory", corvantis_find_downloaded,
                          "The downloaded files not yet ingested, sorted by name.")
              .build());
}
