/*
 * Fast paths for common Python operations. Each one checks for an exact built-in type (dict, list,
 * str, int or date) and calls the C API directly; for other types it falls back to the generic
 * protocol or method call, so the result matches the Python expression. Some helpers give a null
 * object whenever the fast path cannot produce the same answer, which leaves those cases to the
 * caller. Date arithmetic uses the proleptic Gregorian day numbers of `date.toordinal()`.
 * `Original` records an object so that later code can check by identity whether a class, method or
 * module name still refers to it.
 */
#include "tarv/fast.hpp"

#include <datetime.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "tarv/globals.hpp"

namespace tarv {

// Builds the tuple of keyword names that vectorcall expects. PyTuple_SET_ITEM steals a reference,
// so one reference is added for each name before it is stored.
KwNames::KwNames(std::initializer_list<const char *> names) : size_(names.size()) {
    py::tuple tuple(names.size());
    size_t i = 0;
    for (const char *name : names) {
        PyObject *interned = intern(name);
        Py_INCREF(interned);
        PyTuple_SET_ITEM(tuple.ptr(), i++, interned);
    }
    // The tuple's reference moves from the pybind11 owner into `tuple_`.
    tuple_ = tuple.release().ptr();
}

py::object getattr(py::handle obj, PyObject *name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

void setattr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// `mapping.get(key, fallback)`. For an exact dict the method call is skipped, and a missing key
// gives `fallback`, or None when no fallback handle is passed.
py::object get(py::handle mapping, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (value != nullptr) return borrow(value);
        // A null result with no error set means the key is absent; a real lookup error, such as an
        // unhashable key, is rethrown.
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(fallback ? fallback.ptr() : Py_None);
    }
    // Without a fallback the method gets a single argument, so a `get` that has no default
    // parameter works as it would from Python.
    if (fallback) return call_method(mapping, TARV_NAME("get"), key, fallback);
    return call_method(mapping, TARV_NAME("get"), key);
}

// `key in container`; for types other than an exact dict, PySequence_Contains goes through
// `__contains__` or iteration.
bool contains(py::handle container, py::handle key) {
    int found = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                                   : PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object getitem(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (value != nullptr) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object missing = call(PyExc_KeyError, key);  // what a dict's `[]` raises, a tuple key included
        // Given a ready KeyError instance, PyErr_SetObject raises it unchanged; given a bare tuple
        // key, it would spread the tuple into the exception's arguments.
        PyErr_SetObject(PyExc_KeyError, missing.ptr());
        throw py::error_already_set();
    }
    // Other mappings use the generic subscript, so `__getitem__` and a dict subclass's
    // `__missing__` still run.
    return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void setitem(py::handle mapping, py::handle key, py::handle value) {
    int failed = PyDict_CheckExact(mapping.ptr()) ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                                                  : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    if (failed != 0) throw py::error_already_set();
}

void append(py::handle items, py::handle item) {
    if (PyList_CheckExact(items.ptr())) {
        if (PyList_Append(items.ptr(), item.ptr()) != 0) throw py::error_already_set();
        return;
    }
    call_method(items, TARV_NAME("append"), item);
}

bool equal(py::handle a, py::handle b) {
    // This is Python's `==` as containers use it: identical objects count as equal before `__eq__`
    // is asked, so a float NaN equals itself here.
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_text(py::handle value, const char *text) {
    // Only an exact str can match; subclasses and other types give false without any comparison.
    return PyUnicode_CheckExact(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// `format(value, "")`, the same as `f"{value}"`; an exact str is returned itself without a call.
py::object format(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return borrow(value.ptr());
    static PyObject *const empty = intern("");
    return steal(PyObject_Format(value.ptr(), empty));
}

py::str str_of(py::handle value) {
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(value.ptr())).release());
}

// `a + b`; the number protocol is skipped only when both operands are exact str.
py::object concat(py::handle a, py::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return steal(PyUnicode_Concat(a.ptr(), b.ptr()));
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

py::object join(py::handle sep, py::handle items) {
    // PyUnicode_Join accepts any iterable of str items; any other separator gets its own `join`
    // method called.
    if (PyUnicode_CheckExact(sep.ptr())) return steal(PyUnicode_Join(sep.ptr(), items.ptr()));
    return call_method(sep, TARV_NAME("join"), items);
}

namespace {

// `text.startswith(affix)` (direction -1) or `text.endswith(affix)` (direction +1).
bool tailmatch(py::handle text, py::handle affix, int direction, PyObject *method) {
    // When both are exact str, the whole text is searched with no start or end bounds. Otherwise
    // the truth of the method's result decides, so a tuple of affixes also works.
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(affix.ptr())) {
        Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), affix.ptr(), 0, PY_SSIZE_T_MAX, direction);
        if (found < 0) throw py::error_already_set();
        return found == 1;
    }
    int truth = PyObject_IsTrue(call_method(text, method, affix).ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// An omitted bound, marked by kOpen, becomes None in the slice object.
py::object bound(Py_ssize_t value) { return value == kOpen ? py::object(py::none()) : py::object(py::int_(value)); }

}  // namespace

bool startswith(py::handle text, py::handle prefix) { return tailmatch(text, prefix, -1, TARV_NAME("startswith")); }

bool endswith(py::handle text, py::handle suffix) { return tailmatch(text, suffix, +1, TARV_NAME("endswith")); }

// `text[start:stop]`, where either bound may be kOpen to leave it out.
py::object slice(py::handle text, Py_ssize_t start, Py_ssize_t stop) {
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        Py_ssize_t from = start == kOpen ? 0 : start, to = stop == kOpen ? length : stop;
        // Negative and out-of-range bounds are clipped as Python slicing does. For length 5, start
        // -2 and an open stop, the range is 3 to 5. If `to` ends up before `from`, as with start 4
        // and stop 1, the max makes the result empty.
        PySlice_AdjustIndices(length, &from, &to, 1);
        return steal(PyUnicode_Substring(text.ptr(), from, std::max(from, to)));
    }
    // Other types get a real slice object, so their `__getitem__` receives `slice(start, stop)`.
    py::object range = steal(PySlice_New(bound(start).ptr(), bound(stop).ptr(), nullptr));
    return steal(PyObject_GetItem(text.ptr(), range.ptr()));
}

py::object to_int(py::handle int_type, py::handle value) {
    // For the exact int type, PyNumber_Long matches `int(value)` with one argument; a subclass or
    // any other callable is called normally.
    if (int_type.ptr() == reinterpret_cast<PyObject *>(&PyLong_Type)) return steal(PyNumber_Long(value.ptr()));
    return call(int_type, value);
}

namespace {

// The day count of a month of the proleptic Gregorian calendar.
int days_in_month(int year, int month) {
    // Indexed by month - 1, so the month must be in 1..12.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Days before the first of the month in a year (proleptic Gregorian calendar).
int days_before_month(int year, int month) {
    // Cumulative days before each month in a common year; a leap year adds one day from March on.
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return before[month - 1] + (month > 2 && leap ? 1 : 0);
}

// The day's number counted from 0001-01-01 as day 1, as `date.toordinal()` gives it.
long long ordinal(int year, int month, int day) {
    // Counts the days of the whole years before `year`, leap days included, then adds the days
    // before the month and the day itself. Year 1 gives 0 + 0 + 1 = 1 for its first day; for year
    // 5, y = 4 gives 4 * 365 + 1 = 1461 days before it.
    long long y = year - 1;
    return y * 365 + y / 4 - y / 100 + y / 400 + days_before_month(year, month) + day;
}

// The year, month and day of a day number (the inverse of `ordinal`).
void from_ordinal(long long n, int &year, int &month, int &day) {
    // Splits the day count into 400-year cycles (146097 days), 100-year cycles (36524), 4-year
    // cycles (1461) and single years (365). For ordinal 366, n is 365: every cycle count is 0, n1
    // is 1 and the remainder is 0, so the result is year 2, month 1, day 1.
    n -= 1;  // days since 0001-01-01
    long long n400 = n / 146097, n100, n4, n1;
    n %= 146097;
    n100 = n / 36524;
    n %= 36524;
    n4 = n / 1461;
    n %= 1461;
    n1 = n / 365;
    n %= 365;
    year = int(n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1);
    // n1 reaches 4 only on the last day of a 4-year cycle, and n100 reaches 4 only on the last day
    // of a 400-year cycle; in both cases the year sum has gone one year too far. Ordinal 1461
    // gives n1 = 4 and year 5, which is corrected to year 4, December 31.
    if (n1 == 4 || n100 == 4) {  // the last day of a leap year
        year -= 1;
        month = 12;
        day = 31;
        return;
    }
    month = 12;
    while (days_before_month(year, month) > n) --month;
    day = int(n - days_before_month(year, month)) + 1;
}

// Loads the datetime C API once; the PyDate_* calls need it.
void import_datetime() {
    if (PyDateTimeAPI != nullptr) return;
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

}  // namespace

// `day - timedelta(days=days)` for an exact date and an exact int. A null object leaves to the
// caller the other types, counts outside timedelta's range and results outside the date range,
// along with the errors Python gives for them.
py::object days_before(py::handle day, py::handle days) {
    import_datetime();
    if (!PyDate_CheckExact(day.ptr()) || !PyLong_CheckExact(days.ptr())) return py::object();
    int overflow = 0;
    // An overflow of long long is reported through `overflow`, not as an error; -1 with an error
    // set means the conversion itself failed.
    long long n = PyLong_AsLongLongAndOverflow(days.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    const long long max_days = 999999999, last_day = 3652059;  // timedelta's range; 9999-12-31
    if (overflow != 0 || n > max_days || n < -max_days) return py::object();
    PyObject *d = day.ptr();
    long long result = ordinal(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d)) - n;
    // A date with ordinal 10 minus 3 days gives ordinal 7; a result before day 1 or after the last
    // day gives null.
    if (result < 1 || result > last_day) return py::object();
    int year, month, dom;
    from_ordinal(result, year, month, dom);
    return steal(PyDate_FromDate(year, month, dom));
}

// Parses exactly YYYY-MM-DD written with ASCII digits. Anything else gives a null object, other
// valid ISO forms included, so the caller's general parser can handle it.
py::object plain_iso_date(py::handle text) {
    PyObject *s = text.ptr();
    // The length-10 and 1-byte-kind checks let the ten characters be read as bytes; wider text is
    // rejected before any access.
    if (!PyUnicode_CheckExact(s) || PyUnicode_GET_LENGTH(s) != 10 || PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND)
        return py::object();
    const Py_UCS1 *c = PyUnicode_1BYTE_DATA(s);
    int value[3] = {0, 0, 0};
    // Start and width of the year, month and day: characters 0-3, 5-6 and 8-9.
    const int first[3] = {0, 5, 8}, width[3] = {4, 2, 2};
    if (c[4] != '-' || c[7] != '-') return py::object();
    for (int part = 0; part < 3; ++part) {
        for (int k = first[part]; k < first[part] + width[part]; ++k) {
            if (c[k] < '0' || c[k] > '9') return py::object();
            value[part] = value[part] * 10 + (c[k] - '0');
        }
    }
    const int year = value[0], month = value[1], day = value[2];
    // Impossible values, such as year 0 or February 29 of a common year, give null instead of
    // reaching PyDate_FromDate, which would raise.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return py::object();
    import_datetime();
    return steal(PyDate_FromDate(year, month, day));
}

namespace {

// The objects `date.today()` reaches for the clock: `builtins.__import__`, the `time` module
// and its `time`, remembered when first needed.
struct Clock {
    // Filled once by `clock_in_place` and only compared by identity afterwards.
    Original import, time_module, time_function;
} clock;

// True while `date.today()` would read the interpreter's own clock.
bool clock_in_place() {
    // The first call records the current `builtins.__import__`, the `time` module and `time.time`;
    // every later call compares against these.
    if (!clock.import.get()) {
        py::module_ time_module = py::module_::import("time");
        clock.import = Original(py::module_::import("builtins").attr("__import__"));
        clock.time_module = Original(time_module);
        clock.time_function = Original(time_module.attr("time"));
    }
    // Replacing any of them makes this false, so `local_today` gives null: a patched `__import__`,
    // another object in sys.modules under "time", or a patched `time.time`.
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed: the running code's builtins
    PyObject *import = builtins ? PyDict_GetItemWithError(builtins, TARV_NAME("__import__")) : nullptr;
    PyObject *time_module = PyDict_GetItemWithError(PyImport_GetModuleDict(), TARV_NAME("time"));
    // A missing key gives null without an error; only a real lookup error is thrown.
    if (PyErr_Occurred()) throw py::error_already_set();
    // PyModule_CheckExact keeps PyModule_GetDict away from a non-module object placed in
    // sys.modules.
    if (!clock.import.is(import) || !clock.time_module.is(time_module) || !PyModule_CheckExact(time_module))
        return false;
    PyObject *time_function = PyDict_GetItemWithError(PyModule_GetDict(time_module), TARV_NAME("time"));
    if (PyErr_Occurred()) throw py::error_already_set();
    return clock.time_function.is(time_function);
}

}  // namespace

// Today's local date, or null when the clock objects have been replaced.
py::object local_today() {
    if (!clock_in_place()) return py::object();
    // `date.fromtimestamp(time.time())`: the clock read as seconds in a float, rounded down.
    PyTime_t now;
    if (PyTime_Time(&now) != 0) throw py::error_already_set();
    // Flooring, unlike truncation toward zero, keeps negative times on the right day: -0.5 s
    // becomes -1 s, on the earlier day.
    double seconds = std::floor(PyTime_AsSecondsDouble(now));
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    errno = 0;
    // localtime_r need not set errno when it fails, so EINVAL is put in to give the OSError a
    // code.
    if (localtime_r(&t, &local) == nullptr) {
        if (errno == 0) errno = EINVAL;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    import_datetime();
    // struct tm counts years from 1900 and months from 0.
    return steal(PyDate_FromDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
}

// Keeps its own reference to the object for later identity checks.
Original::Original(py::handle object) : object_(py::reinterpret_borrow<py::object>(object).release().ptr()) {}

// Also keeps the module globals and the interned name, so that `in_place` can look the name up
// again.
Original::Original(const Globals &g, const char *name)
    : object_(g[name].release().ptr()), globals_(&g), name_(intern(name)) {}

bool Original::in_place() const {
    if (globals_ == nullptr) throw std::logic_error("this original was not taken from a module name");
    // Compared by identity, so a name rebound to an equal but different object counts as replaced.
    return globals_->find(name_) == object_;
}

// True only when `cls` is exactly the recorded class and its attribute `name` is still the
// recorded function; subclasses and patched methods give false.
bool is_own_method(py::handle cls, const Original &own_class, PyObject *name, const Original &function) {
    if (!own_class.is(cls)) return false;
    return function.is(getattr(cls, name));
}

// Gives a bare instance from object's `__new__`, without running `__init__`. It requires the
// recorded class with `type` as its exact metaclass, no overridden `__new__` and the recorded
// `__init__`; otherwise it gives null.
py::object new_plain_instance(py::handle cls, const Original &own_class, const Original &init) {
    if (!own_class.is(cls) || Py_TYPE(cls.ptr()) != &PyType_Type) return py::object();
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (type->tp_new != PyBaseObject_Type.tp_new || !init.is(getattr(cls, TARV_NAME("__init__"))))
        return py::object();
    // A shared empty argument tuple, made once and never released.
    static PyObject *const no_arguments = PyTuple_New(0);
    return steal(type->tp_new(type, no_arguments, nullptr));
}

}  // namespace tarv
