// The per-sample passes of sigma clipping over one bin's samples.
//
// A round tests every kept sample against the bin's centre and moves the
// samples that stay down in their order (a stable compaction in place);
// with `fill` it also writes the bucket of value of every kept sample, from
// which the next round's value buckets are summed and its median's bucket
// copied out. The passes form no sums: the caller adds the samples up
// afterwards in their order, for several bins at once (a bin's additions
// each wait on the one before, and chains of different bins overlap).
//
// Each has a portable loop and, where the processor has them, 64-byte vector
// instructions (16 samples per step, checked once at run time); both give
// the same samples, bucket indices and copies: the tests and the bucket
// index are the same element-wise IEEE operations in double precision.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelvane::clip {

// A sample as the clipping stores it: value, weight in the mean, pixel share
// and Poisson variance share, in single precision.
struct Sample4 {
    float x, cw, w, v;
};

// Which loops run: the vector ones where the processor has them (Best), or
// the portable ones (to compare both in tests).
enum class Path { Best, Portable };

// Whether the vector loops run on this processor: 64-byte vectors with their
// byte, double-word and quadword forms and popcnt (checked once). The
// windowed clipping's loops (robust_window_clip.cpp) and the windowed
// quantile walk's sorting (robust_window_sort.cpp) need the same.
bool wide_available() noexcept;

// For the vector loops that compress samples out of 64-byte vectors (a
// sample is two 64-bit lanes): the quadword mask of the samples a 4-bit
// sample mask selects.
inline constexpr unsigned char kSamplePairs[16] = {0x00, 0x03, 0x0c, 0x0f, 0x30, 0x33, 0x3c, 0x3f,
                                                   0xc0, 0xc3, 0xcc, 0xcf, 0xf0, 0xf3, 0xfc, 0xff};

// The bucket of value x: min(max((x - lo) inv_width, 0), last), truncated
// (not-a-number to 0; `last` < 256).
struct BucketLayout {
    double lo = 0.0, inv_width = 0.0, last = 0.0;
};

struct RejectPass {
    Sample4* s = nullptr;
    std::size_t n = 0;
    // Rejected: Poisson (x - m)^2 cw > level w; azimuthal (x - m)^2 > level
    // (x, cw, w in double precision; a not-a-number level rejects nothing).
    double m = 0.0, level = 0.0;
    bool azimuthal = false;
    // With `fill`: the bucket of the j-th kept sample in k_out[j] (n bytes).
    bool fill = false;
    BucketLayout layout;
    std::uint8_t* k_out = nullptr;
    // Progress: samples tested, kept.
    std::size_t i = 0, kept = 0;
};

// Runs the pass to its end. Where nothing is kept no sample is moved.
void reject(RejectPass& p, Path path = Path::Best) noexcept;

// Copies the samples i of s[0, n) with k[i] == bucket to `out`, in their
// order; returns their number. `out` has room for n samples, `at` (scratch)
// for n + 16 positions.
std::size_t copy_bucket(const Sample4* s, const std::uint8_t* k, std::size_t n, std::uint8_t bucket, Sample4* out,
                        std::uint32_t* at, Path path = Path::Best) noexcept;

// The sums of four bins' samples s[g][from, to), in step: for each g, in
// the order of the samples, W += cw, S += cw x and with `final` V += v,
// shares += w, with `lo_hi` lowest = min(lowest, x), highest = max(highest,
// x) (as std::min, std::max), with `fill` weight[g][j % 4][k[g][j]] += cw.
struct FourStreams {
    const Sample4* s[4] = {};
    const std::uint8_t* k[4] = {};
    double (*weight[4])[128] = {};
    double W[4] = {}, S[4] = {}, V[4] = {}, shares[4] = {}, lowest[4] = {}, highest[4] = {};
};

// Runs the sums and returns true where the vector instructions are there
// (one bin per lane: each bin's additions are those of the scalar loop, in
// its order; `fill` with neither `final` nor `lo_hi`); else returns false
// and leaves them to the caller.
bool add_four(FourStreams& f, std::size_t from, std::size_t to, bool fill, bool final, bool lo_hi,
              bool prefetch) noexcept;

// The spread sums of four bins' samples s[g][from, to), in step, in the
// order of the samples: with `squares` Q[g] += cw cw and P[g] += w, else
// Q[g] += cw (d d) with d = x - mean[g] (x, cw, w in double precision).
// Returns false, leaving them to the caller, without the vector instructions.
bool spread_four(const Sample4* const* s, const double* mean, double* Q, double* P, std::size_t from, std::size_t to,
                 bool squares) noexcept;

}  // namespace quelvane::clip
