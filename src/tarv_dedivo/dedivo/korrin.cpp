// EMOP request/response API over one meter connection.
#include "tarv/tarv.hpp"

#include <cstring>

namespace {

using tarv::call;
using tarv::call_method;

// Module globals shared by every function below: init fills them with imported names, the logger
// and the crc16 function, and each method looks them up by name at call time, so the methods work
// only after init has run.
tarv::Globals g;

// The fixed client address of the protocol, put in every request frame as the source address.
constexpr long SOURCE_ADDRESS = 2207298;  // 0x21AE42

// A serialised frame holds its message plus 13 bytes after the delimiter.
constexpr long FRAME_OVERHEAD = 13;

// A message record holds its payload plus the object id and read/write flag.
constexpr long MESSAGE_HEADER = 4;

// The literal values of the frame code, made once as the interpreter makes a function's constants.
struct Literals {
    // Every request frame starts with this one-byte delimiter, and the checksum pass skips exactly
    // this first byte.
    py::object delimiter = py::bytes("~", 1);
    py::object zero_1 = py::bytes("\0", 1);
    py::object zero_2 = py::bytes("\0\0", 2);
    py::object zero_3 = py::bytes("\0\0\0", 3);
    py::object control = py::int_(5);
    py::object source_address = py::int_(SOURCE_ADDRESS);
    // These last two literals are the arguments passed to `to_bytes` on the fallback path of
    // two_bytes_big_endian.
    py::object two = py::int_(2);
    py::object big = py::str("big");
};
const Literals *literals = nullptr;  // made at module init, kept for the life of the process

// A method declared to return bytes lets bytes or None through and refuses anything else.
py::object bytes_result(py::object value) {
    // The check is exact, so a subclass of bytes is refused as well as any other type.
    if (value.is_none() || PyBytes_CheckExact(value.ptr())) return value;
    throw py::type_error("Expected bytes, got " + tarv::type_name(value));
}

// `KaitaiStream(BytesIO(initial))`, the codec's stream over an in-memory buffer.
py::object memory_stream(py::handle initial) {
    // Each call makes a fresh BytesIO over `initial`, so a stream never shares a position or
    // buffer with another call.
    return call(g[TARV_NAME("KaitaiStream")], call(g[TARV_NAME("BytesIO")], initial));
}

// An integer attribute read as a size.
Py_ssize_t size_of(py::handle value) {
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    // -1 is also a valid size, so only a pending error marks failure; a non-int or an int too
    // large for Py_ssize_t raises here.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// A zero-filled bytearray of `n` bytes.
py::object zero_filled(Py_ssize_t n) {
    if (n < 0) throw py::value_error("negative buffer size");
    // A null source leaves the contents uninitialised, so the memset below is what makes the
    // buffer zero-filled.
    PyObject *buffer = PyByteArray_FromStringAndSize(nullptr, n);
    if (buffer == nullptr) throw py::error_already_set();
    std::memset(PyByteArray_AS_STRING(buffer), 0, size_t(n));
    return py::reinterpret_steal<py::object>(buffer);
}

// Serialises a record into a zero-filled buffer of `size` bytes and returns all of its bytes.
py::object serialise(py::handle record, Py_ssize_t size) {
    // The record writes into a buffer of fixed size; if `_write` writes fewer than `size` bytes,
    // the rest stays zero in the result.
    py::object stream = memory_stream(zero_filled(size));
    call_method(record, TARV_NAME("_write"), stream);
    return call_method(stream, TARV_NAME("to_byte_array"));
}

// `data[start:stop]` (0 <= start <= stop); bytes are copied directly, anything else is sliced
// through the interpreter.
py::object slice(py::handle data, Py_ssize_t start, Py_ssize_t stop) {
    // Only exact bytes that are long enough are copied directly. Anything else goes through
    // PySequence_GetSlice, which clamps `stop` to the length. For example, 18 bytes with start 1
    // and stop 16 gives 15 bytes.
    PyObject *part = PyBytes_CheckExact(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) >= stop
                         ? PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()) + start, stop - start)
                         : PySequence_GetSlice(data.ptr(), start, stop);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

// `value.to_bytes(2, "big")`; an int that fits is written directly, anything else goes through
// the method and its errors.
py::object two_bytes_big_endian(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long n = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        // Only 0..65535 fits two bytes, high byte first: 0x1234 gives 0x12 then 0x34.
        if (overflow == 0 && 0 <= n && n <= 0xFFFF) {
            const char two[2] = {char(n >> 8), char(n & 0xFF)};
            return py::bytes(two, 2);
        }
    }
    // Negative or larger ints and non-int values take the method path, so any error comes from
    // `to_bytes` itself.
    return call_method(value, TARV_NAME("to_bytes"), literals->two, literals->big);
}

