"""The replica comparison tool, `python -m tarv_dedivo.cli.moxlen FOLDER_1 FOLDER_2 [START [END]]`."""

import argparse
import inspect
import os
import re
import subprocess
import sys
from datetime import date
from pathlib import Path

import pytest

from tarv_dedivo.cli import moxlen
from tarv_dedivo.profile_logs.replicas import nestary
from tarv_dedivo.profile_logs.replicas.nestary import ComparisonReport, FileDifference, FileInfo
from tests.rig.processes import base_env

MODULE = "tarv_dedivo.cli.moxlen"
EQ = "=" * 80
DASH = "-" * 80


def test_module_texts_and_signatures():
    assert moxlen.__doc__.startswith("\nReplica Folder Comparator Script\n\nThis script compares two replica folders")
    assert moxlen.__doc__.endswith("    3. Files in both but different (with size difference)\n")
    assert moxlen.USAGE_EXAMPLES == (
        "\nExamples:\n  Compare all files in two replicas:\n"
        "    python -m tarv_dedivo.cli.moxlen /path/to/replica1 /path/to/replica2\n\n"
        "  Compare files within a date range:\n"
        "    python -m tarv_dedivo.cli.moxlen /path/to/replica1 /path/to/replica2 2021-09-01 2021-09-30\n"
    )
    assert str(inspect.signature(moxlen.print_report)) == "(report, folder_1, folder_2, start_date, end_date)"
    assert str(inspect.signature(moxlen.main)) == "()"
    assert moxlen.print_report.__doc__.startswith("Print the comparison report to stdout.")
    assert moxlen.ComparisonReport is ComparisonReport


# ---- sizes and dates ----


class SizeWithText(int):
    """A size whose own text and operators are not its value."""

    def __str__(self):
        return "many"

    def __abs__(self):
        return 0

    def __truediv__(self, other):
        return 0.0

    def __gt__(self, other):
        return False


@pytest.mark.parametrize(
    "size, shown",
    [
        (0, "0 B"),
        (1023, "1023 B"),
        (-1023, "-1023 B"),
        (1024, "1.0 KB"),
        (1536, "1.5 KB"),
        (-2048, "-2.0 KB"),
        (1048575, "1024.0 KB"),
        (1048576, "1.00 MB"),
        (1572864, "1.50 MB"),
        (-(2**40), "-1048576.00 MB"),
        (10**30, "953674316406250018963456.00 MB"),  # as a float divides it
        (1536.9, "1.5 KB"),  # another number kind: fraction dropped
        (True, "1 B"),  # an int subclass is shown by its value, not its own text
        (SizeWithText(-12), "-12 B"),
        (SizeWithText(2048), "2.0 KB"),
    ],
)
def test_format_size(size, shown):
    assert moxlen.format_size(size) == shown


@pytest.mark.parametrize(
    "diff, shown",
    [
        (500, "+500 B"),
        (2048, "+2.0 KB"),
        (-500, "-500 B"),
        (0, "0 B"),
        (1048576, "+1.00 MB"),
        (0.5, "0 B"),
        (True, "+1 B"),
        (False, "0 B"),
        (SizeWithText(7), "+7 B"),
    ],
)
def test_format_size_diff(diff, shown):
    assert moxlen.format_size_diff(diff) == shown


@pytest.mark.parametrize("function", [moxlen.format_size, moxlen.format_size_diff])
@pytest.mark.parametrize("value", ["12", None, b"1"])
def test_sizes_refuse_what_is_no_number(function, value):
    with pytest.raises(TypeError, match="has incorrect type"):
        function(value)


@pytest.mark.parametrize(
    "text, day",
    [("2021-09-01", date(2021, 9, 1)), ("2021-9-1", date(2021, 9, 1)), ("2024-02-29", date(2024, 2, 29))],
)
def test_valid_date(text, day):
    assert moxlen.valid_date(text) == day


