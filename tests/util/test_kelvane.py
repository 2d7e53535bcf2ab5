import builtins
import csv
import enum
import inspect
import io
import math
import os
import random
import struct
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import pytest

from emop_frame_protocol.emop_message import EmopMessage
from emop_frame_protocol.emop_profile_kelvane_response_block import EmopProfileKelvaneResponseBlock as Block
from tarv_dedivo.dto.kelvane import Kelvane
from tarv_dedivo.util import kelvane
from tarv_dedivo.util.kelvane import (
    _channel_ids_to_header_names,
    blocks_to_intervals_rec,
    channel_id_to_name,
    export_kelvane_to_csv,
)

AX = EmopMessage.ThreePhaseMeterType.ax_whole_current
CX = EmopMessage.ThreePhaseMeterType.cx_ct_operated
START = datetime(2025, 1, 1, tzinfo=timezone.utc)
# the status flags of the codec; the exported header below pins their names and order
STATUS_COLUMNS = list(Block.Status.FLAGS)
TABLE = {
    "d79600": "active_import_demand",
    "d79601": "active_export_demand",
    "d79602": "reactive_import_demand",
    "d79603": "reactive_export_demand",
    "d79604": "reactive_energy_quadrant_1_demand",
    "d79605": "reactive_energy_quadrant_2_demand",
    "d79606": "reactive_energy_quadrant_3_demand",
    "d79607": "reactive_energy_quadrant_4_demand",
    "010800": "total_active_energy_import",
    "020800": "total_active_energy_export",
    "030800": "total_reactive_energy_import",
    "040800": "total_reactive_energy_export",
    "090800": "total_apparent_energy_import",
    "100800": "total_apparent_energy_export",
}


def interval(values, **flags):
    return Block.Interval(channel_data=values, status=Block.Status(**flags))


def record(intervals, channel_ids=(0x010800, 0x020800), start=START, duration=30):
    return Kelvane(
        block_start_time=start,
        interval_duration=duration,
        num_channel_ids=len(channel_ids),
        channel_ids=list(channel_ids),
        intervals=intervals,
    )


def export(tmp_path, rec, meter_type=AX, include_statuses=False):
    path = tmp_path / "profile.csv"
    export_kelvane_to_csv(rec, str(path), meter_type, include_statuses)
    return path.read_bytes()


class Float64(float):
    """A float scalar as array libraries make it: its repr is not its str, and a quotient keeps its class."""

    def __repr__(self):
        return f"np.float64({float.__repr__(self)})"

    def __str__(self):
        return float.__repr__(self)

    def __truediv__(self, other):
        return Float64(float(self) / other)


class Phase(str, enum.Enum):
    OK = "ok"
    SPLIT = "a,b"


class Count(int):
    def __str__(self):
        return f"count {int(self)}"

    def __repr__(self):
        return "Count()"


class Text(str):
    def __str__(self):
        return "not the text"


class Level(enum.IntEnum):
    HIGH = 2


def csv_row(fields):
    """The row as the standard csv writer writes it."""
    text = io.StringIO()
    csv.writer(text).writerow(fields)
    return text.getvalue()


@pytest.fixture(params=["direct", "general"])
def way(request, monkeypatch):
    """Runs a test both ways: directly, and with the module's csv replaced (the general way)."""
    if request.param == "general":
        monkeypatch.setattr(kelvane, "csv", SimpleNamespace(writer=csv.writer))
    return request.param


def test_module_names_table_and_signatures():
    for name in ("csv", "timedelta", "List", "EmopMessage", "EmopProfileKelvaneResponseBlock", "Kelvane"):
        assert hasattr(kelvane, name), name
    assert channel_id_to_name == TABLE and list(channel_id_to_name) == list(TABLE)
    assert str(inspect.signature(blocks_to_intervals_rec)) == "(blocks)"
    assert str(inspect.signature(export_kelvane_to_csv)) == "(record, csv_file_path, meter_type, include_statuses=False)"
    assert str(inspect.signature(_channel_ids_to_header_names)) == "(channel_ids)"


# ---- channel names ----


