// The result classes. Neither holds Python references, so neither needs GC.
#include "python/results.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/file.h"
#include "poni/poni.h"

#include "python/module.h"
#include "python/numpy_api.h"

namespace quelvane::python {
namespace {

// ---------------------------------------------------------------- IntegrationResult

using PyIntegrationResult = ValueObject<IntegrationRecord>;

// ---- NumPy views of the record's arrays

// A read-only array over `values` whose base is the result object, so the
// result lives as long as any view of it; the record never changes, so the
// view is its memory without a copy. `dims` gives the shape (nd axes).
Ref shared_array(PyObject* self, const std::vector<double>& values, int nd, npy_intp* dims) {
    // An empty vector may have no data pointer, so a fresh zero-length array of the requested
    // shape is allocated instead of a view. It has no base and is made read-only like the views.
    if (values.empty()) {
        Ref empty = require_new(PyArray_SimpleNew(nd, dims, NPY_DOUBLE));
        PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(empty.get()), NPY_ARRAY_WRITEABLE);
        return empty;
    }
    auto* data = const_cast<double*>(values.data());  // never written: the array is not writeable
    // PyArray_NewFromDescr takes over the descriptor reference from PyArray_DescrFromType. The
    // flags leave out NPY_ARRAY_WRITEABLE, which is what makes the view read-only.
    Ref array = require_new(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_DOUBLE), nd, dims, nullptr,
                                                 data, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    // PyArray_SetBaseObject steals a reference, so a new one on self is made for the array to own.
    // This keeps the result, and with it the vector's memory, alive as long as the array exists.
    require(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), Ref::borrow(self).release()));
    return array;
}

// Per-bin values: (n_azimuthal, n_radial) for a 2-D result that holds that
// many (the histogram method's cake holds n_radial only), else flat.
Ref bin_array(PyObject* self, const IntegrationRecord& r, const std::vector<double>& values) {
    // Example: n_radial 100 and n_azimuthal 36 with 3600 values give shape (36, 100). A histogram
    // cake holding 100 values fails the size test and comes back flat as (100,).
    if (r.n_radial && r.n_azimuthal && values.size() == *r.n_radial * *r.n_azimuthal) {
        npy_intp dims[2] = {static_cast<npy_intp>(*r.n_azimuthal), static_cast<npy_intp>(*r.n_radial)};
        return shared_array(self, values, 2, dims);
    }
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    return shared_array(self, values, 1, dims);
}

Ref axis_array(PyObject* self, const std::optional<std::vector<double>>& values) {
    // An absent axis gives None, which stays distinct from an empty array.
    if (!values) return py_none();
    npy_intp dims[1] = {static_cast<npy_intp>(values->size())};
    return shared_array(self, *values, 1, dims);
}

// A getter of one array view (whose base is the result) under a read borrow.
template <Ref (*Read)(PyObject*, const IntegrationRecord&)>
PyObject* array_getter(PyObject* self, void*) {
    // read runs the lambda on the record. self is captured so that the view's base is the result
    // object itself.
    return PyIntegrationResult::read(self, [self](const IntegrationRecord& r) { return Read(self, r); });
}

Ref intensity_view(PyObject* self, const IntegrationRecord& r) { return bin_array(self, r, r.intensity); }
Ref errors_view(PyObject* self, const IntegrationRecord& r) {
    // Errors and counts are optional in the record; when absent, the getter returns None instead
    // of an array.
    return r.errors ? bin_array(self, r, *r.errors) : py_none();
}
Ref count_view(PyObject* self, const IntegrationRecord& r) { return r.count ? bin_array(self, r, *r.count) : py_none(); }
Ref azimuthal_std_view(PyObject* self, const IntegrationRecord& r) { return axis_array(self, r.azimuthal_std); }
Ref radial_view(PyObject* self, const IntegrationRecord& r) {
    // A 2-D record keeps its axes in the cake_ fields, so the view chooses by n_azimuthal. The
    // plain radial and azimuthal attributes read only the 1-D fields.
    return axis_array(self, r.n_azimuthal ? r.cake_radial : r.radial);
}
Ref azimuthal_view(PyObject* self, const IntegrationRecord& r) {
    return axis_array(self, r.n_azimuthal ? r.cake_azimuthal : r.azimuthal);
}

