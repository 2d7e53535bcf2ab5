"""The data field of an EMOP frame: a format byte followed by a message record.

`EmopData(len_data)` makes an empty record to fill (`format`, `message`) and
`_write(stream)` writes the format byte and then the message exactly as set.
`EmopData(len_data, stream)` followed by `_read()` parses a data field that
takes `len_data` bytes of the stream, format byte included: `message` gets the
`len_data` - 1 bytes after the format byte.
"""

import enum

from emop_frame_protocol.errors import EmopFormatError
from emop_frame_protocol._fields import any_bytes, byte_value
from emop_frame_protocol.vendor.kaitaistruct import KaitaiStream


class EmopData:
    class RecordFormat(enum.IntEnum):
        default = 0

    def __init__(self, len_data, _io=None, _parent=None, _root=None):
        self.len_data = len_data
        self._io = _io
        self._parent = _parent
        self._root = _root if _root is not None else self
        self.format = None
        self.message = None

    def _read(self):
        if self.len_data < 1:
            raise EmopFormatError(f"a data field needs its format byte, got a length of {self.len_data}")
        self.format = KaitaiStream.resolve_enum(EmopData.RecordFormat, self._io.read_u1())
        self.message = self._io.read_bytes(self.len_data - 1)

    def _write(self, io=None):
        if io is not None:
            self._io = io
        fmt = byte_value(self, "format")
        message = any_bytes(self, "message")
        self._io.write_u1(fmt)
        self._io.write_bytes(message)

    def __repr__(self):
        message = self.message.hex() if isinstance(self.message, (bytes, bytearray)) else repr(self.message)
        return f"EmopData(format={self.format!r}, message={message})"
