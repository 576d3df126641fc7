// MultiIntegrator(integrators): integrate one image per detector and merge the
// raw per-bin sums. Holding the detectors' cores keeps their Integrators "in
// use", so the settings checked at construction cannot change afterwards.
#include "python/multi_integrator.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/image.h"
#include "multi/multi.h"
#include "python/batch_input.h"
#include "python/integrator.h"
#include "python/integrator_corrections.h"
#include "python/integrator_robust.h"
#include "python/module.h"
#include "python/numpy_api.h"
#include "python/results.h"

namespace quelvane::python {
namespace {

// tp_alloc hands back raw memory after PyObject_HEAD. The three members are therefore built with
// placement new in multi_integrator_new and destroyed by hand in multi_integrator_dealloc.
struct PyMultiIntegrator {
    PyObject_HEAD
    multi::DetectorCores cores;
    BorrowFlag borrow;
    ThreadBinding binding;

    // Fault "... is unsendable, but sent to another thread" off the creating thread.
    void check_thread() const { binding.check(kMultiIntegratorTypePath); }
};

// Valid only for objects whose type is the MultiIntegrator type.
PyMultiIntegrator* self_of(PyObject* self) { return reinterpret_cast<PyMultiIntegrator*>(self); }

// Copies the shared_ptr, so the Integrator and this object share one core. Any non-Integrator item
// fails with a conversion error naming "Integrator".
Result<std::shared_ptr<IntegratorCore>> to_integrator_core(PyObject* obj) {
    if (!is_integrator(obj)) return fail(cannot_convert(obj, "Integrator"));
    return as_integrator(obj)->core;
}

const Signature new_sig{"MultiIntegrator.__new__", {{"integrators"}}};

// The detectors are converted and validated before tp_alloc, so a rejected list never allocates an
// object. The Ref returned by tp_alloc owns the new object until it is returned.
PyObject* multi_integrator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call(new_sig, args, kwargs, [&](const Args& a) {
        multi::DetectorCores cores = a.get(0, sequence_of<std::shared_ptr<IntegratorCore>>(to_integrator_core));
        unwrap(multi::validate_detectors(cores));
        Ref obj = require_new(type->tp_alloc(type, 0));
        auto* self = self_of(obj.get());
        new (&self->cores) multi::DetectorCores(std::move(cores));
        new (&self->borrow) BorrowFlag{};
        new (&self->binding) ThreadBinding{};
        return obj;
    });
}

// Instances of a heap type hold a reference to that type. The type is therefore released after
// tp_free, and it is read before the object's memory goes away.
void multi_integrator_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    auto* self = self_of(obj);
    self->cores.~vector();  // releases the cores: their Integrators are free again
    self->borrow.~BorrowFlag();
    self->binding.~ThreadBinding();
    type->tp_free(obj);
    Py_DECREF(type);
}

// ---------------------------------------------------------------- frame sets

// The `images` of one frame set, converted; the Refs keep the items alive.
struct FrameSetInput {
    // The ImageInput array variant holds a borrowed pointer, so these Refs must live as long as
    // `images`.
    std::vector<Ref> items;
    std::vector<ImageInput> images;
};

// The first item that is neither a path nor a 2-D numeric array ends the conversion with that
// item's error, and the partly built set is discarded.
Result<FrameSetInput> to_frame_set(PyObject* obj) {
    auto items = to_items(obj);
    if (!items) return fail(items.error());
    FrameSetInput set;
    set.items = std::move(*items);
    for (const auto& item : set.items) {
        auto image = to_image_input(item.get());
        if (!image) return fail(image.error());
        set.images.push_back(std::move(*image));
    }
    return set;
}

struct PreparedSet {
    std::vector<Frame> frames;
    // Placeholder only: prepare_set always overwrites it once the set is read.
    multi::ImageSource source = multi::ImageSource::Files;
};

