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
// Arguments. One `Signature` per function names its parameters and their
// defaults once: it binds vectorcall arguments to parameter slots with the
// interpreter's usual TypeError wording, gives the docstring its text
// signature (`fast_method`, `signature_doc`) and gives `Args` the names and
// defaults it converts with. Conversions return `Result<T>`; `Args::get` and
// `arg()` raise their failure with the "argument '{name}': " prefix.
//
// Entries. `call` and `call_method` are the shape of every function and
// method the interpreter calls; `ValueObject<T>` is the shape of the
// read-only result classes, their getters and their type.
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
#include <type_traits>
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

// The default of an optional argument: how the text signature shows it and,
// where the binding rather than the core supplies it, its value.
struct Default {
    enum class Kind : unsigned char { None, Flag, Number, Count, Text, Shown };
    Kind kind = Kind::None;
    bool flag = false;
    double number = 0.0;
    std::uint64_t count = 0;
    const char* text = nullptr;  // Text: the value; Shown, Number: the literal shown
    char quote = '"';            // Text: the quote shown around it
};

// One parameter: its name, whether it may be omitted, whether it comes after
// `*`, and its default. Written as {"name"} for a required one, else with the
// named constructors, e.g. Param::flag("errors", false).keyword_only(). The
// older form {"name", true[, kw_only]} declares a default shown as None.
struct Param {
    const char* name;
    bool has_default = false;  // may be omitted
    bool kw_only = false;      // after `*`
    Default value{};

    // Defaults to None (or to what the core does without it).
    static constexpr Param none(const char* n) { return {n, true, false, {}}; }
    static constexpr Param flag(const char* n, bool v) {
        return {n, true, false, {.kind = Default::Kind::Flag, .flag = v}};
    }
    // `shown`, where given, is how the signature writes the number (e.g.
    // "1e-9"); it must read back as `v`, else the number's repr() is shown.
    static constexpr Param number(const char* n, double v, const char* shown = nullptr) {
        return {n, true, false, {.kind = Default::Kind::Number, .number = v, .text = shown}};
    }
    static constexpr Param count(const char* n, std::uint64_t v) {
        return {n, true, false, {.kind = Default::Kind::Count, .count = v}};
    }
    static constexpr Param text(const char* n, const char* v, char quote = '"') {
        return {n, true, false, {.kind = Default::Kind::Text, .text = v, .quote = quote}};
    }
    // A default the core supplies, shown as `literal` (e.g. a list).
    static constexpr Param shown(const char* n, const char* literal) {
        return {n, true, false, {.kind = Default::Kind::Shown, .text = literal}};
    }
    constexpr Param keyword_only() const {
        Param p = *this;
        p.kw_only = true;
        return p;
    }
};

// Declarative signature: the function's display name in messages ("integrate1d"
// or "Integrator.integrate1d" for methods; "Class.__new__" for a constructor)
// and its parameters in order. It is the one place that names the parameters
// and their defaults: the text signature of the docstring and the parsing
// (Args) both read it.
// `shared` and `more` append runs of parameters that several signatures
// declare alike.
struct Signature {
    Signature(const char* f, std::initializer_list<Param> own, std::span<const Param> shared = {},
              std::span<const Param> more = {})
        : function(f), params(own) {
        params.insert(params.end(), shared.begin(), shared.end());
        params.insert(params.end(), more.begin(), more.end());
    }

    const char* function;
    std::vector<Param> params;

    const Param& operator[](std::size_t i) const { return params[i]; }
};

// The text signature: "name(a, b=False, *, c=None)", the name being the part
// of `function` after its last dot (the class for a constructor), with
// `receiver` ("$self", "$cls") first where given.
std::string text_signature(const Signature& sig, const char* receiver);

// A docstring "{text signature}\n--\n\n{body}", kept for the life of the process.
const char* signature_doc(const Signature& sig, const char* receiver, const char* body);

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

