"""Simulated mediator: answers the mediator client for scripted meters.

One HTTP server serves every meter; the client's requests name the meter in
their path (`POST /v1/meters/<meter_id>/<operation>`). Each meter is a
`ScriptedMeter`:

- `balance`: the prepay balance (Decimal), read by `prepay_balance`.
- `token_rise`: how much an accepted token raises the balance (0 = no rise).
- `failures`: operation name -> (code, message); that operation answers with
  a mediator failure, which the client raises as `Yelverin`. A list of such
  pairs (None for success) scripts consecutive calls instead.
- `broken`: operation names whose connection is dropped without an answer,
  which the client sees as a transport error.
- `latency`: seconds every call takes.
- `values`: operation name -> result for any other operation.
  `tariffs_future_write` and `profile_log_2` keep and read their data there too
  (see their block below).

Meter state read by the syncers (block below `ScriptedMeter`): every operation a
syncer calls has an answer in `SYNC_DEFAULTS` unless `values` scripts it;
`backlight` and `load_switch` answer the setting's code (an integer), and
`clock_time_read` answers the current UTC time moved by the meter's
`clock_offset` seconds (positive: the meter clock is ahead). `events` is the
meter's event log, maps with `timestamp` (EMOP epoch seconds), `event_id` and
`event_set`; `event_log` serves it newest first in pages of 10, page `log_idx`.

Every call is recorded in `calls` as (meter_id, operation, args). Unknown meters
answer the failure code "UNKNOWN_METER".

Run as a program for the local default: `python -m tests.rig.mediator --port 50051
--meters meters.json` where the file maps meter ids to ScriptedMeter fields.
"""

import argparse
import copy
import datetime
import json
import threading
import time
from dataclasses import dataclass, field
from decimal import Decimal
from urllib.parse import unquote

from tarv_dedivo.mediator.client import decode_value, encode_value
from tests.rig.jsonhttp import JsonHandler, LocalServer, serve_until_interrupted


@dataclass
class ScriptedMeter:
    balance: Decimal = Decimal("10.00")
    token_rise: Decimal = Decimal("5.00")
    failures: dict = field(default_factory=dict)
    broken: set = field(default_factory=set)
    latency: float = 0.0
    values: dict = field(default_factory=dict)
    tokens: list = field(default_factory=list)
    # -- meter state read by the syncers --
    clock_offset: float = 0.0
    events: list = field(default_factory=list)


# -- meter state read by the syncers: answers of a meter whose `values` do not script them --
SYNC_DEFAULTS = {
    "read_element_a": {"import_active": Decimal("1520.25"), "export_active": Decimal("3.50")},
    "read_element_b": {"import_active": Decimal("240.75"), "export_active": Decimal("0.00")},
    "three_phase_read": {"active_import": Decimal("98211.40"), "active_export": Decimal("12.05")},
    "serial_read": "EML2201000001",
    "three_phase_serial": "EML2201000001",
    "hardware": "C1.w",
    "firmware_version": "1.4.2",
    "instantaneous_voltage": Decimal("239.8"),
    "three_phase_instantaneous_voltage": [Decimal("239.8"), Decimal("240.1"), Decimal("238.9")],
    "backlight": 0,
    "load_switch": 1,
    "tariffs_active_read": {"standing_charge": Decimal("0.45"), "unit_rate": Decimal("0.28")},
    "tariffs_future_read": {"standing_charge": Decimal("0.47"), "unit_rate": Decimal("0.29")},
    "csq": 21,
    "prepay_enabled": True,
    "daylight_savings_correction_enabled": True,
}


EVENT_LOG_PAGE = 10


def _sync_answer(meter, operation, args):
    """(True, value) for an operation a syncer calls, else (False, None)."""
    if operation == "clock_time_read":
        now = datetime.datetime.now(datetime.UTC)
        return True, now + datetime.timedelta(seconds=meter.clock_offset)
    if operation == "event_log":
        newest_first = sorted(meter.events, key=lambda e: e["timestamp"], reverse=True)
        start = args[0] * EVENT_LOG_PAGE
        return True, {"events": newest_first[start : start + EVENT_LOG_PAGE]}
    if operation in SYNC_DEFAULTS:
        return True, copy.deepcopy(SYNC_DEFAULTS[operation])
    return False, None


class _DropConnection(Exception):
    pass


