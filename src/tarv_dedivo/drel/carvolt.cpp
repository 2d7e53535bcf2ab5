// The name format of the daily DREL import/export files.
//
// A name is the prefix (usually the meter serial), "-" and the element marker when
// there is one, "-" and the day as YYYYMMDD, "_" and the ingestion marker letters
// when there are any, then ".csv": EML123-20240115.csv, EML123-B-20240115_vt.csv.
#include "tarv/tarv.hpp"

#include <datetime.h>

#include <cstdio>

namespace {

using tarv::intern;
using tarv::steal;

tarv::Globals g;

// Interned attribute names, made once at load.
struct Names {
    PyObject *prefix, *day, *element, *ingested_tarvex, *ingested_timescale, *value, *FILENAME_PATTERN,
        *serial_element_day_prefix, *_ingestion_markers_string, *strftime, *fullmatch, *group, *isascii;
} n;

// What this module made at load, recognised again by identity. While the module's names still
// hold these objects, the short paths below give exactly what the general lookups would; once a
// caller replaces one, the general lookup runs instead.
struct Made {
    tarv::Original element_marker, element_a, element_b, value_a, value_b;
    tarv::Original ingestion_marker, value_tarvex, value_timescale;
    tarv::Original filename_pattern;
    bool pattern_is_standard = false;  // FILENAME_PATTERN came out as the documented text
} made;

const char *const kFilenamePattern =
    "(?P<serial>[A-Za-z0-9]*)(-(?P<elementMarker>[AB]))?-(?P<tsYear>\\d{4})(?P<tsMonth>\\d{2})(?P<tsDay>\\d{2})"
    "(_(?P<ingestionMarker>vt|v|t)?)?\\.csv";

using tarv::borrow;
using tarv::contains;
using tarv::getattr;
using tarv::setattr;

[[noreturn]] void invalid_filename(py::handle filename) {
    py::object text = steal(PyUnicode_Concat(py::str("Invalid DREL filename format: ").ptr(), filename.ptr()));
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

// `ElementMarker.A` or `ElementMarker.B` for the letter of a name, as `from_filename` picks it:
// the member whose value equals the letter, A tested first; none when neither does.
py::object element_for(py::handle letter) {
    py::object cls = g[TARV_NAME("ElementMarker")];
    if (made.element_marker.is(cls)) {
        if (letter.equal(py::handle(made.value_a.get()))) return borrow(made.element_a.get());
        if (letter.equal(py::handle(made.value_b.get()))) return borrow(made.element_b.get());
        return py::none();
    }
    for (const char *name : {"A", "B"}) {
        py::object member = cls.attr(name);
        if (letter.equal(getattr(member, n.value))) return member;
    }
    return py::none();
}

// `IngestionMarker.TARVEX.value`, or `IngestionMarker.TIMESCALE.value` when `tarvex` is false.
py::object ingestion_value(bool tarvex) {
    py::object cls = g[TARV_NAME("IngestionMarker")];
    if (made.ingestion_marker.is(cls)) return borrow(tarvex ? made.value_tarvex.get() : made.value_timescale.get());
    return getattr(cls.attr(tarvex ? "TARVEX" : "TIMESCALE"), n.value);
}

// ---- Carvolt ----

py::object carvolt_init(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::str prefix = tarv::check_str(a["prefix"], "prefix");
    setattr(self, n.prefix, prefix);
    setattr(self, n.day, a["day"]);
    setattr(self, n.element, a["element"]);
    setattr(self, n.ingested_tarvex, Py_False);
    setattr(self, n.ingested_timescale, Py_False);
    return py::none();
}

// The day's digits of a `YYYYMMDD` group as an int; non-ASCII digits give -1.
long ascii_number(int kind, const void *data, Py_ssize_t start, Py_ssize_t length) {
    long value = 0;
    for (Py_ssize_t i = start; i < start + length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < '0' || c > '9') return -1;
        value = value * 10 + long(c - '0');
    }
    return value;
}

bool is_ascii_alnum(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The parts of a name that fully matches FILENAME_PATTERN.
struct Parsed {
    Py_ssize_t serial_end = 0;
    Py_UCS4 element = 0;  // 0, 'A' or 'B'
    long year = 0, month = 0, day = 0;
    bool ascii_digits = true;
    bool tarvex = false, timescale = false;
};

// Matches the documented FILENAME_PATTERN in one pass. Returns false where `fullmatch` would
// give no match. The serial cannot hold a "-", so the first "-" ends it and no backtracking
// is ever needed; `\d` of a text pattern matches every Unicode decimal digit, as here.
bool match_filename(PyObject *s, Parsed &p) {
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < len ? PyUnicode_READ(kind, data, i) : 0; };

    Py_ssize_t i = 0;
    while (i < len && is_ascii_alnum(at(i))) ++i;
    p.serial_end = i;
    if (at(i) != '-') return false;
    ++i;
    if (at(i) == 'A' || at(i) == 'B') {
        p.element = at(i);
        if (at(i + 1) != '-') return false;
        i += 2;
    }
    if (len - i < 8) return false;
    for (Py_ssize_t k = i; k < i + 8; ++k)
        if (!Py_UNICODE_ISDECIMAL(at(k))) return false;
    p.year = ascii_number(kind, data, i, 4);
    p.month = ascii_number(kind, data, i + 4, 2);
    p.day = ascii_number(kind, data, i + 6, 2);
    p.ascii_digits = p.year >= 0 && p.month >= 0 && p.day >= 0;
    i += 8;

    auto rest_is = [&](const char *text) {
        Py_ssize_t k = i;
        for (; *text; ++text, ++k)
            if (k >= len || at(k) != Py_UCS4(static_cast<unsigned char>(*text))) return false;
        return k == len;
    };
    if (rest_is(".csv")) return true;
    if (at(i) != '_') return false;
    ++i;
    if (rest_is(".csv")) return true;
    if (rest_is("vt.csv")) return p.tarvex = p.timescale = true;
    if (rest_is("v.csv")) return p.tarvex = true;
    if (rest_is("t.csv")) return p.timescale = true;
    return false;
}

// `date(year, month, day)` through the module's `date`.
py::object make_date(long year, long month, long day) {
    py::object date = g[TARV_NAME("date")];
    if (date.ptr() == reinterpret_cast<PyObject *>(PyDateTimeAPI->DateType))
        return steal(PyDateTimeAPI->Date_FromDate(int(year), int(month), int(day), PyDateTimeAPI->DateType));
    return date(py::int_(year), py::int_(month), py::int_(day));
}

py::object carvolt_from_filename(const tarv::Args &a) {
    const py::object &cls = a["cls"];
    py::str filename = tarv::check_str(a["filename"], "filename");

    py::object pattern = getattr(cls, n.FILENAME_PATTERN);
    py::object serial, day, element = py::none();
    bool tarvex = false, timescale = false;

    if (made.filename_pattern.is(pattern) && made.pattern_is_standard) {
        Parsed p;
        // Digits other than ASCII ones would read as a day whose name is written differently
        // again, so such a name is no DREL file name.
        if (!match_filename(filename.ptr(), p) || !p.ascii_digits) invalid_filename(filename);
        serial = steal(PyUnicode_Substring(filename.ptr(), 0, p.serial_end));
        day = make_date(p.year, p.month, p.day);
        if (p.element) element = element_for(py::str(p.element == 'A' ? "A" : "B"));
        if (p.tarvex || p.timescale) {
            py::str letters(p.tarvex && p.timescale ? "vt" : (p.tarvex ? "v" : "t"));
            tarvex = contains(letters, ingestion_value(true));
            timescale = contains(letters, ingestion_value(false));
        }
    } else {
        py::object match = getattr(pattern, n.fullmatch)(filename);
        if (match.is_none()) invalid_filename(filename);
        auto group = [&](const char *name) { return getattr(match, n.group)(name); };
        serial = group("serial");
        py::object number[3];
        const char *const day_groups[3] = {"tsYear", "tsMonth", "tsDay"};
        for (int k = 0; k < 3; ++k) {
            py::object digits = group(day_groups[k]);
            if (!tarv::truthy(getattr(digits, n.isascii)())) invalid_filename(filename);
            number[k] = steal(PyNumber_Long(digits.ptr()));
        }
        day = g["date"](number[0], number[1], number[2]);
        py::object marker = group("elementMarker");
        if (tarv::truthy(marker)) element = element_for(marker);
        py::object letters = group("ingestionMarker");
        if (tarv::truthy(letters)) {
            tarvex = contains(letters, ingestion_value(true));
            timescale = contains(letters, ingestion_value(false));
        }
    }

    py::object instance = cls(serial, day, element);
    setattr(instance, n.ingested_tarvex, tarvex ? Py_True : Py_False);
    setattr(instance, n.ingested_timescale, timescale ? Py_True : Py_False);
    return instance;
}

py::object carvolt_get_prefix(const tarv::Args &a) {
    py::object prefix = getattr(a["self"], n.prefix);
    if (!prefix.is_none() && !PyUnicode_Check(prefix.ptr()))
        throw py::type_error("Expected str, got " + tarv::type_name(prefix));
    return prefix;
}

py::object carvolt_get_day(const tarv::Args &a) { return getattr(a["self"], n.day); }
py::object carvolt_get_element_marker(const tarv::Args &a) { return getattr(a["self"], n.element); }
py::object carvolt_is_ingested_tarvex(const tarv::Args &a) { return getattr(a["self"], n.ingested_tarvex); }
py::object carvolt_is_ingested_timescale(const tarv::Args &a) { return getattr(a["self"], n.ingested_timescale); }

// The day as YYYYMMDD: four-digit year, two-digit month and day. A date's fields are written
// directly (the C library's "%Y" leaves years before 1000 unpadded, which would make a name
// that reads back as another day); any other object is asked for `strftime("%Y%m%d")`.
py::object day_text(py::handle day) {
    if (PyDate_Check(day.ptr())) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d%02d%02d", PyDateTime_GET_YEAR(day.ptr()),
                      PyDateTime_GET_MONTH(day.ptr()), PyDateTime_GET_DAY(day.ptr()));
        return py::str(text);
    }
    return getattr(day, n.strftime)("%Y%m%d");
}

