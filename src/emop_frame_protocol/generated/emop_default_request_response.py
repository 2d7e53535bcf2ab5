"""The message record of an element read or write, request and response alike.

Layout, `len_message` bytes in all: `object_id` (3 bytes), `read_write`
(1 byte, `ReadWriteFlags`), then `payload` (the remaining `len_message` - 4
bytes; empty in a read request). A flag value outside `ReadWriteFlags` is kept
as its integer when parsed.
"""

import enum

from emop_frame_protocol.errors import EmopFormatError
from emop_frame_protocol._fields import any_bytes, byte_value, fixed_bytes
from emop_frame_protocol.vendor.kaitaistruct import KaitaiStream

OBJECT_ID_WIDTH = 3
HEADER_WIDTH = OBJECT_ID_WIDTH + 1


class EmopDefaultRequestResponse:
    class ReadWriteFlags(enum.IntEnum):
        read = 0
        write = 1

    def __init__(self, len_message, _io=None, _parent=None, _root=None):
        self.len_message = len_message
        self._io = _io
        self._parent = _parent
        self._root = _root if _root is not None else self
        self.object_id = None
        self.read_write = None
        self.payload = None

    def _read(self):
        if self.len_message < HEADER_WIDTH:
            raise EmopFormatError(
                f"a request/response message needs {HEADER_WIDTH} bytes, got a length of {self.len_message}"
            )
        self.object_id = bytearray(self._io.read_bytes(OBJECT_ID_WIDTH))
        self.read_write = KaitaiStream.resolve_enum(
            EmopDefaultRequestResponse.ReadWriteFlags, self._io.read_u1()
        )
        self.payload = self._io.read_bytes(self.len_message - HEADER_WIDTH)

    def _write(self, io=None):
        if io is not None:
            self._io = io
        object_id = fixed_bytes(self, "object_id", OBJECT_ID_WIDTH)
        read_write = byte_value(self, "read_write")
        payload = any_bytes(self, "payload")
        if len(payload) + HEADER_WIDTH != self.len_message:
            raise EmopFormatError(
                f"message length {self.len_message} does not match a payload of {len(payload)} bytes"
            )
        self._io.write_bytes(object_id)
        self._io.write_u1(read_write)
        self._io.write_bytes(payload)

    def __repr__(self):
        object_id = self.object_id.hex() if isinstance(self.object_id, (bytes, bytearray)) else repr(self.object_id)
        payload = self.payload.hex() if isinstance(self.payload, (bytes, bytearray)) else repr(self.payload)
        return f"EmopDefaultRequestResponse(object_id={object_id}, read_write={self.read_write!r}, payload={payload})"