class SimulatedMediator(LocalServer):
    def __init__(self, host="127.0.0.1", port=0):
        self.meters = {}
        self.calls = []
        self._lock = threading.Lock()
        mediator = self

        class Handler(JsonHandler):
            def do_POST(self):
                body = json.loads(self.read_body() or b"{}")
                parts = self.path.strip("/").split("/")
                if len(parts) != 4 or parts[:2] != ["v1", "meters"]:
                    self.send_json(404, {"error": {"code": "NOT_FOUND", "message": self.path}})
                    return
                meter_id, operation = unquote(parts[2]), parts[3]
                args = decode_value(body.get("args", []))
                try:
                    answer = mediator._answer(meter_id, operation, args)
                except _DropConnection:
                    self.close_connection = True
                    self.connection.close()
                    return
                self.send_json(200, answer)

        super().__init__(Handler, host, port)

    def add_meter(self, meter_id, **fields):
        meter = ScriptedMeter(**fields)
        meter.balance = Decimal(meter.balance)
        meter.token_rise = Decimal(meter.token_rise)
        self.meters[str(meter_id)] = meter
        return meter

    def calls_of(self, meter_id, operation=None):
        with self._lock:
            return [c for c in self.calls if c[0] == str(meter_id) and operation in (None, c[1])]

    def _answer(self, meter_id, operation, args):
        with self._lock:
            self.calls.append((meter_id, operation, args))
            meter = self.meters.get(meter_id)
        if meter is None:
            return {"error": {"code": "UNKNOWN_METER", "message": f"No meter {meter_id}"}}
        if meter.latency:
            time.sleep(meter.latency)
        if operation in meter.broken:
            raise _DropConnection()
        failure = meter.failures.get(operation)
        if isinstance(failure, list):
            failure = failure.pop(0) if failure else None
        if failure is not None:
            code, message = failure
            return {"error": {"code": code, "message": message}}
        with self._lock:
            if operation == "prepay_balance":
                return {"result": encode_value(meter.balance)}
            if operation == "prepay_send_token":
                meter.tokens.append(args[0])
                meter.balance += meter.token_rise
                return {"result": None}
        if operation in _TARIFF_AND_LOG_OPERATIONS:
            return _TARIFF_AND_LOG_OPERATIONS[operation](self, meter, args)
        if operation in meter.values:
            return {"result": encode_value(meter.values[operation])}
        known, value = _sync_answer(meter, operation, args)
        if known:
            return {"result": encode_value(value)}
        return {"error": {"code": "UNSUPPORTED", "message": f"Operation {operation} not scripted"}}


# -- future tariffs and profile log 2 --------------------------------------------
#
# A meter's written future tariffs are kept in `meter.values["future_tariffs"]`, a
# list of `FutureTariff` in the order they arrived. Its profile log 2 is the list
# `meter.values["profile_log_2"]` of records, each a map with an aware "timestamp";
# `profile_log_2(start, is_twin_element)` answers the records of the 24 hours from
# `start` (oldest first), as the meter would, and the twin-element flag it was
# given. Either operation refuses arguments of the wrong kind with the failure
# code "INVALID_ARGUMENT", as the mediator refuses a badly typed request.


@dataclass(frozen=True)
class FutureTariff:
    start: datetime.datetime
    standing_charge: Decimal
    unit_rate: Decimal
    emergency_credit: Decimal
    ecredit_button_threshold: Decimal
    debt_recovery_rate: Decimal


def _invalid(message):
    return {"error": {"code": "INVALID_ARGUMENT", "message": message}}


def _is_aware(value):
    return isinstance(value, datetime.datetime) and value.utcoffset() is not None


def _tariffs_future_write(mediator, meter, args):
    if len(args) != 6 or not _is_aware(args[0]):
        return _invalid("tariffs_future_write takes an aware start and five decimals")
    if not all(isinstance(a, Decimal) and a.is_finite() for a in args[1:]):
        return _invalid("tariff amounts must be finite decimals")
    with mediator._lock:
        meter.values.setdefault("future_tariffs", []).append(FutureTariff(*args))
    return {"result": None}


def _profile_log_2(mediator, meter, args):
    if len(args) != 2 or not _is_aware(args[0]) or not isinstance(args[1], bool):
        return _invalid("profile_log_2 takes an aware start and a twin-element flag")
    start, is_twin_element = args
    end = start + datetime.timedelta(days=1)
    records = [r for r in meter.values.get("profile_log_2", []) if start <= r["timestamp"] < end]
    return {"result": encode_value({"is_twin_element": is_twin_element, "records": records})}


_TARIFF_AND_LOG_OPERATIONS = {
    "tariffs_future_write": _tariffs_future_write,
    "profile_log_2": _profile_log_2,
}


def main():
    parser = argparse.ArgumentParser(description="Simulated mediator for scripted meters")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=50051)
    parser.add_argument("--meters", help="JSON file: meter id -> ScriptedMeter fields")
    options = parser.parse_args()
    mediator = SimulatedMediator(options.host, options.port)
    if options.meters:
        with open(options.meters) as f:
            for meter_id, fields in json.load(f).items():
                if "failures" in fields:
                    fields["failures"] = {k: tuple(v) for k, v in fields["failures"].items()}
                mediator.add_meter(meter_id, **fields)
    serve_until_interrupted(mediator, f"mediator listening on {mediator.address}")


if __name__ == "__main__":
    main()