py::object serial_element_day_prefix(py::handle self) {
    py::list parts;
    parts.append(getattr(self, n.prefix));
    py::object element = getattr(self, n.element);
    if (!element.is_none()) {
        if (made.element_a.is(element)) parts.append(py::handle(made.value_a.get()));
        else if (made.element_b.is(element)) parts.append(py::handle(made.value_b.get()));
        else parts.append(getattr(element, n.value));
    }
    parts.append(day_text(getattr(self, n.day)));
    return steal(PyUnicode_Join(py::str("-").ptr(), parts.ptr()));
}

// `IngestionMarker.TARVEX.value` if the first flag is true, then `IngestionMarker.TIMESCALE.value`
// if the second is.
py::object ingestion_markers_string(py::handle ingested_tarvex, py::handle ingested_timescale) {
    py::object markers = py::str("");
    if (tarv::truthy(ingested_tarvex)) markers = steal(PyNumber_InPlaceAdd(markers.ptr(), ingestion_value(true).ptr()));
    if (tarv::truthy(ingested_timescale))
        markers = steal(PyNumber_InPlaceAdd(markers.ptr(), ingestion_value(false).ptr()));
    return markers;
}

py::object carvolt_serial_element_day_prefix(const tarv::Args &a) { return serial_element_day_prefix(a["self"]); }

