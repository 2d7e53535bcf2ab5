"""The missing daily files tool, `python -m tarv_dedivo.cli.yardle ROOT_FOLDER START_DATE END_DATE`."""

import argparse
import collections
import inspect
from datetime import date
from pathlib import Path

import pytest

from tarv_dedivo.cli import yardle
from tarv_dedivo.profile_logs.replicas import replica_missing_file_utils

MODULE = "tarv_dedivo.cli.yardle"
EQ = "=" * 80


def nov(*days):
    return [date(2025, 11, d) for d in days]


def test_module_texts_and_signatures():
    assert yardle.__doc__ == (
        "\nReplica Missing Files Checker Script\n\n"
        "This script scans a directory structure for missing daily files within a specified date range.\n"
        "It expects a structure like:\n    Root\n    |-- Plot-01.C\n    |   |-- EML...-A-20251101.csv\n    |   |-- ...\n\n"
        "Usage:\n    python -m tarv_dedivo.cli.yardle <root_dir> <start_date> <end_date>\n"
    )
    assert str(inspect.signature(yardle.check_missing_files_with_validation)) == "(root_path, start_date, end_date)"
    assert str(inspect.signature(yardle.print_report)) == "(missing_map, start_date, end_date)"
    assert yardle.check_missing_files is replica_missing_file_utils.check_missing_files


@pytest.mark.parametrize("text, day", [("2025-11-01", date(2025, 11, 1)), ("2024-2-29", date(2024, 2, 29))])
def test_valid_date(text, day):
    assert yardle.valid_date(text) == day


@pytest.mark.parametrize("text", ["2025-02-29", "2025-11-01T00:00", "November"])
def test_valid_date_refusals(text):
    with pytest.raises(argparse.ArgumentTypeError, match=f"^Invalid date format: {text}. Use YYYY-MM-DD$"):
        yardle.valid_date(text)
    with pytest.raises(TypeError, match="Argument 'date_str' has incorrect type"):
        yardle.valid_date(None)


# ---- the report ----


def printed(capsys, missing, start=date(2025, 11, 1), end=date(2025, 11, 30)):
    yardle.print_report(missing, start, end)
    return capsys.readouterr().out


@pytest.mark.parametrize(
    "days, ranges",
    [
        (nov(3, 4, 5, 9), ["2025-11-03 to 2025-11-05", "2025-11-09"]),
        (nov(7), ["2025-11-07"]),
        (nov(7, 9), ["2025-11-07", "2025-11-09"]),
        (nov(7, 8), ["2025-11-07 to 2025-11-08"]),
        (nov(1, 3, 4, 30), ["2025-11-01", "2025-11-03 to 2025-11-04", "2025-11-30"]),
        ([date(2025, 12, 31), date(2026, 1, 1)], ["2025-12-31 to 2026-01-01"]),
        (nov(9, 3), ["2025-11-09 to 2025-11-03"]),  # not ascending: not reordered, one run
        (tuple(nov(1, 2)), ["2025-11-01 to 2025-11-02"]),
    ],
)
def test_missing_days_grouped_into_ranges(capsys, days, ranges):
    lines = printed(capsys, {"root/Plot-01.C": days}).splitlines()
    assert lines[5:10] == ["", "Found missing files in 1 directories:", "", "Directory: root/Plot-01.C", f"  Missing {len(days)} day(s):"]
    assert lines[10:] == ["    - " + text for text in ranges]


def test_whole_report_with_directories_in_order(capsys):
    missing = {"root/b": nov(2), "root/B": [], "root/a": nov(1, 2, 3)}
    assert printed(capsys, missing) == "\n".join(
        [
            "",
            EQ,
            "MISSING FILES REPORT",
            EQ,
            "Date Range: 2025-11-01 to 2025-11-30",
            "",
            "Found missing files in 3 directories:",
            "",
            "Directory: root/B",
            "  Missing 0 day(s):",
            "",
            "Directory: root/a",
            "  Missing 3 day(s):",
            "    - 2025-11-01 to 2025-11-03",
            "",
            "Directory: root/b",
            "  Missing 1 day(s):",
            "    - 2025-11-02",
        ]
    ) + "\n"


