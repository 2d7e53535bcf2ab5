"""The base of every meter state syncer and the pair of updates it returns.

A syncer is constructed with the backend client (schema `vantle`), the meter's
mediator client and the meter id, by position. `fetch_metrics()` reads one thing
from the meter and returns an `UpdatesTuple(metrics, registry)`; `sync()` calls it
once and writes the pair:

- `registry`: columns of the meter's `meter_registry` row (`id` = meter id),
  updated as named, in one request.
- `metrics`: the meter's metric values, inserted into `meter_metric_values`, one
  row per key: `meter_id`, `name` (the key), `value` (JSON) and `read_at` (ISO 8601
  text, UTC: when `fetch_metrics` returned). Every sync adds rows, so the table
  keeps the history; a meter's current value of a metric is its row with the
  newest `read_at`.

A member that is None (or empty) writes nothing. Values travel as JSON: decimal
numbers are written as their exact text ("12.50", never a float), dates with times
as ISO 8601 text, enumeration members by name; maps and lists are converted item
by item. Nothing is caught: a failure of `fetch_metrics` or of a write leaves
`sync()` as that error.
"""

import datetime
import enum
from abc import ABC, abstractmethod
from decimal import Decimal
from typing import NamedTuple, Optional


class UpdatesTuple(NamedTuple):
    metrics: Optional[dict]
    registry: Optional[dict]


def _json_value(value):
    """The value in a form the backend client can send as JSON."""
    if isinstance(value, enum.Enum):
        return value.name
    if isinstance(value, Decimal):
        return str(value)
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, dict):
        return {str(k): _json_value(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_value(v) for v in value]
    return value


class SyncerBase(ABC):
    METRIC_VALUES_TABLE = "meter_metric_values"

    def __init__(self, supabase, dedivo_client, meter_id):
        self.supabase = supabase
        self.dedivo_client = dedivo_client
        self.meter_id = meter_id

    @abstractmethod
    def fetch_metrics(self) -> UpdatesTuple:
        """Read the meter; the metric values and registry columns to write."""

    def sync(self):
        updates = self.fetch_metrics()
        read_at = datetime.datetime.now(datetime.UTC).isoformat()
        if updates.registry:
            self.supabase.table("meter_registry").update(_json_value(updates.registry)).eq(
                "id", self.meter_id
            ).execute()
        if updates.metrics:
            rows = [
                {"meter_id": self.meter_id, "name": str(name), "value": _json_value(value), "read_at": read_at}
                for name, value in updates.metrics.items()
            ]
            self.supabase.table(self.METRIC_VALUES_TABLE).insert(rows).execute()
        return updates