// The converter of a sequence of items converted by `convert_item`.
template <class T, class Conv>
auto sequence_of(Conv convert_item) {
    return [convert_item](PyObject* obj) { return to_sequence<T>(obj, convert_item); };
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

// ---------------------------------------------------------------- bound arguments

// Bound arguments: borrowed objects, nullptr where not given. A value of None
// for a parameter that defaults to None counts as not given (see `given`).
// The typed readers convert argument i and raise a failure with the
// "argument '{name}': " prefix, the name and the default coming from the
// signature.
class Args {
public:
    explicit Args(const Signature& sig) : sig_(&sig), slots_(sig.params.size(), nullptr) {}
    PyObject* operator[](std::size_t i) const { return slots_[i]; }
    PyObject*& slot(std::size_t i) { return slots_[i]; }
    // True if the argument was passed and is not None.
    bool given(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }
    std::size_t size() const { return slots_.size(); }
    const char* name(std::size_t i) const { return (*sig_)[i].name; }

    // convert(obj) -> Result<T> of a passed argument.
    template <class Conv>
    auto get(std::size_t i, Conv&& convert) const {
        return arg(name(i), convert(slots_[i]));
    }
    // Optional form: not passed or None gives nullopt.
    template <class Conv>
    auto optional(std::size_t i, Conv&& convert) const {
        return arg(name(i), optional_of(slots_[i], convert));
    }
    // The declared default where the argument is not passed (None is a value
    // and converted as such).
    bool flag(std::size_t i) const;
    double number(std::size_t i) const;
    std::uint64_t count(std::size_t i) const;
    std::string text(std::size_t i) const;
    // Overwrites `out` with argument i where it is passed, so that a default
    // the core supplies stays otherwise (None is a value).
    void update(std::size_t i, double& out) const;
    void update(std::size_t i, std::uint64_t& out) const;
    void update(std::size_t i, bool& out) const;

private:
    const Default& default_of(std::size_t i, Default::Kind kind) const;
    const Signature* sig_;
    std::vector<PyObject*> slots_;
};

// Binds vectorcall arguments (positional first, then keywords). Raises the
// interpreter's TypeError texts for count, unknown, duplicate and missing.
Args bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
// Same for the tuple/dict convention (tp_new).
Args bind(const Signature& sig, PyObject* args, PyObject* kwargs);

// str.lower() of a str object (full Unicode lower-casing, as names are
// matched), as UTF-8.
std::string lowered_str(PyObject* str);
// The conversion of a text argument matched by name: to_text's check, then
// lowered_str.
Result<std::string> to_lowered_text(PyObject* obj);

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

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

// A plain value as its Python object: bool, a number, text, a pair of floats,
// None or the value of an optional, a list of the items of a vector.
template <class V>
Ref py_value(const V& v) {
    if constexpr (std::is_same_v<V, bool>) {
        return py_bool(v);
    } else if constexpr (std::is_floating_point_v<V>) {
        return py_float(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
        return py_int(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_integral_v<V>) {
        return require_new(PyLong_FromLongLong(static_cast<long long>(v)));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return py_str(v);
    } else if constexpr (std::is_same_v<V, std::vector<double>>) {
        return py_list(v);
    } else if constexpr (std::is_same_v<V, std::pair<double, double>>) {
        return py_tuple2(v.first, v.second);
    } else if constexpr (is_optional_v<V>) {
        return v ? py_value(*v) : py_none();
    } else if constexpr (is_vector_v<V>) {
        Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(v.size())));
        Py_ssize_t i = 0;
        for (const auto& item : v) PyList_SET_ITEM(list.get(), i++, py_value(item).release());
        return list;
    } else {
        static_assert(sizeof(V) == 0, "no Python form for this type");
    }
}

// ---------------------------------------------------------------- entries

// A function taking the fast-call convention (METH_FASTCALL | METH_KEYWORDS).
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The method-table entry of a fast-call function; `flags` adds METH_CLASS or
// METH_STATIC.
inline PyMethodDef fast_method(const char* name, FastFunction function, const char* doc, int flags = 0) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
            METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

// The same named and documented from its signature: the docstring is the
// text signature (with "$self" for a method, "$cls" with METH_CLASS, nothing
// for a module function, with METH_STATIC or without `show_receiver`), "--"
// and `body`.
PyMethodDef fast_method(const Signature& sig, FastFunction function, const char* body, int flags = 0,
                        bool show_receiver = true);

// ---------------------------------------------------------------- types

// Creates a heap type from its type description once per process; later calls return the
// cached object. `spec.name` is "builtins.{Class}".
PyObject* make_type(PyType_Spec& spec, PyObject*& cache);

// The same for a class Python code may create and whose objects are Object
// (PyObject_HEAD first): the type description from the name and the slots.
template <class Object>
PyObject* object_type(const char* name, PyType_Slot* slots, PyObject*& cache) {
    PyType_Spec spec = {
        .name = name,
        .basicsize = static_cast<int>(sizeof(Object)),
        .itemsize = 0,
        .flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE),
        .slots = slots,
    };
    return make_type(spec, cache);
}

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

