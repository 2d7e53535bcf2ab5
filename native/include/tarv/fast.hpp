// What per-item code needs to beat the same steps written in Python: interned names,
// vectorcall without argument tuples or dicts, exact-type paths through the C API with the
// general protocol for every other type, and a guard recognising the module's own objects.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "tarv/capi.hpp"

// The interned str of a name, made on the first run of this line and kept for the process.
#define TARV_NAME(text)                                             \
    ([]() -> PyObject * {                                           \
        static PyObject *const interned_name = ::tarv::intern(text); \
        return interned_name;                                       \
    }())

namespace tarv {
namespace py = pybind11;

class Globals;

// ---- Calls ----

/// `callable(args...)` by position through vectorcall (no argument tuple is made).
template <typename... A>
py::object call(py::handle callable, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

/// `self.name(args...)` by position, without making a bound method; `name` is interned.
template <typename... A>
py::object call_method(py::handle self, PyObject *name, const A &...args) {
    PyObject *argv[] = {self.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

/// The names of a call's keyword arguments, as one tuple made once (make it at module init).
class KwNames {
  public:
    KwNames() = default;
    explicit KwNames(std::initializer_list<const char *> names);
    /// The tuple of interned names.
    PyObject *tuple() const { return tuple_; }
    /// How many names it holds.
    size_t size() const { return size_; }

  private:
    PyObject *tuple_ = nullptr;  // kept for the life of the process
    size_t size_ = 0;
};

/// `callable(positional..., name=value...)`: the last `kw.size()` arguments are the keyword values.
template <typename... A>
py::object call_kw(py::handle callable, const KwNames &kw, const A &...args) {
    static_assert(sizeof...(A) > 0, "a keyword call passes its keyword values");
    if (kw.size() > sizeof...(A)) throw std::logic_error("more keyword names than arguments");
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    size_t positional = sizeof...(A) - kw.size();
    return steal(
        PyObject_Vectorcall(callable.ptr(), argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.tuple()));
}

// ---- Attributes ----

/// `obj.name` for an interned name.
py::object getattr(py::handle obj, PyObject *name);

/// `obj.name = value` for an interned name.
void setattr(py::handle obj, PyObject *name, py::handle value);

// ---- Mappings, lists, comparisons ----

/// `mapping.get(key)`, or `mapping.get(key, fallback)` when a fallback is given: an exact dict
/// through the C API, anything else through its own `get`.
py::object get(py::handle mapping, py::handle key, py::handle fallback = py::handle());

/// `key in container`: an exact dict through the C API, anything else through `in`.
bool contains(py::handle container, py::handle key);

/// `mapping[key]`.
py::object getitem(py::handle mapping, py::handle key);

/// `mapping[key] = value`.
void setitem(py::handle mapping, py::handle key, py::handle value);

/// `items.append(item)`: an exact list through the C API, anything else through its `append`.
void append(py::handle items, py::handle item);

/// `a == b` taken as a truth value.
bool equal(py::handle a, py::handle b);

/// True when the value is an exact str equal to the C text (ASCII).
bool is_text(py::handle value, const char *text);

// ---- Text ----

/// `format(value)`: the text `f"{value}"` gives (an exact str is itself).
py::object format(py::handle value);

/// `str(value)`: an exact str, through the value's own `__str__` (a str subclass's too).
py::str str_of(py::handle value);

/// `a + b`: two exact strs through the C API, anything else through `+`.
py::object concat(py::handle a, py::handle b);

/// `sep.join(items)`.
py::object join(py::handle sep, py::handle items);

/// `text.startswith(prefix)` as a truth value: an exact str through the C API, else its method.
bool startswith(py::handle text, py::handle prefix);

/// `text.endswith(suffix)` as a truth value: an exact str through the C API, else its method.
bool endswith(py::handle text, py::handle suffix);

/// Stands for an omitted bound of `slice`.
constexpr Py_ssize_t kOpen = PY_SSIZE_T_MIN;

/// `text[start:stop]` (negative bounds count from the end; `kOpen` omits a bound): an exact
/// str through the C API, anything else through its item protocol.
py::object slice(py::handle text, Py_ssize_t start, Py_ssize_t stop);

/// `int(value)` when `int_type` is the builtin `int` (through the C API), else `int_type(value)`.
py::object to_int(py::handle int_type, py::handle value);

// ---- Dates ----

/// The `datetime.date` of a text that is exactly "YYYY-MM-DD" in ASCII digits naming a real
/// day, as `datetime.strptime(text, "%Y-%m-%d").date()` gives it; an empty object for any
/// other value (the caller then takes the general way, which gives the interpreter's error).
py::object plain_iso_date(py::handle text);

/// `day - timedelta(days=days)` worked out on the calendar, for an exact `datetime.date` and an
/// exact int; an empty object for any other values or when the result would leave the calendar
/// (the caller then takes the general way, which gives the interpreter's result or error).
py::object days_before(py::handle day, py::handle days);

/// Today's local date as `datetime.date.today()` gives it (the interpreter's clock, the C
/// library's local time), while `time.time` and `__import__` are the interpreter's own; an
/// empty object once either is replaced (the caller then calls `date.today()`).
py::object local_today();

// ---- Guard ----

/// An object the module made or imported, remembered by identity with a reference of its own
/// (so no other object can ever take its address). A fast path runs only while the object is
/// still the one in use; anything replaced or subclassed goes the general way.
class Original {
  public:
    Original() = default;
    /// Remembers the object.
    explicit Original(py::handle object);
    /// Remembers what the module's name holds now (its global, else the builtin).
    Original(const Globals &g, const char *name);
    /// The remembered object (borrowed; it lives as long as the process).
    PyObject *get() const { return object_; }
    /// True when `value` is the remembered object itself.
    bool is(py::handle value) const { return value.ptr() == object_; }
    /// True while the module's name still holds it (for one made from a name).
    bool in_place() const;

  private:
    PyObject *object_ = nullptr;
    const Globals *globals_ = nullptr;
    PyObject *name_ = nullptr;
};

/// True when `cls` is exactly the remembered class and its attribute `name` (interned) is
/// still the remembered function, so a call of `cls.name` may run the C++ body directly.
bool is_own_method(py::handle cls, const Original &own_class, PyObject *name, const Original &function);

/// `object.__new__(cls)` when `cls` is exactly the remembered class, made by `type`, with
/// object's `__new__` and the remembered `__init__`: the caller then runs its C++ constructor
/// body on it. An empty object otherwise: the caller calls `cls(...)`.
py::object new_plain_instance(py::handle cls, const Original &own_class, const Original &init);

}  // namespace tarv
