"""Days of daily file names and the missing days of the plot folders of a replica tree."""

from datetime import date

import pytest

from tarv_dedivo.profile_logs.replicas.replica_missing_file_utils import check_missing_files, extract_date_from_filename

D = date


@pytest.mark.parametrize(
    "name, day",
    [
        ("EML4602913358-A-20210915.csv", D(2021, 9, 15)),
        ("EML4602913358-B-20210915.csv", D(2021, 9, 15)),
        ("EML4602913358-20240229.csv", D(2024, 2, 29)),
        ("Plot-01.C-x-00010101.csv", D(1, 1, 1)),
        ("EML1-A-20210231.csv", None),  # eight digits that are no calendar day
        ("EML1-A-20230229.csv", None),
        ("EML1-A-20210915.CSV", None),
        ("EML1-A-20210915.csv.bak", None),
        ("EML1-A-20210915_vt.csv", None),
        ("EML1-A-2021091.csv", None),
        ("EML1-A20210915.csv", None),
        ("EML1-A-\u0662\u0660\u0662\u0661\u0660\u0669\u0661\u0665.csv", None),  # digits other than ASCII
        ("nodate.csv", None),
        ("", None),
    ],
)
def test_extract_date_from_filename(name, day):
    assert extract_date_from_filename(name) == day


@pytest.fixture
def plots(tmp_path, make_tree):
    return make_tree(
        tmp_path / "root",
        {
            "Plot-02.C/EML2-A-20251101.csv": 1,
            "Plot-02.C/EML2-A-20251103.csv": 1,
            "Plot-01.C/EML1-A-20251101.csv": 1,
            "Plot-01.C/EML1-B-20251102.csv": 1,  # another meter's file counts for its day
            "Plot-01.C/EML1-A-20251103.csv": 1,
            "Plot-01.C/EML1-A-20251104.txt": 1,  # not a daily file
            "Plot-03.C/EML3-A-20251101.csv": 1,
            "Plot-03.C/EML3-A-20251102.csv": 1,
            "Plot-03.C/EML3-A-20251103.csv": 1,
            "loose-20251101.csv": 1,  # a file at the root is no plot folder
        },
    )


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (D(2025, 11, 1), D(2025, 11, 3), {"Plot-02.C": [D(2025, 11, 2)]}),
        (D(2025, 11, 1), D(2025, 11, 4), {name: [D(2025, 11, 4)] for name in ("Plot-01.C", "Plot-03.C")} | {"Plot-02.C": [D(2025, 11, 2), D(2025, 11, 4)]}),
        (D(2025, 11, 1), D(2025, 11, 1), {}),
        (D(2025, 11, 3), D(2025, 11, 1), {}),  # a start after the end is an empty range
    ],
)
def test_check_missing_files(plots, start, end, expected):
    missing = check_missing_files(plots, start, end)
    assert type(missing) is dict
    assert missing == {str(plots / name): days for name, days in expected.items()}
    assert list(missing) == sorted(missing)


def test_an_empty_plot_folder_misses_every_day(tmp_path):
    (tmp_path / "Plot-01.C").mkdir()
    assert check_missing_files(tmp_path, D(2025, 12, 31), D(2026, 1, 1)) == {
        str(tmp_path / "Plot-01.C"): [D(2025, 12, 31), D(2026, 1, 1)]
    }


@pytest.mark.parametrize("root", ["missing", "file.csv"])
def test_a_root_that_is_no_folder_raises(tmp_path, root):
    (tmp_path / "file.csv").write_text("")
    with pytest.raises(OSError):
        check_missing_files(tmp_path / root, D(2025, 11, 1), D(2025, 11, 2))
