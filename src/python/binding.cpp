/*
 * Bridges C++ and the Python C API: it maps Error values and C++ exceptions to Python exceptions
 * and back, binds vectorcall or tuple/dict arguments to a Signature, renders text signatures for
 * docstrings, converts Python objects to and from C++ values, and guards shared access to objects.
 * Conversions return failures as an Error inside a Result; raising sets the Python error indicator
 * and throws PyErrorPending, which raise_caught turns into a null return for the interpreter.
 * take_pending_error moves a raised exception into an Error payload, so set_error can raise that
 * same object again. Binding runs positional, then keyword, then missing-argument checks.
 */
#include "python/binding.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quelvane::python {

// ---------------------------------------------------------------- errors

PyObject* fault_type() {
    // Created on first use and kept for the process; if creation fails, null is returned and the
    // next call tries again.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "quelvane.InternalFault",
            "An internal invariant of quelvane was violated (for example a poisoned lock or a mask "
            "whose shape differs from the image). Derived from BaseException so that `except "
            "Exception` does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

namespace {

// Each error kind maps to one exception type, with Internal going to InternalFault.
PyObject* exception_for(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
        case ErrorKind::Os: return PyExc_OSError;
        case ErrorKind::Borrow: return PyExc_RuntimeError;
        case ErrorKind::Stop: return PyExc_StopIteration;
        case ErrorKind::Internal: return fault_type();
    }
    // Reached only for a value outside the enumerators.
    return PyExc_ValueError;
}

// Carries a Python exception object inside an Error's opaque payload.
std::shared_ptr<void> exception_payload(PyObject* exc) {
    // The payload holds its own reference to the exception; a null exception is allowed.
    Py_XINCREF(exc);
    return std::shared_ptr<void>(exc, [](void* p) {
        // Payloads are released on interpreter threads with the lock held, but
        // be safe if one is dropped elsewhere.
        PyGILState_STATE state = PyGILState_Ensure();
        Py_XDECREF(static_cast<PyObject*>(p));
        PyGILState_Release(state);
    });
}

// The first match wins; every other exception type counts as Value.
ErrorKind kind_of(PyObject* exc) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_TypeError)) return ErrorKind::Type;
    if (PyErr_GivenExceptionMatches(exc, PyExc_OverflowError)) return ErrorKind::Overflow;
    if (PyErr_GivenExceptionMatches(exc, PyExc_OSError)) return ErrorKind::Os;
    return ErrorKind::Value;
}

}  // namespace

// True when a signal handler has raised, for example KeyboardInterrupt from Ctrl-C.
bool python_interrupt_poll() { return PyErr_CheckSignals() != 0; }

