// The thin binding layer between CPython and the engine.
//
// References. `Ref` owns one reference (decref on destruction). Rules:
//   1. functions that create a new reference return `Ref`;
//   2. parameters are plain `PyObject*` (borrowed: the caller keeps them alive);
//   3. a function returns a borrowed `PyObject*` only when the callee keeps the
//      object alive itself (for example a cached type object).
// `Ref::steal(p)` adopts a new reference, `Ref::borrow(p)` adds one.
//
// Errors. Every function the interpreter calls is wrapped in `guarded`, which
// catches `PyErrorPending` (a Python error is already set), `Fault` (internal
// invariant; raised as the BaseException-derived fault class),
// `std::bad_alloc` and `std::length_error` (MemoryError),
// `parallel::Interrupted` (a signal handler's exception is set) and anything
// else, and lets only the C library's forced unwind of a thread pass.
// `require` turns the C API's NULL / -1 returns into `PyErrorPending`.
//
// Arguments. One `Signature` per function binds vectorcall arguments to
// parameter slots with the interpreter's usual TypeError wording; conversions
// return `Result<T>` and `arg()` raises their failure with the
// "argument '{name}': " prefix.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "parallel/parallel.h"

namespace quelvane::python {

// ---------------------------------------------------------------- references

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A Python error is set; unwind to the boundary.
struct PyErrorPending {};

inline PyObject* require(PyObject* p) {
    if (p == nullptr) throw PyErrorPending{};
    return p;
}
inline Ref require_new(PyObject* p) { return Ref::steal(require(p)); }
inline int require(int status) {
    if (status == -1) throw PyErrorPending{};
    return status;
}

// ---------------------------------------------------------------- errors

// The fault exception class (derived directly from BaseException), created on first use.
PyObject* fault_type();

// Sets the Python exception for an Error: its payload exception if it carries
// one, otherwise the exception type of its kind with its text.
void set_error(const Error& error);
[[noreturn]] void throw_error(const Error& error);
// Takes the currently set Python exception object (normalised, with its
// traceback) and clears the indicator; empty if none was set.
Ref take_raised_exception();
// Takes the currently set Python exception into an Error (kind from its type).
Error take_pending_error();
// str(exception) of an exception object, or "" if that fails.
std::string exception_text(PyObject* exc);
// Qualified type name of an exception, e.g. "ValueError".
std::string exception_type_name(PyObject* exc);

// Unwraps a Result at the boundary: raises its error.
template <class T>
T unwrap(Result<T> r) {
    if (!r) throw_error(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The poll the binding installs for long work (see parallel::InterruptPoll):
// runs the interpreter's signal handlers; true when one raised (the exception,
// usually KeyboardInterrupt, is then set). Needs the interpreter lock, which
// the thread that installed it holds while its parallel loops run.
bool python_interrupt_poll();

// Inside a catch-all: rethrows the exception being handled if it is the C
// library's forced unwind of a thread (abi::__forced_unwind), returns for
// anything else.
void rethrow_if_forced_unwind();

// Inside a catch-all: sets the Python exception for the exception being
// handled and returns nullptr. A pending Python error stays as it is; an
// interrupt keeps the signal handler's exception (KeyboardInterrupt if none);
// `Fault` and any other C++ exception raise the fault class; `std::bad_alloc`
// and `std::length_error` raise MemoryError. Rethrows the C library's forced
// unwind of a thread.
PyObject* raise_caught();

// Not noexcept, deliberately: when the interpreter finalises, a thread that
// tries to take the interpreter lock is ended by the C library's forced unwind.
// It must pass through: a catch-all that swallows it aborts the process, and
// so does a noexcept frame it reaches. Every other exception ends here.
//
// The handling of what was caught is out of line (`raise_caught`), so that each
// entry point carries one catch clause.
template <class F>
PyObject* guarded(F&& body) {
    try {
        const parallel::InterruptPoll poll(&python_interrupt_poll);
        return body();
    } catch (...) {
        return raise_caught();
    }
}

// Same for slots returning int (-1 on error).
template <class F>
int guarded_int(F&& body) {
    PyObject* r = guarded([&]() -> PyObject* {
        body();
        Py_RETURN_NONE;
    });
    if (r == nullptr) return -1;
    Py_DECREF(r);
    return 0;
}

// ---------------------------------------------------------------- binding

struct Param {
    const char* name;
    bool has_default = false;  // may be omitted
    bool kw_only = false;      // after `*`
};

// Declarative signature: the function's display name in messages ("integrate1d"
// or "Integrator.integrate1d" for methods) and its parameters in order.
struct Signature {
    const char* function;
    std::initializer_list<Param> params;
};

// Bound arguments: borrowed objects, nullptr where not given. A value of None
// for a parameter that defaults to None counts as not given (see `given`).
class Args {
public:
    explicit Args(std::size_t n) : slots_(n, nullptr) {}
    PyObject* operator[](std::size_t i) const { return slots_[i]; }
    PyObject*& slot(std::size_t i) { return slots_[i]; }
    // True if the argument was passed and is not None.
    bool given(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }
    std::size_t size() const { return slots_.size(); }

private:
    std::vector<PyObject*> slots_;
};

// Binds vectorcall arguments (positional first, then keywords). Raises the
// interpreter's TypeError texts for count, unknown, duplicate and missing.
Args bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
// Same for the tuple/dict convention (tp_new).
Args bind(const Signature& sig, PyObject* args, PyObject* kwargs);

// Raises a conversion failure of argument `name`: TypeErrors get the
// "argument '{name}': " prefix, other kinds keep their type and text.
[[noreturn]] void raise_argument_error(const char* name, const Error& error);

// The conversion failure of an object of the wrong type (kind Type):
// "'{type}' object cannot be converted to '{target}'".
Error cannot_convert(PyObject* obj, std::string_view target);

template <class T>
T arg(const char* name, Result<T> converted) {
    if (!converted) raise_argument_error(name, converted.error());
    return std::move(*converted);
}

// ---------------------------------------------------------------- conversions
// Each returns the value or an Error (kind Type/Overflow/Value, or a carried
// Python exception). `obj` is borrowed and must not be null.

Result<std::string> to_text(PyObject* obj);
Result<std::uint64_t> to_count(PyObject* obj);
Result<double> to_double(PyObject* obj);
Result<bool> to_flag(PyObject* obj);
Result<std::pair<double, double>> to_pair(PyObject* obj);
Result<PyObject*> to_dict(PyObject* obj);  // borrowed dict
// Sequence check: lists, tuples, NumPy arrays and registered Sequences; not str.
Result<std::vector<Ref>> to_items(PyObject* obj);

template <class T, class Conv>
Result<std::vector<T>> to_sequence(PyObject* obj, Conv&& convert_item) {
    auto items = to_items(obj);
    if (!items) return fail(items.error());
    std::vector<T> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        auto v = convert_item(item.get());
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

// Optional forms: nullptr or None give nullopt.
template <class Conv>
auto optional_of(PyObject* obj, Conv&& convert)
    -> Result<std::optional<typename decltype(convert(obj))::value_type>> {
    using T = typename decltype(convert(obj))::value_type;
    if (obj == nullptr || obj == Py_None) return std::optional<T>{};
    auto v = convert(obj);
    if (!v) return fail(v.error());
    return std::optional<T>(std::move(*v));
}

// Python type name of an object ("int", "numpy.ndarray" shows as "ndarray").
std::string type_name(PyObject* obj);

// ---------------------------------------------------------------- results

Ref py_float(double v);
Ref py_int(std::uint64_t v);
Ref py_bool(bool v);
Ref py_str(std::string_view s);
Ref py_none();
Ref py_list(std::span<const double> values);
Ref py_tuple2(double a, double b);
// New list of (d1, d2) tuples.
Ref py_point_list(std::span<const std::pair<double, double>> points);

// ---------------------------------------------------------------- entries

// A function taking the fast-call convention (METH_FASTCALL | METH_KEYWORDS).
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The method-table entry of a fast-call function; `flags` adds METH_CLASS or
// METH_STATIC.
inline PyMethodDef fast_method(const char* name, FastFunction function, const char* doc, int flags = 0) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
            METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

// ---------------------------------------------------------------- types

// Creates a heap type from a spec once per process; later calls return the
// cached object. `spec.name` is "builtins.{Class}".
PyObject* make_type(PyType_Spec& spec, PyObject*& cache);

// Per-object borrow state: many readers or one writer.
struct BorrowFlag {
    Py_ssize_t state = 0;  // >0 readers, -1 writer
};

class ReadBorrow {
public:
    explicit ReadBorrow(BorrowFlag& flag);
    ~ReadBorrow() { --flag_.state; }
    ReadBorrow(const ReadBorrow&) = delete;
    ReadBorrow& operator=(const ReadBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

class WriteBorrow {
public:
    explicit WriteBorrow(BorrowFlag& flag);
    ~WriteBorrow() { flag_.state = 0; }
    WriteBorrow(const WriteBorrow&) = delete;
    WriteBorrow& operator=(const WriteBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

// A Python object owning one immutable C++ value, read under the borrow rule:
// the shape shared by the read-only result classes.
template <class T>
struct ValueObject {
    PyObject_HEAD
    BorrowFlag borrow;
    T value;

    static ValueObject* of(PyObject* self) { return reinterpret_cast<ValueObject*>(self); }

    // Instance of `type` (created with basicsize sizeof(ValueObject)) holding `value`.
    static Ref create(PyObject* type, T value) {
        auto* t = reinterpret_cast<PyTypeObject*>(type);
        Ref obj = require_new(t->tp_alloc(t, 0));
        new (&of(obj.get())->borrow) BorrowFlag{};
        new (&of(obj.get())->value) T(std::move(value));
        return obj;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        of(self)->value.~T();
        type->tp_free(self);
        Py_DECREF(type);
    }

    // Calls get(const T&) -> Ref under a read borrow, guarded.
    template <class F>
    static PyObject* read(PyObject* self, F&& get) {
        return guarded([&]() -> PyObject* {
            ReadBorrow reading(of(self)->borrow);
            return get(std::as_const(of(self)->value)).release();
        });
    }
};

// Thread binding of objects that must stay on their creating thread.
struct ThreadBinding {
    std::thread::id owner = std::this_thread::get_id();
    // Fault "{type_path} is unsendable, but sent to another thread" off-thread.
    void check(const char* type_path) const;
};

// Builds a "name(sig)\n--\n\n{doc}" docstring at static-initialisation time is
// not needed: docstrings are written as literals in that form.

}  // namespace quelvane::python
