// The three-phase interval profile: blocks joined into one record, and the record's CSV file.
//
// The file has the header "created_at", one column per channel named from
// `channel_id_to_name` and, when asked for, nine status columns; then one row per
// interval: its start time in ISO 8601, the channel values scaled by the meter type, the
// status flags.
#include "tarv/tarv.hpp"

#include <datetime.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using tarv::append;
using tarv::borrow;
using tarv::equal;
using tarv::getattr;
using tarv::intern;
using tarv::steal;
using tarv::truthy;

tarv::Globals g;

struct Names {
    PyObject *block_header, *intervals, *block_start_time, *interval_duration, *num_channel_ids, *channel_ids,
        *channel_data, *status, *hex, *name, *ThreePhaseMeterType, *ax_whole_current, *cx_ct_operated, *writer,
        *writerow, *write, *close, *isoformat, *csv, *timedelta, *open, *EmopMessage, *Kelvane,
        *channel_id_to_name, *_channel_ids_to_header_names;
} n;

const char *const kStatusColumns[] = {"valid_data",
                                      "power_fail",
                                      "phase_1_voltage_failure",
                                      "phase_2_voltage_failure",
                                      "phase_3_voltage_failure",
                                      "security_access",
                                      "md_reset",
                                      "time_update",
                                      "log_reset"};
constexpr int kStatusCount = 9;
PyObject *status_names[kStatusCount];  // interned

// Keyword names of the two calls made by keyword.
tarv::KwNames kelvane_kwnames, minutes_kwname;

// What this module imported at load, recognised again by identity: while the module's
// names (and the builtin `open`) still hold these objects, rows are written directly; once
// one is replaced, every step goes through the replaced object.
struct Made {
    tarv::Original csv, csv_writer, open, timedelta;
} made;

// ---- blocks_to_intervals_rec ----

py::object blocks_to_intervals_rec(const tarv::Args &a) {
    py::list blocks = tarv::check_list(a["blocks"], "blocks");
    if (PyList_GET_SIZE(blocks.ptr()) == 0) throw py::value_error("blocks must hold at least one block, got none");
    py::object header = getattr(PyList_GET_ITEM(blocks.ptr(), 0), n.block_header);
    py::list intervals;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(blocks.ptr()); ++i) {
        py::object block = borrow(PyList_GET_ITEM(blocks.ptr(), i));
        tarv::call_method(intervals, TARV_NAME("extend"), getattr(block, n.intervals));
    }
    return tarv::call_kw(g[n.Kelvane], kelvane_kwnames, getattr(header, n.block_start_time),
                         getattr(header, n.interval_duration), getattr(header, n.num_channel_ids),
                         getattr(header, n.channel_ids), intervals);
}

// ---- _channel_ids_to_header_names ----

// The channel id as the table writes it: an integer in the format "06x", else its hex(),
// else its text form.
py::object channel_id_text(PyObject *id) {
    if (PyLong_CheckExact(id)) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(id, &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && value >= 0) {
            char text[24];
            auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
            std::string padded(size_t(end - text < 6 ? 6 - (end - text) : 0), '0');
            padded.append(text, end);
            return py::str(padded);
        }
    }
    if (PyLong_Check(id)) return steal(PyObject_Format(id, py::str("06x").ptr()));
    PyObject *hex = nullptr;
    if (PyObject_GetOptionalAttr(id, n.hex, &hex) < 0) throw py::error_already_set();
    if (hex != nullptr) return tarv::call(steal(hex));
    return tarv::str_of(id);
}

py::object channel_ids_to_header_names(const tarv::Args &a) {
    py::object table = g[n.channel_id_to_name];
    py::list names;
    py::object iterator = steal(PyObject_GetIter(a["channel_ids"].ptr()));
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        py::object id = steal(item);
        py::object text = channel_id_text(id.ptr());
        append(names, tarv::getitem(table, text));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return names;
}

// ---- export_kelvane_to_csv ----

// The CSV text of one field as the standard writer's default dialect writes it: quoted
// when it holds a comma, a quote, CR or LF, quotes doubled inside.
void append_field_text(std::string &row, const char *text, Py_ssize_t size) {
    bool quote = false;
    for (Py_ssize_t i = 0; i < size && !quote; ++i)
        quote = text[i] == ',' || text[i] == '"' || text[i] == '\r' || text[i] == '\n';
    if (!quote) {
        row.append(text, size_t(size));
        return;
    }
    row.push_back('"');
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (text[i] == '"') row.push_back('"');
        row.push_back(text[i]);
    }
    row.push_back('"');
}

void append_str(std::string &row, PyObject *text) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw py::error_already_set();
    append_field_text(row, utf8, size);
}