py::object carvolt_ingestion_markers_string(const tarv::Args &a) {
    return ingestion_markers_string(a["ingested_tarvex"], a["ingested_timescale"]);
}

py::object carvolt_filename(const tarv::Args &a) {
    const py::object &self = a["self"];
    py::list parts;
    parts.append(getattr(self, n.serial_element_day_prefix)());
    py::object markers = getattr(self, n._ingestion_markers_string)(a["ingested_tarvex"], a["ingested_timescale"]);
    if (tarv::truthy(markers)) parts.append(steal(PyUnicode_Concat(py::str("_").ptr(), markers.ptr())));
    parts.append(py::str(".csv"));
    return steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
}

}  // namespace

PYBIND11_MODULE(carvolt, m) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    n = Names{intern("prefix"),
              intern("day"),
              intern("element"),
              intern("ingested_tarvex"),
              intern("ingested_timescale"),
              intern("value"),
              intern("FILENAME_PATTERN"),
              intern("serial_element_day_prefix"),
              intern("_ingestion_markers_string"),
              intern("strftime"),
              intern("fullmatch"),
              intern("group"),
              intern("isascii")};

    g.bind(m);
    tarv::import_into(g, "re", nullptr, "re");
    tarv::import_into(g, "datetime", "date", "date");
    tarv::import_into(g, "enum", "Enum", "Enum");
    tarv::import_into(g, "typing", "Optional", "Optional");
    const std::string module = g.module_name();

    auto make_enum = [&](const char *name, std::initializer_list<std::pair<const char *, const char *>> members) {
        py::list pairs;
        for (const auto &member : members) pairs.append(py::make_tuple(member.first, member.second));
        return g["Enum"](name, pairs, py::arg("module") = module, py::arg("qualname") = name);
    };
    py::object element_marker = make_enum("ElementMarker", {{"A", "A"}, {"B", "B"}});
    py::object ingestion_marker = make_enum("IngestionMarker", {{"TARVEX", "v"}, {"TIMESCALE", "t"}});
    g.set("ElementMarker", element_marker);
    g.set("IngestionMarker", ingestion_marker);

    py::object compile = g["re"].attr("compile");
    py::object element_marker_pattern = compile("(-(?P<elementMarker>[AB]))?");
    py::object iso_timestamp_pattern = compile("-(?P<tsYear>\\d{4})(?P<tsMonth>\\d{2})(?P<tsDay>\\d{2})");
    py::object tarvex = ingestion_marker.attr("TARVEX").attr("value");
    py::object timescale = ingestion_marker.attr("TIMESCALE").attr("value");
    py::str alternation = py::str("{0}{1}|{0}|{1}").format(tarvex, timescale);
    py::str filename_text = py::str("(?P<serial>[A-Za-z0-9]*){}{}(_(?P<ingestionMarker>{})?)?\\.csv")
                                .format(element_marker_pattern.attr("pattern"),
                                        iso_timestamp_pattern.attr("pattern"), alternation);
    py::object filename_pattern = compile(filename_text);
    py::object downloaded_filename_pattern =
        compile(py::str("(EML\\d*){}{}\\.csv")
                    .format(element_marker_pattern.attr("pattern"), iso_timestamp_pattern.attr("pattern")));

    py::object cls =
        tarv::ClassBuilder(module, "Carvolt", py::tuple(),
                           "The name of a daily DREL file: prefix, optional element, day and ingestion markers.")
            .attr("ELEMENT_MARKER_PATTERN", element_marker_pattern)
            .attr("ISO_TIMESTAMP_PATTERN", iso_timestamp_pattern)
            .attr("FILENAME_PATTERN", filename_pattern)
            .attr("DOWNLOADED_FILENAME_PATTERN", downloaded_filename_pattern)
            .def("__init__", "self, prefix, day, element=None", carvolt_init)
            .def_class("from_filename", "cls, filename", carvolt_from_filename,
                       "Parse a bare DREL file name into an instance of the class it is called on.")
            .def("get_prefix", "self", carvolt_get_prefix)
            .def("get_day", "self", carvolt_get_day)
            .def("get_element_marker", "self", carvolt_get_element_marker)
            .def("is_ingested_tarvex", "self", carvolt_is_ingested_tarvex)
            .def("is_ingested_timescale", "self", carvolt_is_ingested_timescale)
            .def("filename", "self, ingested_tarvex=False, ingested_timescale=False", carvolt_filename,
                 "The file name of this instance carrying the ingestion markers the arguments name.")
            .def("serial_element_day_prefix", "self", carvolt_serial_element_day_prefix,
                 "The name up to and including the day, without markers and without '.csv'.")
            .def("_ingestion_markers_string", "self, ingested_tarvex, ingested_timescale",
                 carvolt_ingestion_markers_string, "The marker letters for the two flags.")
            .build();
    g.set("Carvolt", cls);

    // Remembered for the identity checks of the short paths.
    made.element_marker = tarv::Original(element_marker);
    made.element_a = tarv::Original(element_marker.attr("A"));
    made.element_b = tarv::Original(element_marker.attr("B"));
    made.value_a = tarv::Original(element_marker.attr("A").attr("value"));
    made.value_b = tarv::Original(element_marker.attr("B").attr("value"));
    made.ingestion_marker = tarv::Original(ingestion_marker);
    made.value_tarvex = tarv::Original(tarvex);
    made.value_timescale = tarv::Original(timescale);
    made.filename_pattern = tarv::Original(filename_pattern);
    made.pattern_is_standard = std::string(py::str(filename_text)) == kFilenamePattern;
}
