"""Benchmark of the interval readings, the DREL CSV lines and the three-phase CSV export.

Walks a year of 30-minute intervals of a twin-element meter with `create_urwicks`, makes
1,000,000 DREL CSV lines with `Hollimer.to_csv_line`, and exports 20,000 three-phase
intervals of 14 channels (with their statuses) with `export_kelvane_to_csv`; each with
the package's modules and with a straightforward Python version of the same steps
written below. Prints each time over that of the Python version, last; a ratio of at
most 1.0 means the package is at least as fast.

    .venv/bin/python benchmarks/bench_intervals.py
"""

from __future__ import annotations

import csv
import datetime
import random
import tempfile
from dataclasses import dataclass
from datetime import timedelta, timezone
from pathlib import Path
from typing import Optional

from emop_frame_protocol.emop_message import EmopMessage
from emop_frame_protocol.emop_profile_kelvane_response_block import EmopProfileKelvaneResponseBlock as Block
from emop_frame_protocol.emop_profile_log_1_record import EmopProfileLog1Record
from emop_frame_protocol.emop_profile_log_2_record import EmopProfileLog2Record
from tarv_dedivo.dto.kelvane import Kelvane
from tarv_dedivo.drel.dunmarrow import create_urwicks
from tarv_dedivo.drel.hollimer import Hollimer
from tarv_dedivo.util.kelvane import channel_id_to_name, export_kelvane_to_csv
from timing import best_time

LINES = 1_000_000
INTERVALS = 20_000

# ---- The same steps in plain Python ----


@dataclass
class PyUrwick:
    serial: str
    register: int
    timestamp: datetime.datetime
    imp: float
    exp: float
    errorCode: int

    def __str__(self):
        return (
            f"Urwick [serial={self.serial}, register={self.register}, timestamp={self.timestamp}, "
            f"import={self.imp}, export={self.exp}, errorCode={self.errorCode}]"
        )


def py_create_urwick_from_profile(serial, timestamp, log1_record, log2_record, is_element_a):
    if type(serial) is not str:
        raise TypeError(f"Argument 'serial' has incorrect type (expected str, got {type(serial).__name__})")
    imp = None
    if log1_record is not None:
        imp = float(log1_record.import_a if is_element_a else log1_record.import_b)
    exp = None
    if log2_record is not None:
        exp = float(log2_record.active_export_a if is_element_a else log2_record.active_export_b)
    return PyUrwick(serial=serial, register=1, timestamp=timestamp, imp=imp, exp=exp, errorCode=0)


def py_create_urwicks(serial, start_time, end_time, log1_records, log2_records, is_twin_element=False, interval_minutes=30):
    if type(serial) is not str or type(log1_records) is not dict or type(log2_records) is not dict:
        raise TypeError("incorrect argument type")
    interval_minutes = int(interval_minutes)
    if interval_minutes <= 0:
        raise ValueError(f"interval_minutes must be a positive number of minutes, got {interval_minutes}")
    readings_a, readings_b = [], []
    step = datetime.timedelta(minutes=interval_minutes)
    t = start_time
    while t < end_time:
        log1_record = log1_records.get(t)
        log2_record = log2_records.get(t)
        if log1_record is not None or log2_record is not None:
            readings_a.append(py_create_urwick_from_profile(serial, t, log1_record, log2_record, is_element_a=True))
            if is_twin_element:
                readings_b.append(py_create_urwick_from_profile(serial, t, log1_record, log2_record, is_element_a=False))
        t = t + step
    return readings_a, readings_b


class PyHollimer:
    NA_VALUE = "NA"
    TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S%z"

    def __init__(self, timestamp, import_value: Optional[float], export_value: Optional[float]):
        self.timestamp = timestamp
        self.import_value = None if import_value is None else float(import_value)
        self.export_value = None if export_value is None else float(export_value)

    def to_csv_line(self) -> str:
        timestamp = self.timestamp.strftime(self.TIMESTAMP_FORMAT)
        import_text = self.NA_VALUE if self.import_value is None else str(int(self.import_value))
        export_text = self.NA_VALUE if self.export_value is None else str(int(self.export_value))
        return f"{timestamp},{import_text},{export_text}"


# The column names and status flags themselves are data, read from the module and the codec.
PY_CHANNEL_ID_TO_NAME = dict(channel_id_to_name)
PY_STATUS_COLUMNS = list(Block.Status.FLAGS)


def py_channel_ids_to_header_names(channel_ids):
    names = []
    for channel_id in channel_ids:
        if isinstance(channel_id, int):
            text = format(channel_id, "06x")
        elif hasattr(channel_id, "hex"):
            text = channel_id.hex()
        else:
            text = str(channel_id)
        names.append(PY_CHANNEL_ID_TO_NAME[text])
    return names


