// One 2-D frame of an HDF5 dataset, read with the HDF5 C library.
//
// Paths are "file::/group/dataset" for a 2-D dataset and
// "file::/group/dataset[i]" for frame i of a 3-D one (axis 0 counts frames,
// axis 1 rows, axis 2 columns). Compressed data is decoded by the library's
// filters: gzip is built in, other filters come as plugins from the library's
// plugin folder (HDF5_PLUGIN_PATH), and the bit-shuffle filter is decoded by
// our own filter, registered before the first read.
//
// The library is built thread-safe (one global lock), so concurrent loads are
// safe. Its automatic error printing is switched off in every calling thread;
// the message of the innermost failure goes into our error text instead.
//
// The common detector layout -- one chunk per frame, compressed with gzip
// (optionally byte-shuffled) or bit-shuffle/LZ4, or not compressed -- is read
// as the raw chunk and decoded here: decompression then runs outside the
// library's lock, so the frames of a batch decompress in parallel. Any other
// layout goes through the library's own read.
#include <hdf5.h>
#include <libdeflate.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame/bitshuffle.h"
#include "frame/decode_util.h"
#include "frame/file.h"
#include "frame/image.h"
#include "parallel/parallel.h"

namespace quelvane {
namespace {

using decode::format_error;
using decode::Sample;
using decode::unsupported;

struct DatasetPath {
    std::string file;
    std::string dataset;
    std::optional<std::uint64_t> index;  // "[i]" at the end
};

Result<DatasetPath> split_path(const std::string& path) {
    const auto sep = path.find("::");
    if (sep == std::string::npos) {
        // What is wrong with the file itself comes first (missing, a FIFO, ...).
        if (auto checked = open_image_file(path); !checked) return fail(checked.error());
        return fail(format_error("an HDF5 image path names its dataset: file.h5::/entry/data/data"));
    }
    DatasetPath out{path.substr(0, sep), path.substr(sep + 2), std::nullopt};
    if (out.dataset.empty()) return fail(format_error("the HDF5 path " + path + " names no dataset."));
    if (out.dataset.back() == ']') {
        const auto open = out.dataset.rfind('[');
        std::uint64_t index = 0;
        if (open != std::string::npos && decode::parse_count(out.dataset.substr(open + 1, out.dataset.size() - open - 2), index)) {
            out.index = index;
            out.dataset.resize(open);
        }
    }
    return out;
}

// Closes an HDF5 identifier with its own close function.
class Handle {
public:
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Handle() {
        if (id_ >= 0) close_(id_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (id_ >= 0) close_(id_);
            id_ = other.id_;
            close_ = other.close_;
            other.id_ = -1;
        }
        return *this;
    }
    hid_t get() const { return id_; }
    explicit operator bool() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

herr_t innermost_message(unsigned n, const H5E_error2_t* entry, void* data) {
    auto* text = static_cast<std::string*>(data);
    if (n == 0 && entry->desc != nullptr) *text = entry->desc;
    return 0;
}

// The library's own account of the last failure in this thread.
std::string library_message() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, innermost_message, &text);
    return text;
}

void prepare_library() {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // per thread in a thread-safe build
    register_bitshuffle_filter();
}

// An open dataset with its shape.
struct OpenDataset {
    Handle file{-1, H5Fclose};
    Handle dataset{-1, H5Dclose};
    std::vector<hsize_t> dims;
};

Result<void> open_dataset(const DatasetPath& where, const std::string& path, OpenDataset& out) {
    // The same checks as every other format (a FIFO or directory is refused
    // before anything opens it); the library opens the file itself.
    if (auto checked = open_image_file(where.file); !checked) return fail(checked.error());
    prepare_library();
    out.file = Handle(H5Fopen(where.file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!out.file) return fail(format_error(where.file + " is not a readable HDF5 file."));
    if (H5Lexists(out.file.get(), where.dataset.c_str(), H5P_DEFAULT) <= 0 ||
        H5Oexists_by_name(out.file.get(), where.dataset.c_str(), H5P_DEFAULT) <= 0) {
        return fail(format_error("no dataset " + where.dataset + " in " + where.file + "."));
    }
    out.dataset = Handle(H5Dopen2(out.file.get(), where.dataset.c_str(), H5P_DEFAULT), H5Dclose);
    if (!out.dataset) return fail(format_error(where.dataset + " in " + where.file + " is not a dataset."));
    Handle space(H5Dget_space(out.dataset.get()), H5Sclose);
    const int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
    if (rank < 0) return fail(format_error("the shape of " + path + " cannot be read."));
    out.dims.assign(static_cast<std::size_t>(rank), 0);
    H5Sget_simple_extent_dims(space.get(), out.dims.data(), nullptr);
    return {};
}

Result<Sample> sample_of(hid_t type) {
    const H5T_class_t kind = H5Tget_class(type);
    const std::size_t size = H5Tget_size(type);
    if (kind == H5T_INTEGER) {
        const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
        switch (size) {
            case 1: return is_signed ? Sample::I8 : Sample::U8;
            case 2: return is_signed ? Sample::I16 : Sample::U16;
            case 4: return is_signed ? Sample::I32 : Sample::U32;
            case 8: return is_signed ? Sample::I64 : Sample::U64;
            default: break;
        }
    } else if (kind == H5T_FLOAT) {
        if (size == 4) return Sample::F32;
        if (size == 8) return Sample::F64;
    }
    return fail(unsupported("HDF5 data type of class " + std::to_string(static_cast<int>(kind)) + " with " +
                            std::to_string(size) + " bytes"));
}

// A filter of the chunk pipeline that the direct read can undo.
enum class Stage { Deflate, Shuffle, Bitshuffle };
struct Pipeline {
    std::vector<Stage> stages;  // in the order they were applied when writing
    std::size_t bitshuffle_block = 0;
    unsigned bitshuffle_compression = 0;
};

// The pipeline of a chunked dataset whose chunk is exactly one frame, if every
// filter in it is one the direct read decodes.
std::optional<Pipeline> direct_pipeline(hid_t dataset, const std::vector<hsize_t>& dims) {
    Handle plist(H5Dget_create_plist(dataset), H5Pclose);
    if (!plist || H5Pget_layout(plist.get()) != H5D_CHUNKED) return std::nullopt;
    hsize_t chunk[3] = {0, 0, 0};
    const int rank = H5Pget_chunk(plist.get(), 3, chunk);
    if (rank != static_cast<int>(dims.size())) return std::nullopt;
    const std::size_t r = dims.size();
    if (r == 3 && chunk[0] != 1) return std::nullopt;
    if (chunk[r - 2] != dims[r - 2] || chunk[r - 1] != dims[r - 1]) return std::nullopt;
    Pipeline pipeline;
    const int n = H5Pget_nfilters(plist.get());
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, values[8] = {};
        std::size_t n_values = 8;
        char name[64];
        unsigned config = 0;
        const H5Z_filter_t id = H5Pget_filter2(plist.get(), static_cast<unsigned>(i), &flags, &n_values, values,
                                               sizeof name, name, &config);
        if (id == H5Z_FILTER_DEFLATE) {
            pipeline.stages.push_back(Stage::Deflate);
        } else if (id == H5Z_FILTER_SHUFFLE) {
            pipeline.stages.push_back(Stage::Shuffle);
        } else if (id == static_cast<H5Z_filter_t>(kBitshuffleFilterId) && n_values >= 3) {
            pipeline.stages.push_back(Stage::Bitshuffle);
            pipeline.bitshuffle_block = n_values > 3 ? values[3] : 0;
            pipeline.bitshuffle_compression = n_values > 4 ? values[4] : 0;
        } else {
            return std::nullopt;
        }
    }
    return pipeline;
}

// Undoes the byte shuffle: byte b of every element was stored in plane b.
void unshuffle_bytes(const unsigned char* in, unsigned char* out, std::size_t size, std::size_t elem) {
    const std::size_t n = size / elem;
    for (std::size_t b = 0; b < elem; ++b) {
        const unsigned char* plane = in + b * n;
        for (std::size_t i = 0; i < n; ++i) out[i * elem + b] = plane[i];
    }
    std::memcpy(out + n * elem, in + n * elem, size - n * elem);
}

struct DeflateDecompressor {
    libdeflate_decompressor* handle = libdeflate_alloc_decompressor();
    ~DeflateDecompressor() {
        if (handle != nullptr) libdeflate_free_decompressor(handle);
    }
};

// Reads the frame's chunk as stored and decodes it into `out` (frame_bytes
// long). Returns false when the library read fails (the caller falls back to
// the library's own read); a chunk that does not decode is a format error.
// A loading thread's buffers, reused from frame to frame: the stored chunk,
// and the intermediate and final results of undoing its filters.
struct ChunkBuffers {
    std::vector<unsigned char> raw, scratch, out;
    // Buffers grown past this are released after the frame, so that an odd
    // large image does not stay in memory for the life of the thread.
    static constexpr std::size_t kKeepBytes = 64u << 20;
    void trim() {
        for (auto* b : {&raw, &scratch, &out}) {
            if (b->capacity() > kKeepBytes) std::vector<unsigned char>().swap(*b);
        }
    }
};
thread_local ChunkBuffers buffers;

// Where a decode may put its samples itself: the sized frame, and whether it did.
struct FusedTarget {
    Frame* frame = nullptr;
    Sample sample = Sample::U8;
    bool swap = false;
    bool stored = false;
};

Result<bool> read_chunk_direct(hid_t dataset, const Pipeline& pipeline, std::uint64_t index, std::size_t rank,
                               std::size_t frame_bytes, std::size_t elem, std::vector<unsigned char>& out,
                               FusedTarget* fused) {
    const hsize_t offset[3] = {index, 0, 0};
    const hsize_t* at = rank == 3 ? offset : offset + 1;
    hsize_t stored = 0;
    if (H5Dget_chunk_storage_size(dataset, at, &stored) < 0 || stored == 0) return false;
    // What the file holds bounds what the chunk may expand to.
    if (stored > (std::uint64_t{1} << 31)) return fail(decode::limits_exceeded());
    std::vector<unsigned char>& raw = buffers.raw;
    std::vector<unsigned char>& scratch = buffers.scratch;
    raw.resize(static_cast<std::size_t>(stored));
    std::uint32_t skipped = 0;
    if (H5Dread_chunk(dataset, H5P_DEFAULT, at, &skipped, raw.data()) < 0) return false;
    // Bit-shuffled alone (the usual detector layout): each decoded block goes
    // straight into the frame while it is in cache.
    if (fused && pipeline.stages.size() == 1 && pipeline.stages[0] == Stage::Bitshuffle && (skipped & 1u) == 0) {
        // The samples are assembled from the block's byte planes as they are converted.
        auto decoded = bitshuffle_decode_planes(
            raw.data(), raw.size(), elem, pipeline.bitshuffle_block, pipeline.bitshuffle_compression,
            [&](std::size_t total) { return total == frame_bytes; },
            [&](std::size_t first, std::size_t count, const unsigned char* planes, std::size_t stride) {
                decode::store_planes_flipped(*fused->frame, fused->sample, first, count, planes, stride, fused->swap);
            });
        if (!decoded) return fail(decoded.error());
        fused->stored = true;
        return true;
    }
    // Undo the filters last-applied first; a filter marked as skipped was not applied.
    std::vector<unsigned char>* current = &raw;
    std::vector<unsigned char>* spare = &scratch;
    for (std::size_t k = pipeline.stages.size(); k-- > 0;) {
        if ((skipped >> k) & 1u) continue;
        spare->resize(frame_bytes);
        switch (pipeline.stages[k]) {
            case Stage::Deflate: {
                thread_local DeflateDecompressor inflater;
                if (inflater.handle == nullptr) throw std::bad_alloc();
                std::size_t got = 0;
                if (libdeflate_zlib_decompress(inflater.handle, current->data(), current->size(), spare->data(),
                                               frame_bytes, &got) != LIBDEFLATE_SUCCESS ||
                    got != frame_bytes) {
                    return fail(format_error("a gzip-compressed chunk is corrupt."));
                }
                break;
            }
            case Stage::Shuffle:
                if (current->size() != frame_bytes) return fail(format_error("a shuffled chunk has the wrong size."));
                if (fused && k == 0) {
                    // The last filter to undo: the byte planes (byte b of every
                    // sample in plane b) convert straight into the frame.
                    const std::size_t samples = frame_bytes / elem;
                    decode::store_planes_flipped(*fused->frame, fused->sample, 0, samples, current->data(), samples,
                                                 fused->swap);
                    fused->stored = true;
                    return true;
                }
                unshuffle_bytes(current->data(), spare->data(), frame_bytes, elem);
                break;
            case Stage::Bitshuffle:
                if (auto decoded = bitshuffle_decode(current->data(), current->size(), elem, pipeline.bitshuffle_block,
                                                     pipeline.bitshuffle_compression, *spare);
                    !decoded) {
                    return fail(decoded.error());
                }
                if (spare->size() != frame_bytes) return fail(format_error("a bit-shuffled chunk has the wrong size."));
                break;
        }
        std::swap(current, spare);
    }
    if (current->size() != frame_bytes) return fail(format_error("a chunk holds " + std::to_string(current->size()) +
                                                                 " bytes, not the frame's " + std::to_string(frame_bytes) + "."));
    out.swap(*current);
    return true;
}

// The conversion to float64, parallel over rows on the caller's pool.
void store_frame(Frame& frame, Sample s, const unsigned char* stored, bool swap) {
    constexpr std::size_t kRowsPerTask = 64;
    parallel::for_chunks(frame.d1, kRowsPerTask, [&](std::size_t first, std::size_t last) {
        decode::store_flipped(frame, s, stored, swap, first, last);
    });
}

hid_t native_type(Sample s) {
    switch (s) {
        case Sample::U8: return H5T_NATIVE_UINT8;
        case Sample::I8: return H5T_NATIVE_INT8;
        case Sample::U16: return H5T_NATIVE_UINT16;
        case Sample::I16: return H5T_NATIVE_INT16;
        case Sample::U32: return H5T_NATIVE_UINT32;
        case Sample::I32: return H5T_NATIVE_INT32;
        case Sample::U64: return H5T_NATIVE_UINT64;
        case Sample::I64: return H5T_NATIVE_INT64;
        case Sample::F32: return H5T_NATIVE_FLOAT;
        default: return H5T_NATIVE_DOUBLE;
    }
}

}  // namespace

