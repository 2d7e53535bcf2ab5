"""A local EMOP responder: answers request frames on 127.0.0.1 as a meter would.

    with EmopResponder() as meter:
        meter.script(Reply(payload=b"\x00\x10"), Raw(b"~\x20"), Silent())
        Korrin(meter.host, meter.port).read_element(bytearray(b"\x01\x02\x03"))

Every connection carries one exchange: the responder reads one request frame
by its length byte, records it in `requests`, then takes the next scripted
action (a `Reply` echoing the request when the script is empty):
- `Reply(payload, object_id=None, read_write=None)`: a well-formed answer whose
  message echoes the request's object id and read/write flag unless given.
- `Raw(data, hold=False)`: exactly these bytes (malformed or truncated frames);
  the connection is then closed, or held open until the responder stops.
- `Silent()`: no answer; the connection stays open until the responder stops.

Answer frames are built here by hand, independently of the codec package:
"~", length, control, destination type and address, source type and address,
format byte, message, CRC-16/CCITT-FALSE of the bytes between delimiter and
checksum, most significant byte first.
"""

import collections
import socketserver
import threading
from dataclasses import dataclass

import crcmod.predefined

_crc = crcmod.predefined.mkCrcFun("crc-ccitt-false")

CLIENT_ADDRESS = bytes.fromhex("21ae42")
METER_ADDRESS = bytes.fromhex("0a0b0c")
METER_DEVICE_TYPE = b"\x02"
ANSWER_CONTROL = 0x85


def answer_frame(message, *, control=ANSWER_CONTROL, fmt=0):
    """A well-formed answer frame around `message` (at most 242 bytes)."""
    body = (
        bytes([len(message) + 13, control])
        + b"\x00"  # destination type: the client
        + CLIENT_ADDRESS
        + METER_DEVICE_TYPE
        + METER_ADDRESS
        + bytes([fmt])
        + message
    )
    return b"~" + body + _crc(body).to_bytes(2, "big")


def request_message(frame):
    """The message of a request frame (between the format byte and the checksum)."""
    return frame[12:-2]


@dataclass
class Reply:
    payload: bytes = b""
    object_id: bytes | None = None
    read_write: int | None = None


@dataclass
class Raw:
    data: bytes
    hold: bool = False


@dataclass
class Silent:
    pass


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        responder = self.server.responder
        try:
            request = self._read_frame()
        except OSError:
            return
        if request is None:
            return
        with responder.lock:
            responder.requests.append(request)
            action = responder.actions.popleft() if responder.actions else Reply()
        try:
            if isinstance(action, Reply):
                message = request_message(request)
                object_id = action.object_id if action.object_id is not None else message[:3]
                flag = action.read_write if action.read_write is not None else (message[3] if len(message) > 3 else 0)
                self.request.sendall(answer_frame(bytes(object_id) + bytes([flag]) + action.payload))
            elif isinstance(action, Raw):
                self.request.sendall(action.data)
                if action.hold:
                    responder.stopping.wait(60)
            else:
                responder.stopping.wait(60)
        except OSError:
            pass

    def _read_frame(self):
        head = self._read(2)
        if head is None:
            return None
        rest = self._read(max(head[1] - 1, 0))
        return None if rest is None else head + rest

    def _read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.request.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = False
    block_on_close = True
    allow_reuse_address = True


class EmopResponder:
    def __init__(self):
        self.lock = threading.Lock()
        self.actions = collections.deque()
        self.requests = []
        self.stopping = threading.Event()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.responder = self
        self.host, self.port = self._server.server_address
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05})

    def script(self, *actions):
        """Queues the answers of the next exchanges, in order."""
        with self.lock:
            self.actions.extend(actions)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()  # joins the connection threads
        self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
