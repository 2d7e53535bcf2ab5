"""The three-phase intervals record: one meter read's interval profile, all blocks joined."""

from dataclasses import dataclass, field
from datetime import datetime
from typing import Any, List


@dataclass(kw_only=True)
class Kelvane:
    block_start_time: datetime
    interval_duration: int
    num_channel_ids: int
    channel_ids: List[Any]
    intervals: List[Any] = field(default_factory=list)
