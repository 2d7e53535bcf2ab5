/*
 * Wraps C++ bodies as Python callables that behave like Python functions. A parameter text such as
 * "a, b=1, *, c" is parsed into a Signature, and `Args` binds the incoming vectorcall arguments to
 * it, raising the interpreter's own TypeError messages. The body then runs with every C++ failure
 * turned into a Python exception. The callables are instances of one heap type, created once, that
 * binds to instances like a method and exposes name, qualified name, module, doc and text
 * signature. Errors raised inside a body get a traceback entry naming a `.cpp` path derived from
 * the module; binding errors do not.
 */
#include "tarv/function.hpp"

#include "tarv/capi.hpp"

#include <frameobject.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace tarv {
namespace {

// Splits at commas that are outside quotes and brackets.
std::vector<std::string> split_params(const std::string &text) {
    // Inside quotes a backslash copies the next character too, so an escaped quote does not end
    // the string. "a, b=(1, 2), c='x,y'" splits into three parts.
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    // The last part is always pushed, so an empty text gives one empty part; parse_signature
    // checks for blank text before splitting.
    parts.push_back(current);
    return parts;
}

std::string strip(const std::string &s) {
    // Trims only spaces, tabs and newlines.
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Joins the way the interpreter's messages do: "'a' and 'b'" for two names, "'a', 'b', and
        // 'c'" for three.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void arg_error(const Signature &sig, const std::string &what) {
    // Messages take the interpreter's form, such as "f() takes ...".
    throw py::type_error(sig.qualname + "() " + what);
}

// The parameter that a keyword name fills, or -1: interned names match by identity, any
// other name by its text.
int keyword_index(const std::vector<Param> &params, PyObject *key) {
    auto by_keyword = [](const Param &p) {
        return p.kind == Param::PositionalOrKeyword || p.kind == Param::KeywordOnly;
    };
    // The identity pass catches interned keyword names without any text comparison.
    // Positional-only, *args and **kwargs parameters never match, so such a name goes to **kwargs
    // or is rejected.
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].key == key && by_keyword(params[i])) return int(i);
    for (size_t i = 0; i < params.size(); ++i) {
        if (!by_keyword(params[i])) continue;
        int same = PyUnicode_Compare(params[i].key, key);
        // PyUnicode_Compare returns -1 both for "less than" and on error; PyErr_Occurred tells the
        // two apart.
        if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (same == 0) return int(i);
    }
    return -1;
}

// What a C++ function carries: its signature, its body, and where its traceback entry
// points (the module's source file and the function's qualified name).
struct Callable {
    Signature sig;
    Body body;
    std::string source_file;
    PyCodeObject *code = nullptr;  // the traceback entry's code object, made at the first error
};

// "tarv_dedivo.jobs.astrov" is built from "tarv_dedivo/jobs/astrov.cpp".
std::string source_file_of(const std::string &module) {
    std::string path = module;
    for (char &c : path)
        if (c == '.') c = '/';
    return path + ".cpp";
}

