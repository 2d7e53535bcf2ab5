"""Per-meter mediator client.

Each meter operation is one HTTP request with a JSON body to the meter's
mediator: `POST http://<mediator_address>/v1/meters/<meter_id>/<operation>`
(the meter id percent-encoded as one path segment)
with `{"args": [...]}`. The mediator answers `{"result": value}`, or
`{"error": {"code": ..., "message": ...}}` when the operation failed, which
raises `Yelverin(code, message)`. Transport failures raise httpx's own errors.

Values that JSON cannot carry travel tagged: `{"$decimal": "10.00"}` for
decimal numbers (never floats) and `{"$datetime": "<ISO 8601>"}` for dates
with times. `encode_value` and `decode_value` define that form for both sides.

Meter settings travel as their codes: `backlight()` and `load_switch()` hand
back the member of the codec's enumeration (`EmopMessage.BacklightSettingType`,
`EmopMessage.LoadSwitchSettingType`) for a known code, and the code itself for
one the enumeration lacks.

`event_log(log_idx)` reads one page of the meter's event log (page 0 the newest,
10 events a full page), answered as `{"events": [{"timestamp", "event_id",
"event_set"}, ...]}`, and hands it back as the codec's `EmopEventLogResponse` of
`EventRec` records, each `event_id` an `EventType` member when the code is known.

Setting: `TARV_DEDIVO_MEDIATOR_TIMEOUT`, seconds a request may take (default 120).
"""

import datetime
import logging
import os
import threading
from decimal import Decimal
from urllib.parse import quote

import httpx

from emop_frame_protocol.emop_message import EmopMessage
from emop_frame_protocol.generated.emop_event_log_response import EmopEventLogResponse
from tarv_dedivo.mediator.yelverin import Yelverin

_transport_lock = threading.Lock()
_transport = None


def _http():
    """One connection pool shared by every client of the process."""
    global _transport
    with _transport_lock:
        if _transport is None:
            timeout = float(os.environ.get("TARV_DEDIVO_MEDIATOR_TIMEOUT", "120"))
            _transport = httpx.Client(
                timeout=timeout,
                limits=httpx.Limits(max_connections=200, max_keepalive_connections=50),
            )
        return _transport


def encode_value(value):
    """A value in its JSON form, decimals and dates tagged."""
    if isinstance(value, Decimal):
        return {"$decimal": str(value)}
    if isinstance(value, datetime.datetime):
        return {"$datetime": value.isoformat()}
    if isinstance(value, (list, tuple)):
        return [encode_value(v) for v in value]
    if isinstance(value, dict):
        return {k: encode_value(v) for k, v in value.items()}
    return value


def decode_value(value):
    """The value a JSON form stands for."""
    if isinstance(value, dict):
        if set(value) == {"$decimal"}:
            return Decimal(value["$decimal"])
        if set(value) == {"$datetime"}:
            return datetime.datetime.fromisoformat(value["$datetime"])
        return {k: decode_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode_value(v) for v in value]
    return value


def _setting(setting_type, code):
    """The enumeration member of a setting code; an unknown code stays as it came."""
    if isinstance(code, int) and not isinstance(code, bool) and code in setting_type._value2member_map_:
        return setting_type(code)
    return code


def _event_log_page(answer):
    """The codec's event-log page made from the mediator's answer."""
    page = EmopEventLogResponse()
    for event in answer["events"]:
        record = EmopEventLogResponse.EventRec()
        record.timestamp = event["timestamp"]
        record.event_id = _setting(EmopEventLogResponse.EventType, event["event_id"])
        record.event_set = event.get("event_set")
        page.events.append(record)
    return page


class DedivoMediatorClient:
    def __init__(self, mediator_address, meter_id, use_cert_auth=False, logging_level=logging.INFO):
        self.mediator_address = mediator_address
        self.meter_id = meter_id
        self.use_cert_auth = use_cert_auth
        self.logging_level = logging_level

    def _call(self, operation, *args):
        # the meter id comes from backend rows: it names one path segment, whatever it holds
        url = f"http://{self.mediator_address}/v1/meters/{quote(str(self.meter_id), safe='')}/{operation}"
        response = _http().post(url, json={"args": [encode_value(a) for a in args]})
        try:
            body = response.json()
        except ValueError:
            response.raise_for_status()
            raise
        if isinstance(body, dict) and "error" in body:
            error = body["error"] or {}
            raise Yelverin(str(error.get("code", "")), str(error.get("message", "")))
        response.raise_for_status()
        return decode_value(body.get("result"))

    # Prepayment
    def prepay_balance(self):
        return self._call("prepay_balance")

    def prepay_send_token(self, token):
        return self._call("prepay_send_token", token)

    def prepay_enabled(self):
        return self._call("prepay_enabled")

    # Registers and identity
    def read_element_a(self):
        return self._call("read_element_a")

    def read_element_b(self):
        return self._call("read_element_b")

    def three_phase_read(self, hardware=None):
        return self._call("three_phase_read", hardware)

    def serial_read(self):
        return self._call("serial_read")

    def three_phase_serial(self):
        return self._call("three_phase_serial")

    def hardware(self):
        return self._call("hardware")

    def firmware_version(self):
        return self._call("firmware_version")

    # Instantaneous values and settings
    def instantaneous_voltage(self):
        return self._call("instantaneous_voltage")

    def three_phase_instantaneous_voltage(self):
        return self._call("three_phase_instantaneous_voltage")

    def clock_time_read(self):
        return self._call("clock_time_read")

    def csq(self):
        return self._call("csq")

    def backlight(self):
        return _setting(EmopMessage.BacklightSettingType, self._call("backlight"))

    def load_switch(self):
        return _setting(EmopMessage.LoadSwitchSettingType, self._call("load_switch"))

    def daylight_savings_correction_enabled(self):
        return self._call("daylight_savings_correction_enabled")

    # Tariffs
    def tariffs_active_read(self):
        return self._call("tariffs_active_read")

    def tariffs_future_read(self):
        return self._call("tariffs_future_read")

    def tariffs_future_write(
        self, start, standing_charge, unit_rate, emergency_credit, ecredit_button_threshold, debt_recovery_rate
    ):
        return self._call(
            "tariffs_future_write",
            start,
            standing_charge,
            unit_rate,
            emergency_credit,
            ecredit_button_threshold,
            debt_recovery_rate,
        )

    # Logs
    def event_log(self, log_idx):
        return _event_log_page(self._call("event_log", log_idx))

    def profile_log_2(self, start, is_twin_element):
        return self._call("profile_log_2", start, is_twin_element)