// ---------------------------------------------------------------- entry shapes
// The bodies of the functions the interpreter calls. Each binds the arguments
// (where there are any), runs the body under `guarded` and hands its result
// (a Ref) to the interpreter.

// A function: body(const Args&) -> Ref.
template <class F>
PyObject* call(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, F&& body) {
    return guarded([&]() -> PyObject* {
        const Args a = bind(sig, args, nargsf, kwnames);
        return body(a).release();
    });
}

// The same for the tuple/dict convention (tp_new).
template <class F>
PyObject* call(const Signature& sig, PyObject* args, PyObject* kwargs, F&& body) {
    return guarded([&]() -> PyObject* {
        const Args a = bind(sig, args, kwargs);
        return body(a).release();
    });
}

// A method of an object of type Self with a `borrow` flag: binds the
// arguments, checks the thread binding where Self has one (`check_thread()`),
// then holds a ReadBorrow or WriteBorrow of the object while
// body(Self&, const Args&) -> Ref runs.
template <class Self, class Borrow = ReadBorrow, class F>
PyObject* call_method(PyObject* obj, const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames, F&& body) {
    return guarded([&]() -> PyObject* {
        const Args a = bind(sig, args, nargsf, kwnames);
        Self& self = *reinterpret_cast<Self*>(obj);
        if constexpr (requires { self.check_thread(); }) self.check_thread();
        Borrow borrow(self.borrow);
        return body(self, a).release();
    });
}

// The same without arguments (METH_NOARGS methods, getters): body(Self&) -> Ref.
template <class Self, class Borrow = ReadBorrow, class F>
PyObject* call_method(PyObject* obj, F&& body) {
    return guarded([&]() -> PyObject* {
        Self& self = *reinterpret_cast<Self*>(obj);
        if constexpr (requires { self.check_thread(); }) self.check_thread();
        Borrow borrow(self.borrow);
        return body(self).release();
    });
}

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

    // A method with arguments: binds them and runs
    // body(const T&, const Args&) -> Ref under a read borrow.
    template <class F>
    static PyObject* method(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames, F&& body) {
        return call_method<ValueObject>(self, sig, args, nargsf, kwnames, [&](const ValueObject& obj, const Args& a) {
            return body(obj.value, a);
        });
    }

    // Table entries: a getter (PyGetSetDef) or a no-argument method
    // (METH_NOARGS, also tp_repr through `repr`) returning Get(value), and a
    // getter of one member of the value converted by py_value.
    template <auto Get>
    static PyObject* get(PyObject* self, void*) {
        return read(self, Get);
    }
    template <auto Get>
    static PyObject* call(PyObject* self, PyObject*) {
        return read(self, Get);
    }
    template <auto Get>
    static PyObject* repr(PyObject* self) {
        return read(self, Get);
    }
    template <auto Member>
    static PyObject* member(PyObject* self, void*) {
        return read(self, [](const T& value) { return py_value(value.*Member); });
    }

    // What the type holds besides the value; null entries are left out.
    struct Table {
        const char* name;  // "builtins.{Class}"
        PyGetSetDef* getset = nullptr;
        PyMethodDef* methods = nullptr;
        reprfunc repr = nullptr;
        const char* doc = "";
        newfunc construct = nullptr;  // none: Python code cannot create instances
    };

    // The type object, created from `table` on first use and kept.
    static PyObject* type(const Table& table) {
        static PyObject* cache = nullptr;
        if (cache != nullptr) return cache;
        // Read only while the type is created.
        std::vector<PyType_Slot> slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)}};
        if (table.construct) slots.push_back({Py_tp_new, reinterpret_cast<void*>(table.construct)});
        if (table.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(table.repr)});
        if (table.getset) slots.push_back({Py_tp_getset, table.getset});
        if (table.methods) slots.push_back({Py_tp_methods, table.methods});
        slots.push_back({Py_tp_doc, const_cast<char*>(table.doc)});
        slots.push_back({0, nullptr});
        const unsigned long closed = table.construct ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION;
        PyType_Spec spec = {
            .name = table.name,
            .basicsize = static_cast<int>(sizeof(ValueObject)),
            .itemsize = 0,
            .flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | closed),
            .slots = slots.data(),
        };
        return make_type(spec, cache);
    }
};

// Thread binding of objects that must stay on their creating thread.
struct ThreadBinding {
    std::thread::id owner = std::this_thread::get_id();
    // Fault "{type_path} is unsendable, but sent to another thread" off-thread.
    void check(const char* type_path) const;
};

}  // namespace quelvane::python