def py_export_kelvane_to_csv(record, csv_file_path, meter_type, include_statuses=False):
    types = EmopMessage.ThreePhaseMeterType
    if meter_type not in (types.ax_whole_current, types.cx_ct_operated):
        raise Exception(f"meter_type {meter_type.name} not handled")
    start = record.block_start_time
    channel_names = py_channel_ids_to_header_names(record.channel_ids)
    header = ["created_at"] + channel_names
    status_columns = PY_STATUS_COLUMNS if include_statuses and record.intervals else None
    if status_columns:
        header += status_columns
    with open(csv_file_path, "w", encoding="utf-8", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(header)
        for i, interval in enumerate(record.intervals):
            row = [(start + timedelta(minutes=i * record.interval_duration)).isoformat()]
            if len(interval.channel_data) != len(channel_names):
                raise ValueError(
                    f"Mismatch between number of values ({len(interval.channel_data)}) "
                    f"and number of channels ({len(channel_names)})"
                )
            factor = 1000 if meter_type == types.ax_whole_current else 10000
            for value in interval.channel_data:
                row.append(0 if value == 0 else value / factor)
            if include_statuses:
                for name in PY_STATUS_COLUMNS:
                    row.append(getattr(interval.status, name, None))
            writer.writerow(row)


# ---- The load ----


def year_of_logs(rng, start):
    """A year of 30-minute profile-log records, a few intervals missing from either log."""
    log1, log2 = {}, {}
    for k in range(365 * 48):
        t = start + timedelta(minutes=30 * k)
        if rng.random() < 0.98:
            log1[t] = EmopProfileLog1Record(import_a=rng.randrange(10**7), import_b=rng.randrange(10**7))
        if rng.random() < 0.95:
            log2[t] = EmopProfileLog2Record(active_export_a=rng.randrange(10**6), active_export_b=rng.randrange(10**6))
    return log1, log2


def csv_records(cls, rng, count):
    start = datetime.datetime(2024, 1, 1, tzinfo=timezone.utc)
    records = []
    for k in range(count):
        imp = rng.uniform(0, 1e7) if rng.random() < 0.95 else None
        exp = rng.uniform(0, 1e5) if rng.random() < 0.8 else None
        records.append(cls(start + timedelta(minutes=30 * k), imp, exp))
    return records


def three_phase_record(rng):
    channel_ids = [int(text, 16) for text in PY_CHANNEL_ID_TO_NAME]
    statuses = [Block.Status(valid_data=True), Block.Status(valid_data=True, power_fail=True), Block.Status()]
    intervals = [
        Block.Interval([rng.randrange(10**6) if rng.random() < 0.9 else 0 for _ in channel_ids], rng.choice(statuses))
        for _ in range(INTERVALS)
    ]
    return Kelvane(
        block_start_time=datetime.datetime(2025, 1, 1, tzinfo=timezone.utc),
        interval_duration=30,
        num_channel_ids=len(channel_ids),
        channel_ids=channel_ids,
        intervals=intervals,
    )


def lines_of(records, rounds):
    for _ in range(rounds):
        for record in records:
            record.to_csv_line()


def main() -> None:
    rng = random.Random(20250101)

    start = datetime.datetime(2024, 1, 1, tzinfo=timezone.utc)
    end = start + timedelta(days=365)
    log1, log2 = year_of_logs(rng, start)
    walk = create_urwicks("EML1234567", start, end, log1, log2, True)
    plain_walk = py_create_urwicks("EML1234567", start, end, log1, log2, True)
    assert [list(map(str, part)) for part in walk] == [list(map(str, part)) for part in plain_walk]
    native_walk = best_time(create_urwicks, "EML1234567", start, end, log1, log2, True)
    python_walk = best_time(py_create_urwicks, "EML1234567", start, end, log1, log2, True)

    seed = rng.random()
    records = csv_records(Hollimer, random.Random(seed), 10_000)
    plain_records = csv_records(PyHollimer, random.Random(seed), 10_000)
    assert [r.to_csv_line() for r in records] == [r.to_csv_line() for r in plain_records]
    rounds = LINES // len(records)
    native_lines = best_time(lines_of, records, rounds)
    python_lines = best_time(lines_of, plain_records, rounds)

    record = three_phase_record(rng)
    meter_type = EmopMessage.ThreePhaseMeterType.ax_whole_current
    with tempfile.TemporaryDirectory() as folder:
        native_path, python_path = str(Path(folder) / "native.csv"), str(Path(folder) / "python.csv")
        export_kelvane_to_csv(record, native_path, meter_type, True)
        py_export_kelvane_to_csv(record, python_path, meter_type, True)
        assert Path(native_path).read_bytes() == Path(python_path).read_bytes()
        native_export = best_time(export_kelvane_to_csv, record, native_path, meter_type, True)
        python_export = best_time(py_export_kelvane_to_csv, record, python_path, meter_type, True)

    readings = len(walk[0]) + len(walk[1])
    print(f"walk of a year, twin-element ({readings} readings): {native_walk:.3f} s (Python {python_walk:.3f} s)")
    print(f"{rounds * len(records)} CSV lines: {native_lines:.3f} s (Python {python_lines:.3f} s)")
    print(f"export of {INTERVALS} intervals x 14 channels: {native_export:.3f} s (Python {python_export:.3f} s)")
    print(f"walk ratio: {native_walk / python_walk:.2f}")
    print(f"CSV lines ratio: {native_lines / python_lines:.2f}")
    print(f"export ratio: {native_export / python_export:.2f}")


if __name__ == "__main__":
    main()