@pytest.mark.parametrize(
    "ids, names",
    [
        ([0x010800, b"\x01\x08\x00"], ["total_active_energy_import"] * 2),
        ([0xD79600, bytes.fromhex("d79607"), bytearray(b"\x10\x08\x00")],
         ["active_import_demand", "reactive_energy_quadrant_4_demand", "total_apparent_energy_export"]),
        (("090800", 0x40800), ["total_apparent_energy_import", "total_reactive_energy_export"]),  # text as it is
        ([], []),
        (iter([0x20800]), ["total_active_energy_export"]),
    ],
)
def test_channel_ids_to_header_names(ids, names):
    assert _channel_ids_to_header_names(ids) == names


@pytest.mark.parametrize(
    "channel_id, key",
    [
        (True, "000001"),  # a boolean is an integer
        (-0x10800, "-10800"),
        (0x1D79600, "1d79600"),
        (b"\x01\x08", "0108"),
        (1.5, (1.5).hex()),
        (None, "None"),
    ],
)
def test_unknown_channel_ids_fail_with_the_tables_key_error(channel_id, key):
    with pytest.raises(KeyError) as failure:
        _channel_ids_to_header_names([0x010800, channel_id])
    assert failure.value.args == (key,)


def test_channel_table_is_read_when_the_code_runs(monkeypatch):
    monkeypatch.setitem(kelvane.channel_id_to_name, "abcdef", "custom")
    assert _channel_ids_to_header_names([0xABCDEF]) == ["custom"]


# ---- blocks ----


def test_blocks_join_under_the_first_header():
    first = Block(Block.BlockHeader(START, 30, [0x010800]), [interval([1]), interval([2])])
    second = Block(Block.BlockHeader(START + timedelta(days=1), 15, [0x020800, 0x030800]), [interval([3])])
    made = blocks_to_intervals_rec([first, second, Block(Block.BlockHeader(), [])])
    assert isinstance(made, Kelvane)
    assert (made.block_start_time, made.interval_duration, made.num_channel_ids, made.channel_ids) == (
        START,
        30,
        1,
        [0x010800],
    )
    assert made.intervals == first.intervals + second.intervals
    assert made.intervals[0] is first.intervals[0]
    assert made.intervals is not first.intervals


@pytest.mark.parametrize(
    "blocks, error, match",
    [
        ([], ValueError, "^blocks must hold at least one block, got none$"),
        ((Block(),), TypeError, r"^Argument 'blocks' has incorrect type \(expected list, got tuple\)$"),
        (type("Blocks", (list,), {})([Block()]), TypeError, "expected list, got Blocks"),
        ([SimpleNamespace(intervals=[])], AttributeError, "block_header"),
    ],
)
def test_blocks_refused(blocks, error, match):
    with pytest.raises(error, match=match):
        blocks_to_intervals_rec(blocks)


# ---- export ----

ALL_FLAGS = dict(valid_data=True, power_fail=False, phase_2_voltage_failure=True, log_reset=True)


def test_exported_file_bytes(tmp_path, way):
    rec = record(
        [interval([1234, 0], **ALL_FLAGS), interval([0.0, 5]), interval([-2500, 1.5])],
        channel_ids=[0x010800, bytes.fromhex("d79601")],
    )
    assert export(tmp_path, rec, AX, include_statuses=True) == (
        b"created_at,total_active_energy_import,active_export_demand,valid_data,power_fail,"
        b"phase_1_voltage_failure,phase_2_voltage_failure,phase_3_voltage_failure,security_access,md_reset,"
        b"time_update,log_reset\r\n"
        b"2025-01-01T00:00:00+00:00,1.234,0,True,False,False,True,False,False,False,False,True\r\n"
        b"2025-01-01T00:30:00+00:00,0,0.005,False,False,False,False,False,False,False,False,False\r\n"
        b"2025-01-01T01:00:00+00:00,-2.5,0.0015,False,False,False,False,False,False,False,False,False\r\n"
    )
    assert export(tmp_path, rec, CX) == (
        b"created_at,total_active_energy_import,active_export_demand\r\n"
        b"2025-01-01T00:00:00+00:00,0.1234,0\r\n"
        b"2025-01-01T00:30:00+00:00,0,0.0005\r\n"
        b"2025-01-01T01:00:00+00:00,-0.25,0.00015\r\n"
    )