def test_nothing_missing(capsys):
    assert printed(capsys, {}, date(2025, 11, 3), date(2025, 11, 1)) == "\n".join(
        ["", EQ, "MISSING FILES REPORT", EQ, "Date Range: 2025-11-03 to 2025-11-01", "",
         "SUCCESS: No missing files found in the scanned directories."]
    ) + "\n"


@pytest.mark.parametrize("missing", [None, [], collections.OrderedDict(), collections.defaultdict(list)])
def test_print_report_takes_only_a_plain_map(capsys, missing):
    with pytest.raises(TypeError, match="Argument 'missing_map' has incorrect type"):
        yardle.print_report(missing, date(2025, 11, 1), date(2025, 11, 2))
    assert capsys.readouterr().out == ""


# ---- the root folder check ----


@pytest.mark.parametrize("result", [{}, {"x": nov(1)}, None])
def test_validation_passes_the_map_on(tmp_path, monkeypatch, result):
    calls = []
    monkeypatch.setattr(yardle, "check_missing_files", lambda *args: calls.append(args) or result)
    assert yardle.check_missing_files_with_validation(tmp_path, date(2025, 11, 3), date(2025, 11, 1)) is result
    assert calls == [(tmp_path, date(2025, 11, 3), date(2025, 11, 1))]  # by position, unchanged


def test_validation_refuses_a_result_that_is_no_map(tmp_path, monkeypatch):
    monkeypatch.setattr(yardle, "check_missing_files", lambda *args: [("x", nov(1))])
    with pytest.raises(TypeError, match="check_missing_files returned list"):
        yardle.check_missing_files_with_validation(tmp_path, date(2025, 11, 1), date(2025, 11, 2))


def test_validation_ends_the_process_for_a_missing_root(tmp_path, capsys):
    with pytest.raises(SystemExit) as ended:
        yardle.check_missing_files_with_validation(tmp_path / "gone", date(2025, 11, 1), date(2025, 11, 2))
    assert ended.value.code == 2
    assert capsys.readouterr().out == f"Error: Root folder does not exist: {tmp_path / 'gone'}\n"


# ---- the program ----


@pytest.fixture
def tree(tmp_path, make_tree):
    make_tree(
        tmp_path / "root",
        {
            "Plot-01.C/EML1-A-20251101.csv": 1,
            "Plot-01.C/EML1-A-20251102.csv": 1,
            "Plot-01.C/EML1-A-20251106.csv": 1,
            "Plot-02.C/EML2-A-20251101.csv": 1,
            "Plot-02.C/EML2-A-20251102.csv": 1,
            "Plot-02.C/EML2-A-20251103.csv": 1,
        },
    )
    (tmp_path / "plain").write_text("")
    return tmp_path


def test_missing_days_exit_1_with_the_whole_report(tree, run_tool):
    done = run_tool(MODULE, "root", "2025-11-01", "2025-11-09", cwd=tree)
    assert (done.returncode, done.stderr) == (1, "")
    assert done.stdout == "\n".join(
        [
            "",
            EQ,
            "MISSING FILES REPORT",
            EQ,
            "Date Range: 2025-11-01 to 2025-11-09",
            "",
            "Found missing files in 2 directories:",
            "",
            "Directory: root/Plot-01.C",
            "  Missing 6 day(s):",
            "    - 2025-11-03 to 2025-11-05",
            "    - 2025-11-07 to 2025-11-09",
            "",
            "Directory: root/Plot-02.C",
            "  Missing 6 day(s):",
            "    - 2025-11-04 to 2025-11-09",
        ]
    ) + "\n"