// The forced unwind carries no C++ exception object, so the handler's
// reference is bound to null by design; UBSan's null check is off here (out of
// line, so that no caller's instrumentation is inlined around the handler).
// Its type is the only reliable test: what __cxa_current_exception_type()
// reports for it is undefined.
__attribute__((noinline, no_sanitize("null"))) void rethrow_if_forced_unwind() {
    // The bare throw rethrows the exception currently being handled so that its type can be
    // tested: a forced unwind keeps propagating, and anything else is swallowed so the caller can
    // report it.
    try {
        throw;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

// Must run inside a catch block, since the bare throw rethrows the active exception; each branch
// leaves the error indicator set, PyErrorPending meaning it is already set, and null is returned.
__attribute__((cold)) PyObject* raise_caught() {
    try {
        throw;
    } catch (const PyErrorPending&) {
    } catch (const parallel::Interrupted&) {
        // The poll has set the handler's exception.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const Fault& f) {
        // A Fault becomes InternalFault, with its message.
        PyErr_SetString(fault_type(), f.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        // A size that no allocation can hold (a container past its largest
        // size, or a bin count refused up front): out of memory, with why.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception& e) {
        // Any other standard exception is also treated as an internal fault.
        PyErr_SetString(fault_type(), e.what());
    } catch (...) {
        // A forced unwind leaves here; anything else unknown gets a generic message.
        rethrow_if_forced_unwind();
        PyErr_SetString(fault_type(), "unknown internal fault");
    }
    return nullptr;
}

// Returns "" when str() or UTF-8 encoding fails, and clears that error so the caller can go on.
std::string exception_text(PyObject* exc) {
    Ref s = Ref::steal(PyObject_Str(exc));
    if (!s) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &len);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<std::size_t>(len));
}

// ValueError gives "ValueError"; a class Foo defined in module pkg gives "pkg.Foo". Only the part
// of tp_name after its last dot is kept.
std::string exception_type_name(PyObject* exc) {
    PyTypeObject* t = Py_TYPE(exc);
    const char* name = t->tp_name;
    const char* dot = std::strrchr(name, '.');
    std::string short_name = dot ? dot + 1 : name;
    // Built-in exceptions show their bare name; others are module-qualified.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!module) {
        PyErr_Clear();
        return short_name;
    }
    if (PyUnicode_Check(module.get())) {
        const char* m = PyUnicode_AsUTF8(module.get());
        if (m != nullptr && std::strcmp(m, "builtins") != 0) return std::string(m) + "." + short_name;
        // A failed UTF-8 read clears its error and falls back to the bare name.
        if (m == nullptr) PyErr_Clear();
    }
    return short_name;
}

void set_error(const Error& error) {
    // With a payload the original exception object is raised again, traceback and all, rather than
    // a new one with the same text.
    if (error.payload) {
        PyObject* exc = static_cast<PyObject*>(error.payload.get());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return;
    }
    PyErr_SetString(exception_for(error.kind), error.text.c_str());
}

void throw_error(const Error& error) {
    set_error(error);
    throw PyErrorPending{};
}

// Returns the raised exception and clears the indicator; null when nothing is raised.
Ref take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    // Before 3.12 the indicator holds (type, value, traceback), the value
    // possibly not yet an exception instance.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Turns the value into an instance of the type, so callers always receive an exception object.
    PyErr_NormalizeException(&type, &value, &tb);
    // Attaches the traceback to the instance, so the instance alone carries it.
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

Error take_pending_error() {
    const Ref exc = take_raised_exception();
    // Called with nothing raised, this gives an internal error rather than an Error without a
    // payload.
    if (!exc) return Error::internal("error indicator was not set");
    // The kind drives the fallback exception type, the text feeds messages, and the payload lets
    // set_error raise the same object again.
    return Error{kind_of(exc.get()), exception_text(exc.get()), exception_payload(exc.get())};
}

// ---------------------------------------------------------------- binding

namespace {

[[noreturn]] void type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw PyErrorPending{};
}

// {a} gives 'a'; {a, b} gives 'a' and 'b'; {a, b, c} gives 'a', 'b', and 'c'.
std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

void check_missing(const Signature& sig, const Args& bound) {
    std::vector<const char*> missing_positional, missing_keyword;
    std::size_t i = 0;
    for (const Param& p : sig.params) {
        // A null slot means neither a positional nor a keyword argument filled it.
        if (!p.has_default && bound[i] == nullptr)
            (p.kw_only ? missing_keyword : missing_positional).push_back(p.name);
        ++i;
    }
    auto report = [&](const std::vector<const char*>& names, const char* what) {
        std::string text = std::string(sig.function) + "() missing " + std::to_string(names.size()) +
                           " required " + what + " argument" + (names.size() == 1 ? "" : "s") + ": " +
                           quoted_names(names);
        type_error(text);
    };
    // report throws, so missing keyword-only arguments are only reported when no positional one is
    // missing.
    if (!missing_positional.empty()) report(missing_positional, "positional");
    if (!missing_keyword.empty()) report(missing_keyword, "keyword");
}

