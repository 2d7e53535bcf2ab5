// Comparison of two replica folders: trees of daily CSV files whose names carry their
// day. Each folder is scanned into a map from relative path to FileInfo, optionally
// keeping only the days of a range, and the two maps are compared by path and size.
// File contents are never read.
#include "tarv/tarv.hpp"

#include <datetime.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using tarv::borrow;
using tarv::call;
using tarv::getattr;
using tarv::steal;

// Module-wide table of the names this extension defines or imports; every later lookup such as
// g[TARV_NAME("os")] reads it at call time, so a name a caller rebinds takes effect on the next
// call.
tarv::Globals g;

// What this module made or imported at load, remembered by identity. While the module's
// names still hold these objects, the scan walks the tree, reads sizes, tests days and makes
// records in native code with exactly the results of the general steps; a name that a caller
// replaced goes the general way.
struct Made {
    tarv::Original os, walk, stat;
    // Both are compared against the current module entries, so replacing either one makes callers
    // fall back to calling whatever now sits under that name.
    tarv::Original is_within_date_range, scan_replica_folder;
    // Each dataclass is kept with its generated __init__, so record() can build instances without
    // a Python-level call only while neither has been replaced.
    tarv::Original file_info, file_info_init, file_difference, file_difference_init;
} made;

// `a OP b` as the interpreter evaluates it; two plain dates are ordered directly.
bool compare(PyObject *a, PyObject *b, int op) {
    // Only exact date objects take this path; datetime values and date subclasses go through the
    // interpreter, whose ordering may differ.
    if ((op == Py_LT || op == Py_GT) && PyDate_CheckExact(a) && PyDate_CheckExact(b)) {
        // Packs a date into one integer with the day in bits 0 to 4, the month in bits 5 to 8 and
        // the year above. Day at most 31 and month at most 12 fit their fields, so integer order
        // equals calendar order; for example 2024-03-05 gives 2024*512 + 3*32 + 5 = 1036389.
        long x = (long(PyDateTime_GET_YEAR(a)) << 9) | (PyDateTime_GET_MONTH(a) << 5) | PyDateTime_GET_DAY(a);
        long y = (long(PyDateTime_GET_YEAR(b)) << 9) | (PyDateTime_GET_MONTH(b) << 5) | PyDateTime_GET_DAY(b);
        return op == Py_LT ? x < y : x > y;
    }
    // The result is tested for truth, so a comparison returning a non-bool object still decides;
    // an exception from the comparison propagates.
    return tarv::truthy(steal(PyObject_RichCompare(a, b, op)));
}

// ---- is_within_date_range ----

bool within_date_range(PyObject *file_date, PyObject *start_date, PyObject *end_date) {
    // With no bounds, every file passes, including one whose name yielded no date.
    if (start_date == Py_None && end_date == Py_None) return true;
    // A file without a date fails as soon as any bound is given.
    if (file_date == Py_None) return false;
    // Bounds are inclusive: a file dated exactly on start_date or end_date is kept, since only
    // strictly before or strictly after rejects.
    if (start_date != Py_None && compare(file_date, start_date, Py_LT)) return false;
    if (end_date != Py_None && compare(file_date, end_date, Py_GT)) return false;
    return true;
}

// Arguments are read by name from tarv::Args, so keyword and positional calls resolve the same
// way.
py::object is_within_date_range(const tarv::Args &a) {
    return py::bool_(within_date_range(a["file_date"].ptr(), a["start_date"].ptr(), a["end_date"].ptr()));
}

// ---- scan_replica_folder ----

// How one scan does its per-file steps, decided when it starts.
struct Steps {
    bool native_walk = false;      // os, os.walk and os.stat are the ones imported at load
    bool native_range = false;     // is_within_date_range is this module's own
};