// Any field value as the writer writes it: None empty, text (a str subclass too) as the
// characters it holds, anything else by str() (a float subclass by its own __str__).
void append_object(std::string &row, PyObject *value) {
    if (value == Py_None) return;
    if (value == Py_True || value == Py_False) {
        row.append(value == Py_True ? "True" : "False");
        return;
    }
    if (PyUnicode_Check(value)) {
        append_str(row, value);
        return;
    }
    append_str(row, tarv::str_of(value).ptr());
}

// The ISO 8601 text of an exact datetime as isoformat() writes it; false when the offset is
// one that isoformat() itself must judge.
bool append_isoformat(std::string &row, PyObject *dt) {
    long long offset = 0;
    bool has_offset = false;
    if (!tarv::utc_offset_micros(dt, offset, has_offset)) return false;
    tarv::append_date_time(row, dt, 'T');
    if (int micro = PyDateTime_DATE_GET_MICROSECOND(dt)) {
        row.push_back('.');
        tarv::append_padded(row, micro, 6);
    }
    if (has_offset) tarv::append_utc_offset(row, offset, ":");
    return true;
}

// The rows of the file. The direct way writes each row's text as the standard writer
// would and hands the file large pieces; the general way builds each row as a list and
// gives it to the module's `csv.writer`.
class Rows {
  public:
    Rows(py::object file, bool direct) : file_(std::move(file)), direct_(direct) {
        if (!direct_) writerow_ = getattr(tarv::call(getattr(g[n.csv], n.writer), file_), n.writerow);
    }

    bool direct() const { return direct_; }

    // One field of the row being built.
    void field_object(PyObject *value) {
        if (direct_) {
            separate();
            append_object(row_text_, value);
        } else {
            append(row_, value);
        }
    }
    // A field whose CSV text is already known (direct way only).
    std::string &field_text() {
        separate();
        return row_text_;
    }

    // Ends the row being built.
    void end_row() {
        if (direct_) {
            // The writer quotes a row's one empty field, so the row is not read back as empty.
            if (fields_ == 1 && row_text_.empty()) row_text_.append("\"\"");
            row_text_.append("\r\n");
            pending_.append(row_text_);
            row_text_.clear();
            fields_ = 0;
            if (pending_.size() >= kFlushSize) flush();
        } else {
            tarv::call(writerow_, row_);
            row_ = py::list();
        }
    }

    // Hands the finished rows to the file.
    void flush() {
        if (pending_.empty()) return;
        py::object text = steal(PyUnicode_DecodeUTF8(pending_.data(), Py_ssize_t(pending_.size()), "strict"));
        pending_.clear();
        tarv::call_method(file_, n.write, text);
    }

  private:
    static constexpr size_t kFlushSize = 1 << 16;

    void separate() {
        if (fields_++ > 0) row_text_.push_back(',');
    }

    py::object file_, writerow_;
    bool direct_;
    py::list row_;
    std::string row_text_, pending_;
    int fields_ = 0;
};

constexpr long long kMaxDeltaDays = 999999999;  // the largest timedelta

py::object general_row_time(PyObject *start, long long i, PyObject *duration) {
    py::object product = steal(PyNumber_Multiply(py::int_(i).ptr(), duration));
    py::object delta = tarv::call_kw(g[n.timedelta], minutes_kwname, product);
    return steal(PyNumber_Add(start, delta.ptr()));
}

