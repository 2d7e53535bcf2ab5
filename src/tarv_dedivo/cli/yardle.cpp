// The missing daily files tool: reports, per plot folder of a replica tree, the days of a
// range without a daily file, consecutive days grouped into ranges. Exit code 0 when
// nothing is missing, 1 when something is (or on a keyboard interrupt or a failure),
// 2 when the root folder does not exist or the command line is wrong.
#include "tarv/tarv.hpp"

#include <vector>

namespace {

using tarv::joined;
using tarv::shown;
using tarv::steal;

// Namespace of this module. The registered functions look up their helpers and imports through it
// at call time.
tarv::Globals g;

const char *const kDoc =
    "\n"
    "Replica Missing Files Checker Script\n"
    "\n"
    "This script scans a directory structure for missing daily files within a specified date range.\n"
    "It expects a structure like:\n"
    "    Root\n"
    "    |-- Plot-01.C\n"
    "    |   |-- EML...-A-20251101.csv\n"
    "    |   |-- ...\n"
    "\n"
    "Usage:\n"
    "    python -m tarv_dedivo.cli.yardle <root_dir> <start_date> <end_date>\n";

const std::string kEqualsRule(80, '=');

void print(py::handle line) { tarv::print_line(g, line); }
void print(const std::string &line) { tarv::print_line(g, line); }
void print() { tarv::print_line(g); }

// Serves as argparse's type= converter. check_str rejects non-str input, and parse_day_argument
// parses the day text.
py::object valid_date(const tarv::Args &a) {
    return tarv::parse_day_argument(g, tarv::check_str(a["date_str"], "date_str"));
}

py::object check_missing_files_with_validation(const tarv::Args &a) {
    const py::object &root_path = a["root_path"];
    // A missing root prints an error and calls sys.exit(2). The return after it runs only if
    // sys.exit returned.
    if (!tarv::truthy(root_path.attr("exists")())) {
        print(joined({py::str("Error: Root folder does not exist: "), root_path}));
        g["sys"].attr("exit")(2);
        return py::none();
    }
    py::object missing = g["check_missing_files"](root_path, a["start_date"], a["end_date"]);
    // The result must be exactly a dict or None. A dict subclass also raises a TypeError that
    // names its type.
    if (!missing.is_none() && !PyDict_CheckExact(missing.ptr()))
        throw py::type_error("check_missing_files returned " + tarv::type_name(missing) + ", expected dict or None");
    return missing;
}

// Whole days from `earlier` to `later`: `(later - earlier).days`.
py::object days_between(py::handle earlier, py::handle later) {
    // A day and the day two after it give 2. Consecutive days give 1.
    return steal(PyNumber_Subtract(later.ptr(), earlier.ptr())).attr("days");
}

// The ranges of a day list: runs of days each one day after the previous one.
std::vector<py::str> ranges(py::handle days) {
    // The days are copied into a list. A single day is shown alone, with no " to ".
    py::list listed = py::list(py::reinterpret_borrow<py::object>(days));
    std::vector<py::str> texts;
    if (listed.size() == 1) {
        texts.push_back(shown(listed[0]));
        return texts;
    }
    auto close = [&](py::handle start, py::handle end) {
        if (start.equal(end)) texts.push_back(shown(start));
        else texts.push_back(joined({shown(start), py::str(" to "), shown(end)}));
    };
    py::object start = listed[0], previous = listed[0];
    py::int_ one(1);
    for (size_t i = 1; i < listed.size(); ++i) {
        py::object day = listed[i];
        // Only a gap of more than one day closes a run. Days d, d+1, d+2 and d+5 give "d to d+2"
        // and "d+5". A repeated day, with gap 0, stays in the current run.
        if (days_between(previous, day) > one) {
            close(start, previous);
            start = day;
        }
        previous = day;
    }
    close(start, previous);
    return texts;
}

py::object print_report(const tarv::Args &a) {
    // The argument must be a dict. An empty one prints the success message and nothing else.
    py::dict missing_map = tarv::check_dict(a["missing_map"], "missing_map");
    print();
    print(kEqualsRule);
    print("MISSING FILES REPORT");
    print(kEqualsRule);
    print(joined({py::str("Date Range: "), shown(a["start_date"]), py::str(" to "), shown(a["end_date"])}));
    if (missing_map.size() == 0) {
        print();
        print("SUCCESS: No missing files found in the scanned directories.");
        return py::none();
    }
    print();
    print(joined({py::str("Found missing files in "), py::int_(missing_map.size()), py::str(" directories:")}));
    py::object directories = steal(PyDict_Keys(missing_map.ptr()));
    // The keys are sorted so directories print in order. Keys that cannot be compared make the
    // sort raise.
    if (PyList_Sort(directories.ptr()) != 0) throw py::error_already_set();
    for (py::handle directory : directories) {
        py::object days = missing_map[directory];
        print();
        print(joined({py::str("Directory: "), directory}));
        print(joined({py::str("  Missing "), py::int_(py::len(days)), py::str(" day(s):")}));
        // A directory with an empty day list still prints its count of 0 but prints no ranges.
        if (py::len(days) == 0) continue;
        for (const py::str &range : ranges(days)) print(joined({py::str("    - "), range}));
    }
    return py::none();
}

py::object main_function(const tarv::Args &) {
    py::object parser = g["argparse"].attr("ArgumentParser")(
        py::arg("description") = "Check for missing daily files in a directory structure.");
    py::object add = parser.attr("add_argument");
    add("root_folder", py::arg("type") = g["Path"],
        py::arg("help") = "Root folder to scan (containing Plot-XX subfolders)");
    add("start_date", py::arg("type") = g["valid_date"], py::arg("help") = "Start date (YYYY-MM-DD)");
    add("end_date", py::arg("type") = g["valid_date"], py::arg("help") = "End date (YYYY-MM-DD)");
    py::object arguments = parser.attr("parse_args")();
    py::object start_date = arguments.attr("start_date"), end_date = arguments.attr("end_date");
    // A range that ends before it starts would check no day and report success.
    if (start_date > end_date)
        parser.attr("error")(joined({py::str("start_date "), start_date, py::str(" is after end_date "), end_date}));

    // argparse's error call has already exited for a reversed range. The wrapper may itself exit
    // with code 2 for a missing root.
    py::object missing = g["check_missing_files_with_validation"](arguments.attr("root_folder"), start_date, end_date);
    g["print_report"](missing, start_date, end_date);
    // The exit code is 1 when any directory has missing days and 0 when the map is empty.
    g["sys"].attr("exit")(py::len(missing) > 0 ? 1 : 0);
    return py::none();
}

// Run as a program: `main()`; a keyboard interrupt exits with 1.
py::object run_as_program(const tarv::Args &) {
    // main is called through the globals. exit_on_interrupt handles a keyboard interrupt.
    tarv::exit_on_interrupt(g, [] { g["main"](); });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(yardle, m) {
    m.doc() = kDoc;
    // bind must come first, because every import_into and set below writes into the dict it
    // stores.
    g.bind(m);
    tarv::import_into(g, "argparse", nullptr, "argparse");
    tarv::import_into(g, "sys", nullptr, "sys");
    tarv::import_into(g, "datetime", "datetime", "datetime");
    tarv::import_into(g, "pathlib", "Path", "Path");
    tarv::import_into(g, "tarv_dedivo.profile_logs.replicas.replica_missing_file_utils", "check_missing_files",
                      "check_missing_files");

    const std::string &module = g.module_name();
    // valid_date must be a module global before main runs, because main passes it as the type=
    // converter.
    g.set("valid_date", tarv::function(module, "valid_date", "date_str", valid_date,
                                       "Validate and parse date string in YYYY-MM-DD format."));
    g.set("check_missing_files_with_validation",
          tarv::function(module, "check_missing_files_with_validation", "root_path, start_date, end_date",
                         check_missing_files_with_validation,
                         "Wrapper around check_missing_files that validates root path exists."));
    g.set("print_report", tarv::function(module, "print_report", "missing_map, start_date, end_date", print_report,
                                         "Print the missing files report."));
    // main is registered without a docstring. Its parser is rebuilt on each call.
    g.set("main", tarv::function(module, "main", "", main_function));
    g.set("_main", tarv::function(module, "_main", "", run_as_program, "Run the tool from the command line."));
}
