// Calibrants: a reference powder known by its name and lattice-plane spacings,
// the reader of `.D` d-spacing files, and Bragg's law.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quelvane {

// Ring k of a calibrant is d_spacings[k]; ring 0 has the largest spacing and
// therefore the smallest scattering angle.
struct Calibrant {
    std::string name;
    std::vector<double> d_spacings;  // Ångström, descending
};

// Reads a `.D` file: the first number of every non-comment line, keeping the
// positive ones, sorted descending; the name is the file stem. Errors (kind Os):
// "I/O error: {error}", "could not parse d-spacing on line {n}: {line}",
// "no d-spacing entries found in file".
Result<Calibrant> read_calibrant_file(const std::string& path);

// The parsing step of read_calibrant_file on text already read and checked
// to be UTF-8 (no name is derived).
Result<std::vector<double>> parse_d_spacing_text(std::string_view text);

// The name a calibrant file gets from its path: the stem of the final
// component, or "calibrant" when there is none.
std::string calibrant_name_from_path(std::string_view path);

// Uses the values unchanged (no filtering) and sorts them descending.
Calibrant calibrant_from_d_spacings(std::string name, std::vector<double> d);

// Stable descending sort (NaN values are placed last).
void sort_descending(std::vector<double>& values);

// Bragg's law: 2θ = 2·asin(λ / 2d) with λ in Ångström; no angle when the
// argument lies outside [-1, 1] or is not a number.
std::optional<double> bragg_two_theta(double d_spacing, double wavelength_m);
std::vector<std::optional<double>> bragg_two_theta_all(std::span<const double> d_spacings, double wavelength_m);

}  // namespace quelvane