// ---- saving as text

// The caller's header as lines: a str (split at line ends), a mapping
// ("key: value" per item, str() of each) or an iterable of str.
std::vector<std::string> header_lines(PyObject* header) {
    std::vector<std::string> lines;
    // Splits at each newline and drops one trailing carriage return per line, so CRLF text gives
    // the same lines. A trailing newline yields a final empty line. Example: "a\r\nb\n" gives "a",
    // "b" and "".
    const auto add_text = [&](PyObject* text) {
        std::string s = unwrap(to_text(text));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = s.find('\n', start);
            std::string line = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    };
    if (PyUnicode_Check(header)) {
        add_text(header);
        return lines;
    }
    // A dict, or any mapping with an items attribute, is read through PyMapping_Items. That call
    // returns a list of (key, value) tuples, which the unchecked GET_SIZE and GET_ITEM macros
    // depend on.
    if (PyDict_Check(header) || (PyMapping_Check(header) && PyObject_HasAttrString(header, "items"))) {
        Ref items = require_new(PyMapping_Items(header));
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            Ref key = require_new(PyObject_Str(PyTuple_GET_ITEM(pair, 0)));
            Ref value = require_new(PyObject_Str(PyTuple_GET_ITEM(pair, 1)));
            // The formatted line goes through add_text, so a value holding newlines becomes
            // several header lines.
            Ref line = require_new(PyUnicode_FromFormat("%U: %U", key.get(), value.get()));
            add_text(line.get());
        }
        return lines;
    }
    // Any other object must be iterable. The error from PyObject_GetIter is cleared and replaced
    // by a TypeError naming the type.
    Ref iterator = Ref::steal(PyObject_GetIter(header));
    if (!iterator) {
        PyErr_Clear();
        throw_error(Error::type("header must be a str, a mapping or an iterable of str, not " + type_name(header)));
    }
    // PyIter_Next returns null both at the end and on error; the check after the loop tells these
    // apart. A bytes header is iterable but yields ints, so it fails on its first item.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(item.get()))
            throw_error(Error::type("header lines must be str, not " + type_name(item.get())));
        add_text(item.get());
    }
    if (PyErr_Occurred()) throw PyErrorPending{};
    return lines;
}

// The text of a result: "# " header lines, a "#" separator line when there
// is a header, "# " and the column names, then one row per bin. 1-D:
// radial, intensity[, error]. 2-D: chi in degrees, radial, intensity[,
// error], azimuthal bins outermost (a cake without azimuthal bins, as the
// histogram method gives, is written in the 1-D form).
std::string result_text(const IntegrationRecord& r, const std::vector<std::string>& header,
                        const std::string& radial_label) {
    std::string text;
    // An empty header line is written as a bare "#". The extra "#" line after a non-empty header
    // separates it from the column names.
    for (const auto& line : header) text += line.empty() ? "#\n" : "# " + line + "\n";
    if (!header.empty()) text += "#\n";
    // cake needs both cake axes and an intensity count equal to their product. A 2-D record that
    // fails this, such as the histogram cake, is written in the 1-D form against cake_radial.
    const bool cake = r.n_azimuthal && r.cake_azimuthal && r.cake_radial &&
                      r.intensity.size() == r.cake_radial->size() * r.cake_azimuthal->size();
    const std::vector<double>* radial = r.n_azimuthal ? (r.cake_radial ? &*r.cake_radial : nullptr)
                                                      : (r.radial ? &*r.radial : nullptr);
    // In the 1-D form each intensity needs its own radial value, so a missing axis or a size
    // mismatch means the result cannot be saved.
    if (radial == nullptr || (!cake && radial->size() != r.intensity.size()))
        throw_error(Error::value("this result has no radial axis to save"));
    text += std::string("# ") + (cake ? "chi (deg)  " : "") + radial_label + "  intensity" + (r.errors ? "  error" : "") +
            "\n";
    const std::size_t n_radial = radial->size();
    constexpr double kDegreesPerRadian = 57.29577951308232;  // 180 / pi
    // Rows run azimuth-major. With 3 radial bins, k = 4 is azimuthal bin 4 / 3 = 1 and radial bin
    // 4 % 3 = 1. In the 1-D form n_radial equals the intensity count, so k % n_radial is just k.
    for (std::size_t k = 0; k < r.intensity.size(); ++k) {
        // Azimuth is held in radians and written in degrees.
        if (cake) text += number_text((*r.cake_azimuthal)[k / n_radial] * kDegreesPerRadian) + "  ";
        text += number_text((*radial)[k % n_radial]) + "  " + number_text(r.intensity[k]);
        if (r.errors) text += "  " + number_text((*r.errors)[k]);
        text += "\n";
    }
    return text;
}

}  // namespace