void bind_keyword(const Signature& sig, Args& bound, PyObject* key, PyObject* value, std::size_t npos) {
    Py_ssize_t klen = 0;
    const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
    // A key that cannot be read as UTF-8 leaves its exception pending.
    if (kname == nullptr) throw PyErrorPending{};
    std::size_t i = 0;
    for (const Param& p : sig.params) {
        if (std::strlen(p.name) == static_cast<std::size_t>(klen) && std::memcmp(p.name, kname, klen) == 0) {
            // i < npos means the parameter was already filled by position; a non-null slot means
            // an earlier keyword filled it.
            if (bound[i] != nullptr || i < npos)
                type_error(std::string(sig.function) + "() got multiple values for argument '" + p.name + "'");
            bound.slot(i) = value;
            return;
        }
        ++i;
    }
    // No parameter has this name.
    type_error(std::string(sig.function) + "() got an unexpected keyword argument '" + std::string(kname, klen) +
               "'");
}

std::size_t positional_capacity(const Signature& sig) {
    std::size_t n = 0;
    for (const Param& p : sig.params)
        if (!p.kw_only) ++n;
    return n;
}

void bind_positional(const Signature& sig, Args& bound, PyObject* const* args, std::size_t nargs) {
    const std::size_t cap = positional_capacity(sig);
    // With two positional parameters and three arguments: "f() takes 2 positional arguments but 3
    // were given".
    if (nargs > cap)
        type_error(std::string(sig.function) + "() takes " + std::to_string(cap) + " positional arguments but " +
                   std::to_string(nargs) + " were given");
    for (std::size_t i = 0; i < nargs; ++i) bound.slot(i) = args[i];
}

}  // namespace

Args bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    Args bound(sig);
    // PyVectorcall_NARGS strips the offset flag bit from the count.
    const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    bind_positional(sig, bound, args, nargs);
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            bind_keyword(sig, bound, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)], nargs);
    }
    check_missing(sig, bound);
    return bound;
}

Args bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
    Args bound(sig);
    const auto nargs = static_cast<std::size_t>(args ? PyTuple_GET_SIZE(args) : 0);
    // The tuple items are copied into an array so that bind_positional can take them as in the
    // vectorcall form.
    std::vector<PyObject*> positional(nargs);
    for (std::size_t i = 0; i < nargs; ++i) positional[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    bind_positional(sig, bound, positional.data(), nargs);
    if (kwargs != nullptr) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(sig, bound, key, value, nargs);
    }
    check_missing(sig, bound);
    return bound;
}

// ---------------------------------------------------------------- signatures

