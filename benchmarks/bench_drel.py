"""Benchmark of the DREL file names and the downloaded-file finder.

Parses and rebuilds 200,000 DREL file names, and lists the downloaded files of a folder
of 50,000 files, with the package's modules and with a straightforward Python version of
the same steps written below. Prints each time over that of the Python version, last;
a ratio of at most 1.0 means the package is at least as fast.

    .venv/bin/python benchmarks/bench_drel.py
"""

from __future__ import annotations

import random
import re
import tempfile
from datetime import date, timedelta
from enum import Enum
from pathlib import Path
from typing import Optional

from tarv_dedivo.drel.carvolt import Carvolt
from tarv_dedivo.drel.corvantis import Corvantis
from timing import best_time

NAMES = 200_000
FILES = 50_000


# ---- The same steps in plain Python ----


class PyElementMarker(Enum):
    A = "A"
    B = "B"


class PyIngestionMarker(Enum):
    TARVEX = "v"
    TIMESCALE = "t"


class PyCarvolt:
    ELEMENT_MARKER_PATTERN = re.compile(r"(-(?P<elementMarker>[AB]))?")
    ISO_TIMESTAMP_PATTERN = re.compile(r"-(?P<tsYear>\d{4})(?P<tsMonth>\d{2})(?P<tsDay>\d{2})")
    FILENAME_PATTERN = re.compile(
        r"(?P<serial>[A-Za-z0-9]*)"
        + ELEMENT_MARKER_PATTERN.pattern
        + ISO_TIMESTAMP_PATTERN.pattern
        + r"(_(?P<ingestionMarker>"
        + f"{PyIngestionMarker.TARVEX.value}{PyIngestionMarker.TIMESCALE.value}"
        + f"|{PyIngestionMarker.TARVEX.value}|{PyIngestionMarker.TIMESCALE.value}"
        + r")?)?\.csv"
    )
    DOWNLOADED_FILENAME_PATTERN = re.compile(
        r"(EML\d*)" + ELEMENT_MARKER_PATTERN.pattern + ISO_TIMESTAMP_PATTERN.pattern + r"\.csv"
    )

    def __init__(self, prefix: str, day: date, element: Optional[PyElementMarker] = None):
        if type(prefix) is not str:
            raise TypeError(f"Argument 'prefix' has incorrect type (expected str, got {type(prefix).__name__})")
        self.prefix = prefix
        self.day = day
        self.element = element
        self.ingested_tarvex = False
        self.ingested_timescale = False

    @classmethod
    def from_filename(cls, filename: str) -> "PyCarvolt":
        match = cls.FILENAME_PATTERN.fullmatch(filename)
        if not match:
            raise ValueError(f"Invalid DREL filename format: {filename}")
        serial = match.group("serial")
        day = date(int(match.group("tsYear")), int(match.group("tsMonth")), int(match.group("tsDay")))
        element = None
        marker = match.group("elementMarker")
        if marker:
            if marker == PyElementMarker.A.value:
                element = PyElementMarker.A
            elif marker == PyElementMarker.B.value:
                element = PyElementMarker.B
        tarvex = timescale = False
        letters = match.group("ingestionMarker")
        if letters:
            tarvex = PyIngestionMarker.TARVEX.value in letters
            timescale = PyIngestionMarker.TIMESCALE.value in letters
        instance = cls(serial, day, element)
        instance.ingested_tarvex = tarvex
        instance.ingested_timescale = timescale
        return instance

    def is_ingested_tarvex(self) -> bool:
        return self.ingested_tarvex

    def is_ingested_timescale(self) -> bool:
        return self.ingested_timescale

    def filename(self, ingested_tarvex: bool = False, ingested_timescale: bool = False) -> str:
        parts = [self.serial_element_day_prefix()]
        markers = self._ingestion_markers_string(ingested_tarvex, ingested_timescale)
        if markers:
            parts.append("_" + markers)
        parts.append(".csv")
        return "".join(parts)

    def serial_element_day_prefix(self) -> str:
        parts = [self.prefix]
        if self.element is not None:
            parts.append(self.element.value)
        parts.append(self.day.strftime("%Y%m%d"))
        return "-".join(parts)

    def _ingestion_markers_string(self, ingested_tarvex: bool, ingested_timescale: bool) -> str:
        markers = ""
        if ingested_tarvex:
            markers += PyIngestionMarker.TARVEX.value
        if ingested_timescale:
            markers += PyIngestionMarker.TIMESCALE.value
        return markers


def py_find_downloaded(directory: Path) -> list[Path]:
    found = [
        entry
        for entry in directory.iterdir()
        if entry.is_file() and PyCarvolt.DOWNLOADED_FILENAME_PATTERN.fullmatch(entry.name)
    ]
    return sorted(found, key=lambda path: path.name)


# ---- The load ----


def random_names(rng: random.Random, count: int) -> list[str]:
    """Names as a download and ingestion folder holds them: several meters, days, elements and markers."""
    first = date(2021, 1, 1)
    names = []
    for _ in range(count):
        serial = f"EML{rng.randrange(10**7, 10**8)}"
        element = rng.choice(("", "", "-A", "-B"))
        day = (first + timedelta(days=rng.randrange(1500))).strftime("%Y%m%d")
        markers = rng.choice(("", "", "_v", "_t", "_vt"))
        names.append(f"{serial}{element}-{day}{markers}.csv")
    return names


def parse_and_rebuild(cls, names: list[str]) -> list[str]:
    out = []
    for name in names:
        parsed = cls.from_filename(name)
        out.append(parsed.filename(parsed.is_ingested_tarvex(), parsed.is_ingested_timescale()))
    return out


def main() -> None:
    rng = random.Random(20240115)

    names = random_names(rng, NAMES)
    assert parse_and_rebuild(Carvolt, names) == parse_and_rebuild(PyCarvolt, names) == names
    native_names = best_time(parse_and_rebuild, Carvolt, names)
    python_names = best_time(parse_and_rebuild, PyCarvolt, names)

    with tempfile.TemporaryDirectory() as folder:
        directory = Path(folder)
        files = set(random_names(rng, FILES))
        while len(files) < FILES:
            files.add(f"notes-{len(files)}.txt")
        for k, name in enumerate(sorted(files)):
            if k % 10 == 0:
                name = name + ".tmp"  # partial downloads lie beside the finished ones
            (directory / name).touch()
        assert Corvantis.find_downloaded(directory) == py_find_downloaded(directory)
        listed = len(Corvantis.find_downloaded(directory))
        native_listing = best_time(Corvantis.find_downloaded, directory)
        python_listing = best_time(py_find_downloaded, directory)

    print(f"parse and rebuild {NAMES} names: {native_names:.3f} s (Python {python_names:.3f} s)")
    print(f"find_downloaded over {FILES} files ({listed} listed): {native_listing:.3f} s (Python {python_listing:.3f} s)")
    print(f"parse and rebuild ratio: {native_names / python_names:.2f}")
    print(f"find_downloaded ratio: {native_listing / python_listing:.2f}")


if __name__ == "__main__":
    main()