@pytest.mark.parametrize("text", ["2021-02-30", "20210901", "2021-09-01x", "2021-09-01 ", "01-09-2021", ""])
def test_valid_date_refusals(text):
    with pytest.raises(argparse.ArgumentTypeError) as raised:
        moxlen.valid_date(text)
    assert str(raised.value) == f"Invalid date format: {text}. Use YYYY-MM-DD"


def test_valid_date_takes_only_text():
    with pytest.raises(TypeError, match="Argument 'date_str' has incorrect type"):
        moxlen.valid_date(date(2021, 9, 1))


# ---- the report ----

LONG_48 = "d" * 38 + "-20210915.csv"[-10:]
LONG_49 = "e" + LONG_48


def report_text(*lines):
    return "\n".join(lines) + "\n"


def test_print_report_layout(capsys):
    report = ComparisonReport(
        only_in_folder_1=[FileInfo("a/EML1-20210915.csv", "x", 2048, None), FileInfo("b" * 60 + ".csv", "x", 1, None)],
        only_in_folder_2=[],
        different_files=[
            FileDifference(LONG_48, 100, 90, -10),
            FileDifference(LONG_49, 0, 2**40 * 1000, 2**40 * 1000),
        ],
        identical_files=7,
        total_files_1=11,
        total_files_2=9,
    )
    moxlen.print_report(report, Path("one"), Path("/r/two"), None, date(2021, 9, 30))
    assert len(LONG_48) == 48
    expected = report_text(
        "",
        EQ,
        "REPLICA COMPARISON REPORT",
        EQ,
        "",
        "Folder 1: one",
        "Folder 2: /r/two",
        "Date Range: any to 2021-09-30",
        "",
        "Total files in Folder 1: 11",
        "Total files in Folder 2: 9",
        "Identical files: 7",
        "",
        DASH,
        "SECTION 1: Files only in Folder 1 (2 files)",
        DASH,
        "  a/EML1-20210915.csv (2.0 KB)",
        "  " + "b" * 60 + ".csv (1 B)",  # whole paths in sections 1 and 2
        "",
        DASH,
        "SECTION 2: Files only in Folder 2 (0 files)",
        DASH,
        "  (none)",
        "",
        DASH,
        "SECTION 3: Files with differences (2 files)",
        DASH,
        "  File                                               Size 1       Size 2       Diff        ",
        "  -------------------------------------------------- ------------ ------------ ------------",
        "  " + LONG_48 + "   " + "100 B        90 B         -10 B       ",
        "  ..." + LONG_49[-45:] + "   " + "0 B          1048576000.00 MB +1048576000.00 MB",
        "",
        EQ,
        "SUMMARY",
        EQ,
        "  \u2717 Found 4 difference(s):",
        "    - 2 file(s) only in Folder 1",
        "    - 2 file(s) with size differences",
        "",
    )
    assert capsys.readouterr().out == expected


@pytest.mark.parametrize(
    "start, end, line",
    [
        (date(2021, 9, 1), None, "Date Range: 2021-09-01 to any"),
        (date(2021, 9, 1), date(2021, 9, 30), "Date Range: 2021-09-01 to 2021-09-30"),
        (date(999, 1, 2), None, "Date Range: 0999-01-02 to any"),
        (None, None, None),
    ],
)
def test_print_report_date_range_line(capsys, start, end, line):
    moxlen.print_report(
        report=ComparisonReport([], [], [], 0, 0, 0), folder_1=Path("a"), folder_2=Path("b"), start_date=start, end_date=end
    )
    lines = capsys.readouterr().out.splitlines()
    assert lines[7] == (line if line else "")
    assert ("  \u2713 Folders are identical!" in lines) and lines.count("  (none)") == 3


# ---- the program ----

FOLDER_1 = {"EML1-A-20210915.csv": 100, "sub/EML1-A-20210916.csv": 2048, "same-20210915.csv": 5, "UPPER-20210915.CSV": 1}
FOLDER_2 = {"EML1-A-20210915.csv": 90, "only2/EML2-20210917.csv": 1, "same-20210915.csv": 5, "dangling-20210915.csv": ("link", "gone")}

