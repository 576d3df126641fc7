// Image files of every supported format, chosen by content or extension.
//
// Formats: TIFF (see frame.h), CBF with byte-offset compression, EDF
// (uncompressed, or a whole EDF file compressed with gzip) and one dataset of
// an HDF5 file, named "file.h5::/entry/data/data" ("...[i]" for frame i of a
// 3-D dataset).
//
// Row order, the same for every format: a file is a file. Frame row 0 is the
// last row stored in the file (the bottom row first), so an image stored in
// any of these formats with the same rows as a TIFF loads exactly as that
// TIFF does. Arrays handed over from Python are taken as given.
//
// Every loader refuses a path that is not a regular file (FIFO, device,
// directory) before opening it, with an Os-kind error; checks the declared
// image size against what the file can hold and against the decoder limits of
// frame.h before allocating; and reports malformed files as "Format error:
// ..." and unsupported variants as "The Decoder does not support the image
// format `...`". Safe to call concurrently on different frames.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "frame/frame.h"

namespace quelvane {

enum class ImageFormat { Tiff, Cbf, Edf, Hdf5 };

// "TIFF", "CBF", "EDF" or "HDF5": the word the callers put in their
// "Failed to load {format}: ..." messages.
const char* image_format_label(ImageFormat format);

// The format `path` is taken for: a "::" dataset path is HDF5; otherwise the
// file's first bytes decide (TIFF, CBF, EDF, gzip'd EDF, HDF5), then its
// extension (.cbf, .edf, .h5/.hdf5/.nxs/.nx5), and TIFF is the default, so
// an unreadable or unknown file gets the TIFF loader's errors. Non-regular
// files are never opened here.
ImageFormat detect_image_format(const std::string& path);

// Loads the image at `path` into `frame` (name = path) in the format
// detect_image_format chooses; same contract as load_tiff_into.
Result<void> load_image_into(Frame& frame, const std::string& path);

// A 0/1 mask from an image file of any format: every non-zero value (NaN
// included, -0.0 excluded) is 1; rows in the same order as images.
Result<TiffMask> load_image_mask(const std::string& path);

// The individual readers.
Result<void> load_cbf_into(Frame& frame, const std::string& path);
Result<void> load_edf_into(Frame& frame, const std::string& path);
Result<void> load_hdf5_into(Frame& frame, const std::string& path);

// What consecutive loads from one HDF5 dataset share: the file and dataset
// stay open between the frames of a stack, with their shape, sample type and
// filters. A load of the same dataset takes them over when the file is still
// the same one (device, inode, size and modification time, checked on every
// load); any other path opens afresh and replaces them. Results and error
// texts are those of load_hdf5_into. One load at a time; the object may pass
// from thread to thread between loads. close() or destruction closes the file.
class Hdf5Stack {
public:
    Hdf5Stack();
    ~Hdf5Stack();
    Hdf5Stack(Hdf5Stack&&) noexcept;
    Hdf5Stack& operator=(Hdf5Stack&&) noexcept;
    void close();
    struct Open;

private:
    friend Result<void> load_hdf5_into(Frame& frame, const std::string& path, Hdf5Stack& stack);
    friend class Hdf5Bands;
    std::unique_ptr<Open> open_;
};
Result<void> load_hdf5_into(Frame& frame, const std::string& path, Hdf5Stack& stack);

// A frame of an HDF5 dataset decoded band by band on demand, for a walk that
// reads each band while it is still in cache: the frame never goes through
// memory whole. Only the common detector layout takes this form: the chunk is
// the frame, bit-shuffled alone (with LZ4 or not). The values are those
// load_hdf5_into gives, bottom row first. Reusable from frame to frame; its
// buffers stay.
class Hdf5Bands {
public:
    Hdf5Bands();
    ~Hdf5Bands();
    Hdf5Bands(const Hdf5Bands&) = delete;
    Hdf5Bands& operator=(const Hdf5Bands&) = delete;
    // Reads the stored chunk of frame `path` through `stack`. False for any
    // other layout and on any failure, which a load of the same path then
    // reports (with `stack`, the dataset stays open for it).
    bool open(const std::string& path, Hdf5Stack& stack);
    std::size_t rows() const noexcept;
    std::size_t cols() const noexcept;
    // Converts pixels [p0, p1) of the open frame (row-major, bottom row first)
    // into out[0, p1 - p0). False where a block it needs is corrupt.
    bool fill(std::size_t p0, std::size_t p1, double* out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// load_image_into, with HDF5 frames read through `stack`.
Result<void> load_image_into(Frame& frame, const std::string& path, Hdf5Stack& stack);

// Replaces every "file::/dataset" path whose dataset is 3-D by one path per
// frame, "file::/dataset[i]"; other paths (and datasets that cannot be read,
// whose error the load reports) are kept as they are.
std::vector<std::string> expand_image_stacks(const std::vector<std::string>& paths);

// The error a caller reports for a failed load: "Failed to load {format}{what}:
// {text}" (format as detect_image_format sees the path), Os-kind when the
// loader refused a non-regular file, Value-kind otherwise.
Error load_failure(const std::string& path, const Error& error, const std::string& what = "");

// The limit on an EDF or CBF header (bytes before the pixel data).
inline constexpr std::size_t kMaxImageHeaderBytes = 1u << 20;

}  // namespace quelvane