// Everything the frames of one dataset share, read once when it is opened.
struct Hdf5Stack::Open {
    std::string file, dataset;
    struct stat identity {};
    OpenDataset ds;
    Handle type{-1, H5Tclose};
    Result<Sample> sample;
    bool has_storage = false;
    std::optional<Pipeline> pipeline;
    bool swap = false;

    bool same_file(const struct stat& st) const {
        return st.st_dev == identity.st_dev && st.st_ino == identity.st_ino && st.st_size == identity.st_size &&
               st.st_mtim.tv_sec == identity.st_mtim.tv_sec && st.st_mtim.tv_nsec == identity.st_mtim.tv_nsec;
    }
};

Hdf5Stack::Hdf5Stack() = default;
Hdf5Stack::~Hdf5Stack() = default;
Hdf5Stack::Hdf5Stack(Hdf5Stack&&) noexcept = default;
Hdf5Stack& Hdf5Stack::operator=(Hdf5Stack&&) noexcept = default;
void Hdf5Stack::close() { open_.reset(); }

namespace {

// Opens the dataset of `where` with what its frames share, or takes the one
// `stack` holds when it is the same dataset of the same, unchanged file.
Result<Hdf5Stack::Open*> open_stack(Hdf5Stack::Open* held, std::unique_ptr<Hdf5Stack::Open>& fresh,
                                    const DatasetPath& where, const std::string& path) {
    // The same checks as every other format, for every frame (a FIFO or
    // directory is refused before anything opens it); the library opens the
    // file itself.
    if (auto checked = open_image_file(where.file); !checked) return fail(checked.error());
    struct stat st {};
    const bool known = ::stat(where.file.c_str(), &st) == 0;
    if (held != nullptr && known && held->file == where.file && held->dataset == where.dataset && held->same_file(st)) {
        prepare_library();
        return held;
    }
    fresh = std::make_unique<Hdf5Stack::Open>();
    Hdf5Stack::Open& open = *fresh;
    if (auto opened = open_dataset(where, path, open.ds); !opened) return fail(opened.error());
    open.file = where.file;
    open.dataset = where.dataset;
    open.identity = st;
    open.type = Handle(H5Dget_type(open.ds.dataset.get()), H5Tclose);
    open.sample = sample_of(open.type.get());
    if (open.sample) {
        const std::size_t bytes = decode::sample_bytes(*open.sample);
        open.swap = bytes > 1 && (H5Tget_order(open.type.get()) == H5T_ORDER_BE) != (std::endian::native == std::endian::big);
    }
    // Nothing stored means nothing to read: the library would return fill values.
    open.has_storage = H5Dget_storage_size(open.ds.dataset.get()) != 0;
    if (open.ds.dims.size() == 2 || open.ds.dims.size() == 3) open.pipeline = direct_pipeline(open.ds.dataset.get(), open.ds.dims);
    return &open;
}

}  // namespace