DIFFERENT = report_text(
    "",
    EQ,
    "REPLICA COMPARISON REPORT",
    EQ,
    "",
    "Folder 1: one",
    "Folder 2: two",
    "",
    "Total files in Folder 1: 3",
    "Total files in Folder 2: 4",
    "Identical files: 1",
    "",
    DASH,
    "SECTION 1: Files only in Folder 1 (1 files)",
    DASH,
    "  sub/EML1-A-20210916.csv (2.0 KB)",
    "",
    DASH,
    "SECTION 2: Files only in Folder 2 (2 files)",
    DASH,
    "  dangling-20210915.csv (0 B)",
    "  only2/EML2-20210917.csv (1 B)",
    "",
    DASH,
    "SECTION 3: Files with differences (1 files)",
    DASH,
    "  File                                               Size 1       Size 2       Diff        ",
    "  -------------------------------------------------- ------------ ------------ ------------",
    "  EML1-A-20210915.csv                                100 B        90 B         -10 B       ",
    "",
    EQ,
    "SUMMARY",
    EQ,
    "  \u2717 Found 4 difference(s):",
    "    - 1 file(s) only in Folder 1",
    "    - 2 file(s) only in Folder 2",
    "    - 1 file(s) with size differences",
    "",
)


@pytest.fixture
def replicas(tmp_path, make_tree):
    make_tree(tmp_path / "one", FOLDER_1)
    make_tree(tmp_path / "two", FOLDER_2)
    (tmp_path / "plain.csv").write_text("x")
    return tmp_path


def test_differences_exit_1_with_the_whole_report(replicas, run_tool):
    done = run_tool(MODULE, "one", "two", cwd=replicas)
    assert (done.returncode, done.stdout, done.stderr) == (1, DIFFERENT, "")


@pytest.mark.parametrize(
    "args, identical_line",
    [
        (["one", "one"], "Identical files: 3"),  # the same folder twice
        (["one", "one", "2021-09-15", "2021-09-15"], "Identical files: 2"),
        (["plain.csv", "plain.csv"], "Identical files: 0"),  # an existing regular file scans as empty
    ],
)
def test_agreeing_folders_exit_0(replicas, run_tool, args, identical_line):
    done = run_tool(MODULE, *args, cwd=replicas)
    assert (done.returncode, done.stderr) == (0, "")
    assert identical_line in done.stdout.splitlines()
    assert done.stdout.endswith("SUMMARY\n" + EQ + "\n  \u2713 Folders are identical!\n\n")


@pytest.mark.parametrize(
    "args, stdout",
    [
        (["missing", "two"], "Error: Folder 1 does not exist: missing\n"),
        (["missing", "also-missing"], "Error: Folder 1 does not exist: missing\n"),  # folder 2 is not looked at
        (["one", "missing"], "Error: Folder 2 does not exist: missing\n"),
    ],
)
def test_missing_folder_exits_2(replicas, run_tool, args, stdout):
    done = run_tool(MODULE, *args, cwd=replicas)
    assert (done.returncode, done.stdout, done.stderr) == (2, stdout, "")


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required: folder_1, folder_2"),
        (["one"], "the following arguments are required: folder_2"),
        (["missing", "two", "2021-09-01", "2021-09-02", "2021-09-03"], "unrecognized arguments: 2021-09-03"),
        (["missing", "two", "2021-02-30"], "argument start_date: Invalid date format: 2021-02-30. Use YYYY-MM-DD"),
        (["missing", "two", "2021-09-01", "30.09.2021"], "argument end_date: Invalid date format: 30.09.2021. Use YYYY-MM-DD"),
        (["missing", "two", "2021-09-30", "2021-09-01"], "start_date 2021-09-30 is after end_date 2021-09-01"),
        (["missing", "two", "2021-09-02", "2021-09-01"], "start_date 2021-09-02 is after end_date 2021-09-01"),
    ],
)
def test_command_line_errors_exit_2_before_any_folder_is_looked_at(replicas, command_line_error, args, message):
    assert command_line_error(MODULE, *args, cwd=replicas) == message


