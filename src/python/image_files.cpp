// read_image(path): an image file of any supported format as a NumPy array;
// expand_stacks(paths): the batch items a list of paths stands for.
#include <cstring>

#include "frame/image.h"
#include "python/module.h"
#include "python/numpy_api.h"

namespace quelvane::python {
namespace {

const Signature read_image_sig{"read_image", {{"path"}}};

PyObject* read_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(read_image_sig, args, nargs, kwnames, [&](const Args& a) {
        // The path is taken through to_text, so only a str is accepted.
        const std::string path = a.get(0, to_text);
        // Declared outside the block so the frame and the load result outlive the stretch run
        // without the GIL.
        Frame frame;
        Result<void> loaded;
        {
            // Reading may take a while (a large or compressed file): other
            // Python threads run meanwhile.
            Py_BEGIN_ALLOW_THREADS
            loaded = load_image_into(frame, path);
            Py_END_ALLOW_THREADS
        }
        // The error names the path, and is raised once the GIL is held again.
        if (!loaded) throw_error(load_failure(path, loaded.error()));
        // d1 becomes the row count and d2 the column count of the NumPy shape.
        npy_intp dims[2] = {static_cast<npy_intp>(frame.d1), static_cast<npy_intp>(frame.d2)};
        Ref array = require_new(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
        // Skipped for a frame with no data, so memcpy never gets the pointer of an empty vector.
        if (!frame.data.empty()) {
            std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), frame.data.data(),
                        frame.data.size() * sizeof(double));
        }
        return array;
    });
}

const Signature expand_stacks_sig{"expand_stacks", {{"paths"}}};

PyObject* expand_stacks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(expand_stacks_sig, args, nargs, kwnames, [&](const Args& a) {
        // All paths are converted to C++ strings before the GIL is released, so
        // expand_image_stacks reads no Python objects.
        const std::vector<std::string> paths = a.get(0, sequence_of<std::string>(to_text));
        std::vector<std::string> expanded;
        {
            Py_BEGIN_ALLOW_THREADS
            expanded = expand_image_stacks(paths);
            Py_END_ALLOW_THREADS
        }
        // A pre-sized list filled with PyList_SET_ITEM, which takes over each released str
        // reference.
        Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(expanded.size())));
        for (std::size_t i = 0; i < expanded.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_str(expanded[i]).release());
        }
        return list;
    });
}

}  // namespace

PyMethodDef expand_stacks_def = fast_method(expand_stacks_sig, expand_stacks,
    "The images a list of paths stands for in the batch methods.\n\n"
    "Every \"file.h5::/dataset\" path of a 3-D dataset becomes one path per frame,\n"
    "\"file.h5::/dataset[i]\"; other paths are kept as they are.\n\n"
    "# Example\n\n```python\nimport quelvane\nquelvane.expand_stacks([\"scan.h5::/entry/data/data\"])\n```\n");

PyMethodDef read_image_def = fast_method(read_image_sig, read_image,
    "Read an image file as the integration methods read it.\n\n"
    "TIFF, CBF (byte-offset), EDF (also gzip'd) and HDF5 datasets (\"scan.h5::/entry/data/data\", or\n"
    "\"...[i]\" for frame i of a 3-D dataset) are recognised by their content or extension.\n\n"
    "# Returns\n\nA 2-D float64 array in quelvane's row order: row 0 is the last row stored in the\n"
    "file (see docs/file-formats.md).\n\n"
    "# Raises\n\nValueError naming the format for unreadable or malformed files; OSError for a\n"
    "path that is a FIFO, device or socket.\n\n"
    "# Example\n\n```python\nimport quelvane\nimage = quelvane.read_image(\"frame_0001.cbf\")\n```\n");

}  // namespace quelvane::python