py::object korrin_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    // Both arguments are type-checked before any connection object is made.
    py::str host = tarv::check_str(a["host"], "host");
    py::int_ port = tarv::check_int(a["port"], "port");
    g["logger"].attr(TARV_NAME("bind"))(py::arg("host") = host);
    self.attr(TARV_NAME("net")) = g["dedivo_net"].attr(TARV_NAME("DedivoNET"))(host, port);
    // This stays None until an exchange completes; send_message_with_data_instance sets it.
    self.attr(TARV_NAME("last_request_datetime")) = py::none();
    return py::none();
}

py::object send_message(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::bytes req_data_field_bytes = tarv::check_bytes(a["req_data_field_bytes"], "req_data_field_bytes");
    // The bytes are parsed back into a data-field record of their own length, then sent through
    // the record-based path.
    py::object data_field = g["EmopData"](py::len(req_data_field_bytes), memory_stream(req_data_field_bytes));
    data_field.attr(TARV_NAME("_read"))();
    return bytes_result(self.attr(TARV_NAME("send_message_with_data_instance"))(data_field));
}

py::object send_message_with_data_instance(const tarv::Args &a) {
    const py::object &self = a["self"];
    // The frame is built and checksummed before anything is sent.
    py::object req_bytes = self.attr(TARV_NAME("_build_frame_bytes"))(a["req_data_field"]);
    g["logger"].attr(TARV_NAME("debug"))("send_message_with_data_instance request",
                              py::arg("req_bytes") = req_bytes.attr(TARV_NAME("hex"))());

    py::object rsp_bytes = self.attr(TARV_NAME("net")).attr(TARV_NAME("send_message"))(req_bytes);
    // The reply is checked before `.hex()` and parsing, so a non-bytes reply fails with a type
    // error here.
    if (!PyBytes_CheckExact(rsp_bytes.ptr()))
        throw py::type_error("Expected bytes, got " + tarv::type_name(rsp_bytes));
    g["logger"].attr(TARV_NAME("debug"))("send_message_with_data_instance response",
                              py::arg("rsp_bytes") = rsp_bytes.attr(TARV_NAME("hex"))());

    py::object frame = g["EmopFrame"](memory_stream(rsp_bytes));
    frame.attr(TARV_NAME("_read"))();
    g["logger"].attr(TARV_NAME("debug"))("response frame parsed", py::arg("frame") = tarv::str_of(frame));

    // The timestamp is set only after the reply has parsed. A failed send, a wrong reply type or a
    // parse error leaves the previous value.
    self.attr(TARV_NAME("last_request_datetime")) = g["datetime"].attr(TARV_NAME("now"))();
    return bytes_result(frame.attr(TARV_NAME("data")).attr(TARV_NAME("message")));
}

py::object read_element(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object object_id = tarv::check_bytearray(a["object_id"], "object_id");
    // Defaults apply here: a read flag and an empty payload, so a read request carries a 4-byte
    // message.
    py::object data_field = self.attr(TARV_NAME("_build_data_field"))(object_id);
    py::object message = self.attr(TARV_NAME("send_message_with_data_instance"))(data_field);
    // The answer's message is parsed as an element response sized to the whole message, and only
    // its payload is returned.
    py::object response = g["EmopDefaultRequestResponse"](py::len(message), memory_stream(message));
    response.attr(TARV_NAME("_read"))();
    return bytes_result(response.attr(TARV_NAME("payload")));
}

