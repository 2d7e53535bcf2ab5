"""Request frames per second: Korrin._build_frame_bytes against the same two-pass build in Python.

Builds 100,000 request frames (a read request and writes with payloads of 1 to
32 bytes) with `Korrin._build_frame_bytes`, then with a straightforward Python
function making the same codec calls, and prints the time of the first over
the second last (target: at most 1.0).
"""

import time

from emop_frame_protocol.emop_frame import EmopFrame
from emop_frame_protocol.util import emop_encode_u3be
from emop_frame_protocol.vendor.kaitaistruct import BytesIO, KaitaiStream
from tarv_dedivo.dedivo import korrin
from tarv_dedivo.dedivo.korrin import Korrin

FRAMES = 100_000
ROUNDS = 5


def python_build_frame_bytes(data_field, crc16=korrin.crc16):
    frame = EmopFrame()
    frame.frame_delimeter = b"~"
    frame.control = 5
    frame.destination_device_type = b"\x00"
    frame.destination_address = b"\x00\x00\x00"
    frame.source_device_type = b"\x00"
    frame.source_address = emop_encode_u3be(2207298)
    frame.data = data_field
    frame.frame_length = len(data_field.message) + 13
    total = frame.frame_length + 1
    frame.crc16 = b"\x00\x00"
    stream = KaitaiStream(BytesIO(bytearray(total)))
    frame._write(stream)
    zero_checksum = stream.to_byte_array()
    frame.crc16 = crc16(zero_checksum[1 : total - 2]).to_bytes(2, "big")
    stream = KaitaiStream(BytesIO(bytearray(total)))
    frame._write(stream)
    return stream.to_byte_array()


def run(build, data_fields):
    started = time.perf_counter()
    for data_field in data_fields:
        build(data_field)
    return time.perf_counter() - started


def main():
    client = Korrin("127.0.0.1")
    write = korrin.EmopDefaultRequestResponse.ReadWriteFlags.write
    shapes = [client._build_data_field(bytearray(b"\x01\x02\x03"))] + [
        client._build_data_field(bytearray(b"\x01\x02\x03"), write, bytes(range(k))) for k in range(1, 33)
    ]
    data_fields = [shapes[i % len(shapes)] for i in range(FRAMES)]
    for data_field in shapes:
        assert client._build_frame_bytes(data_field) == python_build_frame_bytes(data_field)

    native = min(run(client._build_frame_bytes, data_fields) for _ in range(ROUNDS))
    reference = min(run(python_build_frame_bytes, data_fields) for _ in range(ROUNDS))
    print(f"frames: {FRAMES}, best of {ROUNDS} rounds")
    print(f"Korrin._build_frame_bytes: {native:.3f} s ({FRAMES / native:,.0f} frames/s)")
    print(f"Python two-pass build:     {reference:.3f} s ({FRAMES / reference:,.0f} frames/s)")
    print(f"ratio: {native / reference:.3f}")


if __name__ == "__main__":
    main()
