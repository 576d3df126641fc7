// The detector geometry record in the point-of-normal-incidence convention
// and its text-file reader. Metres and radians throughout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quelvane {

// The numeric fields of a Poni, in the order of the dict form.
enum class PoniField : std::uint8_t { Pixel1, Pixel2, Distance, Poni1, Poni2, Rot1, Rot2, Rot3, Wavelength };

// Where a geometry came from, kept so that a refused geometry can say how a
// field got its value ("the PONI file sets no Distance").
enum class PoniSource : std::uint8_t { Given, File, Dict };

struct Poni {
    std::string spline_file;  // stored only; no computation reads it
    double pixel1 = 0.0;      // pixel size along axis 1 (rows)
    double pixel2 = 0.0;      // pixel size along axis 2 (columns)
    double distance = 0.0;    // sample-detector distance of the untilted detector
    double poni1 = 0.0;       // point of normal incidence along axis 1, from row 0's outer edge
    double poni2 = 0.0;       // point of normal incidence along axis 2, from column 0's outer edge
    double rot1 = 0.0;
    double rot2 = 0.0;
    double rot3 = 0.0;
    double wavelength = 0.0;

    PoniSource source = PoniSource::Given;
    std::uint16_t set_fields = 0;   // bit per PoniField: set by the source
    bool pixels_from_config = false;  // File: pixel sizes read from Detector_config

    void mark_set(PoniField f) noexcept { set_fields = static_cast<std::uint16_t>(set_fields | (1u << unsigned(f))); }
    bool was_set(PoniField f) const noexcept { return (set_fields >> unsigned(f)) & 1u; }
};

// Refuses a geometry that cannot describe a detector: distance or a pixel
// size not positive and finite, a PONI offset or rotation not finite
// (checked in that order). Error (Value): "{field} is {value}: {how it was
// set} ({what it must be})", e.g. "distance is 0: the PONI file sets no
// Distance (it must be a positive, finite length in metres)". The wavelength
// is not checked here: only q units need it.
Result<void> check_geometry(const Poni& poni);

// The shortest text that reads back to the same double, laid out as Python
// shows floats but without a trailing ".0": "0", "-0.1", "0.0001", "1e-05",
// "1.5e+20", "nan", "inf".
std::string number_text(double v);

// The PONI file text of a geometry: every field at full precision (reading it
// back gives the same numbers), with a comment on the row order of images.
std::string format_poni(const Poni& poni);

// Reads a PONI file. Open failures, and a read failure before anything was
// read (a directory, for example), give "{system text} (os error {code})"; an
// unparsable numeric value gives the float parser's text. A read failure or
// invalid UTF-8 part-way ends the read quietly with what was parsed so far.
Result<Poni> read_poni_file(const std::string& path);

// Parses PONI text (the same line rules as the file reader).
Result<Poni> parse_poni_text(std::string_view text);

}  // namespace quelvane
