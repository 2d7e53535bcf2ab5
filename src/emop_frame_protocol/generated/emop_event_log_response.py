"""The answer to an event-log read: one page of the meter's event log.

`events` lists `EventRec` records, newest first; page 0 holds the newest events
and a full page holds 10. An event record carries:

- `timestamp`: the event's time in EMOP epoch seconds (see `emop_frame_protocol.util`);
- `event_id`: the event's type, an `EventType` member for a known code and the
  integer itself for a code the enumeration lacks;
- `event_set`: the number of the event set the event belongs to.

Records are built empty and filled by attribute (`EventRec()`,
`EmopEventLogResponse()`), as the mediator client does from the mediator's answer.
"""

import enum

PAGE_SIZE = 10


class EmopEventLogResponse:
    class EventType(enum.IntEnum):
        power_fail = 1
        power_restore = 2
        cover_open = 3
        clock_set = 4
        token_accepted = 5
        token_rejected = 6
        relay_open = 7
        relay_close = 8

    class EventRec:
        def __init__(self, _io=None, _parent=None, _root=None):
            self._io = _io
            self._parent = _parent
            self._root = _root if _root is not None else self
            self.timestamp = None
            self.event_id = None
            self.event_set = None

        def __repr__(self):
            return f"EventRec(timestamp={self.timestamp!r}, event_id={self.event_id!r}, event_set={self.event_set!r})"

    def __init__(self, _io=None, _parent=None, _root=None):
        self._io = _io
        self._parent = _parent
        self._root = _root if _root is not None else self
        self.events = []

    def __repr__(self):
        return f"EmopEventLogResponse(events={self.events!r})"
