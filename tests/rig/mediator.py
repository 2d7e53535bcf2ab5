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

Every call is recorded in `calls` as (meter_id, operation, args). Unknown meters
answer the failure code "UNKNOWN_METER".

Run as a program for the local default: `python -m tests.rig.mediator --port 50051
--meters meters.json` where the file maps meter ids to ScriptedMeter fields.
"""

import argparse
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
