// What a batch does with each image, and what it produces per image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "frame/frame.h"
#include "frame/image.h"
#include "integration/core.h"

namespace quelvane::batch {

// The integration applied to every image of a batch call, chosen once from the
// call's options.
struct IntegrationJob {
    enum class Kind : std::uint8_t {
        Plain1d,     // integrate1d
        Variance1d,  // integrate1d_with_variance
        Spread1d,    // integrate1d_with_spread (errors flag passed through)
        Plain2d,     // integrate2d or integrate2d_with_range
        Variance2d,  // integrate2d_with_variance or ..._and_range
    };
    Kind kind = Kind::Plain1d;
    std::uint64_t n_radial = 0;     // n_points for the 1-D kinds
    std::uint64_t n_azimuthal = 0;  // 2-D kinds only
    bool errors = false;            // Spread1d only: also compute errors
    std::optional<AzimuthalPair> azimuthal_pair;  // 2-D kinds only
    CallOptions options;  // normalization factor, error model, 1-D sector: the same for every image
    // When set, replaces the integration above for every image (robust
    // averages, the azimuthal profile of a radial band); called by several
    // workers at once, so it must only read what it captured. Its profile
    // is 1-D or 2-D as is_2d() says.
    std::function<std::variant<std::string, Profile1d, Profile2d>(IntegratorCore&, std::span<const double>,
                                                                  std::size_t, std::size_t)>
        custom;

    static IntegrationJob one_d(std::uint64_t n_points, bool errors, bool azimuthal_std);
    static IntegrationJob two_d(std::uint64_t n_radial, std::uint64_t n_azimuthal, bool errors,
                                std::optional<AzimuthalPair> pair);
    bool is_2d() const noexcept { return kind == Kind::Plain2d || kind == Kind::Variance2d; }
};

// The result of one image: the loader's or fault's text, or the profile.
using OutcomeValue = std::variant<std::string, Profile1d, Profile2d>;

struct BatchOutcome {
    std::string name;  // file path as passed, "array[{i}]" or "iter[{i}]"
    OutcomeValue value;
    bool ok() const noexcept { return value.index() != 0; }
    const std::string& error() const { return std::get<0>(value); }
};

// Integrates one frame on the pool of the calling thread. Faults of the core
// propagate; an image without pixels gives the error text no_pixels_text.
OutcomeValue integrate_frame(IntegratorCore& core, const Frame& frame, const IntegrationJob& job);

// An image in memory the batch does not own: row-major, rows * cols values.
struct ImageView {
    std::string name;
    std::span<const double> data;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Same as integrate_frame for an image given as a view (the core's slice forms).
OutcomeValue integrate_view(IntegratorCore& core, const ImageView& image, const IntegrationJob& job);

// Loads the file into `buffer` and integrates it; a load failure gives the
// loader's text unchanged, a fault of the core gives the fault's text. Sets
// `faulted` when the core faulted.
OutcomeValue load_and_integrate(IntegratorCore& core, Frame& buffer, const std::string& path,
                                const IntegrationJob& job, bool& faulted);

// Loads the file into `buffer`, HDF5 frames through `stack`: nothing when it
// loaded, else that image's outcome (the loader's text unchanged, or a fault's
// text with `faulted` set).
std::optional<OutcomeValue> load_frame(Frame& buffer, const std::string& path, Hdf5Stack& stack,
                                       bool& faulted) noexcept;

// Integrates an HDF5 frame decoded band by band while the walk reads it (see
// Hdf5Bands), where the job, the frame's layout and the core's method allow
// it and the calling thread's pool has one thread (a wider pool decodes a
// whole frame in parallel faster); the outcome is the one load_frame and
// integrate_frame give. Nothing when it does not apply and when anything
// fails (the frame cannot be read so, or the integration throws): the caller
// then loads and integrates the frame, which reports what is wrong as always.
std::optional<OutcomeValue> integrate_in_bands(IntegratorCore& core, const std::string& path, Hdf5Stack& stack,
                                               Hdf5Bands& bands, std::vector<double>& band,
                                               const IntegrationJob& job) noexcept;

// Runs `body` (which returns an R, by default an OutcomeValue) and turns an
// exception into the error text of that outcome, setting `faulted` unless it
// is a size refused up front (std::length_error: not enough memory for this
// image).
template <class R = OutcomeValue, class F>
R outcome_or_fault(F&& body, bool& faulted) noexcept {
    try {
        return body();
    } catch (const std::length_error& e) {
        // A size refused up front (not enough memory for this image): the
        // image's error, not a fault.
        return R(std::string(e.what()));
    } catch (const std::exception& e) {
        faulted = true;
        return R(std::string(e.what()));
    } catch (...) {
        faulted = true;
        return R(std::string("unknown internal fault"));
    }
}

}  // namespace quelvane::batch