@pytest.mark.parametrize(
    "value, ax, cx",
    [
        (0, "0", "0"),
        (0.0, "0", "0"),
        (-0.0, "0", "0"),
        (Decimal("0"), "0", "0"),
        (False, "0", "0"),
        (True, "0.001", "0.0001"),
        (1, "0.001", "0.0001"),
        (1234, "1.234", "0.1234"),
        (-7, "-0.007", "-0.0007"),
        (10**20, "1e+17", "1e+16"),
        (2**53 + 1, "9007199254740.992", "900719925474.0992"),
        (10**400, None, None),  # int / int too large for a float
        (1e300, "1e+297", "1e+296"),
        (Float64(1234.0), "1.234", "0.1234"),  # the quotient keeps the class: written by str()
        (Float64(0.0), "0", "0"),
        (5e-320, "5e-323", "5e-324"),
        (math.inf, "inf", "inf"),
        (-math.inf, "-inf", "-inf"),
        (math.nan, "nan", "nan"),
        (Decimal("1234.5"), "1.2345", "0.12345"),
        (0.1, "0.0001", "1e-05"),
    ],
)
def test_channel_values_scaled_by_meter_type(tmp_path, way, value, ax, cx):
    rec = record([interval([value, 1])])
    for meter_type, expected in ((AX, ax), (CX, cx)):
        if expected is None:
            with pytest.raises(OverflowError):
                export(tmp_path, rec, meter_type)
            continue
        lines = export(tmp_path, rec, meter_type).decode().split("\r\n")
        assert lines[1] == f"2025-01-01T00:00:00+00:00,{expected},{'0.001' if meter_type is AX else '0.0001'}"


@pytest.mark.parametrize(
    "start, duration, times",
    [
        (START, 30, ["2025-01-01T00:00:00+00:00", "2025-01-01T00:30:00+00:00", "2025-01-01T01:00:00+00:00"]),
        (datetime(2025, 1, 1, 23, 15), 45, ["2025-01-01T23:15:00", "2025-01-02T00:00:00", "2025-01-02T00:45:00"]),
        # wall-clock steps: the offset of each row is the zone's offset at its time
        (datetime(2025, 3, 30, 0, 30, tzinfo=ZoneInfo("Europe/London")), 90,
         ["2025-03-30T00:30:00+00:00", "2025-03-30T02:00:00+01:00", "2025-03-30T03:30:00+01:00"]),
        (datetime(2025, 1, 1, 0, 0, 0, 250, tzinfo=timezone(timedelta(hours=-3, seconds=-9))), 1440,
         ["2025-01-01T00:00:00.000250-03:00:09", "2025-01-02T00:00:00.000250-03:00:09", "2025-01-03T00:00:00.000250-03:00:09"]),
        (START, 7.5, ["2025-01-01T00:00:00+00:00", "2025-01-01T00:07:30+00:00", "2025-01-01T00:15:00+00:00"]),
        (START, -60, ["2025-01-01T00:00:00+00:00", "2024-12-31T23:00:00+00:00", "2024-12-31T22:00:00+00:00"]),
        (datetime(9999, 12, 31, 22), 30, ["9999-12-31T22:00:00", "9999-12-31T22:30:00", "9999-12-31T23:00:00"]),
        (datetime(1, 1, 1), 30, ["0001-01-01T00:00:00", "0001-01-01T00:30:00", "0001-01-01T01:00:00"]),
    ],
)
def test_row_times(tmp_path, way, start, duration, times):
    rec = record([interval([1, 2]) for _ in times], start=start, duration=duration)
    rows = export(tmp_path, rec).decode().split("\r\n")[1:-1]
    assert [row.split(",")[0] for row in rows] == times


def test_row_time_beyond_the_calendar_fails(tmp_path, way):
    rec = record([interval([1, 2])] * 3, start=datetime(9999, 12, 31, 23), duration=30)
    with pytest.raises(OverflowError):
        export(tmp_path, rec)
    rec = record([interval([1, 2])] * 2, start=START, duration=10**18)
    with pytest.raises(OverflowError):
        export(tmp_path, rec)


def test_record_without_intervals_has_the_header_only(tmp_path, way):
    assert export(tmp_path, record([]), include_statuses=True) == (
        b"created_at,total_active_energy_import,total_active_energy_export\r\n"
    )