py::object write_element(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object object_id = tarv::check_bytearray(a["object_id"], "object_id");
    py::bytes payload = tarv::check_bytes(a["payload"], "payload");
    py::object write_flag = g["EmopDefaultRequestResponse"].attr(TARV_NAME("ReadWriteFlags")).attr(TARV_NAME("write"));
    // The write path builds the data field itself, serialises it and sends the bytes through
    // send_message, which parses them again.
    py::object data_field = self.attr(TARV_NAME("_build_data_field"))(object_id, py::arg("read_write_flag") = write_flag,
                                                           py::arg("payload") = payload);
    // The serialised data field is its format byte and `len_data` message bytes.
    Py_ssize_t len_data = size_of(data_field.attr(TARV_NAME("len_data")));
    // This keeps the `+ 1` below from overflowing Py_ssize_t.
    if (len_data > PY_SSIZE_T_MAX - 1) {
        PyErr_SetString(PyExc_OverflowError, "data field too long for a frame");
        throw py::error_already_set();
    }
    // If len_data is 7, the data field is serialised into 8 bytes.
    Py_ssize_t size = len_data + 1;
    self.attr(TARV_NAME("send_message"))(serialise(data_field, size));
    return py::none();
}

py::object build_data_field(const tarv::Args &a) {
    py::object object_id = tarv::check_bytearray(a["object_id"], "object_id");
    const py::object &read_write_flag = a["read_write_flag"];
    py::bytes payload = tarv::check_bytes(a["payload"], "payload");

    // The message record is its payload plus 4 header bytes: an empty payload gives 4, and a
    // 12-byte payload gives 16.
    Py_ssize_t length = Py_ssize_t(py::len(payload)) + MESSAGE_HEADER;
    py::int_ length_int(length);
    // The record is made with its length only and filled field by field, then written into a
    // buffer of exactly that length.
    py::object message_record = call(g[TARV_NAME("EmopDefaultRequestResponse")], length_int);
    message_record.attr(TARV_NAME("object_id")) = object_id;
    message_record.attr(TARV_NAME("read_write")) = read_write_flag;
    message_record.attr(TARV_NAME("payload")) = payload;
    py::object message = serialise(message_record, length);

    // The data field is given the same length as the serialised message it holds.
    py::object data_field = call(g[TARV_NAME("EmopData")], length_int);
    data_field.attr(TARV_NAME("format")) = g["EmopData"].attr(TARV_NAME("RecordFormat")).attr(TARV_NAME("default"));
    data_field.attr(TARV_NAME("message")) = message;
    return data_field;
}

py::object build_frame_bytes(const tarv::Args &a) {
    // The data field is read by position as the argument after self.
    const py::object &data_field = a[1];  // data_field

    // The frame is made without a stream, and each field is assigned before serialising.
    py::object frame = call(g[TARV_NAME("EmopFrame")]);
    tarv::setattr(frame, TARV_NAME("frame_delimeter"), literals->delimiter);
    tarv::setattr(frame, TARV_NAME("control"), literals->control);
    tarv::setattr(frame, TARV_NAME("destination_device_type"), literals->zero_1);
    tarv::setattr(frame, TARV_NAME("destination_address"), literals->zero_3);
    tarv::setattr(frame, TARV_NAME("source_device_type"), literals->zero_1);
    tarv::setattr(frame, TARV_NAME("source_address"), call(g[TARV_NAME("emop_encode_u3be")], literals->source_address));
    tarv::setattr(frame, TARV_NAME("data"), data_field);

    size_t message_length = py::len(data_field.attr(TARV_NAME("message")));
    // Bounding the message this way keeps both `+ FRAME_OVERHEAD` and the later `+ 1` within
    // Py_ssize_t.
    if (message_length > size_t(PY_SSIZE_T_MAX - FRAME_OVERHEAD - 1)) {
        PyErr_SetString(PyExc_OverflowError, "message too long for a frame");
        throw py::error_already_set();
    }
    // A 4-byte message gives a frame_length of 17.
    Py_ssize_t frame_length = Py_ssize_t(message_length) + FRAME_OVERHEAD;
    tarv::setattr(frame, TARV_NAME("frame_length"), py::int_(frame_length));
    // The delimiter byte is not counted in frame_length, so an 17-byte frame_length makes an
    // 18-byte buffer.
    Py_ssize_t total = frame_length + 1;

    // First pass: the frame with a zero checksum; the checksum covers every byte
    // after the delimiter and before the checksum field.
    tarv::setattr(frame, TARV_NAME("crc16"), literals->zero_2);
    py::object zero_checksum_frame = serialise(frame, total);
    // For 18 bytes, bytes 1 through 15 are covered, leaving out the delimiter and the two checksum
    // bytes at the end.
    py::object covered = slice(zero_checksum_frame, 1, total - 2);
    // The checksum uses the crc16 function made at init, and its integer result becomes two
    // big-endian bytes.
    tarv::setattr(frame, TARV_NAME("crc16"), two_bytes_big_endian(call(g[TARV_NAME("crc16")], covered)));

    // Second pass: the same frame with its checksum.
    return bytes_result(serialise(frame, total));
}

}  // namespace

