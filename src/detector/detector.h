// A table of common area detectors: pixel size, image shape and the layout of
// their modules, from which the mask of the gaps between modules (and of the
// corners outside a round image plate) follows.
//
// Images are addressed (row, column) as everywhere in quelvane: axis 1
// (pixel1) runs along rows, axis 2 (pixel2) along columns. Module layouts are
// symmetric, so the mask is the same whichever end of the image is row 0
// (quelvane's TIFF loader hands out the last stored row first).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mask/mask.h"
#include "poni/poni.h"

namespace quelvane {

// A grid of identical modules with dead gaps between them (none at the edges).
struct ModuleLayout {
    std::size_t module_rows = 0;  // pixels of one module along axis 1
    std::size_t module_cols = 0;  // pixels of one module along axis 2
    std::size_t grid_rows = 1;    // modules along axis 1
    std::size_t grid_cols = 1;    // modules along axis 2
    std::size_t gap_rows = 0;     // dead rows between two modules stacked along axis 1
    std::size_t gap_cols = 0;     // dead columns between two modules side by side along axis 2
};

struct DetectorModel {
    std::string name;                  // display name, e.g. "Pilatus 2M"
    std::vector<std::string> aliases;  // further accepted names
    double pixel1 = 0.0;               // metres
    double pixel2 = 0.0;               // metres
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::optional<ModuleLayout> modules;  // tiled detectors
    bool round = false;                   // active area: the disc inscribed in the image (image plates)
    std::string source;                   // where the figures come from
};

// Every detector of the table, in a fixed order.
std::span<const DetectorModel> detector_table();

// The detector of a name or alias. Names match without regard to case,
// spaces, '-' and '_' ("Pilatus 2M", "pilatus2m", "PILATUS_2M").
// Error (Value): "Unknown detector: '{name}'; known detectors: {names}".
Result<const DetectorModel*> find_detector(std::string_view name);

// The mask of the detector's dead pixels: 1 in module gaps and, for a round
// active area, at pixel centres outside the disc; 0 elsewhere.
Mask detector_mask(const DetectorModel& detector);

// The number of masked pixels of detector_mask, without building it.
std::size_t detector_dead_pixels(const DetectorModel& detector);

// A PONI record with the detector's pixel sizes. Pixel sizes already in the
// record must be 0 (not given) or equal to the detector's (relative
// difference below 1e-6).
// Error (Value): "pixel sizes of the geometry ({p1}, {p2}) differ from the
// detector's ({d1}, {d2})".
Result<Poni> poni_for_detector(Poni poni, const DetectorModel& detector);

}  // namespace quelvane