Result<void> load_hdf5_into(Frame& frame, const std::string& path) {
    Hdf5Stack stack;
    return load_hdf5_into(frame, path, stack);
}

Result<void> load_hdf5_into(Frame& frame, const std::string& path, Hdf5Stack& stack) {
    auto where = split_path(path);
    if (!where) return fail(where.error());
    std::unique_ptr<Hdf5Stack::Open> fresh;
    auto held = open_stack(stack.open_.get(), fresh, *where, path);
    if (!held) {
        stack.open_.reset();
        return fail(held.error());
    }
    // A dataset opened now replaces the one held (also when this frame fails).
    if (fresh) stack.open_ = std::move(fresh);
    const Hdf5Stack::Open& open = **held;
    const OpenDataset& ds = open.ds;
    std::uint64_t rows = 0, cols = 0;
    if (ds.dims.size() == 2) {
        if (where->index) return fail(format_error(where->dataset + " is 2-D: it has no frame [" + std::to_string(*where->index) + "]."));
        rows = ds.dims[0];
        cols = ds.dims[1];
    } else if (ds.dims.size() == 3) {
        if (!where->index) {
            return fail(Error::value(where->dataset + " is a stack of " + std::to_string(ds.dims[0]) +
                                     " frames: give it to a batch method, or name one frame as " + path + "[i]"));
        }
        if (*where->index >= ds.dims[0]) {
            return fail(format_error("frame " + std::to_string(*where->index) + " is beyond the " +
                                     std::to_string(ds.dims[0]) + " frames of " + where->dataset + "."));
        }
        rows = ds.dims[1];
        cols = ds.dims[2];
    } else {
        return fail(unsupported("HDF5 dataset with " + std::to_string(ds.dims.size()) + " dimensions"));
    }
    const auto& sample = open.sample;
    if (!sample) return fail(sample.error());
    if (rows == 0 || cols == 0) return fail(format_error("HDF5 image has no pixels."));
    const std::size_t bytes = decode::sample_bytes(*sample);
    if (cols > kTiffMaxDecodedBytes / rows / bytes) return fail(decode::limits_exceeded());
    if (!open.has_storage) return fail(format_error(where->dataset + " holds no stored data."));

    std::vector<unsigned char>& buffer = buffers.out;
    struct Trim {
        ~Trim() { buffers.trim(); }
    } trim_on_return;
    const std::size_t frame_bytes = static_cast<std::size_t>(rows * cols * bytes);
    if (const auto& pipeline = open.pipeline) {
        if (auto sized = decode::size_frame(frame, rows, cols, bytes); !sized) return fail(sized.error());
        FusedTarget fused{&frame, *sample, open.swap};
        auto direct = read_chunk_direct(ds.dataset.get(), *pipeline, where->index.value_or(0), ds.dims.size(),
                                        frame_bytes, bytes, buffer, &fused);
        if (!direct) return fail(direct.error());
        if (*direct) {
            if (!fused.stored) store_frame(frame, *sample, buffer.data(), fused.swap);
            frame.name = path;
            return {};
        }
    }

    Handle file_space(H5Dget_space(ds.dataset.get()), H5Sclose);
    const hsize_t start3[3] = {where->index.value_or(0), 0, 0};
    const hsize_t count3[3] = {1, rows, cols};
    const hsize_t start2[2] = {0, 0};
    const hsize_t count2[2] = {rows, cols};
    const bool is_stack = ds.dims.size() == 3;
    if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, is_stack ? start3 : start2, nullptr,
                            is_stack ? count3 : count2, nullptr) < 0) {
        return fail(format_error("the frame of " + path + " cannot be selected."));
    }
    Handle memory_space(H5Screate_simple(2, count2, nullptr), H5Sclose);
    buffer.resize(frame_bytes);
    if (H5Dread(ds.dataset.get(), native_type(*sample), memory_space.get(), file_space.get(), H5P_DEFAULT,
                buffer.data()) < 0) {
        const std::string why = library_message();
        return fail(format_error("reading " + path + " failed" + (why.empty() ? std::string(".") : ": " + why + ".")));
    }
    if (auto sized = decode::size_frame(frame, rows, cols, bytes); !sized) return fail(sized.error());
    store_frame(frame, *sample, buffer.data(), false);
    frame.name = path;
    return {};
}