namespace {

// A default as Python shows it.
std::string default_text(const Default& d) {
    switch (d.kind) {
        case Default::Kind::None: return "None";
        case Default::Kind::Flag: return d.flag ? "True" : "False";
        case Default::Kind::Number: {
            // The written text is used only when it parses back to the same number, so a written
            // "1e3" for 1000 stays "1e3".
            if (d.text != nullptr && std::strtod(d.text, nullptr) == d.number) return d.text;
            // repr() of the float, e.g. "1.0", "0.02", "1e-09".
            char* text = PyOS_double_to_string(d.number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (text == nullptr) throw std::bad_alloc();
            std::string out(text);
            PyMem_Free(text);
            return out;
        }
        case Default::Kind::Count: return std::to_string(d.count);
        case Default::Kind::Text: return d.quote + std::string(d.text) + d.quote;
        case Default::Kind::Shown: return d.text;
    }
    return "None";
}

// The name a signature shows: after the last dot; a constructor shows its class.
std::string display_name(const char* function) {
    const std::string_view full(function);
    std::string_view name = full;
    if (const auto dot = full.rfind('.'); dot != std::string_view::npos) {
        name = full.substr(dot + 1);
        if (name == "__new__") {
            const std::string_view cls = full.substr(0, dot);
            const auto outer = cls.rfind('.');
            name = outer == std::string_view::npos ? cls : cls.substr(outer + 1);
        }
    }
    return std::string(name);
}

}  // namespace

std::string text_signature(const Signature& sig, const char* receiver) {
    std::string out = display_name(sig.function) + "(";
    bool first = true;
    // Adds one item, with a comma and space before every item but the first.
    const auto add = [&](std::string_view item) {
        if (!first) out += ", ";
        out += item;
        first = false;
    };
    if (receiver != nullptr) add(receiver);
    bool keyword_section = false;
    for (const Param& p : sig.params) {
        // A single "*" is placed before the first keyword-only parameter, giving for example
        // "f($self, a, b=2, *, c)".
        if (p.kw_only && !keyword_section) {
            add("*");
            keyword_section = true;
        }
        add(p.has_default ? std::string(p.name) + "=" + default_text(p.value) : std::string(p.name));
    }
    return out + ")";
}

const char* signature_doc(const Signature& sig, const char* receiver, const char* body) {
    // Docstrings live as long as the process: the method tables point at them.
    static std::vector<std::unique_ptr<const std::string>> kept;
    // Text, then "\n--\n\n", then the body: the layout CPython reads as the text signature.
    kept.push_back(std::make_unique<const std::string>(text_signature(sig, receiver) + "\n--\n\n" + body));
    return kept.back()->c_str();
}

PyMethodDef fast_method(const Signature& sig, FastFunction function, const char* body, int flags,
                        bool show_receiver) {
    // The receiver is shown only for a dotted name that is not a static method; class methods show
    // $cls, others $self.
    const bool member = show_receiver && std::strchr(sig.function, '.') != nullptr && (flags & METH_STATIC) == 0;
    const char* receiver = !member ? nullptr : (flags & METH_CLASS) != 0 ? "$cls" : "$self";
    // The name is the signature's own spelling, kept with the docstring.
    static std::vector<std::unique_ptr<const std::string>> names;
    names.push_back(std::make_unique<const std::string>(display_name(sig.function)));
    return fast_method(names.back()->c_str(), function, signature_doc(sig, receiver, body), flags);
}

// ---------------------------------------------------------------- bound arguments

const Default& Args::default_of(std::size_t i, Default::Kind kind) const {
    // A Fault here means the accessor asks for a default the Signature does not declare, or one of
    // another kind.
    const Param& p = (*sig_)[i];
    if (!p.has_default || p.value.kind != kind)
        throw Fault(std::string(sig_->function) + ": argument '" + p.name + "' has no default of this type");
    return p.value;
}

bool Args::flag(std::size_t i) const {
    // A given argument is converted; an omitted one takes its declared default.
    return slots_[i] ? get(i, to_flag) : default_of(i, Default::Kind::Flag).flag;
}

double Args::number(std::size_t i) const {
    return slots_[i] ? get(i, to_double) : default_of(i, Default::Kind::Number).number;
}

std::uint64_t Args::count(std::size_t i) const {
    return slots_[i] ? get(i, to_count) : default_of(i, Default::Kind::Count).count;
}

std::string Args::text(std::size_t i) const {
    return slots_[i] ? get(i, to_text) : std::string(default_of(i, Default::Kind::Text).text);
}

void Args::update(std::size_t i, double& out) const {
    // `out` keeps its value when the argument was omitted.
    if (slots_[i]) out = get(i, to_double);
}

void Args::update(std::size_t i, std::uint64_t& out) const {
    if (slots_[i]) out = get(i, to_count);
}

void Args::update(std::size_t i, bool& out) const {
    if (slots_[i]) out = get(i, to_flag);
}

// TypeErrors get the argument name put in front; other errors are raised unchanged.
void raise_argument_error(const char* name, const Error& error) {
    const std::string prefix = std::string("argument '") + name + "': ";
    if (error.payload) {
        PyObject* exc = static_cast<PyObject*>(error.payload.get());
        // Only an exact TypeError is wrapped; subclasses are raised as they are.
        if (Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
            Ref wrapped = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s", (prefix + exception_text(exc)).c_str()));
            if (!wrapped) throw PyErrorPending{};
            // The original exception becomes __cause__; SetCause takes over a reference, hence the
            // borrow and release.
            PyException_SetCause(wrapped.get(), Ref::borrow(exc).release());
            PyErr_SetObject(PyExc_TypeError, wrapped.get());
            throw PyErrorPending{};
        }
        throw_error(error);
    }
    if (error.kind == ErrorKind::Type) {
        PyErr_SetString(PyExc_TypeError, (prefix + error.text).c_str());
        throw PyErrorPending{};
    }
    throw_error(error);
}

// ---------------------------------------------------------------- conversions

std::string type_name(PyObject* obj) {
    const Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (name) {
        Py_ssize_t len = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &len))
            return std::string(utf8, static_cast<std::size_t>(len));
    }
    // The name is unreadable: the part of tp_name after its last dot.
    PyErr_Clear();
    const char* full = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