// Loads or copies the images of one set. `frame_set` is the set's position in
// a batch, or nothing for a single call (the messages differ).
PreparedSet prepare_set(const FrameSetInput& set, const multi::DetectorCores& cores,
                        std::optional<std::size_t> frame_set) {
    const std::size_t detectors = cores.size();
    const std::size_t count = set.images.size();
    // Example: with 2 detectors, frame set 1 of a batch holding 3 images fails with "Frame set 1
    // has 3 images, expected 2 (one per detector)". A single call gets "Expected 2 images (one per
    // detector), got 3".
    if (count != detectors) {
        if (frame_set) {
            throw_error(Error::value("Frame set " + std::to_string(*frame_set) + " has " + std::to_string(count) +
                                     " images, expected " + std::to_string(detectors) + " (one per detector)"));
        }
        throw_error(Error::value("Expected " + std::to_string(detectors) + " images (one per detector), got " +
                                 std::to_string(count)));
    }
    PreparedSet prepared;
    // Counts the path images so that mixing can be detected. The mixing check runs only after the
    // loop, so a mixed set loads its path images before it is rejected.
    std::size_t paths = 0;
    for (std::size_t d = 0; d < count; ++d) {
        const ImageInput& image = set.images[d];
        if (image.is_path()) {
            ++paths;
            Frame frame;
            auto loaded = load_image_into(frame, image.path());
            if (!loaded) {
                // The location reads "detector 1" for a single call and "detector 1 frame 3"
                // inside a batch.
                std::string where = "detector " + std::to_string(d);
                if (frame_set) where += " frame " + std::to_string(*frame_set);
                throw_error(load_failure(image.path(), loaded.error(), " for " + where));
            }
            prepared.frames.push_back(std::move(frame));
        } else {
            // "array[d]" is the name the array conversion uses in its error messages.
            const std::string name = "array[" + std::to_string(d) + "]";
            prepared.frames.push_back(unwrap(frame_from_array(image.array(), name)));
        }
    }
    // Example: 2 images of which 1 is a path give paths = 1, which is neither 0 nor 2, so the set
    // is rejected.
    if (paths != 0 && paths != count) throw_error(Error::value("Number of slices must match number of integrators"));
    for (std::size_t d = 0; d < count; ++d) {
        // Each detector's mask is checked against the shape of its own frame, d1 by d2. The first
        // mismatch is reported with that detector's index.
        auto fits = cores[d]->check_mask_for(prepared.frames[d].d1, prepared.frames[d].d2);
        if (!fits) throw_error(Error::value("detector " + std::to_string(d) + ": " + fits.error().text));
    }
    // At this point either every image is a path or none is.
    prepared.source = paths != 0 ? multi::ImageSource::Files : multi::ImageSource::Arrays;
    return prepared;
}

// Counts are checked once per call, before any image is read: zero bins as
// for Integrator, and counts whose results could never be held (MemoryError).
// Then every detector's geometry and unit, as an Integrator's integration
// checks them.
void check_n_points(const PyMultiIntegrator* self, std::uint64_t n_points) {
    // Only the first detector's core is asked about bin capacity. Every detector's geometry and
    // unit are then checked in turn, and an error names the first failing detector.
    if (n_points == 0) throw_error(Error::value("n_points must be positive"));
    self->cores.front()->require_bin_capacity(n_points, 1, false);
    for (std::size_t d = 0; d < self->cores.size(); ++d) {
        auto usable = self->cores[d]->check_integrable();
        if (!usable) throw_error(Error::value("detector " + std::to_string(d) + ": " + usable.error().text));
    }
}

Ref merge_set(const PyMultiIntegrator* self, const PreparedSet& set, std::uint64_t n_points, bool errors,
              const std::vector<CallOptions>& options) {
    // Each detector's correction arrays are checked against its own frame shape and its own
    // options before anything is merged. The loop stops at whichever of the frame and core counts
    // is smaller.
    for (std::size_t d = 0; d < set.frames.size() && d < self->cores.size(); ++d)
        check_correction_shapes(*self->cores[d], set.frames[d].d1, set.frames[d].d2, options[d]);
    Profile1d merged = multi::merge_frame_set(self->cores, set.frames, set.source, n_points, errors, options);
    return make_integration_result_1d(std::move(merged));
}

Ref robust_set(const PyMultiIntegrator* self, const PreparedSet& set, std::uint64_t n_points,
               const RobustAverage& average, const CallOptions& options) {
    for (std::size_t d = 0; d < set.frames.size() && d < self->cores.size(); ++d)
        check_correction_shapes(*self->cores[d], set.frames[d].d1, set.frames[d].d2, options);
    // The robust path gets a single CallOptions that every detector uses. The result is labelled
    // "sigma_clip" or "median" from average.kind.
    RobustProfile profile = multi::robust_frame_set(self->cores, set.frames, n_points, average, options);
    return make_robust_result(std::move(profile),
                              average.kind == RobustAverage::Kind::SigmaClip ? "sigma_clip" : "median");
}

// ---------------------------------------------------------------- methods

// integrate1d's parameters, which batch1d's begin with.
constexpr Param merge_params[] = {
    {"images"},
    {"n_points"},
    Param::flag("errors", false),
    Param::number("normalization_factor", 1.0).keyword_only(),
    Param::none("error_model").keyword_only(),
    Param::none("azimuthal_range").keyword_only(),
};
// Argument indices are images 0, n_points 1, errors 2, normalization_factor 3, error_model 4 and
// azimuthal_range 5. batch1d's average_params begin at index 6.
const Signature integrate1d_sig{"MultiIntegrator.integrate1d", {}, merge_params};
const Signature batch1d_sig{"MultiIntegrator.batch1d", {}, merge_params, average_params};
// The robust methods take `images` positionally, followed by the parameter lists they share with
// Integrator.
const Signature sigma_clip1d_sig{"MultiIntegrator.sigma_clip1d", {{"images"}}, sigma_clip1d_params};
const Signature median1d_sig{"MultiIntegrator.median1d", {{"images"}}, median1d_params};