def test_help_shows_description_arguments_and_examples(run_tool):
    done = run_tool(MODULE, "--help")
    assert done.returncode == 0
    for text in (
        "Compare two replica folders containing dated CSV files\n",
        "  start_date  Start date for filtering (YYYY-MM-DD format, optional)\n",
        "  end_date    End date for filtering (YYYY-MM-DD format, optional)\n",
        moxlen.USAGE_EXAMPLES,
    ):
        assert text in done.stdout


def test_date_range_filters_and_shows_in_the_header(replicas, run_tool):
    done = run_tool(MODULE, "one", "two", "2021-09-16", cwd=replicas)
    lines = done.stdout.splitlines()
    assert done.returncode == 1
    assert lines[7] == "Date Range: 2021-09-16 to any"
    assert lines[9:12] == ["Total files in Folder 1: 1", "Total files in Folder 2: 1", "Identical files: 0"]


def test_absolute_folders_are_shown_as_given(replicas, run_tool, tmp_path):
    done = run_tool(MODULE, str(replicas / "one"), str(replicas / "two"), cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout.splitlines()[5:7] == [f"Folder 1: {replicas / 'one'}", f"Folder 2: {replicas / 'two'}"]


FAILING_DAY_READER = """
from tarv_dedivo.profile_logs.replicas import nestary
def extract_date_from_filename(name):
    raise ValueError("unreadable name " + name)
nestary.extract_date_from_filename = extract_date_from_filename
"""

FAILING_PRINT = """
from tarv_dedivo.cli import moxlen
def format_size(size):
    raise OSError(28, "No space left on device")
moxlen.format_size = format_size
"""

INTERRUPTED_SCAN = """
import os, signal
from tarv_dedivo.profile_logs.replicas import nestary
nestary.extract_date_from_filename = lambda name: os.kill(os.getpid(), signal.SIGINT)
"""


def test_a_failed_comparison_exits_2(replicas, run_tool):
    done = run_tool(MODULE, "one", "two", cwd=replicas, setup=FAILING_DAY_READER)
    assert done.returncode == 2
    assert done.stdout.startswith("Error during comparison: unreadable name ")
    assert done.stdout.count("\n") == 1  # nothing of the report was printed
    assert "Traceback (most recent call last):" in done.stderr
    assert done.stderr.rstrip().endswith("ValueError: unreadable name " + done.stdout.split("unreadable name ")[1].strip())


def test_a_failure_while_printing_exits_2_after_part_of_the_report(replicas, run_tool):
    done = run_tool(MODULE, "one", "two", cwd=replicas, setup=FAILING_PRINT)
    assert done.returncode == 2
    assert done.stdout.startswith("\n" + EQ + "\nREPLICA COMPARISON REPORT\n")
    assert done.stdout.endswith(DASH + "\nError during comparison: [Errno 28] No space left on device\n")
    assert "OSError: [Errno 28] No space left on device" in done.stderr


def test_keyboard_interrupt_exits_1(replicas, run_tool):
    done = run_tool(MODULE, "one", "two", cwd=replicas, setup=INTERRUPTED_SCAN)
    assert (done.returncode, done.stdout, done.stderr) == (1, "\nKeyboardInterrupt: Operation cancelled by user.\n", "")


def test_main_returns_the_code_and_report(replicas, monkeypatch, capsys):
    monkeypatch.chdir(replicas)
    monkeypatch.setattr("sys.argv", ["moxlen", "one", "one"])
    code, report = moxlen.main()
    assert (code, type(report), report.identical_files) == (0, ComparisonReport, 3)
    monkeypatch.setattr("sys.argv", ["moxlen", "one", "missing"])
    assert moxlen.main() == (2, None)
    capsys.readouterr()


def test_a_reversed_range_is_refused_before_anything_is_compared(replicas, monkeypatch, capsys):
    monkeypatch.chdir(replicas)
    monkeypatch.setattr(moxlen, "compare_replicas", lambda **kwargs: pytest.fail("compared"))
    monkeypatch.setattr("sys.argv", ["moxlen", "missing", "two", "2021-09-30", "2021-09-01"])
    with pytest.raises(SystemExit) as ended:
        moxlen.main()
    assert ended.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("usage: moxlen [-h]")
    assert err.endswith("moxlen: error: start_date 2021-09-30 is after end_date 2021-09-01\n")


# ---- the traceback of a failed comparison ----

MOXLEN_CPP = "tarv_dedivo/cli/moxlen.cpp"
ENTRY = re.compile(r'^  File "(.*)", line (\d+), in (.*)$', re.M)


def traceback_entries(stderr):
    """The (file, line, function) entries of the traceback printed on standard error."""
    assert stderr.startswith("Traceback (most recent call last):\n")
    return [(file, int(line), name) for file, line, name in ENTRY.findall(stderr)]


def test_a_name_the_output_cannot_encode_fails_with_a_traceback(tmp_path):
    # A file name that is not UTF-8 (kept as a surrogate by the walk) printed to a strict
    # UTF-8 standard output: the failure comes from inside compiled code alone.
    for folder in ("one", "two"):
        (tmp_path / folder).mkdir()
    with open(os.path.join(os.fsencode(tmp_path / "one"), b"\xff-20210915.csv"), "wb"):
        pass
    env = base_env()
    env.update({"PYTHONIOENCODING": "utf-8:strict", "PYTHONDONTWRITEBYTECODE": "1"})
    done = subprocess.run(
        [sys.executable, "-m", MODULE, "one", "two"], cwd=tmp_path, env=env, capture_output=True, timeout=120
    )
    stdout, stderr = done.stdout.decode(), done.stderr.decode()
    error = "'utf-8' codec can't encode character '\\udcff' in position 2: surrogates not allowed"
    assert done.returncode == 2
    assert stdout.endswith(DASH + "\nError during comparison: " + error + "\n")
    assert traceback_entries(stderr) == [(MOXLEN_CPP, 0, "main"), (MOXLEN_CPP, 0, "print_report")]
    assert stderr.endswith("\nUnicodeEncodeError: " + error + "\n")


class NoReport:
    """A comparison result that has none of a report's lists."""


def failing_day_reader(name):
    raise ValueError("unreadable name " + name)


@pytest.mark.parametrize(
    "replace, error, first_entries, last_entry",
    [
        # raised in main's own steps: the traceback is main's entry alone
        (
            {(moxlen, "compare_replicas"): lambda **kwargs: NoReport(), (moxlen, "print_report"): lambda **kwargs: None},
            "AttributeError: 'NoReport' object has no attribute 'only_in_folder_1'",
            [(MOXLEN_CPP, 0, "main")],
            (MOXLEN_CPP, 0, "main"),
        ),
        # raised in Python code under the compiled comparison: every function it left
        (
            {(nestary, "extract_date_from_filename"): failing_day_reader},
            "ValueError: unreadable name EML1-A-20210915.csv",
            [(MOXLEN_CPP, 0, "main"), ("tarv_dedivo/profile_logs/replicas/nestary.cpp", 0, "compare_replicas")],
            (__file__, failing_day_reader.__code__.co_firstlineno + 1, "failing_day_reader"),
        ),
    ],
)
def test_a_failed_comparison_prints_the_traceback_from_main(
    tmp_path, make_tree, monkeypatch, capsys, replace, error, first_entries, last_entry
):
    make_tree(tmp_path / "one", {"EML1-A-20210915.csv": 1})
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("sys.argv", ["moxlen", "one", "one"])
    for (module, name), value in replace.items():
        monkeypatch.setattr(module, name, value)
    assert moxlen.main() == (2, None)
    out, err = capsys.readouterr()
    assert out.endswith("Error during comparison: " + error.split(": ", 1)[1] + "\n")
    entries = traceback_entries(err)
    assert entries[: len(first_entries)] == first_entries
    assert entries[-1] == last_entry
    assert err.endswith("\n" + error + "\n")
