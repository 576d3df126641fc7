// Choosing the reader for an image path.
#include "frame/image.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "frame/file.h"

namespace quelvane {
namespace {

// Only the text is lowered before comparing, so the suffix must be written in lowercase: "SCAN.H5"
// matches ".h5", but a suffix of ".H5" would never match anything.
bool ends_with(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    return std::equal(text.end() - static_cast<std::ptrdiff_t>(n), text.end(), suffix,
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The fallback when the content cannot decide. Any extension not listed here, or no extension at
// all, is read as TIFF.
ImageFormat by_extension(const std::string& path) {
    if (ends_with(path, ".cbf")) return ImageFormat::Cbf;
    if (ends_with(path, ".edf") || ends_with(path, ".edf.gz")) return ImageFormat::Edf;
    if (ends_with(path, ".h5") || ends_with(path, ".hdf5") || ends_with(path, ".nxs") || ends_with(path, ".nx5")) {
        return ImageFormat::Hdf5;
    }
    return ImageFormat::Tiff;
}

}  // namespace

const char* image_format_label(ImageFormat format) {
    switch (format) {
        case ImageFormat::Cbf: return "CBF";
        case ImageFormat::Edf: return "EDF";
        case ImageFormat::Hdf5: return "HDF5";
        default: return "TIFF";
    }
}

// A "::" marks a dataset path, so it is HDF5 without the file being opened. Paths that are not
// regular files are never opened and go by extension. A file that fails to open or read gives n =
// 0 and also goes by extension.
ImageFormat detect_image_format(const std::string& path) {
    if (path.find("::") != std::string::npos) return ImageFormat::Hdf5;
    if (is_non_regular_path(path)) return by_extension(path);
    auto file = open_image_file(path);
    if (!file) return by_extension(path);
    unsigned char head[16] = {};
    auto got = file->read_some(0, head, sizeof head);
    const std::size_t n = got ? *got : 0;
    // The byte-order mark "II" or "MM" is accepted only when at least 4 bytes were read.
    if (n >= 4 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) return ImageFormat::Tiff;
    if (n >= 8 && std::memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0) return ImageFormat::Hdf5;
    if (n >= 6 && std::memcmp(head, "###CIF", 6) == 0) return ImageFormat::Cbf;
    // Every gzip stream goes to the EDF reader, whatever it holds.
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return ImageFormat::Edf;  // a gzip'd EDF file
    std::size_t first = 0;
    while (first < n && std::isspace(head[first])) ++first;
    // The EDF header brace counts only if it appears within the 16 bytes read, after leading
    // whitespace.
    if (first < n && head[first] == '{') return ImageFormat::Edf;
    return by_extension(path);
}

Result<void> load_image_into(Frame& frame, const std::string& path) {
    switch (detect_image_format(path)) {
        case ImageFormat::Cbf: return load_cbf_into(frame, path);
        case ImageFormat::Edf: return load_edf_into(frame, path);
        case ImageFormat::Hdf5: return load_hdf5_into(frame, path);
        default: return load_tiff_into(frame, path);
    }
}

// This matches the overload above, except that HDF5 paths can reuse the dataset `stack` holds
// across frames.
Result<void> load_image_into(Frame& frame, const std::string& path, Hdf5Stack& stack) {
    switch (detect_image_format(path)) {
        case ImageFormat::Cbf: return load_cbf_into(frame, path);
        case ImageFormat::Edf: return load_edf_into(frame, path);
        case ImageFormat::Hdf5: return load_hdf5_into(frame, path, stack);
        default: return load_tiff_into(frame, path);
    }
}

// Only Os errors keep their kind, and every other kind becomes Value. The format is detected again
// here, so the label can come from opening the file once more.
Error load_failure(const std::string& path, const Error& error, const std::string& what) {
    return Error{error.kind == ErrorKind::Os ? ErrorKind::Os : ErrorKind::Value,
                 std::string("Failed to load ") + image_format_label(detect_image_format(path)) + what + ": " + error.text,
                 {}};
}

// TIFF has its own mask reader. Every other format loads a full frame and marks each nonzero
// pixel.
Result<TiffMask> load_image_mask(const std::string& path) {
    const ImageFormat format = detect_image_format(path);
    if (format == ImageFormat::Tiff) return load_tiff_mask(path);
    Frame frame;
    if (auto loaded = load_image_into(frame, path); !loaded) return fail(loaded.error());
    TiffMask mask;
    mask.rows = frame.d1;
    mask.cols = frame.d2;
    mask.data.resize(frame.data.size());
    // NaN compares unequal to 0 and so counts as masked; -0.0 does not.
    std::transform(frame.data.begin(), frame.data.end(), mask.data.begin(),
                   [](double v) { return static_cast<std::uint8_t>(v != 0.0 ? 1 : 0); });
    return mask;
}

}  // namespace quelvane