struct Hdf5Bands::State {
    std::vector<unsigned char> raw;  // the stored chunk
    BitshuffleLayout layout;
    Sample sample = Sample::U8;
    bool swap = false;
    std::size_t rows = 0, cols = 0;
    // The block last decoded, as byte planes, and the decoder's scratch.
    std::vector<unsigned char> planes, scratch;
    std::size_t decoded = static_cast<std::size_t>(-1);
};

Hdf5Bands::Hdf5Bands() = default;
Hdf5Bands::~Hdf5Bands() = default;
std::size_t Hdf5Bands::rows() const noexcept { return state_ ? state_->rows : 0; }
std::size_t Hdf5Bands::cols() const noexcept { return state_ ? state_->cols : 0; }

bool Hdf5Bands::open(const std::string& path, Hdf5Stack& stack) {
    if (!state_) state_ = std::make_unique<State>();
    State& st = *state_;
    st.rows = st.cols = 0;
    st.decoded = static_cast<std::size_t>(-1);
    auto where = split_path(path);
    if (!where) return false;
    std::unique_ptr<Hdf5Stack::Open> fresh;
    auto held = open_stack(stack.open_.get(), fresh, *where, path);
    if (!held) return false;
    if (fresh) stack.open_ = std::move(fresh);
    const Hdf5Stack::Open& open = **held;
    const auto& dims = open.ds.dims;
    const bool is_stack = dims.size() == 3;
    if (!(is_stack ? where->index && *where->index < dims[0] : dims.size() == 2 && !where->index)) return false;
    if (!open.sample || !open.has_storage || !open.pipeline) return false;
    const Pipeline& pipeline = *open.pipeline;
    if (pipeline.stages.size() != 1 || pipeline.stages[0] != Stage::Bitshuffle) return false;
    const std::uint64_t rows = dims[dims.size() - 2], cols = dims[dims.size() - 1];
    const std::size_t bytes = decode::sample_bytes(*open.sample);
    if (rows == 0 || cols == 0 || cols > kTiffMaxDecodedBytes / rows / bytes) return false;
    const hsize_t offset[3] = {where->index.value_or(0), 0, 0};
    const hsize_t* at = is_stack ? offset : offset + 1;
    hsize_t stored = 0;
    if (H5Dget_chunk_storage_size(open.ds.dataset.get(), at, &stored) < 0 || stored == 0 ||
        stored > (std::uint64_t{1} << 31)) {
        return false;
    }
    st.raw.resize(static_cast<std::size_t>(stored));
    std::uint32_t skipped = 0;
    if (H5Dread_chunk(open.ds.dataset.get(), H5P_DEFAULT, at, &skipped, st.raw.data()) < 0 || (skipped & 1u) != 0) {
        return false;
    }
    auto layout = locate_bitshuffle_blocks(st.raw.data(), st.raw.size(), bytes, pipeline.bitshuffle_block,
                                           pipeline.bitshuffle_compression);
    if (!layout || layout->total_bytes != rows * cols * bytes) return false;
    st.layout = std::move(*layout);
    const std::size_t block_bytes = st.layout.largest * bytes;
    if (st.planes.size() < block_bytes) {
        st.planes.resize(block_bytes);
        st.scratch.resize(block_bytes + kBitshuffleScratchSlack);
    }
    st.sample = *open.sample;
    st.swap = open.swap;
    st.rows = static_cast<std::size_t>(rows);
    st.cols = static_cast<std::size_t>(cols);
    return true;
}