// An int converted to "PyDict" gives "'int' object cannot be converted to 'PyDict'".
Error cannot_convert(PyObject* obj, std::string_view target) {
    std::string text = "'";
    text.append(type_name(obj)).append("' object cannot be converted to '").append(target).append("'");
    return Error::type(std::move(text));
}

Result<std::string> to_text(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return fail(cannot_convert(obj, "PyString"));
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    if (utf8 == nullptr) return fail(take_pending_error());
    return std::string(utf8, static_cast<std::size_t>(len));
}

std::string lowered_str(PyObject* str) {
    Ref lowered = require_new(PyObject_CallMethod(str, "lower", nullptr));
    return unwrap(to_text(lowered.get()));
}

Result<std::string> to_lowered_text(PyObject* obj) {
    // The str check runs first, so a non-str gets the conversion error and .lower() is never
    // called on it.
    if (auto text = to_text(obj); !text) return fail(text.error());
    return lowered_str(obj);
}

Result<std::uint64_t> to_count(PyObject* obj) {
    // Accepts any object with __index__, such as NumPy integers; a float fails here with the
    // exception PyNumber_Index raises.
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return fail(take_pending_error());
    // The sign: a value below the range of long long reports overflow -1.
    int overflow = 0;
    // overflow is -1 below the long long range and +1 above it; -5 gives low = -5 and the negative
    // error, while 2**64 passes this and fails the unsigned read.
    const long long low = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (low == -1 && overflow == 0 && PyErr_Occurred()) return fail(take_pending_error());
    if (overflow < 0 || (overflow == 0 && low < 0))
        return fail(Error::overflow("can't convert negative int to unsigned"));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 is also the genuine value 2**64-1, so only a set error means failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return fail(Error::overflow("out of range integral type conversion attempted"));
    }
    return static_cast<std::uint64_t>(v);
}

Result<double> to_double(PyObject* obj) {
    // Exact floats are read directly; other objects go through PyFloat_AsDouble.
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    double v = PyFloat_AsDouble(obj);
    // -1.0 is a real value unless an error is set.
    if (v == -1.0 && PyErr_Occurred()) return fail(take_pending_error());
    return v;
}

Result<bool> to_flag(PyObject* obj) {
    // Only the True and False singletons are accepted; the ints 0 and 1 are rejected.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // NumPy boolean scalars are accepted by type name, without importing NumPy.
    PyTypeObject* t = Py_TYPE(obj);
    // Both spellings of the NumPy boolean type name are accepted.
    if (std::strcmp(t->tp_name, "numpy.bool") == 0 || std::strcmp(t->tp_name, "numpy.bool_") == 0) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return fail(take_pending_error());
        return truth == 1;
    }
    return fail(cannot_convert(obj, "PyBool"));
}

Result<std::pair<double, double>> to_pair(PyObject* obj) {
    // Only tuples are accepted, so a list of two numbers is rejected.
    if (!PyTuple_Check(obj)) return fail(cannot_convert(obj, "PyTuple"));
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (n != 2)
        return fail(Error::value("expected tuple of length 2, but got tuple of length " + std::to_string(n)));
    auto a = to_double(PyTuple_GET_ITEM(obj, 0));
    if (!a) return fail(a.error());
    auto b = to_double(PyTuple_GET_ITEM(obj, 1));
    if (!b) return fail(b.error());
    return std::pair{*a, *b};
}