// The call options of the merging methods, one per detector: the error
// model "poisson" or "azimuthal" for every detector, or a list (or tuple) of
// variance arrays, one per detector in detector order.
std::vector<CallOptions> multi_options(const PyMultiIntegrator* self, PyObject* factor, PyObject* model,
                                       PyObject* sector) {
    const std::size_t detectors = self->cores.size();
    // A list or tuple must hold exactly one variance array per detector. Example: 2 detectors with
    // [var_a, var_b] give two CallOptions, one built from each array.
    if (model != nullptr && (PyList_Check(model) || PyTuple_Check(model))) {
        const auto items = arg("error_model", to_items(model));
        if (items.size() != detectors)
            throw_error(Error::value("error_model needs one variance array per detector: expected " +
                                     std::to_string(detectors) + ", got " + std::to_string(items.size())));
        std::vector<CallOptions> options;
        for (const Ref& item : items) {
            // Strings and None are rejected inside the list, because each entry has to be a
            // variance array.
            if (PyUnicode_Check(item.get()) || item.get() == Py_None)
                throw_error(Error::value("error_model lists hold variance arrays, one per detector"));
            options.push_back(call_options(factor, item.get(), sector, false));
        }
        return options;
    }
    // Only a null pointer, None or a string may stand for all detectors. Any other single object,
    // such as one ndarray, is rejected.
    if (model != nullptr && model != Py_None && !PyUnicode_Check(model))
        throw_error(Error::value(
            "MultiIntegrator takes error_model \"poisson\", \"azimuthal\" or a list of variance arrays (one per "
            "detector), not a single array"));
    // The same options are copied once per detector.
    return std::vector<CallOptions>(detectors, call_options(factor, model, sector, false));
}

// Arguments, options, bin counts and every detector's geometry are all checked before any image is
// loaded. A bad argument therefore never costs a file read.
PyObject* multi_integrate1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<PyMultiIntegrator>(obj, integrate1d_sig, args, nargs, kwnames,
                                          [](const PyMultiIntegrator& self, const Args& a) {
        const FrameSetInput set = a.get(0, to_frame_set);
        const std::uint64_t n_points = a.get(1, to_count);
        const bool errors = a.flag(2);
        const std::vector<CallOptions> options = multi_options(&self, a[3], a[4], a[5]);
        check_n_points(&self, n_points);
        const PreparedSet prepared = prepare_set(set, self.cores, std::nullopt);
        return merge_set(&self, prepared, n_points, errors, options);
    });
}

PyObject* multi_batch1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_method<PyMultiIntegrator>(obj, batch1d_sig, args, nargs, kwnames,
                                          [](const PyMultiIntegrator& self, const Args& a) {
        const auto sets = a.get(0, sequence_of<FrameSetInput>(to_frame_set));
        const std::uint64_t n_points = a.get(1, to_count);
        const bool errors = a.flag(2);
        // average_from reads the average parameters from index 6, given error_model and errors.
        // When it chooses an average, a null error_model is passed on, so the merge options carry
        // no model.
        const std::optional<RobustAverage> average = average_from(a, 6, a[4], errors, false);
        const std::vector<CallOptions> options = multi_options(&self, a[3], average ? nullptr : a[4], a[5]);
        check_n_points(&self, n_points);
        // The list is filled one set at a time. A throw in any later set drops the list with its
        // Ref, so no partial list reaches Python.
        Ref list = require_new(PyList_New(0));
        for (std::size_t f = 0; f < sets.size(); ++f) {
            const PreparedSet prepared = prepare_set(sets[f], self.cores, f);
            // With an average, error_model was passed on as null, so all the copies are equal and
            // the first detector's options stand for every detector.
            Ref item = average ? robust_set(&self, prepared, n_points, *average, options.front())
                               : merge_set(&self, prepared, n_points, errors, options);
            require(PyList_Append(list.get(), item.get()));
        }
        return list;
    });
}