@pytest.mark.parametrize("start, end", [("2025-11-01", "2025-11-02"), ("2025-11-02", "2025-11-02")])
def test_nothing_missing_exits_0(tree, run_tool, start, end):
    done = run_tool(MODULE, "root", start, end, cwd=tree)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.endswith(f"Date Range: {start} to {end}\n\nSUCCESS: No missing files found in the scanned directories.\n")


def test_missing_root_exits_2_without_a_report(tree, run_tool):
    done = run_tool(MODULE, "missing", "2025-11-01", "2025-11-02", cwd=tree)
    assert (done.returncode, done.stdout, done.stderr) == (2, "Error: Root folder does not exist: missing\n", "")


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing", "2025-02-29", "2025-11-02"], "argument start_date: Invalid date format: 2025-02-29. Use YYYY-MM-DD"),
        (["missing", "2025-11-01"], "the following arguments are required: end_date"),
        (["missing", "2025-11-01", "2025-11-02", "extra"], "unrecognized arguments: extra"),
        (["missing", "2025-11-09", "2025-11-01"], "start_date 2025-11-09 is after end_date 2025-11-01"),
        (["missing", "2026-01-01", "2025-12-31"], "start_date 2026-01-01 is after end_date 2025-12-31"),
    ],
)
def test_command_line_errors_exit_2_before_the_root_is_looked_at(tree, command_line_error, args, message):
    assert command_line_error(MODULE, *args, cwd=tree) == message


def test_help_texts(run_tool):
    done = run_tool(MODULE, "-h")
    assert done.returncode == 0
    assert done.stdout.startswith("usage: python -m tarv_dedivo.cli.yardle [-h] root_folder start_date end_date\n")
    for text in (
        "Check for missing daily files in a directory structure.",
        "  root_folder  Root folder to scan (containing Plot-XX subfolders)\n",
        "  start_date   Start date (YYYY-MM-DD)\n",
    ):
        assert text in done.stdout


def test_a_failing_check_exits_1_with_the_traceback(tree, run_tool):
    done = run_tool(MODULE, "plain", "2025-11-01", "2025-11-02", cwd=tree)  # a file, not a folder tree
    assert (done.returncode, done.stdout) == (1, "")
    assert "Traceback (most recent call last):" in done.stderr
    assert done.stderr.rstrip().endswith("NotADirectoryError: [Errno 20] Not a directory: 'plain'")


def test_keyboard_interrupt_exits_1(tree, run_tool):
    setup = (
        "import os, signal\nfrom tarv_dedivo.profile_logs.replicas import replica_missing_file_utils as utils\n"
        "utils.check_missing_files = lambda *args: os.kill(os.getpid(), signal.SIGINT)\n"
    )
    done = run_tool(MODULE, "root", "2025-11-01", "2025-11-02", cwd=tree, setup=setup)
    assert (done.returncode, done.stdout, done.stderr) == (1, "\nKeyboardInterrupt: Operation cancelled by user.\n", "")


def test_main_always_ends_the_process(tree, monkeypatch, capsys):
    monkeypatch.chdir(tree)
    monkeypatch.setattr("sys.argv", ["yardle", str(Path("root")), "2025-11-01", "2025-11-01"])
    with pytest.raises(SystemExit) as ended:
        yardle.main()
    assert ended.value.code == 0
    assert capsys.readouterr().out.endswith("SUCCESS: No missing files found in the scanned directories.\n")


def test_a_reversed_range_is_refused_before_the_root_is_looked_at(monkeypatch, capsys):
    monkeypatch.setattr(yardle, "check_missing_files_with_validation", lambda *args: pytest.fail("checked"))
    monkeypatch.setattr("sys.argv", ["yardle", "missing", "2025-11-09", "2025-11-01"])
    with pytest.raises(SystemExit) as ended:
        yardle.main()
    assert ended.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("usage: yardle [-h] root_folder start_date end_date\n")
    assert err.endswith("yardle: error: start_date 2025-11-09 is after end_date 2025-11-01\n")