// Adds the function's entry to the traceback of the pending error, as the interpreter does
// for a Python function's frame the error leaves (line 0: no Python line stands for it).
// Only the entry is added; the exception keeps its type, arguments, cause and context.
void add_traceback_entry(Callable &callable) {
    // The pending exception is taken out first, so the calls below, which may set errors of their
    // own, cannot replace it.
    PyObject *error = PyErr_GetRaisedException();
    if (callable.code == nullptr)
        callable.code = PyCode_NewEmpty(callable.source_file.c_str(), callable.sig.qualname.c_str(), 0);
    static PyObject *const no_globals = PyDict_New();  // the entry's frame runs no Python code
    PyFrameObject *frame = nullptr;
    if (callable.code != nullptr && no_globals != nullptr)
        frame = PyFrame_New(PyThreadState_Get(), callable.code, no_globals, nullptr);
    PyErr_Clear();  // a failure to make the entry leaves the traceback as it was
    PyErr_SetRaisedException(error);
    if (frame == nullptr) return;
    // PyTraceBack_Here adds the frame to the traceback of the exception currently set, which is
    // why the exception was restored before this call.
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

// Runs a body, turning every C++ failure into an interpreter exception that carries the
// function's traceback entry. Argument binding fails before the body runs, as a Python
// function's does before its frame starts, so that error gets no entry.
PyObject *run_body(Callable &callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // `running` separates binding failures from body failures when deciding whether to add a
    // traceback entry.
    bool running = false;
    try {
        Args bound(callable.sig, args, PyVectorcall_NARGS(nargsf), kwnames);
        running = true;
        py::object result = callable.body(bound);
        // A null py::object from the body becomes None, as when a Python function falls off its
        // end.
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (py::error_already_set &e) {
        // Order matters: error_already_set and builtin_exception are std::exception subclasses and
        // must be caught before the generic handler, which would turn them into RuntimeError.
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ failure");
    }
    // Binding errors also arrive here, but `running` is still false for them, so they get no
    // entry.
    if (running) add_traceback_entry(callable);
    return nullptr;
}

// The interpreter object of a C++ function. Like a Python function it is a descriptor
// that binds to an instance, so it serves as a method in a class namespace; it carries
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__text_signature__` (read by
// `inspect.signature`) and a `__dict__`.
struct FunctionObject {
    // The getset and member tables below find these fields by offsetof; `vectorcall` is the slot
    // the interpreter calls directly.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Callable *callable;
    PyObject *name, *qualname, *module, *doc, *text_signature, *dict;
};

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return run_body(*reinterpret_cast<FunctionObject *>(self)->callable, args, nargsf, kwnames);
}

// Only dict, module and doc can hold arbitrary objects and so take part in cycles; name, qualname
// and text_signature hold only strings and are released in dealloc.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // The object is untracked before its fields are cleared, so the collector never sees it half
    // freed.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->text_signature);
    Py_XDECREF(f->callable->code);
    // The Callable belongs to this object alone and goes with it.
    delete f->callable;
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject *function_get(PyObject *self, PyObject *instance, PyObject *) {
    // Looked up on the class, or with a None instance, it gives the function itself; looked up on
    // an instance, it gives a bound method, as a Python function does.
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<built-in function %U>", reinterpret_cast<FunctionObject *>(self)->qualname);
}

// `__name__` and `__qualname__` may be set to text, as a function's may.
template <size_t Offset>
PyObject *get_text(PyObject *self, void *) {
    // Offset selects the field; the getter returns a new reference.
    return Py_NewRef(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset));
}

template <size_t Offset>
int set_text(PyObject *self, PyObject *value, void *) {
    // Deletion (a null value) and non-str values are refused with the text the interpreter uses
    // for functions.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "the value must be set to a string object");
        return -1;
    }
    // Py_XSETREF releases the old value after the new one is stored.
    Py_XSETREF(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset), Py_NewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_text<offsetof(FunctionObject, name)>, set_text<offsetof(FunctionObject, name)>, nullptr,
     nullptr},
    {"__qualname__", get_text<offsetof(FunctionObject, qualname)>, set_text<offsetof(FunctionObject, qualname)>,
     nullptr, nullptr},
    {"__text_signature__", get_text<offsetof(FunctionObject, text_signature)>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call the function with self placed first,
// without building a bound method. Instantiation from Python is disallowed, so instances come only
// from `function`.
PyType_Spec function_spec = {
    "tarv_dedivo.builtin_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The function type of this extension module, made on first use; modules are never unloaded.
PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (type == nullptr) {
        PyObject *made = PyType_FromSpec(&function_spec);
        // A failed creation leaves `type` null, so the next call tries again.
        if (made == nullptr) throw py::error_already_set();
        type = reinterpret_cast<PyTypeObject *>(made);
    }
    return type;
}

// The part after the last dot: "Tree.walk" gives "walk".
std::string short_name(const std::string &qualname) {
    size_t dot = qualname.rfind('.');
    return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

}  // namespace

Signature parse_signature(const std::string &qualname, const std::string &text,
                          const std::map<std::string, py::object> &defaults) {
    Signature sig{qualname, text, {}};
    // An empty or blank text gives a signature with no parameters.
    if (strip(text).empty()) return sig;
    py::object literal_eval;
    bool keyword_only = false;
    for (const std::string &raw : split_params(text)) {
        std::string part = strip(raw);
        if (part == "/") {
            // A bare "/" makes every parameter before it positional-only, as in Python.
            for (Param &p : sig.params) p.kind = Param::PositionalOnly;
            continue;
        }
        if (part == "*") {
            // A bare "*" makes the named parameters after it keyword-only.
            keyword_only = true;
            continue;
        }
        Param param;
        if (part.rfind("**", 0) == 0) {
            param.name = part.substr(2);
            param.kind = Param::VarKeyword;
        } else if (part.rfind("*", 0) == 0) {
            param.name = part.substr(1);
            param.kind = Param::VarPositional;
            // After *args, the remaining named parameters are keyword-only too.
            keyword_only = true;
        } else {
            size_t eq = part.find('=');
            param.name = strip(part.substr(0, eq));
            param.kind = keyword_only ? Param::KeywordOnly : Param::PositionalOrKeyword;
            if (eq != std::string::npos) {
                param.has_default = true;
                // A default given in `defaults` takes precedence. Otherwise the default text is
                // evaluated with ast.literal_eval, imported on first need, so it must be a Python
                // literal; "b=(1, 2)" gives a tuple.
                auto given = defaults.find(param.name);
                if (given != defaults.end()) {
                    param.default_value = given->second;
                } else {
                    if (!literal_eval) literal_eval = py::module_::import("ast").attr("literal_eval");
                    param.default_value = literal_eval(strip(part.substr(eq + 1)));
                }
            }
        }
        // Interned names let keyword_index usually match keywords by identity.
        param.key = intern(param.name.c_str());
        sig.params.push_back(std::move(param));
    }
    // For "a, /, b=1, *rest, c, **kw": a is positional-only, b positional-or-keyword and c
    // keyword-only. That gives n_positional 2, var_positional 2 and var_keyword 4.
    for (size_t i = 0; i < sig.params.size(); ++i) {
        Param::Kind kind = sig.params[i].kind;
        if (kind == Param::PositionalOnly || kind == Param::PositionalOrKeyword) ++sig.n_positional;
        if (kind == Param::VarPositional) sig.var_positional = int(i);
        if (kind == Param::VarKeyword) sig.var_keyword = int(i);
    }
    return sig;
}

const py::object &Args::operator[](const char *name) const {
    // A linear search by text; a name outside the signature throws logic_error, which run_body
    // turns into RuntimeError.
    for (size_t i = 0; i < sig_->params.size(); ++i)
        if (sig_->params[i].name == name) return values_[i];
    throw std::logic_error(sig_->qualname + " has no parameter " + name);
}

const py::object &Args::operator[](size_t index) const {
    if (index >= sig_->params.size()) throw std::logic_error(sig_->qualname + " has no parameter at that position");
    return values_[index];
}

Args::Args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) : sig_(&sig) {
    const auto &params = sig.params;
    const size_t n_positional = sig.n_positional;
    // Up to kInline values are stored inside the object; a larger signature gets a heap array.
    if (params.size() > kInline) heap_.reset(new py::object[params.size()]);
    values_ = heap_ ? heap_.get() : inline_;
    py::object *values = values_;

    // Positional arguments fill the positional parameters, then *args.
    Py_ssize_t taken = std::min<Py_ssize_t>(nargs, Py_ssize_t(n_positional));
    // Positional arguments beyond the positional parameters go to *args when the signature has
    // one.
    for (Py_ssize_t i = 0; i < taken; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (sig.var_positional >= 0) {
        py::tuple rest(nargs - taken);
        for (Py_ssize_t i = taken; i < nargs; ++i) rest[i - taken] = py::reinterpret_borrow<py::object>(args[i]);
        values[sig.var_positional] = rest;
    } else if (nargs > Py_ssize_t(n_positional)) {
        size_t required = 0;
        for (size_t i = 0; i < n_positional; ++i)
            if (!params[i].has_default) ++required;
        std::string expected = required == n_positional
                                   ? std::to_string(n_positional)
                                   : "from " + std::to_string(required) + " to " + std::to_string(n_positional);
        arg_error(sig, "takes " + expected + " positional argument" + (n_positional == 1 ? "" : "s") + " but " +
                           std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }

    // Keyword arguments fill parameters by name, then **kwargs.
    py::dict extra;
    Py_ssize_t n_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in the vectorcall argument array.
        PyObject *value = args[nargs + k];
        int found = keyword_index(params, key);
        if (found < 0) {
            const char *name = PyUnicode_AsUTF8(key);
            if (name == nullptr) throw py::error_already_set();
            if (sig.var_keyword < 0) arg_error(sig, std::string("got an unexpected keyword argument '") + name + "'");
            extra[key] = value;
            continue;
        }
        // A parameter already filled by position, or by an earlier keyword, counts as given twice.
        if (values[found])
            arg_error(sig, std::string("got multiple values for argument '") + params[found].name + "'");
        values[found] = py::reinterpret_borrow<py::object>(value);
    }
    // When the signature has **kwargs, it always gets a dict, empty if no extra keywords came.
    if (sig.var_keyword >= 0) values[sig.var_keyword] = extra;

    // Defaults, then the interpreter's text for what is still missing.
    std::vector<std::string> missing_positional, missing_keyword;
    // *args and **kwargs were filled above when present, so only named parameters can still be
    // empty here.
    for (size_t i = 0; i < params.size(); ++i) {
        if (values[i]) continue;
        if (params[i].has_default) {
            values[i] = params[i].default_value;
        } else if (params[i].kind == Param::KeywordOnly) {
            missing_keyword.push_back(params[i].name);
        } else {
            missing_positional.push_back(params[i].name);
        }
    }
    // Missing positional parameters are reported before missing keyword-only ones, as the
    // interpreter does.
    if (!missing_positional.empty())
        arg_error(sig, "missing " + std::to_string(missing_positional.size()) + " required positional argument" +
                           (missing_positional.size() == 1 ? "" : "s") + ": " + quoted_list(missing_positional));
    if (!missing_keyword.empty())
        arg_error(sig, "missing " + std::to_string(missing_keyword.size()) + " required keyword-only argument" +
                           (missing_keyword.size() == 1 ? "" : "s") + ": " + quoted_list(missing_keyword));
}

py::object function(const std::string &module, const std::string &qualname, const std::string &params, Body body,
                    const std::string &doc, const std::map<std::string, py::object> &defaults) {
    // The unique_ptr holds the Callable until the object exists, so a throw before then frees it.
    auto callable = std::make_unique<Callable>(
        Callable{parse_signature(qualname, params, defaults), std::move(body), source_file_of(module)});
    py::str name(short_name(qualname)), qualified(qualname), module_name(module);
    py::str text_signature("(" + params + ")");
    py::object doc_text = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));

    // PyObject_GC_New takes a reference to the heap type, which function_dealloc releases. Every
    // field is set before tracking, so traverse never reads an unset pointer.
    auto *f = PyObject_GC_New(FunctionObject, function_type());
    if (f == nullptr) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->callable = callable.release();
    f->name = name.release().ptr();
    f->qualname = qualified.release().ptr();
    f->module = module_name.release().ptr();
    f->doc = doc_text.release().ptr();
    f->text_signature = text_signature.release().ptr();
    f->dict = nullptr;
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

py::object method(const std::string &module, const std::string &qualname, const std::string &params, Body body,
                  const std::string &doc, const std::map<std::string, py::object> &defaults) {
    // The object is the same as for a function; binding to an instance comes from the type's
    // `__get__`.
    return function(module, qualname, params, std::move(body), doc, defaults);
}

py::object static_method(const std::string &module, const std::string &qualname, const std::string &params,
                         Body body, const std::string &doc) {
    py::object fn = function(module, qualname, params, std::move(body), doc);
    // staticmethod keeps the function from binding, so it is called without self.
    PyObject *wrapped = PyStaticMethod_New(fn.ptr());
    if (wrapped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

py::object class_method(const std::string &module, const std::string &qualname, const std::string &params,
                        Body body, const std::string &doc) {
    py::object fn = function(module, qualname, params, std::move(body), doc);
    // classmethod binds the class, not the instance, as the first argument.
    PyObject *wrapped = PyClassMethod_New(fn.ptr());
    if (wrapped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

py::object property(const std::string &module, const std::string &qualname, Body body, const std::string &doc) {
    // The getter takes only `self`; the property has no setter or deleter, so assigning to it
    // raises AttributeError.
    py::object getter = function(module, qualname, "self", std::move(body), doc);
    py::object builtins_property = py::module_::import("builtins").attr("property");
    return builtins_property(getter, py::none(), py::none(), doc.empty() ? py::object(py::none()) : py::str(doc));
}

}  // namespace tarv