void write_text_file(PyObject* path_object, const std::string& path, const std::string& text) {
    // c_str() ends at the first NUL, so a path with an embedded NUL would open a shorter path;
    // such a path is refused first.
    if (has_nul(path)) throw_error(Error::value(kNulInPathText));
    int code = 0;
    // O_TRUNC replaces an existing file, and 0666 is reduced by the process umask. O_CLOEXEC keeps
    // the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) code = errno;
    // write may transfer fewer bytes than asked, so the loop continues from done. An interruption
    // by a signal (EINTR) is retried, and any other error stops the loop. Empty text writes
    // nothing and leaves an empty file.
    for (std::size_t done = 0; code == 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n >= 0) done += static_cast<std::size_t>(n);
        else if (errno != EINTR) code = errno;
    }
    // close runs whenever open succeeded. Its error counts only if nothing failed earlier, so the
    // first error is the one reported.
    if (fd >= 0 && ::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
        // errno is set back to the first error because close may have changed it.
        // PyErr_SetFromErrnoWithFilenameObject reads errno to build the OSError, with path_object
        // as its filename.
        errno = code;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_object);
        throw PyErrorPending{};
    }
}

namespace {

// radial_label is keyword-only, with the default text "radial".
const Signature save_sig{
    "IntegrationResult.save",
    {{"path"}, Param::none("header"), Param::text("radial_label", "radial", '\'').keyword_only()}};

PyObject* integration_result_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyIntegrationResult::method(self, save_sig, args, nargs, kwnames,
                                       [](const IntegrationRecord& record, const Args& a) {
        const std::string path = a.get(0, to_path);
        // The header and the full text are built before write_text_file is called, so a bad header
        // or a missing radial axis raises without creating or truncating the file.
        const std::vector<std::string> header = a.given(1) ? header_lines(a[1]) : std::vector<std::string>{};
        // None is the default too.
        const std::string label = a.given(2) ? a.text(2) : save_sig[2].value.text;
        write_text_file(a[0], path, result_text(record, header, label));
        return py_none();
    });
}