@pytest.mark.parametrize("include_statuses", [False, 0, "", None])
def test_statuses_not_asked_for(tmp_path, way, include_statuses):
    rec = record([interval([1, 2], **ALL_FLAGS)])
    assert export(tmp_path, rec, AX, include_statuses) == (
        b"created_at,total_active_energy_import,total_active_energy_export\r\n2025-01-01T00:00:00+00:00,0.001,0.002\r\n"
    )


def test_missing_status_flag_is_an_empty_field(tmp_path, way):
    status = SimpleNamespace(**{name: True for name in STATUS_COLUMNS if name != "md_reset"})
    rec = record([Block.Interval([1, 2], status), Block.Interval([3, 4], status)])
    rows = export(tmp_path, rec, include_statuses="yes").decode().split("\r\n")
    assert rows[1] == "2025-01-01T00:00:00+00:00,0.001,0.002,True,True,True,True,True,True,,True,True"
    assert rows[2].endswith(",0.004,True,True,True,True,True,True,,True,True")


@pytest.mark.parametrize(
    "flag, text",
    [
        (1, "1"),
        (None, ""),
        (2.5, "2.5"),
        ("a,b", '"a,b"'),
        ('say "hi"', '"say ""hi"""'),
        ("two\nlines", '"two\nlines"'),
        ("carriage\rreturn", '"carriage\rreturn"'),
        (" padded ", " padded "),
        ("tab\there", "tab\there"),
        ("ünïcode ✓", "ünïcode ✓"),
        ("", ""),
        (Decimal("1.10"), "1.10"),
        (True, "True"),
        (Float64(1.234), "1.234"),  # str(), not repr()
        (Phase.OK, "ok"),  # text as it holds it, not its own __str__
        (Phase.SPLIT, '"a,b"'),
        (Text('say "hi"'), '"say ""hi"""'),
        (Count(7), "count 7"),
        (Level.HIGH, "2"),
        (1.5, "1.5"),
    ],
)
def test_status_values_written_as_the_csv_writer_writes_them(tmp_path, way, flag, text):
    status = SimpleNamespace(**{name: flag for name in STATUS_COLUMNS})
    rec = record([Block.Interval([0, 0], status)])
    row = export(tmp_path, rec, include_statuses=True).decode("utf-8").split("\r\n", 1)[1]
    assert row == "2025-01-01T00:00:00+00:00,0,0," + ",".join([text] * 9) + "\r\n"
    assert row == csv_row(["2025-01-01T00:00:00+00:00", 0, 0] + [flag] * 9)


class Stamp(datetime):
    """A start time whose ISO text is given."""

    iso = ""

    def isoformat(self):
        return self.iso


@pytest.mark.parametrize(
    "iso, channel_ids, row",
    [
        (Text("2025-01-01 00:00"), [0x010800], "2025-01-01 00:00,0.001"),
        (Text("1,2"), [0x010800], '"1,2",0.001'),
        ("", [0x010800], ",0.001"),
        ("", [], '""'),  # a row of one empty field is quoted
    ],
)
def test_row_time_text_written_as_the_csv_writer_writes_it(tmp_path, way, monkeypatch, iso, channel_ids, row):
    monkeypatch.setattr(Stamp, "iso", iso)
    start = Stamp(2025, 1, 1, tzinfo=timezone.utc)
    rec = record([interval([1] * len(channel_ids))], channel_ids=channel_ids, start=start)
    written = export(tmp_path, rec).decode().split("\r\n", 1)[1]
    assert written == row + "\r\n"
    assert written == csv_row([iso] + [0.001] * len(channel_ids))


def test_header_names_of_a_text_class_written_as_their_text(tmp_path, way, monkeypatch):
    monkeypatch.setitem(kelvane.channel_id_to_name, "abcdef", Text("custom"))
    monkeypatch.setitem(kelvane.channel_id_to_name, "abcdee", Phase.SPLIT)
    header = export(tmp_path, record([], channel_ids=[0xABCDEF, 0xABCDEE])).decode()
    assert header == 'created_at,custom,"a,b"\r\n'