// Order matters here. The globals are bound first, the literals are made before any method can
// run, and every import finishes before the logger, crc16 function and class are made from those
// names.
PYBIND11_MODULE(korrin, m) {
    g.bind(m);
    literals = new Literals();
    tarv::import_into(g, "datetime", "datetime", "datetime");
    tarv::import_into(g, "typing", "cast", "cast");
    // Importing the submodule makes `predefined` an attribute of the crcmod package, which the
    // crc16 setup below relies on.
    py::module_::import("crcmod.predefined");
    tarv::import_into(g, "crcmod", nullptr, "crcmod");
    tarv::import_into(g, "emop_frame_protocol.emop_data", "EmopData", "EmopData");
    tarv::import_into(g, "emop_frame_protocol.emop_frame", "EmopFrame", "EmopFrame");
    tarv::import_into(g, "emop_frame_protocol.generated.emop_default_request_response", "EmopDefaultRequestResponse",
                      "EmopDefaultRequestResponse");
    tarv::import_into(g, "emop_frame_protocol.util", "emop_encode_u3be", "emop_encode_u3be");
    tarv::import_into(g, "emop_frame_protocol.vendor.kaitaistruct", "BytesIO", "BytesIO");
    tarv::import_into(g, "emop_frame_protocol.vendor.kaitaistruct", "KaitaiStream", "KaitaiStream");
    tarv::import_into(g, "tarv_dedivo.util.logging", "get_logger", "get_logger");
    tarv::import_into(g, "tarv_dedivo.dedivo", "dedivo_net", "dedivo_net");

    // The logger is made from this module's own `__name__` and `__file__`.
    g.set("logger", g["get_logger"](g["__name__"], g["__file__"]));
    g.set("crc16", g["crcmod"].attr(TARV_NAME("predefined")).attr(TARV_NAME("mkCrcFun"))("crc-ccitt-false"));

    // The read flag is taken once here and becomes the fixed default of `read_write_flag`; later
    // changes to ReadWriteFlags do not change it.
    py::object read_flag = g["EmopDefaultRequestResponse"].attr(TARV_NAME("ReadWriteFlags")).attr(TARV_NAME("read"));
    py::object cls =
        tarv::ClassBuilder(g.module_name(), "Korrin", py::tuple(),
                           "EMOP request/response API over one meter connection.")
            .def("__init__", "self, host, port=8080", korrin_init)
            .def("send_message", "self, req_data_field_bytes", send_message,
                 "Send a serialised data field; return the message of the answer's data field.")
            .def("send_message_with_data_instance", "self, req_data_field", send_message_with_data_instance,
                 "Send a data-field record in one request frame; return the message of the answer's data field.")
            .def("read_element", "self, object_id", read_element, "Read the payload of one object id.")
            .def("write_element", "self, object_id, payload", write_element, "Write a payload to one object id.")
            .def("_build_data_field",
                 "self, object_id, read_write_flag=EmopDefaultRequestResponse.ReadWriteFlags.read, payload=b''",
                 build_data_field, "The data field of an element request.", {{"read_write_flag", read_flag}})
            .def("_build_frame_bytes", "self, data_field", build_frame_bytes,
                 "The request frame around a data field, checksum included.")
            .build();
    // The class is published under the module's globals, where it becomes visible as `Korrin`.
    g.set("Korrin", cls);
}