PyMethodDef integration_result_methods[] = {
    fast_method(save_sig, integration_result_save,
     "Write the pattern to a text file (replacing it).\n\n"
     "The file starts with the header lines, each after \"# \", a \"#\" line and a \"# \" line naming\n"
     "the columns; then one line per bin. 1D: radial, intensity[, error]. 2D: chi (degrees), radial,\n"
     "intensity[, error], azimuthal bins outermost. Numbers are written so they read back exactly\n"
     "(numpy.loadtxt reads the file).\n\n"
     "# Arguments\n\n"
     "* `path` - File path (str, bytes or os.PathLike)\n"
     "* `header` - A str (its lines), a mapping (one \"key: value\" line per item) or an iterable of\n"
     "  str lines: geometry, settings, the source image, ...\n"
     "* `radial_label` - Name of the radial column, e.g. \"2theta (deg)\"\n\n"
     "# Raises\n\n"
     "OSError when the file cannot be written; TypeError for a header of another type.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Example: a 2-D record with 3600 intensity values and errors gives IntegrationResult(2D, 3600
// points, with errors).
Ref result_repr(const IntegrationRecord& r) {
    std::string text = "IntegrationResult(";
    text += r.n_azimuthal ? "2D, " : "1D, ";
    text += std::to_string(r.intensity.size()) + " points";
    if (r.errors) text += ", with errors";
    text += ")";
    return py_str(text);
}

// The list-valued attributes read record members directly; the *_array attributes are NumPy views
// built by array_getter, which share the record's memory.
PyGetSetDef integration_result_getset[] = {
    {"intensity", PyIntegrationResult::member<&IntegrationRecord::intensity>, nullptr,
     "Integrated intensity: one value per radial bin (1D), or n_radial * n_azimuthal values laid out\n"
     "azimuth-major (2D: radial bin r of azimuthal bin a is at a * n_radial + r).",
     nullptr},
    {"radial", PyIntegrationResult::member<&IntegrationRecord::radial>, nullptr,
     "Radial bin centres in the integrator's unit (1D results), else None.", nullptr},
    {"azimuthal", PyIntegrationResult::member<&IntegrationRecord::azimuthal>, nullptr,
     "Azimuthal bin centres, or None.", nullptr},
    {"errors", PyIntegrationResult::member<&IntegrationRecord::errors>, nullptr,
     "Poisson error of each intensity value when errors were requested, else None.", nullptr},
    {"azimuthal_std", PyIntegrationResult::member<&IntegrationRecord::azimuthal_std>, nullptr,
     "Azimuthal spread of each radial bin when requested (1D), else None.", nullptr},
    {"n_radial", PyIntegrationResult::member<&IntegrationRecord::n_radial>, nullptr,
     "Number of radial bins (2D results), else None.", nullptr},
    {"n_azimuthal", PyIntegrationResult::member<&IntegrationRecord::n_azimuthal>, nullptr,
     "Number of azimuthal bins (2D results), else None.",
     nullptr},
    {"intensity_array", array_getter<intensity_view>, nullptr,
     "Intensity as a read-only float64 array sharing the result's memory: shape (n,) for 1D,\n"
     "(n_azimuthal, n_radial) for 2D.",
     nullptr},
    {"errors_array", array_getter<errors_view>, nullptr,
     "Errors as a read-only array shaped like intensity_array, or None.", nullptr},
    {"azimuthal_std_array", array_getter<azimuthal_std_view>, nullptr,
     "Azimuthal spread per radial bin as a read-only array (1D), or None.", nullptr},
    {"radial_array", array_getter<radial_view>, nullptr,
     "Radial bin centres in the integrator's unit as a read-only array (1D and 2D).", nullptr},
    {"azimuthal_array", array_getter<azimuthal_view>, nullptr,
     "Azimuthal bin centres in radians as a read-only array (2D), or None.", nullptr},
    {"count_array", array_getter<count_view>, nullptr,
     "Per-bin normalisation sum (summed pixel fractions times their corrections) as a read-only\n"
     "array shaped like intensity_array, or None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char integration_result_doc[] =
    "Result of an integration operation.\n\n"
    "# Attributes\n\n"
    "* `intensity` - Integrated intensity (list of floats). For 2D results the list is flat with\n"
    "  n_radial * n_azimuthal values, radial bin r of azimuthal bin a at index a * n_radial + r\n"
    "* `radial` - Radial bin centres in the integrator's unit (1D), or None\n"
    "* `azimuthal` - Azimuthal bin centres, or None\n"
    "* `errors` - Error of each intensity value if errors were requested, or None\n"
    "* `azimuthal_std` - Azimuthal spread per radial bin if requested (1D), or None\n"
    "* `n_radial` - Number of radial bins (2D), or None\n"
    "* `n_azimuthal` - Number of azimuthal bins (2D), or None\n"
    "* `intensity_array`, `errors_array`, `count_array` - The per-bin values as read-only NumPy\n"
    "  arrays sharing the result's memory: shape (n,) for 1D, (n_azimuthal, n_radial) for 2D\n"
    "* `radial_array`, `azimuthal_array`, `azimuthal_std_array` - Bin centres and spread as read-only\n"
    "  NumPy arrays (radial for 1D and 2D, azimuthal in radians for 2D), or None\n";

// ---------------------------------------------------------------- BatchResult

// One batch item: its name and its record or failure message.
struct BatchItem {
    std::string filename;
    // Holds either the record of a successful item or the failure message text.
    BatchOutcome outcome;
};

using PyBatchResult = ValueObject<BatchItem>;

Ref item_filename(const BatchItem& b) { return path_to_str(b.filename); }
Ref item_result(const BatchItem& b) {
    // Each read builds a new IntegrationResult from a copy, so two reads give distinct objects and
    // the item keeps its own record.
    if (!b.outcome) return py_none();
    return make_integration_result(IntegrationRecord(*b.outcome));  // a copy per read
}
// Exactly one of result and error is None for any item.
Ref item_error(const BatchItem& b) { return b.outcome ? py_none() : py_str(b.outcome.error()); }
Ref item_is_ok(const BatchItem& b) { return py_bool(b.outcome.has_value()); }
Ref item_is_err(const BatchItem& b) { return py_bool(!b.outcome.has_value()); }
Ref item_repr(const BatchItem& b) {
    std::string text = "BatchResult(" + b.filename;
    text += b.outcome ? ", ok)" : ", error=" + b.outcome.error() + ")";
    return path_to_str(text);  // the file name may not be valid UTF-8
}

PyGetSetDef batch_result_getset[] = {
    {"filename", PyBatchResult::get<item_filename>, nullptr, "Name of the processed item (file path or array label).",
     nullptr},
    {"result", PyBatchResult::get<item_result>, nullptr, "The IntegrationResult if the item succeeded, else None.",
     nullptr},
    {"error", PyBatchResult::get<item_error>, nullptr, "The failure message if the item failed, else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef batch_result_methods[] = {
    {"is_ok", PyBatchResult::call<item_is_ok>, METH_NOARGS,
     "is_ok($self)\n--\n\nCheck if the integration was successful."},
    {"is_err", PyBatchResult::call<item_is_err>, METH_NOARGS,
     "is_err($self)\n--\n\nCheck if the integration failed."},
    {nullptr, nullptr, 0, nullptr},
};

const char batch_result_doc[] =
    "Result of a single file in a batch integration.\n\n"
    "# Attributes\n\n"
    "* `filename` - The file path, or the label of an array input\n"
    "* `result` - The IntegrationResult if the item succeeded, or None\n"
    "* `error` - The error message if the item failed, or None\n";

}  // namespace

PyObject* integration_result_type() {
    return PyIntegrationResult::type({
        .name = "builtins.IntegrationResult",
        .getset = integration_result_getset,
        .methods = integration_result_methods,
        .repr = PyIntegrationResult::repr<result_repr>,
        .doc = integration_result_doc,
    });
}
PyObject* batch_result_type() {
    return PyBatchResult::type({
        .name = "builtins.BatchResult",
        .getset = batch_result_getset,
        .methods = batch_result_methods,
        .repr = PyBatchResult::repr<item_repr>,
        .doc = batch_result_doc,
    });
}

// The 1-D and 2-D makers and BatchResult.result all go through here; the record is moved into the
// new object.
Ref make_integration_result(IntegrationRecord&& record) {
    return PyIntegrationResult::create(integration_result_type(), std::move(record));
}

Ref make_integration_result_1d(Profile1d&& profile) {
    return make_integration_result(IntegrationRecord::from_1d(std::move(profile)));
}

// The bin counts are stored in the record, where bin_array compares them with each value count to
// choose the 2-D shape.
Ref make_integration_result_2d(Profile2d&& profile, std::uint64_t n_radial, std::uint64_t n_azimuthal) {
    return make_integration_result(IntegrationRecord::from_2d(std::move(profile), n_radial, n_azimuthal));
}

// The filename and the outcome are moved into the item, which the new BatchResult owns.
Ref make_batch_result(std::string filename, BatchOutcome outcome) {
    return PyBatchResult::create(batch_result_type(), BatchItem{std::move(filename), std::move(outcome)});
}

}  // namespace quelvane::python