def test_unhandled_meter_type_fails_before_anything_is_written(tmp_path, way):
    path = tmp_path / "profile.csv"
    rec = record([interval([1, 2])], channel_ids=[0xFFFFFF])  # the channel names are not read yet
    with pytest.raises(Exception, match="^meter_type unknown not handled$") as failure:
        export_kelvane_to_csv(rec, str(path), EmopMessage.ThreePhaseMeterType.unknown)
    assert type(failure.value) is Exception
    assert not path.exists()


def test_unknown_channel_id_leaves_an_existing_file_as_it_was(tmp_path, way):
    path = tmp_path / "profile.csv"
    path.write_bytes(b"earlier export\n")
    with pytest.raises(KeyError):
        export_kelvane_to_csv(record([interval([1, 2])], channel_ids=[0x010800, 0x123456]), str(path), AX)
    assert path.read_bytes() == b"earlier export\n"


def open_descriptors_to(path):
    fds = "/proc/self/fd"
    return [fd for fd in os.listdir(fds) if os.path.realpath(os.path.join(fds, fd)) == str(path.resolve())]


def test_count_mismatch_keeps_the_earlier_rows_and_closes_the_file(tmp_path, way):
    path = tmp_path / "profile.csv"
    rec = record([interval([1, 2]), interval([3, 4]), interval([5, 6, 7]), interval([8, 9])])
    with pytest.raises(ValueError, match=r"^Mismatch between number of values \(3\) and number of channels \(2\)$"):
        export_kelvane_to_csv(rec, str(path), AX)
    assert path.read_bytes() == (
        b"created_at,total_active_energy_import,total_active_energy_export\r\n"
        b"2025-01-01T00:00:00+00:00,0.001,0.002\r\n"
        b"2025-01-01T00:30:00+00:00,0.003,0.004\r\n"
    )
    assert open_descriptors_to(path) == []


def test_a_failing_value_keeps_the_finished_rows(tmp_path, way):
    path = tmp_path / "profile.csv"
    rec = record([interval([1, 2])] * 5000 + [interval([1, "x"])])
    with pytest.raises(TypeError):
        export_kelvane_to_csv(rec, str(path), AX)
    rows = path.read_bytes().split(b"\r\n")
    assert len(rows) == 5002 and rows[-1] == b"" and rows[-2].endswith(b",0.001,0.002")
    assert open_descriptors_to(path) == []


def test_an_existing_file_is_replaced(tmp_path, way):
    path = tmp_path / "profile.csv"
    path.write_bytes(b"x" * 10000)
    assert export(tmp_path, record([])) == b"created_at,total_active_energy_import,total_active_energy_export\r\n"


@pytest.mark.parametrize("path, got", [(b"profile.csv", "bytes"), (None, "NoneType")])
def test_path_must_be_text(path, got):
    with pytest.raises(TypeError, match=rf"^Argument 'csv_file_path' has incorrect type \(expected str, got {got}\)$"):
        export_kelvane_to_csv(record([]), path, AX)


def test_unwritable_path_fails_with_the_interpreters_error(tmp_path, way):
    with pytest.raises(FileNotFoundError):
        export_kelvane_to_csv(record([]), str(tmp_path / "missing" / "profile.csv"), AX)


def test_text_that_utf8_cannot_hold_fails_like_the_file_would(tmp_path, way):
    status = SimpleNamespace(**{name: "\udc80" for name in STATUS_COLUMNS})
    rec = record([interval([1, 2]), Block.Interval([1, 2], status)])
    with pytest.raises(UnicodeEncodeError):
        export(tmp_path, rec, include_statuses=True)
    assert (tmp_path / "profile.csv").read_bytes().count(b"\r\n") == 2  # the header and the first row


def random_record(seed, count):
    rng = random.Random(seed)
    ids = list(TABLE)
    rng.shuffle(ids)
    channel_ids = [int(text, 16) if k % 2 else bytes.fromhex(text) for k, text in enumerate(ids)]
    statuses = [Block.Status(**{name: rng.random() < 0.2 for name in STATUS_COLUMNS}) for _ in range(16)]
    values = [0, 0.0, 1, -1, 2**40, 2**60, 1234.5678, 1e-9, -3.25e12]
    intervals = [
        Block.Interval(
            [rng.choice(values) if rng.random() < 0.3 else rng.randrange(10**7) for _ in channel_ids],
            rng.choice(statuses),
        )
        for _ in range(count)
    ]
    start = datetime(2025, 3, 29, tzinfo=rng.choice([timezone.utc, ZoneInfo("Europe/Berlin"), timezone(timedelta(hours=5, minutes=45))]))
    return record(intervals, channel_ids=channel_ids, start=start, duration=rng.choice([15, 30, 60]))


