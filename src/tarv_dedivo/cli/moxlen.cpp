// The replica comparison tool: compares two replica folders of daily CSV files and prints
// a fixed-layout report. Exit code 0 when they agree, 1 when they differ (or on a keyboard
// interrupt), 2 on an error.
#include "tarv/tarv.hpp"

#include <string>

namespace {

using tarv::joined;
using tarv::shown;
using tarv::steal;

// Namespace of this module. The functions registered below look up their helpers and imports
// through it at call time.
tarv::Globals g;

const char *const kDoc =
    "\n"
    "Replica Folder Comparator Script\n"
    "\n"
    "This script compares two replica folders containing CSV files with dated filenames.\n"
    "Files are filtered by an optional date range extracted from the filename pattern:\n"
    "    EML4602913358-A-20210915.csv (where 20210915 is the date YYYYMMDD)\n"
    "\n"
    "Usage:\n"
    "    python -m tarv_dedivo.cli.moxlen <replica_dir_1> <replica_dir_2> [start_date] [end_date]\n"
    "\n"
    "Output Report Sections:\n"
    "    1. Files in folder 1 but not in folder 2\n"
    "    2. Files in folder 2 but not in folder 1\n"
    "    3. Files in both but different (with size difference)\n";

// This becomes the parser's epilog through the USAGE_EXAMPLES global. RawDescriptionHelpFormatter
// keeps its line breaks.
const char *const kUsageExamples =
    "\n"
    "Examples:\n"
    "  Compare all files in two replicas:\n"
    "    python -m tarv_dedivo.cli.moxlen /path/to/replica1 /path/to/replica2\n"
    "\n"
    "  Compare files within a date range:\n"
    "    python -m tarv_dedivo.cli.moxlen /path/to/replica1 /path/to/replica2 2021-09-01 2021-09-30\n";

// Rules 80 characters wide that frame the report headings.
const std::string kEqualsRule(80, '=');
const std::string kDashRule(80, '-');

// Every report line goes through tarv::print_line with this module's globals.
void print(py::handle line) { tarv::print_line(g, line); }
void print(const std::string &line) { tarv::print_line(g, line); }
void print() { tarv::print_line(g); }

// Serves as argparse's type= converter. A non-str argument is rejected by check_str, and the day
// text is parsed by parse_day_argument.
py::object valid_date(const tarv::Args &a) {
    return tarv::parse_day_argument(g, tarv::check_str(a["date_str"], "date_str"));
}

// `value` with `decimals` decimals, as "{:.Nf}" shows a float.
std::string fixed(py::handle value, int decimals) {
    // -1.0 is also a valid result, so only a pending error marks a failed conversion.
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The 'f' format with `decimals` digits gives fixed notation: 1.5 with one decimal is "1.5".
    // The buffer comes from Python's allocator and is freed once copied.
    char *shown = PyOS_double_to_string(number, 'f', decimals, 0, nullptr);
    if (shown == nullptr) throw py::error_already_set();
    std::string result(shown);
    PyMem_Free(shown);
    return result;
}

// The integer value of a size argument as an exact int: an int subclass (a bool too) is
// shown and computed by its value, not by its own text or operators.
py::object size_value(py::handle value, const char *name) {
    py::int_ size = tarv::check_int(value, name);
    // The int type's own nb_int slot is called directly, so a subclass's `__int__` is never used,
    // and True becomes 1.
    return steal(PyLong_Type.tp_as_number->nb_int(size.ptr()));
}

py::object format_size(const tarv::Args &a) {
    py::object size = size_value(a["size_bytes"], "size_bytes");
    py::object magnitude = steal(PyNumber_Absolute(size.ptr()));
    int overflow = 0;
    // Magnitudes beyond long long set overflow and fall through to the MB branch. Negative sizes
    // are compared by magnitude. For example, 500 gives "500 B", 2048 gives "2.0 KB", 3145728
    // gives "3.00 MB", and -2048 gives "-2.0 KB".
    long long absolute = PyLong_AsLongLongAndOverflow(magnitude.ptr(), &overflow);
    if (absolute == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow && absolute < 1024) return joined({size, py::str(" B")});
    if (!overflow && absolute < 1048576)
        return py::str(fixed(steal(PyNumber_TrueDivide(size.ptr(), py::int_(1024).ptr())), 1) + " KB");
    return py::str(fixed(steal(PyNumber_TrueDivide(size.ptr(), py::int_(1048576).ptr())), 2) + " MB");
}

py::object format_size_diff(const tarv::Args &a) {
    py::object size_diff = size_value(a["size_diff"], "size_diff");
    // format_size is found through the globals, so a rebound module-level format_size is the one
    // used.
    py::object formatted = g["format_size"](size_diff);
    // Only positive differences get a "+": 2048 becomes "+2.0 KB". Negative values already carry
    // their minus, and 0 stays "0 B".
    if (size_diff > py::int_(0)) return joined({py::str("+"), formatted});
    return formatted;
}

// The shown path of section 3: whole up to 48 characters, else "..." and its last 45.
py::str shown_path(py::handle relative_path) {
    // Up to 48 characters fit the 50-wide File column. Longer paths keep their tail, where the
    // file name is, so a 60-character path becomes "..." plus its last 45 characters, 48 in all.
    py::str path = shown(relative_path);
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    if (length <= 48) return path;
    return joined({py::str("..."), steal(PyUnicode_Substring(path.ptr(), length - 45, length))});
}

void print_files(py::handle files) {
    // An empty list prints a "(none)" placeholder instead of rows.
    if (py::len(files) == 0) {
        print("  (none)");
        return;
    }
    py::object format_size = g["format_size"];
    for (py::handle info : files)
        print(joined({py::str("  "), info.attr("relative_path"), py::str(" ("), format_size(info.attr("size")),
                      py::str(")")}));
}

void print_section(const char *title, py::handle count) {
    print();
    print(kDashRule);
    // The title ends in "(", so the line reads "SECTION 1: Files only in Folder 1 (3 files)".
    print(joined({py::str(title), count, py::str(" files)")}));
    print(kDashRule);
}

py::object print_report(const tarv::Args &a) {
    const py::object &report = a["report"];
    const py::object &start_date = a["start_date"], &end_date = a["end_date"];
    print();
    print(kEqualsRule);
    print("REPLICA COMPARISON REPORT");
    print(kEqualsRule);
    print();
    print(joined({py::str("Folder 1: "), a["folder_1"]}));
    print(joined({py::str("Folder 2: "), a["folder_2"]}));
    // The date range line appears only when at least one bound was given. A missing bound shows as
    // "any".
    if (!start_date.is_none() || !end_date.is_none()) {
        py::str any("any");
        print(joined({py::str("Date Range: "), start_date.is_none() ? any : shown(start_date), py::str(" to "),
                      end_date.is_none() ? any : shown(end_date)}));
    }
    print();
    print(joined({py::str("Total files in Folder 1: "), report.attr("total_files_1")}));
    print(joined({py::str("Total files in Folder 2: "), report.attr("total_files_2")}));
    print(joined({py::str("Identical files: "), report.attr("identical_files")}));

    py::object only_1 = report.attr("only_in_folder_1"), only_2 = report.attr("only_in_folder_2");
    py::object different = report.attr("different_files");
    // The counts are computed once and reused in the section headings and in the summary.
    py::int_ count_1(py::len(only_1)), count_2(py::len(only_2)), count_different(py::len(different));

    print_section("SECTION 1: Files only in Folder 1 (", count_1);
    print_files(only_1);
    print_section("SECTION 2: Files only in Folder 2 (", count_2);
    print_files(only_2);
    print_section("SECTION 3: Files with differences (", count_different);
    if (py::len(different) == 0) {
        print("  (none)");
    } else {
        // str.format pads the fields to their widths but does not truncate them, so longer paths
        // are shortened by shown_path first.
        py::str row("  {:<50} {:<12} {:<12} {:<12}");
        print(row.format("File", "Size 1", "Size 2", "Diff"));
        print("  -------------------------------------------------- ------------ ------------ ------------");
        py::object format_size = g["format_size"], format_size_diff = g["format_size_diff"];
        for (py::handle difference : different)
            print(row.format(shown_path(difference.attr("relative_path")), format_size(difference.attr("size_1")),
                             format_size(difference.attr("size_2")),
                             format_size_diff(difference.attr("size_diff"))));
    }

    print();
    print(kEqualsRule);
    print("SUMMARY");
    print(kEqualsRule);
    // Identical files do not count. The total is the three difference lists added together.
    size_t total = py::len(only_1) + py::len(only_2) + py::len(different);
    if (total == 0) {
        print("  \u2713 Folders are identical!");
    } else {
        print(joined({py::str("  \u2717 Found "), py::int_(total), py::str(" difference(s):")}));
        if (py::len(only_1) > 0) print(joined({py::str("    - "), count_1, py::str(" file(s) only in Folder 1")}));
        if (py::len(only_2) > 0) print(joined({py::str("    - "), count_2, py::str(" file(s) only in Folder 2")}));
        if (py::len(different) > 0)
            print(joined({py::str("    - "), count_different, py::str(" file(s) with size differences")}));
    }
    print();
    return py::none();
}

py::object make_parser() {
    py::object argparse = g["argparse"];
    // The epilog is read from the module globals, so USAGE_EXAMPLES must be set before main runs.
    py::object parser = argparse.attr("ArgumentParser")(
        py::arg("description") = "Compare two replica folders containing dated CSV files",
        py::arg("epilog") = g["USAGE_EXAMPLES"],
        py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
    py::object add = parser.attr("add_argument");
    add("folder_1", py::arg("type") = g["Path"], py::arg("help") = "Path to the first replica folder");
    add("folder_2", py::arg("type") = g["Path"], py::arg("help") = "Path to the second replica folder");
    // The dates are optional positionals defaulting to None. valid_date converts each one, and
    // argparse reports its errors.
    add("start_date", py::arg("nargs") = "?", py::arg("type") = g["valid_date"], py::arg("default") = py::none(),
        py::arg("help") = "Start date for filtering (YYYY-MM-DD format, optional)");
    add("end_date", py::arg("nargs") = "?", py::arg("type") = g["valid_date"], py::arg("default") = py::none(),
        py::arg("help") = "End date for filtering (YYYY-MM-DD format, optional)");
    return parser;
}

// The guarded steps of `main`: compare, print, and the exit code of the outcome.
py::object compare_and_print(const py::object &folder_1, const py::object &folder_2, const py::object &start_date,
                             const py::object &end_date) {
    // Both steps are called through the globals by keyword, so rebinding compare_replicas or
    // print_report in the module changes what runs.
    py::object report = g["compare_replicas"](py::arg("folder_1") = folder_1, py::arg("folder_2") = folder_2,
                                              py::arg("start_date") = start_date, py::arg("end_date") = end_date);
    g["print_report"](py::arg("report") = report, py::arg("folder_1") = folder_1, py::arg("folder_2") = folder_2,
                      py::arg("start_date") = start_date, py::arg("end_date") = end_date);
    size_t total = py::len(report.attr("only_in_folder_1")) + py::len(report.attr("only_in_folder_2")) +
                   py::len(report.attr("different_files"));
    // Code 1 when any file differs or is unpaired, 0 otherwise. The report travels with the code.
    return py::make_tuple(total > 0 ? 1 : 0, report);
}

py::object main_function(const tarv::Args &) {
    py::object parser = make_parser();
    py::object arguments = parser.attr("parse_args")();
    py::object folder_1 = arguments.attr("folder_1"), folder_2 = arguments.attr("folder_2");
    py::object start_date = arguments.attr("start_date"), end_date = arguments.attr("end_date");

    // A range that ends before it starts would compare nothing and report agreement.
    if (!start_date.is_none() && !end_date.is_none() && start_date > end_date)
        parser.attr("error")(joined({py::str("start_date "), start_date, py::str(" is after end_date "), end_date}));

    // The folders are checked after parsing. A missing folder prints one line and gives code 2
    // with no report and no traceback.
    if (!tarv::truthy(folder_1.attr("exists")())) {
        print(joined({py::str("Error: Folder 1 does not exist: "), folder_1}));
        return py::make_tuple(2, py::none());
    }
    if (!tarv::truthy(folder_2.attr("exists")())) {
        print(joined({py::str("Error: Folder 2 does not exist: "), folder_2}));
        return py::make_tuple(2, py::none());
    }

    // The inner handler turns pybind11's C++ exceptions, such as a type_error from a helper, into
    // pending Python errors, so the outer handler treats both alike.
    try {
        try {
            return compare_and_print(folder_1, folder_2, start_date, end_date);
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        // Only Exception subclasses become code 2. KeyboardInterrupt and SystemExit pass through
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = tarv::exception_of(e);
        tarv::add_traceback_entry(error);  // the printed traceback starts at `main`, which caught it
        print(joined({py::str("Error during comparison: "), error}));
        g["traceback"].attr("print_exception")(error);
        return py::make_tuple(2, py::none());
    }
}

// Run as a program: `main()`, then exit with its code; a keyboard interrupt exits with 1.
py::object run_as_program(const tarv::Args &) {
    // The process exits with the first element of main's tuple. exit_on_interrupt handles a
    // keyboard interrupt.
    tarv::exit_on_interrupt(g, [] {
        py::object outcome = g["main"]();
        g["sys"].attr("exit")(outcome[py::int_(0)]);
    });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(moxlen, m) {
    m.doc() = kDoc;
    // bind comes first, because every import_into and set below writes into the dict it stores.
    g.bind(m);
    tarv::import_into(g, "argparse", nullptr, "argparse");
    tarv::import_into(g, "sys", nullptr, "sys");
    tarv::import_into(g, "traceback", nullptr, "traceback");
    tarv::import_into(g, "datetime", "datetime", "datetime");
    tarv::import_into(g, "pathlib", "Path", "Path");
    tarv::import_into(g, "typing", "Optional", "Optional");
    tarv::import_into(g, "tarv_dedivo.profile_logs.replicas.nestary", "ComparisonReport", "ComparisonReport");
    tarv::import_into(g, "tarv_dedivo.profile_logs.replicas.nestary", "compare_replicas", "compare_replicas");

    // make_parser reads this global as its epilog.
    g.set("USAGE_EXAMPLES", py::str(kUsageExamples));

    const std::string &module = g.module_name();
    // Each function is built with its parameter names and docstring and stored as a module global.
    // valid_date must exist here before main builds its parser.
    g.set("valid_date", tarv::function(module, "valid_date", "date_str", valid_date,
                                       "Validate and parse date string in YYYY-MM-DD format."));
    g.set("format_size",
          tarv::function(module, "format_size", "size_bytes", format_size,
                         "Format byte size to human-readable string."));
    g.set("format_size_diff", tarv::function(module, "format_size_diff", "size_diff", format_size_diff,
                                             "Format size difference with +/- prefix."));
    g.set("print_report",
          tarv::function(module, "print_report", "report, folder_1, folder_2, start_date, end_date", print_report,
                         "Print the comparison report to stdout.\n\n"
                         "Args:\n"
                         "    report: The comparison report to print\n"
                         "    folder_1: Path to folder 1 (for display)\n"
                         "    folder_2: Path to folder 2 (for display)\n"
                         "    start_date: Start date filter (for display)\n"
                         "    end_date: End date filter (for display)"));
    g.set("main", tarv::function(module, "main", "", main_function,
                                 "Main entry point for the replica comparator script.\n\n"
                                 "Returns:\n"
                                 "    Tuple of (exit_code, report) where exit_code is:\n"
                                 "    - 0 if folders are identical\n"
                                 "    - 1 if there are differences\n"
                                 "    - 2 if there was an error"));
    // _main is the command-line entry. It calls main through the globals, then exits.
    g.set("_main", tarv::function(module, "_main", "", run_as_program, "Run the tool from the command line."));
}