// sigma_clip1d and median1d over the pooled pixels of all detectors.
PyObject* multi_robust(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool clip) {
    // The signature is chosen by `clip`. robust_1d_call parses the options that signature
    // declares.
    return call_method<PyMultiIntegrator>(obj, clip ? sigma_clip1d_sig : median1d_sig, args, nargs, kwnames,
                                          [clip](const PyMultiIntegrator& self, const Args& a) {
        const FrameSetInput set = a.get(0, to_frame_set);
        const std::uint64_t n_points = a.get(1, to_count);
        const Robust1dCall robust = robust_1d_call(a, clip);
        check_n_points(&self, n_points);
        // The average's settings are checked after the counts but before any image is read.
        unwrap(check_average(robust.average));
        const PreparedSet prepared = prepare_set(set, self.cores, std::nullopt);
        return robust_set(&self, prepared, n_points, robust.average, robust.call);
    });
}

PyObject* multi_sigma_clip1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Selects sigma clipping in multi_robust.
    return multi_robust(obj, args, nargs, kwnames, true);
}

PyObject* multi_median1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Selects the median in multi_robust.
    return multi_robust(obj, args, nargs, kwnames, false);
}

// Ended by the all-null entry. fast_method pairs each signature with its vectorcall-style function
// and docstring.
PyMethodDef multi_integrator_methods[] = {
    fast_method(integrate1d_sig, multi_integrate1d,
        "Integrate one image per detector and merge into a single 1D pattern.\n\n"
        "The raw per-bin sums of all detectors are added before the division, so a bin seen by\n"
        "several detectors is the normalization-weighted mean over all of them.\n\n"
        "# Arguments\n\n"
        "* `images` - One image per detector, in detector order: TIFF paths (str) or 2D float64\n"
        "  numpy arrays (all of one kind)\n"
        "* `n_points` - Number of radial bins\n"
        "* `errors` - Compute Poisson error estimates (default False)\n"
        "* `error_model` - \"poisson\", \"azimuthal\" or a list of variance arrays, one per detector\n\n"
        "# Returns\n\n"
        "An `IntegrationResult` with the merged radial values, intensities and optional errors.\n\n"
        "# Raises\n\n"
        "ValueError if the number of images differs from the number of detectors, an image cannot\n"
        "be loaded, or paths and arrays are mixed.\n\n"
        "# Example\n\n"
        "```python\n"
        "import quelvane\n"
        "multi = quelvane.MultiIntegrator([integrator_a, integrator_b])\n"
        "result = multi.integrate1d([\"det_a.tif\", \"det_b.tif\"], 1000, errors=True)\n"
        "```\n"),
    fast_method(batch1d_sig, multi_batch1d,
        "Batch integrate multiple sets of detector images.\n\n"
        "With average='sigma_clip' or 'median' every set is averaged as sigma_clip1d / median1d would\n"
        "(their options as keywords) and the list holds RobustResult objects.\n\n"
        "# Arguments\n\n"
        "* `images` - A list of frame sets, each a list with one image per detector, for example\n"
        "  `[[det1_frame1, det2_frame1], [det1_frame2, det2_frame2]]`\n"
        "* `n_points` - Number of radial bins\n"
        "* `errors` - Compute Poisson error estimates (default False)\n\n"
        "# Returns\n\n"
        "A list with one `IntegrationResult` per frame set, in order.\n\n"
        "# Raises\n\n"
        "ValueError for the first frame set that cannot be prepared; no partial list is returned.\n\n"
        "# Example\n\n"
        "```python\n"
        "import quelvane\n"
        "multi = quelvane.MultiIntegrator([integrator_a, integrator_b])\n"
        "results = multi.batch1d([[\"a1.tif\", \"b1.tif\"], [\"a2.tif\", \"b2.tif\"]], 1000)\n"
        "```\n"),
    fast_method(sigma_clip1d_sig, multi_sigma_clip1d,
        "Integrator.sigma_clip1d over the pooled pixels of all detectors: every bin's pixels of every\n"
        "detector are clipped together (each detector applies its own corrections).\n\n"
        "# Returns\n\nA RobustResult (intensity, errors, pixels kept per bin).\n"),
    fast_method(median1d_sig, multi_median1d,
        "Integrator.median1d over the pooled pixels of all detectors.\n\n"
        "# Returns\n\nA RobustResult (errors is None).\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The class docstring is built from the constructor's signature.
PyType_Slot multi_integrator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(multi_integrator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(multi_integrator_dealloc)},
    {Py_tp_methods, multi_integrator_methods},
    {Py_tp_doc, const_cast<char*>(signature_doc(new_sig, nullptr, ""))},
    {0, nullptr},
};

// Filled by object_type on the first call to multi_integrator_type.
PyObject* multi_integrator_type_cache = nullptr;

}  // namespace

PyObject* multi_integrator_type() {
    // Named "builtins.MultiIntegrator" in the type's full name.
    return object_type<PyMultiIntegrator>("builtins.MultiIntegrator", multi_integrator_slots,
                                          multi_integrator_type_cache);
}

}  // namespace quelvane::python