def plain_export(rec, path, meter_type, include_statuses=False):
    """The export as plain Python writes it."""
    names = [TABLE[f"{cid:06x}" if isinstance(cid, int) else cid.hex()] for cid in rec.channel_ids]
    header = ["created_at"] + names + (STATUS_COLUMNS if include_statuses and rec.intervals else [])
    factor = 1000 if meter_type == AX else 10000
    with open(path, "w", encoding="utf-8", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(header)
        for i, item in enumerate(rec.intervals):
            row = [(rec.block_start_time + timedelta(minutes=i * rec.interval_duration)).isoformat()]
            row += [0 if value == 0 else value / factor for value in item.channel_data]
            if include_statuses:
                row += [getattr(item.status, name, None) for name in STATUS_COLUMNS]
            writer.writerow(row)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("include_statuses", [True, False])
def test_random_exports_match_plain_python(tmp_path, way, seed, include_statuses):
    rec = random_record(seed, 3000)
    meter_type = AX if seed % 2 else CX
    plain = tmp_path / "plain.csv"
    plain_export(rec, plain, meter_type, include_statuses)
    assert export(tmp_path, rec, meter_type, include_statuses) == plain.read_bytes()


def test_quotients_are_written_by_their_shortest_round_trip_text(tmp_path, way):
    rng = random.Random(105)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(14 * 2000)]
    values += [rng.uniform(-1e7, 1e7) for _ in range(14 * 500)] + [rng.randrange(-(2**53), 2**53) for _ in range(14 * 500)]
    intervals = [interval(values[k : k + 14]) for k in range(0, len(values), 14)]
    rec = record(intervals, channel_ids=list(TABLE))
    for meter_type, factor in ((AX, 1000), (CX, 10000)):
        rows = export(tmp_path, rec, meter_type).decode().split("\r\n")[1:-1]
        assert [row.split(",")[1:] for row in rows] == [
            ["0" if v == 0 else repr(v / factor) for v in item.channel_data] for item in intervals
        ]


def test_replaced_names_are_used(tmp_path, monkeypatch):
    opened, deltas = [], []

    def tracking_open(*args, **kwargs):
        opened.append((args, kwargs))
        return builtins.open(*args, **kwargs)

    def tracking_timedelta(**kwargs):
        deltas.append(kwargs)
        return timedelta(**kwargs)

    monkeypatch.setattr(kelvane, "open", tracking_open, raising=False)
    monkeypatch.setattr(kelvane, "timedelta", tracking_timedelta)
    monkeypatch.setattr(kelvane, "_channel_ids_to_header_names", lambda ids: ["a", "b"])
    rec = record([interval([1, 2]), interval([3, 4])])
    assert export(tmp_path, rec) == (
        b"created_at,a,b\r\n2025-01-01T00:00:00+00:00,0.001,0.002\r\n2025-01-01T00:30:00+00:00,0.003,0.004\r\n"
    )
    assert opened == [((str(tmp_path / "profile.csv"), "w"), {"encoding": "utf-8", "newline": ""})]
    assert deltas == [{"minutes": 0}, {"minutes": 30}]

    monkeypatch.setattr(kelvane, "EmopMessage", SimpleNamespace(ThreePhaseMeterType=SimpleNamespace(ax_whole_current="A", cx_ct_operated="C")))
    assert export(tmp_path, rec, "C").endswith(b",0.0003,0.0004\r\n")
    with pytest.raises(Exception, match="^meter_type ax_whole_current not handled$"):
        export(tmp_path, rec, AX)

    monkeypatch.setattr(kelvane, "Kelvane", lambda **fields: fields)
    made = blocks_to_intervals_rec([Block(Block.BlockHeader(START, 5, [1, 2]), [])])
    assert made == dict(block_start_time=START, interval_duration=5, num_channel_ids=2, channel_ids=[1, 2], intervals=[])