Result<PyObject*> to_dict(PyObject* obj) {
    if (!PyDict_Check(obj)) return fail(cannot_convert(obj, "PyDict"));
    return obj;
}

namespace {
// collections.abc.Sequence, looked up once.
PyObject* abc_sequence() {
    // Cached for the process; an import failure returns null with its exception pending, and the
    // next call tries again.
    static PyObject* seq = nullptr;
    if (seq == nullptr) {
        Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
        if (!abc) return nullptr;
        seq = PyObject_GetAttrString(abc.get(), "Sequence");
    }
    return seq;
}
}  // namespace

Result<std::vector<Ref>> to_items(PyObject* obj) {
    // A str is a sequence of characters but is never accepted as a list of items.
    if (PyUnicode_Check(obj)) return fail(Error::type("Can't extract `str` to `Vec`"));
    // Objects that neither support the sequence protocol nor are registered as
    // collections.abc.Sequence are rejected, sets and generators among them.
    if (!PySequence_Check(obj)) {
        PyObject* seq = abc_sequence();
        if (seq == nullptr) return fail(take_pending_error());
        int is_seq = PyObject_IsInstance(obj, seq);
        if (is_seq < 0) return fail(take_pending_error());
        if (is_seq == 0) return fail(cannot_convert(obj, "Sequence"));
    }
    // Gives a list or tuple view of the sequence, whose items are then read by index.
    Ref fast = Ref::steal(PySequence_Fast(obj, "expected a sequence"));
    if (!fast) return fail(take_pending_error());
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<Ref> items;
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i)));
    return items;
}

// ---------------------------------------------------------------- results

Ref py_float(double v) { return require_new(PyFloat_FromDouble(v)); }
Ref py_int(std::uint64_t v) { return require_new(PyLong_FromUnsignedLongLong(v)); }
Ref py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref py_str(std::string_view s) {
    return require_new(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref py_none() { return Ref::borrow(Py_None); }

Ref py_list(std::span<const double> values) {
    // PyList_SET_ITEM takes over the element's reference, hence release().
    Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_float(values[i]).release());
    return list;
}

Ref py_tuple2(double a, double b) {
    Ref t = require_new(PyTuple_New(2));
    PyTuple_SET_ITEM(t.get(), 0, py_float(a).release());
    PyTuple_SET_ITEM(t.get(), 1, py_float(b).release());
    return t;
}

Ref py_point_list(std::span<const std::pair<double, double>> points) {
    Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(points.size())));
    for (std::size_t i = 0; i < points.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_tuple2(points[i].first, points[i].second).release());
    return list;
}

// ---------------------------------------------------------------- types

PyObject* make_type(PyType_Spec& spec, PyObject*& cache) {
    // The type is built on the first call and the cached object returned after that.
    if (cache == nullptr) cache = require(PyType_FromSpec(&spec));
    return cache;
}

ReadBorrow::ReadBorrow(BorrowFlag& flag) : flag_(flag) {
    // state counts readers and -1 marks a writer, so readers may share access only while no writer
    // holds it.
    if (flag_.state < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        throw PyErrorPending{};
    }
    ++flag_.state;
}

WriteBorrow::WriteBorrow(BorrowFlag& flag) : flag_(flag) {
    // Write access is exclusive: it is refused while any reader or writer holds the flag.
    if (flag_.state != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        throw PyErrorPending{};
    }
    flag_.state = -1;
}

void ThreadBinding::check(const char* type_path) const {
    // Raises a Fault when the object is used from a thread other than its owner.
    if (std::this_thread::get_id() != owner)
        throw Fault(std::string(type_path) + " is unsendable, but sent to another thread");
}

}  // namespace quelvane::python