bool Hdf5Bands::fill(std::size_t p0, std::size_t p1, double* out) {
    if (!state_ || p1 > state_->rows * state_->cols || p0 > p1) return false;
    State& st = *state_;
    const BitshuffleLayout& layout = st.layout;
    const std::size_t cols = st.cols, bytes = layout.elem_size;
    // Frame pixel p is stored element (rows - 1 - p / cols) * cols + p % cols:
    // each frame row of the band is a run of stored elements, converted from
    // the blocks that hold it (a block is decoded once for consecutive rows).
    for (std::size_t p = p0; p < p1;) {
        const std::size_t row = p / cols, col = p % cols;
        const std::size_t run = std::min(p1 - p, cols - col);
        std::size_t e = (st.rows - 1 - row) * cols + col;
        const std::size_t e_end = e + run;
        double* to = out + (p - p0);
        while (e < e_end) {
            std::size_t count = 0;
            if (e >= layout.tail_first) {  // stored as they are
                count = e_end - e;
                decode::convert_run(st.sample, st.raw.data() + layout.tail_offset + (e - layout.tail_first) * bytes,
                                    count, st.swap, to);
            } else {
                const std::size_t b = e / layout.block_elements;
                const BitshuffleLayout::Block& block = layout.blocks[b];
                if (b != st.decoded) {
                    st.decoded = static_cast<std::size_t>(-1);
                    if (!decode_bitshuffle_block(st.raw.data(), layout, b, st.scratch.data(), st.planes.data())) {
                        return false;
                    }
                    st.decoded = b;
                }
                count = std::min(e_end, block.first_element + block.n) - e;
                decode::convert_planes(st.sample, st.planes.data() + (e - block.first_element), block.n, count,
                                       st.swap, to);
            }
            e += count;
            to += count;
        }
        p += run;
    }
    return true;
}

std::vector<std::string> expand_image_stacks(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) {
        auto where = split_path(path);
        OpenDataset ds;
        if (path.find("::") == std::string::npos || !where || where->index || !open_dataset(*where, path, ds) ||
            ds.dims.size() != 3) {
            out.push_back(path);
            continue;
        }
        for (hsize_t i = 0; i < ds.dims[0]; ++i) out.push_back(path + "[" + std::to_string(i) + "]");
    }
    return out;
}

}  // namespace quelvane
