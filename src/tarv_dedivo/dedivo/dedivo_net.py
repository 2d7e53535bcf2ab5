"""One network connection to a meter.

`DedivoNET(host, port).send_message(frame)` makes one TCP exchange: it connects
to the meter, sends the request frame, reads the answer frame by its length
byte (the delimiter "~", the length byte, then that many bytes more) and
closes the connection. Bytes the meter sends after the frame are ignored.

Failures raise: `TimeoutError` when the exchange (connect, send and the whole
answer together) takes longer than the time-out; `ConnectionError` when the
meter closes the connection before the whole frame has arrived; `ValueError`
when the answer does not start with the frame delimiter; the socket's own
`OSError` when the meter cannot be reached.

Setting: `TARV_DEDIVO_METER_TIMEOUT`, the seconds one exchange may take
(default 30), read when a connection object is made.
"""

import os
import socket
import time

FRAME_DELIMITER = 0x7E
DEFAULT_TIMEOUT_SECONDS = 30.0
TIMEOUT_VARIABLE = "TARV_DEDIVO_METER_TIMEOUT"


def _timeout_from_environment():
    text = os.environ.get(TIMEOUT_VARIABLE, "").strip()
    if not text:
        return DEFAULT_TIMEOUT_SECONDS
    try:
        seconds = float(text)
    except ValueError:
        raise ValueError(f"{TIMEOUT_VARIABLE} must be a number of seconds, got {text!r}") from None
    if not seconds > 0 or seconds == float("inf"):
        raise ValueError(f"{TIMEOUT_VARIABLE} must be a positive number of seconds, got {text!r}")
    return seconds


class DedivoNET:
    def __init__(self, host, port):
        self.host = host
        self.port = port
        self.timeout = _timeout_from_environment()

    def send_message(self, frame):
        """Sends one request frame; returns the whole answer frame, delimiter to checksum."""
        if not isinstance(frame, (bytes, bytearray)):
            raise TypeError(f"frame must be bytes, got {type(frame).__name__}")
        deadline = time.monotonic() + self.timeout
        with socket.create_connection((self.host, self.port), timeout=self.timeout) as sock:
            sock.settimeout(self._remaining(deadline))
            sock.sendall(frame)
            head = self._receive(sock, 2, deadline, b"")
            if head[0] != FRAME_DELIMITER:
                raise ValueError(f"answer starts with 0x{head[0]:02x}, not the frame delimiter 0x7e")
            return self._receive(sock, max(head[1] - 1, 0), deadline, head)

    def _remaining(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError(f"meter {self.host}:{self.port} did not answer within {self.timeout:g} s")
        return remaining

    def _receive(self, sock, count, deadline, received):
        """`received` followed by exactly `count` more bytes from the socket."""
        buffer = bytearray(received)
        wanted = len(received) + count
        while len(buffer) < wanted:
            sock.settimeout(self._remaining(deadline))
            try:
                chunk = sock.recv(wanted - len(buffer))
            except TimeoutError:
                raise TimeoutError(
                    f"meter {self.host}:{self.port} did not answer within {self.timeout:g} s"
                ) from None
            if not chunk:
                raise ConnectionError(
                    f"meter {self.host}:{self.port} closed the connection after {len(buffer)} of {wanted} bytes"
                )
            buffer += chunk
        return bytes(buffer)
