"""EMOP codec: the records of the meters' frame protocol, their streams and helpers.

Modules:
- `emop_frame`: `EmopFrame`, one frame.
- `emop_data`: `EmopData` with `RecordFormat`, the data field inside a frame.
- `generated.emop_default_request_response`: `EmopDefaultRequestResponse` with
  `ReadWriteFlags`, the message record of an element read or write.
- `generated.emop_event_log_response`: `EmopEventLogResponse` with `EventRec`
  and `EventType`, one page of a meter's event log.
- `emop_message`: `EmopMessage` with the enumerations meter messages carry
  (`ThreePhaseMeterType`, `BacklightSettingType`, `LoadSwitchSettingType`).
- `vendor.kaitaistruct`: `KaitaiStream` over a `BytesIO`, the binary stream the
  records read from and write to.
- `util`: `emop_encode_u3be`; `emop_epoch_seconds_to_datetime` and
  `emop_datetime_to_epoch_seconds` (EMOP epoch: 2000-01-01 00:00:00 UTC).
- `errors`: `EmopFormatError` (a `ValueError`), raised for bytes or fields that
  break the layout below.

Records are built empty (`EmopFrame()`), with their length (`EmopData(n)`,
`EmopDefaultRequestResponse(n)`) or with a length and a stream to parse; `_read()`
parses from the stream given at construction and `_write(stream)` serialises
into the stream given. Multi-byte integers are big-endian.

Frame layout (`frame_length` + 1 bytes; n = message length):

    offset  width  field
    0       1      frame_delimeter          "~" (0x7E)
    1       1      frame_length             n + 13: bytes after the delimiter, checksum included
    2       1      control
    3       1      destination_device_type
    4       3      destination_address
    7       1      source_device_type
    8       3      source_address
    11      1      data.format              EmopData.RecordFormat (default = 0x00)
    12      n      data.message
    12 + n  2      crc16                    CRC-16/CCITT-FALSE of bytes 1 .. 11 + n, MSB first

Message record `EmopDefaultRequestResponse` (n bytes): object_id (3 bytes),
read_write (1 byte: read = 0x00, write = 0x01), payload (n - 4 bytes).

Parsing a frame takes the stream's bytes from its position to its end as the
frame and refuses one shorter than 14 bytes, one that does not start with "~",
and one whose length byte disagrees with the number of bytes. The checksum is
read but not verified. Enumeration values outside the known members are kept
as plain integers when parsed.
"""
