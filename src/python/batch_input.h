// The image lists of the batch methods and frames copied from NumPy arrays.
//
// Copies are what let batch work run without the interpreter lock: every
// array becomes an owned Frame, in logical row-major order (a Fortran-ordered
// array is transposed while copying, as numpy.ascontiguousarray would).
#pragma once

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "batch/job.h"
#include "frame/frame.h"
#include "python/binding.h"

namespace quelvane::python {

// The classified `images` argument: a list of paths (str, bytes or
// os.PathLike, kept as file-system bytes), a list of 2-D arrays or a 3-D
// stack (its frames are the items), or (streaming methods only) an iterator
// obtained from __iter__.
struct BatchImages {
    enum class Kind { Paths, Arrays, Iterator } kind = Kind::Paths;
    std::vector<std::string> paths;
    std::vector<Ref> arrays;
    Ref iterator;
};

// Paths or Arrays; otherwise the TypeError of the BatchImageInput conversion
// naming both variants and why each failed.
Result<BatchImages> classify_batch_images(PyObject* images);

// Paths, Arrays or Iterator; a 3-D array-like that is not a NumPy array (an
// HDF5 dataset) is iterated lazily. A single path or an array of fewer than
// three dimensions is a TypeError; anything else not iterable is ValueError
// "images must be a list of file paths, a list of numpy arrays, or an
// iterable/generator".
Result<BatchImages> classify_stream_images(PyObject* images);

// Copies a 2-D integer or floating-point array of any layout (views, flips,
// slices, Fortran order, either byte order) into a frame named `name`, as
// float64 in logical row-major order.
Result<Frame> frame_from_array(PyObject* array, std::string name);

// Copies every array, the i-th named "array[{i}]".
Result<std::vector<Frame>> frames_from_arrays(const std::vector<Ref>& arrays);

// The arrays of a list batch that runs while the interpreter lock is held:
// C-ordered native float64 arrays are read in place, all others are converted
// (into `copies`, which the views then point into). Same names as
// frames_from_arrays; the arrays must stay alive while the views are used.
struct ArrayViews {
    std::deque<Frame> copies;  // a deque: growing it never moves a copy
    std::vector<batch::ImageView> images;
};
Result<ArrayViews> views_of_arrays(const std::vector<Ref>& arrays);

// One item of an iterator: a path (str, bytes, os.PathLike) or a frame named
// "iter[{index}]" from a 2-D integer or floating-point array. Error (Value):
// "Iterator item {index} must be a file path (str) or a 2D float64 numpy
// array" (the text predates the wider choice of element types).
Result<std::variant<std::string, Frame>> item_from_iterator(PyObject* item, std::size_t index);

}  // namespace quelvane::python
