"""Benchmark of the replica comparison.

Compares two replicas of 100,000 daily files each, in 200 plot folders, with a day range
that keeps most of them, once with the package's `compare_replicas` and once with a
straightforward Python version of the same scan and comparison written below (both call
the same `extract_date_from_filename`). Prints the package's time over that of the Python
version, last; a ratio of at most 1.0 means the package is at least as fast.

    .venv/bin/python benchmarks/bench_nestary.py
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass
from datetime import date, timedelta
from pathlib import Path
from typing import Dict, List, Optional

from tarv_dedivo.profile_logs.replicas.nestary import compare_replicas
from tarv_dedivo.profile_logs.replicas.replica_missing_file_utils import extract_date_from_filename
from timing import best_time

FOLDERS = 200
FILES_PER_FOLDER = 500  # 100,000 files a replica
START, END = date(2025, 1, 15), date(2025, 12, 31)


# ---- The same scan and comparison in plain Python ----


@dataclass
class FileInfo:
    relative_path: str
    absolute_path: str
    size: int
    date: Optional[date]


@dataclass
class FileDifference:
    relative_path: str
    size_1: int
    size_2: int
    size_diff: int


@dataclass
class ComparisonReport:
    only_in_folder_1: List[FileInfo]
    only_in_folder_2: List[FileInfo]
    different_files: List[FileDifference]
    identical_files: int
    total_files_1: int
    total_files_2: int


def is_within_date_range(file_date, start_date, end_date):
    if start_date is None and end_date is None:
        return True
    if file_date is None:
        return False
    if start_date is not None and file_date < start_date:
        return False
    if end_date is not None and file_date > end_date:
        return False
    return True


def scan_replica_folder(base_path: Path, start_date=None, end_date=None) -> Dict[str, FileInfo]:
    file_map = {}
    if not base_path.exists():
        return file_map
    for root, _dirs, files in os.walk(base_path):
        for filename in files:
            if not filename.endswith(".csv"):
                continue
            file_path = os.path.join(root, filename)
            relative_path = os.path.relpath(file_path, base_path)
            file_date = extract_date_from_filename(filename)
            if not is_within_date_range(file_date, start_date, end_date):
                continue
            try:
                size = os.stat(file_path).st_size
            except OSError:
                size = 0
            file_map[relative_path] = FileInfo(relative_path, file_path, size, file_date)
    return file_map


def py_compare_replicas(folder_1, folder_2, start_date=None, end_date=None):
    files_1 = scan_replica_folder(folder_1, start_date, end_date)
    files_2 = scan_replica_folder(folder_2, start_date, end_date)
    paths_1, paths_2 = set(files_1), set(files_2)
    only_1 = [files_1[p] for p in sorted(paths_1 - paths_2)]
    only_2 = [files_2[p] for p in sorted(paths_2 - paths_1)]
    different, identical = [], 0
    for path in sorted(paths_1 & paths_2):
        size_1, size_2 = files_1[path].size, files_2[path].size
        if size_1 != size_2:
            different.append(FileDifference(path, size_1, size_2, size_2 - size_1))
        else:
            identical += 1
    return ComparisonReport(only_1, only_2, different, identical, len(files_1), len(files_2))


# ---- The load ----


def make_replicas(root: Path):
    """Two replicas of the same plot folders: a few files differ in size, a few are only on one side."""
    days = [date(2025, 1, 1) + timedelta(days=n) for n in range(FILES_PER_FOLDER // 2)]
    for replica in ("one", "two"):
        for plot in range(FOLDERS):
            folder = root / replica / f"Plot-{plot:03d}.C"
            folder.mkdir(parents=True)
            for n in range(FILES_PER_FOLDER):
                serial = 4602913000 + plot * 2 + n % 2
                name = f"EML{serial}-A-{days[n // 2]:%Y%m%d}.csv"
                size = 100 + n % 7
                if replica == "two" and n % 97 == 0:
                    size += 1
                if replica == "two" and n % 211 == 0:
                    name = name.replace("-A-", "-B-")
                (folder / name).write_bytes(b"x" * size)


def main():
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        make_replicas(root)
        args = (root / "one", root / "two", START, END)
        package, python = compare_replicas(*args), py_compare_replicas(*args)
        assert package.total_files_1 == python.total_files_1 > 90_000
        assert [i.relative_path for i in package.only_in_folder_2] == [i.relative_path for i in python.only_in_folder_2]
        assert [(d.relative_path, d.size_diff) for d in package.different_files] == [
            (d.relative_path, d.size_diff) for d in python.different_files
        ]
        assert package.identical_files == python.identical_files
        compare_replicas(*args)  # both warm: directory entries cached
        package_time = best_time(compare_replicas, *args)
        python_time = best_time(py_compare_replicas, *args)
    print(f"files per replica:           {FOLDERS * FILES_PER_FOLDER}")
    print(f"package compare_replicas:    {package_time * 1000:.1f} ms")
    print(f"straightforward Python:      {python_time * 1000:.1f} ms")
    print(f"ratio (package / Python):    {package_time / python_time:.2f}")


if __name__ == "__main__":
    main()
