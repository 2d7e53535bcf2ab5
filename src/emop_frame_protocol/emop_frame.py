"""The EMOP frame record.

Layout (see the package documentation): delimiter, length, control,
destination device type and address, source device type and address, the data
field, checksum. `frame_length` counts every byte after the delimiter,
checksum included, so a frame is `frame_length` + 1 bytes.

Parsing takes the stream from its position to its end as one frame and refuses
(`EmopFormatError`) a frame shorter than the smallest frame, one that does not
start with the delimiter "~", and one whose length byte disagrees with the
number of bytes. The checksum is read, not verified: checking it is the
caller's choice. Writing refuses fields of the wrong width and a
`frame_length` that disagrees with the data field.
"""

from emop_frame_protocol.emop_data import EmopData
from emop_frame_protocol.errors import EmopFormatError
from emop_frame_protocol._fields import byte_value, fixed_bytes

FRAME_DELIMITER = b"~"
# Bytes after the delimiter that are not the data field: length, control,
# destination type, destination address (3), source type, source address (3), checksum (2).
HEADER_AND_CHECKSUM = 12
MIN_FRAME_LENGTH = HEADER_AND_CHECKSUM + 1  # a data field holds at least its format byte


class EmopFrame:
    def __init__(self, _io=None, _parent=None, _root=None):
        self._io = _io
        self._parent = _parent
        self._root = _root if _root is not None else self
        self.frame_delimeter = None
        self.frame_length = None
        self.control = None
        self.destination_device_type = None
        self.destination_address = None
        self.source_device_type = None
        self.source_address = None
        self.data = None
        self.crc16 = None

    def _read(self):
        io = self._io
        available = io.size() - io.pos()
        if available < MIN_FRAME_LENGTH + 1:
            raise EmopFormatError(f"frame too short: {available} bytes, at least {MIN_FRAME_LENGTH + 1} needed")
        self.frame_delimeter = io.read_bytes(1)
        if self.frame_delimeter != FRAME_DELIMITER:
            raise EmopFormatError(f"frame starts with 0x{self.frame_delimeter.hex()}, not the delimiter 0x7e")
        self.frame_length = io.read_u1()
        if self.frame_length + 1 != available:
            raise EmopFormatError(
                f"length byte says {self.frame_length + 1} frame bytes, but the frame has {available}"
            )
        self.control = io.read_u1()
        self.destination_device_type = io.read_bytes(1)
        self.destination_address = io.read_bytes(3)
        self.source_device_type = io.read_bytes(1)
        self.source_address = io.read_bytes(3)
        self.data = EmopData(self.frame_length - HEADER_AND_CHECKSUM, io, self, self._root)
        self.data._read()
        self.crc16 = io.read_bytes(2)

    def _write(self, io=None):
        if io is not None:
            self._io = io
        delimiter = fixed_bytes(self, "frame_delimeter", 1)
        if delimiter != FRAME_DELIMITER:
            raise EmopFormatError(f"frame delimiter must be 0x7e, got 0x{delimiter.hex()}")
        frame_length = byte_value(self, "frame_length")
        control = byte_value(self, "control")
        destination_device_type = fixed_bytes(self, "destination_device_type", 1)
        destination_address = fixed_bytes(self, "destination_address", 3)
        source_device_type = fixed_bytes(self, "source_device_type", 1)
        source_address = fixed_bytes(self, "source_address", 3)
        crc16 = fixed_bytes(self, "crc16", 2)
        if not isinstance(self.data, EmopData):
            raise TypeError(f"EmopFrame.data must be an EmopData record, got {type(self.data).__name__}")
        message = self.data.message
        if not isinstance(message, (bytes, bytearray)):
            raise TypeError(f"EmopData.message must be bytes, got {type(message).__name__}")
        if frame_length != len(message) + MIN_FRAME_LENGTH:
            raise EmopFormatError(
                f"frame_length {frame_length} does not match a message of {len(message)} bytes"
            )
        io = self._io
        io.write_bytes(delimiter)
        io.write_u1(frame_length)
        io.write_u1(control)
        io.write_bytes(destination_device_type)
        io.write_bytes(destination_address)
        io.write_bytes(source_device_type)
        io.write_bytes(source_address)
        self.data._write(io)
        io.write_bytes(crc16)

    def __repr__(self):
        def hx(value):
            return value.hex() if isinstance(value, (bytes, bytearray)) else repr(value)

        return (
            f"EmopFrame(frame_delimeter={hx(self.frame_delimeter)}, frame_length={self.frame_length!r}, "
            f"control={self.control!r}, destination_device_type={hx(self.destination_device_type)}, "
            f"destination_address={hx(self.destination_address)}, "
            f"source_device_type={hx(self.source_device_type)}, source_address={hx(self.source_address)}, "
            f"data={self.data!r}, crc16={hx(self.crc16)})"
        )