// A record as `cls(values...)` makes it. For this module's own dataclass with its generated
// `__init__`, that is `object.__new__(cls)` with each field set in order, done here directly.
py::object record(py::handle cls, const tarv::Original &own, const tarv::Original &own_init,
                  std::initializer_list<std::pair<PyObject *, py::handle>> fields) {
    // An empty result means cls or its __init__ is no longer this module's own, and the class is
    // then called like any callable.
    py::object made_here = tarv::new_plain_instance(cls, own, own_init);
    if (!made_here) {
        // The leading nullptr slot is what PY_VECTORCALL_ARGUMENTS_OFFSET permits the callee to
        // overwrite temporarily; the real arguments start at argv.data() + 1.
        std::vector<PyObject *> argv{nullptr};
        for (const auto &field : fields) argv.push_back(field.second.ptr());
        // Field values are passed positionally in the order listed, which matches the dataclass
        // field order in PYBIND11_MODULE.
        return steal(PyObject_Vectorcall(cls.ptr(), argv.data() + 1, fields.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
    }
    // Fields are set in declaration order, as the generated __init__ would assign them.
    for (const auto &field : fields) tarv::setattr(made_here, field.first, field.second);
    return made_here;
}

bool in_range(const Steps &steps, PyObject *day, PyObject *start_date, PyObject *end_date) {
    if (steps.native_range) return within_date_range(day, start_date, end_date);
    // A replaced is_within_date_range is called with positional arguments and its result tested
    // for truth.
    return tarv::truthy(call(g[TARV_NAME("is_within_date_range")], borrow(day), borrow(start_date), borrow(end_date)));
}

// Stores the FileInfo of one kept file in the map under its relative path.
void keep(PyObject *file_map, py::handle relative, py::handle absolute, py::handle size,
          py::handle day) {
    // A later file with the same relative path replaces the earlier record in the map.
    py::object info = record(g[TARV_NAME("FileInfo")], made.file_info, made.file_info_init,
                             {{TARV_NAME("relative_path"), relative},
                              {TARV_NAME("absolute_path"), absolute},
                              {TARV_NAME("size"), size},
                              {TARV_NAME("date"), day}});
    // PyDict_SetItem hashes the key and can raise, so a nonzero return is turned into a C++
    // exception carrying the Python error.
    if (PyDict_SetItem(file_map, relative.ptr(), info.ptr()) != 0) throw py::error_already_set();
}

// Bytes from the file system are decoded with the interpreter's file-system encoding and error
// handler, so undecodable names round-trip the way os functions return them.
py::object decode(const std::string &bytes) {
    return steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The match is case-sensitive: "DAY.CSV" is skipped, as str.endswith(".csv") would skip it in
// scan_general.
bool ends_with_csv(const std::string &name) {
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
}

// The walk in native code: names are tested for ".csv" as bytes (the file-system encoding
// keeps ASCII as is), and the sizes of a directory's kept files are read together, with
// the interpreter lock released.
void scan_native(const Steps &steps, PyObject *file_map, const std::string &top, PyObject *start_date,
                 PyObject *end_date) {
    // Remembers which entry of dir.files was kept, so sizes can be read by name after the
    // filtering pass.
    struct Kept {
        size_t index;
        py::object name, day;
    };
    tarv::walk_tree(top, [&](const tarv::WalkedDir &dir) {
        // Checked once per directory so a pending signal such as KeyboardInterrupt stops a long
        // walk instead of waiting for it to finish.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        std::vector<Kept> kept;
        for (size_t i = 0; i < dir.files.size(); ++i) {
            // Files are filtered before any size is read, so only kept files reach the status
            // calls.
            if (!ends_with_csv(dir.files[i])) continue;
            py::object name = decode(dir.files[i]);
            // The date is taken from the bare file name, not the path, and looked up through the
            // module each time, so a replaced extractor is honoured.
            py::object day = call(g[TARV_NAME("extract_date_from_filename")], name);
            if (!in_range(steps, day.ptr(), start_date, end_date)) continue;
            kept.push_back({i, std::move(name), std::move(day)});
        }
        if (kept.empty()) return;
        std::vector<long long> sizes(kept.size());
        {
            // Only C++ strings and dir.fd are touched inside this block; no Python object may be
            // used while the lock is released.
            py::gil_scoped_release unlocked;
            for (size_t k = 0; k < kept.size(); ++k) sizes[k] = tarv::size_at(dir.fd, dir.files[kept[k].index]);
        }
        // A directory path that already ends in '/' (such as a root of "/") gets no second
        // separator; an empty path is used as is.
        const bool joined = dir.path.empty() || dir.path.back() == '/';
        py::object absolute_prefix = decode(joined ? dir.path : dir.path + "/");
        // The relative prefix is concatenated with the name directly, with no separator added
        // here; files directly under the top have an empty relative part and use the bare name.
        py::object relative_prefix = decode(dir.relative);
        for (size_t k = 0; k < kept.size(); ++k) {
            py::object relative = dir.relative.empty()
                                      ? kept[k].name
                                      : steal(PyUnicode_Concat(relative_prefix.ptr(), kept[k].name.ptr()));
            py::object absolute = steal(PyUnicode_Concat(absolute_prefix.ptr(), kept[k].name.ptr()));
            // A negative size becomes 0, the same size scan_general records when os.stat raises
            // OSError.
            py::object size = steal(PyLong_FromLongLong(sizes[k] < 0 ? 0 : sizes[k]));
            keep(file_map, relative, absolute, size, kept[k].day);
        }
    });
}

// The walk through the module's `os`, step by step as the interpreter would run it.
void scan_general(const Steps &steps, PyObject *file_map, py::handle base_path, PyObject *start_date,
                  PyObject *end_date) {
    py::object os = g[TARV_NAME("os")];
    py::object os_path = getattr(os, TARV_NAME("path"));
    py::str csv(".csv");
    // Each step of os.walk must unpack into exactly three items, as "root, dirs, files" would; the
    // messages below are the interpreter's own unpacking errors.
    for (py::handle step : getattr(os, TARV_NAME("walk"))(base_path)) {
        py::tuple visited(py::reinterpret_borrow<py::object>(step));
        if (visited.size() != 3)
            throw py::value_error(visited.size() > 3 ? "too many values to unpack (expected 3)"
                                                     : "not enough values to unpack (expected 3, got " +
                                                           std::to_string(visited.size()) + ")");
        py::object root = visited[0];
        for (py::handle name : visited[2]) {
            // endswith goes through the object's own method, so names of a str subclass behave as
            // they would in Python.
            if (!tarv::endswith(name, csv)) continue;
            py::object file_path = tarv::call_method(os_path, TARV_NAME("join"), root, name);
            // The relative path is computed before the date test, so os.path.relpath runs even for
            // files later rejected by the range.
            py::object relative = tarv::call_method(os_path, TARV_NAME("relpath"), file_path, base_path);
            py::object day = call(g[TARV_NAME("extract_date_from_filename")], name);
            if (!in_range(steps, day.ptr(), start_date, end_date)) continue;
            py::object size;
            try {
                size = getattr(tarv::call_method(os, TARV_NAME("stat"), file_path), TARV_NAME("st_size"));
            } catch (py::error_already_set &e) {
                // Only OSError, for example a file removed between listing and stat, is absorbed
                // as size 0; any other error propagates.
                if (!e.matches(PyExc_OSError)) throw;
                size = py::int_(0);
            }
            keep(file_map, relative, file_path, size, day);
        }
    }
}

py::object scan_replica_folder(py::handle base_path, PyObject *start_date, PyObject *end_date) {
    py::dict file_map;
    // base_path must have an exists() method, as a pathlib.Path does; a folder that does not exist
    // scans as an empty dict without touching os.
    if (!tarv::truthy(tarv::call_method(base_path, TARV_NAME("exists")))) return std::move(file_map);

    Steps steps;
    py::object os = g[TARV_NAME("os")];
    // The native walk needs the module's os and both of its functions unchanged, since it
    // reproduces their behaviour.
    steps.native_walk = made.os.is(os) && made.walk.is(getattr(os, TARV_NAME("walk"))) &&
                        made.stat.is(getattr(os, TARV_NAME("stat")));
    // Decided once per scan, so a rebinding during the scan does not switch the per-file test
    // midway.
    steps.native_range = made.is_within_date_range.in_place();

    py::object top;
    if (steps.native_walk) {
        top = steal(PyOS_FSPath(base_path.ptr()));
        // A path whose os.fspath form is bytes, or a str subclass, falls back to the general walk.
        steps.native_walk = PyUnicode_CheckExact(top.ptr());
    }
    if (steps.native_walk) {
        py::object encoded = steal(PyUnicode_EncodeFSDefault(top.ptr()));
        std::string top_bytes(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
        // Raises the same ValueError os functions raise for a path containing a NUL byte.
        if (top_bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
        // The audit event `os.walk` raises, with its default arguments.
        if (PySys_Audit("os.walk", "OOOO", top.ptr(), Py_True, Py_None, Py_False) != 0) throw py::error_already_set();
        // On this path os.walk is never called, so the audit hook above is what keeps the audit
        // trail equivalent.
        scan_native(steps, file_map.ptr(), top_bytes, start_date, end_date);
    } else {
        scan_general(steps, file_map.ptr(), base_path, start_date, end_date);
    }
    return std::move(file_map);
}

py::object scan_replica_folder_entry(const tarv::Args &a) {
    return scan_replica_folder(a["base_path"], a["start_date"].ptr(), a["end_date"].ptr());
}

// ---- compare_replicas ----

// The scan's map as a plain dict (another mapping is copied through its keys).
py::object as_dict(py::handle scanned) {
    // The common case, when the scan is this module's own, reuses the dict with no copy.
    if (PyDict_CheckExact(scanned.ptr())) return borrow(scanned.ptr());
    py::object copy = steal(PyDict_New());
    // Merging with override set copies any mapping that has keys() and item access; later
    // duplicates overwrite earlier ones.
    if (PyDict_Merge(copy.ptr(), scanned.ptr(), 1) != 0) throw py::error_already_set();
    return copy;
}

py::object sorted_keys(py::handle files) {
    py::object keys = steal(PyDict_Keys(files.ptr()));
    // Sorting puts results in ascending path order; keys that cannot be ordered against each other
    // raise TypeError here.
    if (PyList_Sort(keys.ptr()) != 0) throw py::error_already_set();
    return keys;
}

// The relative paths of `files` that `other` lacks, ascending, mapped to their records.
py::list only_in(py::handle files, py::handle other) {
    py::list only;
    py::object keys = sorted_keys(files);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject *path = PyList_GET_ITEM(keys.ptr(), i);
        // Membership in the other map is tested by key only; the records themselves are not
        // compared.
        int present = PyDict_Contains(other.ptr(), path);
        if (present < 0) throw py::error_already_set();
        if (present) continue;
        // The key came from this same dict, so a missing entry can only arise from an error, which
        // is raised.
        PyObject *info = PyDict_GetItemWithError(files.ptr(), path);
        if (info == nullptr) throw py::error_already_set();
        only.append(borrow(info));
    }
    return only;
}

py::object compare_replicas(const tarv::Args &a) {
    const py::object &folder_1 = a["folder_1"], &folder_2 = a["folder_2"];
    const py::object &start_date = a["start_date"], &end_date = a["end_date"];
    py::object scan = g[TARV_NAME("scan_replica_folder")];
    py::object scanned_1, scanned_2;
    // Both folders use the same scan, either the native one called directly or the replaced
    // callable with positional arguments.
    if (made.scan_replica_folder.is(scan)) {
        scanned_1 = scan_replica_folder(folder_1, start_date.ptr(), end_date.ptr());
        scanned_2 = scan_replica_folder(folder_2, start_date.ptr(), end_date.ptr());
    } else {
        scanned_1 = call(scan, folder_1, start_date, end_date);
        scanned_2 = call(scan, folder_2, start_date, end_date);
    }
    // Converted after both scans, so a custom scan result of another mapping type is copied once.
    py::object files_1 = as_dict(scanned_1), files_2 = as_dict(scanned_2);

    py::list only_in_folder_1 = only_in(files_1, files_2);
    py::list only_in_folder_2 = only_in(files_2, files_1);

    py::object difference_class = g[TARV_NAME("FileDifference")];
    py::list different_files;
    long long identical_files = 0;
    py::object keys = sorted_keys(files_1);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject *path = PyList_GET_ITEM(keys.ptr(), i);
        // Paths absent from the second map were already collected in only_in_folder_1 and are
        // skipped here; only a lookup error is raised.
        PyObject *info_2 = PyDict_GetItemWithError(files_2.ptr(), path);
        if (info_2 == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object held_2 = borrow(info_2);
        PyObject *info_1 = PyDict_GetItemWithError(files_1.ptr(), path);
        if (info_1 == nullptr) throw py::error_already_set();
        py::object size_1 = getattr(info_1, TARV_NAME("size")), size_2 = getattr(held_2, TARV_NAME("size"));
        // Files count as identical when their sizes compare equal, even if their contents differ,
        // because contents are never read.
        if (!compare(size_1.ptr(), size_2.ptr(), Py_NE)) {
            ++identical_files;
            continue;
        }
        // The difference is second minus first: sizes 100 and 130 give size_diff 30, sizes 130 and
        // 100 give -30.
        py::object size_diff = steal(PyNumber_Subtract(size_2.ptr(), size_1.ptr()));
        different_files.append(record(difference_class, made.file_difference, made.file_difference_init,
                                      {{TARV_NAME("relative_path"), path},
                                       {TARV_NAME("size_1"), size_1},
                                       {TARV_NAME("size_2"), size_2},
                                       {TARV_NAME("size_diff"), size_diff}}));
    }

    // Totals come from the scans' own results, before conversion, so a custom mapping reports its
    // own length.
    py::int_ total_files_1(py::len(scanned_1)), total_files_2(py::len(scanned_2));
    return call(g[TARV_NAME("ComparisonReport")], only_in_folder_1, only_in_folder_2, different_files,
                py::int_(identical_files), total_files_1, total_files_2);
}

// A dataclass of this module: no base, the fields in order with their declared types.
py::object make_dataclass(const char *name, const char *doc,
                          std::initializer_list<std::pair<const char *, py::object>> fields) {
    py::dict annotations;
    for (const auto &field : fields) annotations[field.first] = field.second;
    py::object cls =
        tarv::ClassBuilder(g.module_name(), name, py::tuple(), doc).attr("__annotations__", annotations).build();
    // The dataclass decorator reads __annotations__ in insertion order to generate __init__, so
    // the listed order is the positional order every caller of the class uses.
    return g["dataclass"](cls);
}

}  // namespace

PYBIND11_MODULE(nestary, m) {
    // Must run before any PyDate_CheckExact or PyDateTime_GET_* use in compare; it leaves
    // PyDateTimeAPI null with an error set on failure.
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    g.bind(m);
    tarv::import_into(g, "os", nullptr, "os");
    tarv::import_into(g, "dataclasses", "dataclass", "dataclass");
    tarv::import_into(g, "datetime", "date", "date");
    tarv::import_into(g, "pathlib", "Path", "Path");
    tarv::import_into(g, "typing", "Dict", "Dict");
    tarv::import_into(g, "typing", "List", "List");
    tarv::import_into(g, "typing", "Optional", "Optional");
    tarv::import_into(g, "tarv_dedivo.profile_logs.replicas.replica_missing_file_utils", "extract_date_from_filename",
                      "extract_date_from_filename");
    const std::string module = g.module_name();

    // Looked up through the module table, so these resolve to the builtin str and int used as
    // field annotations.
    py::object str = g["str"], integer = g["int"];
    py::object file_info = make_dataclass("FileInfo", "Information about a file for comparison.",
                                       {{"relative_path", str},
                                        {"absolute_path", str},
                                        {"size", integer},
                                        {"date", g["Optional"][g["date"]]}});
    g.set("FileInfo", file_info);
    py::object file_difference = make_dataclass("FileDifference", "Represents a difference between two files.",
                                             {{"relative_path", str},
                                              {"size_1", integer},
                                              {"size_2", integer},
                                              {"size_diff", integer}});
    g.set("FileDifference", file_difference);
    g.set("ComparisonReport",
          make_dataclass("ComparisonReport", "Report containing comparison results.",
                      {{"only_in_folder_1", g["List"][file_info]},
                       {"only_in_folder_2", g["List"][file_info]},
                       {"different_files", g["List"][file_difference]},
                       {"identical_files", integer},
                       {"total_files_1", integer},
                       {"total_files_2", integer}}));

    py::object within = tarv::function(
        module, "is_within_date_range", "file_date, start_date, end_date", is_within_date_range,
        "Check if a file date is within the specified date range.\n\n"
        "Both bounds are inclusive; a bound of None is open. A file without a date passes only\n"
        "when neither bound is given.");
    g.set("is_within_date_range", within);
    py::object scan = tarv::function(
        module, "scan_replica_folder", "base_path, start_date=None, end_date=None", scan_replica_folder_entry,
        "Scan a replica folder and build a map of relative paths to FileInfo.\n\n"
        "Only '.csv' files whose name date is within the range are kept; a missing folder\n"
        "scans as empty, and a file whose status cannot be read has size 0.");
    g.set("scan_replica_folder", scan);
    g.set("compare_replicas",
          tarv::function(module, "compare_replicas", "folder_1, folder_2, start_date=None, end_date=None",
                         compare_replicas,
                         "Compare two replica folders and generate a comparison report.\n\n"
                         "Files are matched by relative path and compared by size alone."));

    // Remembered for the identity checks of the native steps.
    made.os = tarv::Original(g, "os");
    // Recorded only after the imports, so these identities are exactly what the module table holds
    // at load.
    made.walk = tarv::Original(g["os"].attr("walk"));
    made.stat = tarv::Original(g["os"].attr("stat"));
    // Recorded after g.set so the identities match the function objects callers actually see.
    made.is_within_date_range = tarv::Original(g, "is_within_date_range");
    made.scan_replica_folder = tarv::Original(g, "scan_replica_folder");
    made.file_info = tarv::Original(file_info);
    made.file_info_init = tarv::Original(file_info.attr("__init__"));
    made.file_difference = tarv::Original(file_difference);
    made.file_difference_init = tarv::Original(file_difference.attr("__init__"));
}
