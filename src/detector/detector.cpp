/*
 * Builds a fixed table of detector models once and answers lookups and derived values from it. A
 * tiled detector gets its image shape from a grid of modules and the gaps between them, and the
 * same layout later marks the gap rows and columns dead. Round image plates instead mark the
 * pixels outside the inscribed disc. Lookups compare names after folding case and separators, and
 * the PONI helper copies the table's pixel sizes into a geometry record.
 */
#include "detector/detector.h"

#include <cctype>
#include <cmath>

#include "common/number.h"

namespace quelvane {
namespace {

// Published module figures (manufacturers' data sheets; the sources are in
// docs/api/detectors.md). Modules are given as rows x columns of pixels;
// gaps count dead pixels between neighbouring modules.
constexpr double kPilatusPixel = 172e-6;
// In field order: module rows and columns, grid rows and columns (overwritten by tiled), then gap
// rows and gap columns.
constexpr ModuleLayout kPilatusModule{195, 487, 1, 1, 17, 7};
constexpr double kEigerPixel = 75e-6;
constexpr ModuleLayout kEigerModule{514, 1030, 1, 1, 37, 10};
constexpr ModuleLayout kEiger2Module{512, 1028, 1, 1, 38, 12};
// Rayonix MX tiles: 75 mm per fibre-optic taper, 1024 pixels per tile in the
// standard 2 x 2 binned read-out: 75 mm / 1024 = 73.2421875 um.
constexpr double kRayonixBinnedPixel = 75e-3 / 1024.0;

const char* const kPilatusSource =
    "Dectris PILATUS data sheet: module 487 x 195 pixels (columns x rows) of 172 um; gaps of 7 pixels "
    "between modules side by side and 17 pixels between modules stacked";
const char* const kEigerSource =
    "Dectris EIGER X data sheet: module 1030 x 514 pixels (columns x rows) of 75 um; gaps of 10 pixels "
    "between modules side by side and 37 pixels between modules stacked";
const char* const kEiger2Source =
    "Dectris EIGER2 X data sheet: module 1028 x 512 pixels (columns x rows) of 75 um; gaps of 12 pixels "
    "between modules side by side and 38 pixels between modules stacked";

DetectorModel tiled(std::string name, std::vector<std::string> aliases, double pixel, ModuleLayout module,
                   std::size_t grid_rows, std::size_t grid_cols, const char* source) {
    module.grid_rows = grid_rows;
    module.grid_cols = grid_cols;
    DetectorModel d;
    d.name = std::move(name);
    d.aliases = std::move(aliases);
    d.pixel1 = d.pixel2 = pixel;
    // The shape is the modules plus the gaps between them, with none at the edges. Example,
    // Pilatus 2M on an 8 x 3 grid: rows = 8 * 195 + 7 * 17 = 1679, cols = 3 * 487 + 2 * 7 = 1475.
    // The grid must be at least 1 x 1, which every call passes.
    d.rows = grid_rows * module.module_rows + (grid_rows - 1) * module.gap_rows;
    d.cols = grid_cols * module.module_cols + (grid_cols - 1) * module.gap_cols;
    d.modules = module;
    d.source = source;
    return d;
}

// A single panel or plate has no module layout, so only the round flag can mask its pixels.
DetectorModel plain(std::string name, std::vector<std::string> aliases, double pixel, std::size_t rows,
                   std::size_t cols, bool round, const char* source) {
    DetectorModel d;
    d.name = std::move(name);
    d.aliases = std::move(aliases);
    d.pixel1 = d.pixel2 = pixel;
    d.rows = rows;
    d.cols = cols;
    d.round = round;
    d.source = source;
    return d;
}

// The order here is the order of detector_table and of the names in find_detector's error, and the
// first match wins a lookup.
std::vector<DetectorModel> build_table() {
    std::vector<DetectorModel> t;
    const auto pilatus = [&](const char* size, std::size_t gr, std::size_t gc) {
        const std::string s = size;
        t.push_back(tiled("Pilatus " + s, {"Pilatus3 " + s, "Pilatus3 X " + s, "Pilatus3 S " + s}, kPilatusPixel,
                          kPilatusModule, gr, gc, kPilatusSource));
    };
    pilatus("100K", 1, 1);
    pilatus("200K", 2, 1);
    pilatus("300K", 3, 1);
    pilatus("300K-W", 1, 3);
    pilatus("1M", 5, 2);
    pilatus("2M", 8, 3);
    pilatus("6M", 12, 5);
    const auto eiger = [&](const char* family, const ModuleLayout& module, const char* source, const char* size,
                           std::size_t gr, std::size_t gc) {
        const std::string f = family, s = size;
        t.push_back(tiled(f + " " + s, {f + " X " + s, f + " CdTe " + s, f + " R " + s, f + " S " + s}, kEigerPixel,
                          module, gr, gc, source));
    };
    // Both families share kEigerPixel and the size steps; only the module figures and the source
    // text differ.
    for (const char* family : {"Eiger", "Eiger2"}) {
        const bool two = std::string(family) == "Eiger2";
        const ModuleLayout& module = two ? kEiger2Module : kEigerModule;
        const char* source = two ? kEiger2Source : kEigerSource;
        eiger(family, module, source, "500K", 1, 1);
        eiger(family, module, source, "1M", 2, 1);
        eiger(family, module, source, "4M", 4, 2);
        eiger(family, module, source, "9M", 6, 3);
        eiger(family, module, source, "16M", 8, 4);
    }
    t.push_back(plain("PerkinElmer XRD 1621", {"XRD 1621", "XRD1621", "PerkinElmer"}, 200e-6, 2048, 2048, false,
                      "PerkinElmer XRD 1621 data sheet: 2048 x 2048 pixels of 200 um (409.6 mm square), one "
                      "amorphous-silicon panel without gaps"));
    t.push_back(plain("Mar345", {"Mar345 3450", "Mar 345"}, 100e-6, 3450, 3450, true,
                      "marXperts mar345 data sheet: image plate of 345 mm diameter read at 100 um, 3450 x 3450 "
                      "pixels; corners outside the plate are masked"));
    t.push_back(plain("Mar345 2300", {}, 150e-6, 2300, 2300, true,
                      "marXperts mar345 data sheet: image plate of 345 mm diameter read at 150 um, 2300 x 2300 "
                      "pixels; corners outside the plate are masked"));
    t.push_back(plain("Rayonix MX225", {"MX225", "Rayonix"}, kRayonixBinnedPixel, 3072, 3072, false,
                      "Rayonix MX225 data sheet: 225 mm square active area, 3 x 3 fibre-optic tapered CCDs, "
                      "3072 x 3072 pixels in the standard 2 x 2 binned read-out (73.24 um); the tapers join "
                      "without dead rows"));
    t.push_back(plain("Rayonix MX300", {"MX300"}, kRayonixBinnedPixel, 4096, 4096, false,
                      "Rayonix MX300 data sheet: 300 mm square active area, 4 x 4 fibre-optic tapered CCDs, "
                      "4096 x 4096 pixels in the standard 2 x 2 binned read-out (73.24 um); the tapers join "
                      "without dead rows"));
    return t;
}

// Example: "PILATUS_2M" and "Pilatus 2M" both fold to "pilatus2m".
std::string folded(std::string_view name) {
    std::string out;
    for (const char ch : name) {
        if (ch == ' ' || ch == '-' || ch == '_') continue;
        // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// Module gaps along one axis: true for the dead positions.
std::vector<bool> dead_along(std::size_t n, std::size_t module, std::size_t gap) {
    std::vector<bool> dead(n, false);
    if (gap == 0) return dead;
    // Positions repeat with period module + gap, and the last gap positions of each period are
    // dead. Example, Pilatus rows: the period is 212, so rows 195 to 211 are dead, and row 1678
    // (1678 % 212 = 194) is live.
    for (std::size_t i = 0; i < n; ++i) dead[i] = i % (module + gap) >= module;
    return dead;
}

// Pixel (r, c) lies outside the disc inscribed in the image: its centre is
// farther than half the image width from the image centre.
bool outside_disc(const DetectorModel& d, std::size_t r, std::size_t c) {
    // Pixel centres sit at integer coordinates, so the image centre is at (rows - 1) / 2. Example,
    // Mar345 3450: centre 1724.5, radius 1725; pixel (0, 0) gives 5947800.5 > 2975625, outside,
    // while pixel (0, 1724) gives 2973900.5, inside.
    const double cr = 0.5 * static_cast<double>(d.rows - 1), cc = 0.5 * static_cast<double>(d.cols - 1);
    const double radius = 0.5 * static_cast<double>(std::min(d.rows, d.cols));
    const double dr = static_cast<double>(r) - cr, dc = static_cast<double>(c) - cc;
    return dr * dr + dc * dc > radius * radius;
}

}  // namespace

std::span<const DetectorModel> detector_table() {
    // The table is built on the first call only (local static initialisation is thread-safe) and
    // kept for the program's life, so the pointers find_detector returns stay valid.
    static const std::vector<DetectorModel> table = build_table();
    return table;
}

Result<const DetectorModel*> find_detector(std::string_view name) {
    const std::string key = folded(name);
    std::string names;
    for (const DetectorModel& d : detector_table()) {
        if (folded(d.name) == key) return &d;
        for (const std::string& alias : d.aliases)
            if (folded(alias) == key) return &d;
        // Names are collected only while nothing has matched, so the error lists every display
        // name in table order.
        names += (names.empty() ? "" : ", ") + d.name;
    }
    return fail(Error::value("Unknown detector: '" + std::string(name) + "'; known detectors: " + names));
}

Mask detector_mask(const DetectorModel& d) {
    Mask mask;
    mask.rows = d.rows;
    mask.cols = d.cols;
    // Row-major with index r * cols + c, and every pixel live before the gap and disc passes mark
    // pixels dead.
    mask.data.assign(d.rows * d.cols, 0);
    if (d.modules) {
        const ModuleLayout& m = *d.modules;
        const std::vector<bool> dead_row = dead_along(d.rows, m.module_rows, m.gap_rows);
        const std::vector<bool> dead_col = dead_along(d.cols, m.module_cols, m.gap_cols);
        for (std::size_t r = 0; r < d.rows; ++r)
            for (std::size_t c = 0; c < d.cols; ++c)
                if (dead_row[r] || dead_col[c]) mask.data[r * d.cols + c] = 1;
    }
    if (d.round)
        for (std::size_t r = 0; r < d.rows; ++r)
            for (std::size_t c = 0; c < d.cols; ++c)
                if (outside_disc(d, r, c)) mask.data[r * d.cols + c] = 1;
    return mask;
}

std::size_t detector_dead_pixels(const DetectorModel& d) {
    std::size_t dead = 0;
    if (d.modules) {
        const ModuleLayout& m = *d.modules;
        const std::size_t live_rows = m.grid_rows * m.module_rows, live_cols = m.grid_cols * m.module_cols;
        // Every pixel outside the grid of module pixels is a gap pixel, counted once even where a
        // gap row crosses a gap column, as in the mask. Example, Pilatus 2M: 1679 * 1475 - 1560 *
        // 1461 = 197365.
        dead += d.rows * d.cols - live_rows * live_cols;
    }
    if (d.round)
        for (std::size_t r = 0; r < d.rows; ++r)
            for (std::size_t c = 0; c < d.cols; ++c) dead += outside_disc(d, r, c) ? 1 : 0;
    return dead;
}

Result<Poni> poni_for_detector(Poni poni, const DetectorModel& d) {
    const auto differs = [](double given, double expected) {
        // 0 means the record gave no size. The test is written so that a NaN size compares false
        // and counts as differing. Example: 172.0001e-6 against 172e-6 differs by 1e-10, within
        // 1.72e-10, so it passes.
        return given != 0.0 && !(std::fabs(given - expected) <= 1e-6 * expected);
    };
    if (differs(poni.pixel1, d.pixel1) || differs(poni.pixel2, d.pixel2))
        return fail(Error::value("pixel sizes of the geometry (" + format_general(poni.pixel1) + ", " +
                                 format_general(poni.pixel2) + ") differ from the detector's (" +
                                 format_general(d.pixel1) + ", " + format_general(d.pixel2) + ")"));
    // The table's values replace the given ones even when these agree only within the tolerance.
    poni.pixel1 = d.pixel1;
    poni.pixel2 = d.pixel2;
    return poni;
}

}  // namespace quelvane
