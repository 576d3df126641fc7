// pool_num_threads() and set_pool_threads(threads): the global worker pool;
// _robust_form(form), a switch for tests.
#include <string>

#include "integration/robust_window.h"
#include "parallel/parallel.h"
#include "python/module.h"

namespace quelvane::python {
namespace {

// release() hands the new int's reference to the interpreter as the return value; pool_num_threads
// ignores its second argument, which METH_NOARGS passes as null.
PyObject* pool_num_threads(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { return py_int(parallel::current_num_threads()).release(); });
}

const Signature set_pool_threads_sig{"set_pool_threads", {{"threads"}}};

PyObject* set_pool_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(set_pool_threads_sig, args, nargs, kwnames, [&](const Args& a) {
        // The count is narrowed to size_t for the pool API. A failure from set_global_threads
        // comes back as a Result, and its text is carried into the ValueError.
        const std::uint64_t threads = a.get(0, to_count);
        auto installed = parallel::set_global_threads(static_cast<std::size_t>(threads));
        if (!installed) throw_error(Error::value("Failed to set worker threads: " + installed.error().text));
        return py_none();
    });
}

// A test-only switch; the signature takes one positional-or-keyword argument named form.
const Signature robust_form_sig{"_robust_form", {{"form"}}};

PyObject* robust_form(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(robust_form_sig, args, nargs, kwnames, [&](const Args& a) {
        // The name must match one of the three forms exactly, including case; any other text
        // raises ValueError before set_form is called, so the current form is left unchanged.
        const std::string form = a.text(0);
        if (form == "automatic") window::set_form(window::Form::Automatic);
        else if (form == "gathering") window::set_form(window::Form::Gathering);
        else if (form == "windowed") window::set_form(window::Form::Windowed);
        else throw_error(Error::value("form must be 'automatic', 'gathering' or 'windowed', not '" + form + "'"));
        // Each branch sets the form and returns None; only the final else raises.
        return py_none();
    });
}

}  // namespace

PyMethodDef pool_num_threads_def = {
    "pool_num_threads", pool_num_threads, METH_NOARGS,
    "pool_num_threads()\n--\n\n"
    "Get the number of threads currently configured for parallel operations.\n\n"
    "# Returns\n\nThe number of worker threads of the pool that runs the caller (the global pool\n"
    "from ordinary Python code; created at its default size if it does not exist yet).\n\n"
    "# Example\n\n```python\nimport quelvane\nprint(quelvane.pool_num_threads())\n```\n"};

// The docstring follows the signature text that fast_method builds from set_pool_threads_sig.
PyMethodDef set_pool_threads_def = fast_method(set_pool_threads_sig, set_pool_threads,
    "Set the number of threads for parallel processing.\n\n"
    "This affects all parallel operations, including geometry calculation and integration.\n"
    "It must be called before anything else uses the worker pool.\n\n"
    "# Arguments\n\n* `threads` - Number of threads (must be > 0; 0 selects one per logical CPU)\n\n"
    "# Raises\n\nValueError if the thread count is invalid or cannot be set (for example when the\n"
    "pool already exists).\n\n"
    "# Example\n\n```python\nimport quelvane\nquelvane.set_pool_threads(4)\n```\n");

// The docstring states that the three forms agree up to addition order, which is what lets tests
// compare them.
PyMethodDef robust_form_def = fast_method(robust_form_sig, robust_form,
    "For tests: the form the robust 1-D averages take where the windowed one can, 'automatic'\n"
    "(the default), 'gathering' (every sample of every bin copied) or 'windowed' (only the samples\n"
    "near each bin's centre held); results agree up to the order of the additions.\n");

}  // namespace quelvane::python
