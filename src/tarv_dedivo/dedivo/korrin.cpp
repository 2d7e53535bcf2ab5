// EMOP request/response API over one meter connection.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;

// The fixed client address of the protocol, put in every request frame as the source address.
constexpr long SOURCE_ADDRESS = 2207298;  // 0x21AE42

// A serialised frame holds its message plus 13 bytes after the delimiter.
constexpr long FRAME_OVERHEAD = 13;

// A message record holds its payload plus the object id and read/write flag.
constexpr long MESSAGE_HEADER = 4;

// A method declared to return bytes lets bytes or None through and refuses anything else.
py::object bytes_result(py::object value) {
    if (value.is_none() || PyBytes_CheckExact(value.ptr())) return value;
    throw py::type_error("Expected bytes, got " + tarv::type_name(value));
}

// `KaitaiStream(BytesIO(initial))`, the codec's stream over an in-memory buffer.
py::object memory_stream(py::handle initial) { return g["KaitaiStream"](g["BytesIO"](initial)); }

// A zero-filled bytearray of `size` bytes.
py::object zero_filled(py::handle size) { return py::reinterpret_borrow<py::object>((PyObject *)&PyByteArray_Type)(size); }

// Serialises a record into a zero-filled buffer of `size` bytes and returns all of its bytes.
py::object serialise(py::handle record, py::handle size) {
    py::object stream = memory_stream(zero_filled(size));
    record.attr("_write")(stream);
    return stream.attr("to_byte_array")();
}

py::object korrin_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str host = tarv::check_str(a["host"], "host");
    py::int_ port = tarv::check_int(a["port"], "port");
    g["logger"].attr("bind")(py::arg("host") = host);
    self.attr("net") = g["dedivo_net"].attr("DedivoNET")(host, port);
    self.attr("last_request_datetime") = py::none();
    return py::none();
}

py::object send_message(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::bytes req_data_field_bytes = tarv::check_bytes(a["req_data_field_bytes"], "req_data_field_bytes");
    py::object data_field = g["EmopData"](py::len(req_data_field_bytes), memory_stream(req_data_field_bytes));
    data_field.attr("_read")();
    return bytes_result(self.attr("send_message_with_data_instance")(data_field));
}

py::object send_message_with_data_instance(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object req_bytes = self.attr("_build_frame_bytes")(a["req_data_field"]);
    g["logger"].attr("debug")("send_message_with_data_instance request",
                              py::arg("req_bytes") = req_bytes.attr("hex")());

    py::object rsp_bytes = self.attr("net").attr("send_message")(req_bytes);
    if (!PyBytes_CheckExact(rsp_bytes.ptr()))
        throw py::type_error("Expected bytes, got " + tarv::type_name(rsp_bytes));
    g["logger"].attr("debug")("send_message_with_data_instance response",
                              py::arg("rsp_bytes") = rsp_bytes.attr("hex")());

    py::object frame = g["EmopFrame"](memory_stream(rsp_bytes));
    frame.attr("_read")();
    g["logger"].attr("debug")("response frame parsed", py::arg("frame") = py::str(frame));

    self.attr("last_request_datetime") = g["datetime"].attr("now")();
    return bytes_result(frame.attr("data").attr("message"));
}

py::object read_element(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object object_id = tarv::check_bytearray(a["object_id"], "object_id");
    py::object data_field = self.attr("_build_data_field")(object_id);
    py::object message = self.attr("send_message_with_data_instance")(data_field);
    py::object response = g["EmopDefaultRequestResponse"](py::len(message), memory_stream(message));
    response.attr("_read")();
    return bytes_result(response.attr("payload"));
}

py::object write_element(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::object object_id = tarv::check_bytearray(a["object_id"], "object_id");
    py::bytes payload = tarv::check_bytes(a["payload"], "payload");
    py::object write_flag = g["EmopDefaultRequestResponse"].attr("ReadWriteFlags").attr("write");
    py::object data_field = self.attr("_build_data_field")(object_id, py::arg("read_write_flag") = write_flag,
                                                           py::arg("payload") = payload);
    py::object size = py::object(data_field.attr("len_data")) + py::int_(1);
    self.attr("send_message")(serialise(data_field, size));
    return py::none();
}

py::object build_data_field(const tarv::Args &a) {
    py::object object_id = tarv::check_bytearray(a["object_id"], "object_id");
    const py::object &read_write_flag = a["read_write_flag"];
    py::bytes payload = tarv::check_bytes(a["payload"], "payload");

    py::int_ length(py::len(payload) + MESSAGE_HEADER);
    py::object message_record = g["EmopDefaultRequestResponse"](length);
    message_record.attr("object_id") = object_id;
    message_record.attr("read_write") = read_write_flag;
    message_record.attr("payload") = payload;
    py::object message = serialise(message_record, length);

    py::object data_field = g["EmopData"](length);
    data_field.attr("format") = g["EmopData"].attr("RecordFormat").attr("default");
    data_field.attr("message") = message;
    return data_field;
}

py::object build_frame_bytes(const tarv::Args &a) {
    const py::object &data_field = a["data_field"];

    py::object frame = g["EmopFrame"]();
    frame.attr("frame_delimeter") = py::bytes("~", 1);
    frame.attr("control") = py::int_(5);
    frame.attr("destination_device_type") = py::bytes("\0", 1);
    frame.attr("destination_address") = py::bytes("\0\0\0", 3);
    frame.attr("source_device_type") = py::bytes("\0", 1);
    frame.attr("source_address") = g["emop_encode_u3be"](py::int_(SOURCE_ADDRESS));
    frame.attr("data") = data_field;

    frame.attr("frame_length") = py::int_(py::len(data_field.attr("message")) + FRAME_OVERHEAD);
    py::object total = py::object(frame.attr("frame_length")) + py::int_(1);

    // First pass: the frame with a zero checksum; the checksum covers every byte
    // after the delimiter and before the checksum field.
    frame.attr("crc16") = py::bytes("\0\0", 2);
    py::object zero_checksum_frame = serialise(frame, total);
    py::object covered = zero_checksum_frame[py::slice(py::int_(1), total - py::int_(2), py::none())];
    py::object checksum = g["crc16"](covered);
    frame.attr("crc16") = checksum.attr("to_bytes")(2, "big");

    // Second pass: the same frame with its checksum.
    return bytes_result(serialise(frame, total));
}

}  // namespace

PYBIND11_MODULE(korrin, m) {
    g.bind(m);
    tarv::import_into(g, "datetime", "datetime", "datetime");
    tarv::import_into(g, "typing", "cast", "cast");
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

    g.set("logger", g["get_logger"](g["__name__"], g["__file__"]));
    g.set("crc16", g["crcmod"].attr("predefined").attr("mkCrcFun")("crc-ccitt-false"));

    py::object read_flag = g["EmopDefaultRequestResponse"].attr("ReadWriteFlags").attr("read");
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
    g.set("Korrin", cls);
}