// `start + timedelta(minutes=i * duration)`, made directly while `timedelta` is the standard one.
py::object row_time(PyObject *start, long long i, PyObject *duration, bool standard_timedelta) {
    if (standard_timedelta && PyLong_CheckExact(duration)) {
        int overflow = 0;
        long long minutes = PyLong_AsLongLongAndOverflow(duration, &overflow);
        if (minutes == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Well inside the range of a timedelta, so the product cannot overflow.
        if (!overflow && minutes > -(1LL << 31) && minutes < (1LL << 31) && i < (1LL << 31)) {
            long long total = i * minutes;
            long long days = total / 1440, rest = total % 1440;
            if (std::llabs(days) > kMaxDeltaDays) return general_row_time(start, i, duration);
            py::object delta = steal(PyDelta_FromDSU(int(days), int(rest * 60), 0));
            return steal(PyNumber_Add(start, delta.ptr()));
        }
    }
    return general_row_time(start, i, duration);
}

void write_rows(Rows &rows, PyObject *record, Py_ssize_t channel_count, PyObject *meter_type, PyObject *ax,
                bool include_statuses) {
    py::object start = getattr(record, n.block_start_time);
    const bool standard_timedelta = made.timedelta.is(g[n.timedelta]);
    py::object zero = py::int_(0);
    py::object iterator = steal(PyObject_GetIter(getattr(record, n.intervals).ptr()));
    long long i = 0;
    std::string iso;
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        py::object interval = steal(item);
        py::object duration = getattr(record, n.interval_duration);
        py::object time = row_time(start.ptr(), i, duration.ptr(), standard_timedelta);
        iso.clear();
        if (rows.direct() && PyDateTime_CheckExact(time.ptr()) && append_isoformat(iso, time.ptr()))
            rows.field_text().append(iso);
        else
            rows.field_object(tarv::call_method(time, n.isoformat).ptr());

        py::object values = getattr(interval, n.channel_data);
        Py_ssize_t count = PyObject_Size(values.ptr());
        if (count < 0) throw py::error_already_set();
        if (count != channel_count) {
            PyErr_Format(PyExc_ValueError, "Mismatch between number of values (%zd) and number of channels (%zd)",
                         count, channel_count);
            throw py::error_already_set();
        }
        const bool whole_current = equal(meter_type, ax);
        const long factor = whole_current ? 1000 : 10000;
        py::object factor_object = py::int_(factor);

        py::object value_iterator = steal(PyObject_GetIter(values.ptr()));
        while (PyObject *next = PyIter_Next(value_iterator.ptr())) {
            py::object value = steal(next);
            if (rows.direct() && PyFloat_CheckExact(value.ptr())) {
                double v = PyFloat_AS_DOUBLE(value.ptr());
                if (v == 0.0) rows.field_text().push_back('0');
                else tarv::append_float_repr(rows.field_text(), v / double(factor));
                continue;
            }
            if (rows.direct() && PyLong_CheckExact(value.ptr())) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                // Exactly a double below 2**53, so the division rounds as int / int does.
                if (!overflow && v >= -(1LL << 53) && v <= (1LL << 53)) {
                    if (v == 0) rows.field_text().push_back('0');
                    else tarv::append_float_repr(rows.field_text(), double(v) / double(factor));
                    continue;
                }
            }
            if (equal(value, zero)) rows.field_object(zero.ptr());
            else rows.field_object(steal(PyNumber_TrueDivide(value.ptr(), factor_object.ptr())).ptr());
        }
        if (PyErr_Occurred()) throw py::error_already_set();

        if (include_statuses) {
            py::object status = getattr(interval, n.status);
            for (PyObject *name : status_names) {
                PyObject *flag = nullptr;
                if (PyObject_GetOptionalAttr(status.ptr(), name, &flag) < 0) throw py::error_already_set();
                rows.field_object(flag != nullptr ? steal(flag).ptr() : Py_None);
            }
        }
        rows.end_row();
        ++i;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object export_kelvane_to_csv(const tarv::Args &a) {
    PyObject *record = a["record"].ptr();
    py::str csv_file_path = tarv::check_str(a["csv_file_path"], "csv_file_path");
    PyObject *meter_type = a["meter_type"].ptr();
    const bool include_statuses = truthy(a["include_statuses"].ptr());

    py::object types = getattr(g[n.EmopMessage], n.ThreePhaseMeterType);
    py::object ax = getattr(types, n.ax_whole_current);
    py::object cx = getattr(types, n.cx_ct_operated);
    if (!equal(meter_type, ax.ptr()) && !equal(meter_type, cx.ptr())) {
        py::str name = tarv::str_of(getattr(meter_type, n.name));
        py::object text = steal(PyUnicode_FromFormat("meter_type %U not handled", name.ptr()));
        PyErr_SetObject(PyExc_Exception, text.ptr());
        throw py::error_already_set();
    }

    py::object channel_names = tarv::call(g[n._channel_ids_to_header_names], getattr(record, n.channel_ids));
    py::list header;
    append(header, py::str("created_at"));
    tarv::call_method(header, TARV_NAME("extend"), channel_names);
    Py_ssize_t channel_count = PyObject_Size(channel_names.ptr());
    if (channel_count < 0) throw py::error_already_set();
    if (include_statuses && truthy(getattr(record, n.intervals).ptr()))
        for (PyObject *name : status_names) append(header, name);

    py::object open = g[n.open];
    py::object csv = g[n.csv];
    const bool direct = made.open.is(open) && made.csv.is(csv) && made.csv_writer.is(getattr(csv, n.writer));
    py::object file = open(csv_file_path, "w", py::arg("encoding") = "utf-8", py::arg("newline") = "");
    try {
        Rows rows(file, direct);
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(header.ptr()); ++k)
            rows.field_object(PyList_GET_ITEM(header.ptr(), k));
        rows.end_row();
        try {
            write_rows(rows, record, channel_count, meter_type, ax.ptr(), include_statuses);
        } catch (py::error_already_set &) {
            rows.flush();  // the rows finished before the failure stay in the file
            throw;
        }
        rows.flush();
    } catch (py::error_already_set &failure) {
        // As a `with` block ends: the file is closed, and a failing close is raised in its place.
        failure.restore();
        PyObject *raised = PyErr_GetRaisedException();
        PyObject *closed = PyObject_CallMethodNoArgs(file.ptr(), n.close);
        if (closed == nullptr) {
            PyObject *close_error = PyErr_GetRaisedException();
            PyException_SetContext(close_error, raised);
            PyErr_SetRaisedException(close_error);
        } else {
            Py_DECREF(closed);
            PyErr_SetRaisedException(raised);
        }
        throw py::error_already_set();
    }
    tarv::call_method(file, n.close);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(kelvane, m) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    n = Names{intern("block_header"),
              intern("intervals"),
              intern("block_start_time"),
              intern("interval_duration"),
              intern("num_channel_ids"),
              intern("channel_ids"),
              intern("channel_data"),
              intern("status"),
              intern("hex"),
              intern("name"),
              intern("ThreePhaseMeterType"),
              intern("ax_whole_current"),
              intern("cx_ct_operated"),
              intern("writer"),
              intern("writerow"),
              intern("write"),
              intern("close"),
              intern("isoformat"),
              intern("csv"),
              intern("timedelta"),
              intern("open"),
              intern("EmopMessage"),
              intern("Kelvane"),
              intern("channel_id_to_name"),
              intern("_channel_ids_to_header_names")};
    for (int k = 0; k < kStatusCount; ++k) status_names[k] = intern(kStatusColumns[k]);
    kelvane_kwnames =
        tarv::KwNames({"block_start_time", "interval_duration", "num_channel_ids", "channel_ids", "intervals"});
    minutes_kwname = tarv::KwNames({"minutes"});

    g.bind(m);
    tarv::import_into(g, "csv", nullptr, "csv");
    tarv::import_into(g, "datetime", "timedelta", "timedelta");
    tarv::import_into(g, "typing", "List", "List");
    tarv::import_into(g, "emop_frame_protocol.emop_message", "EmopMessage", "EmopMessage");
    tarv::import_into(g, "emop_frame_protocol.emop_profile_kelvane_response_block", "EmopProfileKelvaneResponseBlock",
                      "EmopProfileKelvaneResponseBlock");
    tarv::import_into(g, "tarv_dedivo.dto.kelvane", "Kelvane", "Kelvane");
    const std::string module = g.module_name();

    py::dict table;
    const char *const entries[][2] = {{"d79600", "active_import_demand"},
                                      {"d79601", "active_export_demand"},
                                      {"d79602", "reactive_import_demand"},
                                      {"d79603", "reactive_export_demand"},
                                      {"d79604", "reactive_energy_quadrant_1_demand"},
                                      {"d79605", "reactive_energy_quadrant_2_demand"},
                                      {"d79606", "reactive_energy_quadrant_3_demand"},
                                      {"d79607", "reactive_energy_quadrant_4_demand"},
                                      {"010800", "total_active_energy_import"},
                                      {"020800", "total_active_energy_export"},
                                      {"030800", "total_reactive_energy_import"},
                                      {"040800", "total_reactive_energy_export"},
                                      {"090800", "total_apparent_energy_import"},
                                      {"100800", "total_apparent_energy_export"}};
    for (const auto &entry : entries) table[py::str(entry[0])] = py::str(entry[1]);
    g.set("channel_id_to_name", table);

    g.set("blocks_to_intervals_rec",
          tarv::function(module, "blocks_to_intervals_rec", "blocks", blocks_to_intervals_rec,
                         "One three-phase intervals record from the blocks of one read: the first block's "
                         "header and every block's intervals in order."));
    g.set("export_kelvane_to_csv",
          tarv::function(module, "export_kelvane_to_csv", "record, csv_file_path, meter_type, include_statuses=False",
                         export_kelvane_to_csv,
                         "Write the record to a CSV file: a row per interval, values scaled by the meter type."));
    g.set("_channel_ids_to_header_names",
          tarv::function(module, "_channel_ids_to_header_names", "channel_ids", channel_ids_to_header_names,
                         "The column names of the channel ids."));

    made.csv = tarv::Original(g, "csv");
    made.csv_writer = tarv::Original(getattr(made.csv.get(), n.writer));
    made.open = tarv::Original(g, "open");
    made.timedelta = tarv::Original(g, "timedelta");
}
