"""A binary stream over an in-memory buffer, read and written field by field.

`KaitaiStream(BytesIO(buffer))` wraps a byte buffer. Reads consume bytes from
the current position and raise `EOFError` when the buffer holds fewer bytes
than asked for. Writes overwrite bytes in place and never grow the buffer: a
record serialised into a zero-filled buffer of its exact size fails with
`EOFError` when it would need more room, so an over-long record cannot pass
unnoticed. `to_byte_array()` returns every byte of the buffer.
"""

from io import BytesIO

__all__ = ["BytesIO", "KaitaiStream"]


class KaitaiStream:
    def __init__(self, io):
        self._io = io

    # position and size

    def pos(self):
        return self._io.tell()

    def seek(self, n):
        self._io.seek(n)

    def size(self):
        here = self._io.tell()
        end = self._io.seek(0, 2)
        self._io.seek(here)
        return end

    def is_eof(self):
        return self.pos() >= self.size()

    # reading

    def read_bytes(self, n):
        if n < 0:
            raise ValueError(f"requested {n} bytes: a byte count cannot be negative")
        data = self._io.read(n)
        if len(data) < n:
            raise EOFError(f"requested {n} bytes, but only {len(data)} bytes available")
        return data

    def read_bytes_full(self):
        return self._io.read()

    def read_u1(self):
        return self.read_bytes(1)[0]

    def read_u2be(self):
        return int.from_bytes(self.read_bytes(2), "big")

    # writing

    def write_bytes(self, data):
        data = bytes(data)
        available = self.size() - self.pos()
        if len(data) > available:
            raise EOFError(f"requested to write {len(data)} bytes, but only {available} bytes left in the stream")
        self._io.write(data)

    def write_u1(self, value):
        self.write_bytes(int(value).to_bytes(1, "big"))

    def write_u2be(self, value):
        self.write_bytes(int(value).to_bytes(2, "big"))

    # whole buffer

    def to_byte_array(self):
        return self._io.getvalue()

    def close(self):
        self._io.close()

    @staticmethod
    def resolve_enum(enum_cls, value):
        """The member of `enum_cls` with this value, or the plain integer when it has none."""
        try:
            return enum_cls(value)
        except ValueError:
            return value
