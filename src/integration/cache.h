// The two lookup-table caches of an integrator core and their keys.
//
// Each cache holds at most one table: the one of the last key built. A key
// holds every setting the table depends on except the geometry and the image
// shape; those are covered by the geometry generation stored beside the key
// (a new shape or unit rebuilds the radial array and bumps the generation), so
// a table is never applied to arrays of another shape even when two threads
// integrate images of different shapes at the same time.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "geometry/geometry.h"
#include "integration/table_entry.h"
#include "integration/locked.h"
#include "lut/csr.h"
#include "lut/histogram_bins.h"

namespace quelvane {

// Doubles of a key are compared by their bit patterns: 0.0 and -0.0 differ,
// identical NaN patterns are equal.
using BitPair = std::pair<std::uint64_t, std::uint64_t>;
inline BitPair bits_of(std::pair<double, double> p) {
    return {std::bit_cast<std::uint64_t>(p.first), std::bit_cast<std::uint64_t>(p.second)};
}
inline std::pair<double, double> doubles_of(BitPair p) {
    return {std::bit_cast<double>(p.first), std::bit_cast<double>(p.second)};
}

enum class LutVariant : std::uint8_t { Counting, PixelSplit, Supersampled };

struct Lut1dKey {
    LutVariant variant = LutVariant::PixelSplit;
    std::optional<BitPair> radial_range;  // (min, max) in the radial unit
    std::uint64_t n_points = 0;
    std::uint64_t n_ss = 0;  // Supersampled only, 0 otherwise
    RadialUnit unit = RadialUnit::TwoThetaRad;
    bool operator==(const Lut1dKey&) const = default;
};

struct Lut2dKey {
    // 0..2: Counting, PixelSplit, Supersampled over the full azimuth;
    // 3..5: the same with an azimuthal pair.
    std::uint8_t tag = 1;
    std::uint64_t n_radial = 0;
    std::uint64_t n_azimuthal = 0;
    std::uint64_t n_ss = 0;                     // tags 2 and 5, 0 otherwise
    std::optional<BitPair> azimuthal_pair;      // (origin, step), tags 3..5
    RadialUnit unit = RadialUnit::TwoThetaRad;  // compared last
    bool operator==(const Lut2dKey&) const = default;

    LutVariant variant() const noexcept { return static_cast<LutVariant>(tag % 3); }
};

using SharedLut = std::shared_ptr<const TableEntry>;

// Read access to the table built for the caller's key. It shares ownership of
// the table, so a later replacement or invalidation of the cache never changes
// or frees the table under a reader.
class LutGuard {
public:
    LutGuard(SharedLut lut, const char* empty_fault);
    const TableEntry& operator*() const noexcept { return *lut_; }
    const TableEntry* operator->() const noexcept { return lut_.get(); }
    const SharedLut& shared() const noexcept { return lut_; }

private:
    SharedLut lut_;
};

struct Lut1dGuard : LutGuard {
    explicit Lut1dGuard(SharedLut lut) : LutGuard(std::move(lut), "Lut1dGuard created without LUT being built") {}
};
struct Lut2dGuard : LutGuard {
    explicit Lut2dGuard(SharedLut lut) : LutGuard(std::move(lut), "Lut2dGuard created without LUT being built") {}
};

template <class Key>
class LutCache {
public:
    explicit LutCache(const char* poisoned_text) : slot_(poisoned_text) {}

    // The cached table if its key and geometry generation match, else null.
    SharedLut find(const Key& key, std::uint64_t generation) const {
        auto r = slot_.read();
        if (r->lut && r->key == key && r->generation == generation) return r->lut;
        return nullptr;
    }

    // Stores a freshly built table unless an equal entry arrived meanwhile;
    // returns the table the caller should use (the cached one on a tie).
    SharedLut store(const Key& key, std::uint64_t generation, SharedLut built) {
        auto w = slot_.write();
        if (w->lut && w->key == key && w->generation == generation) return w->lut;
        w->key = key;
        w->generation = generation;
        w->lut = std::move(built);
        builds_.fetch_add(1);
        return w->lut;
    }

    void clear() {
        SharedLut released;
        {
            auto w = slot_.write();
            released = std::move(w->lut);
            w->lut = nullptr;
            w->key = Key{};
        }
        // `released` frees a large table here, outside the lock.
    }

    // Frees the cached table if it was built for a geometry generation older
    // than `generation` (it can never be found again).
    void release_older(std::uint64_t generation) {
        {
            auto r = slot_.read();
            if (!r->lut || r->generation >= generation) return;
        }
        SharedLut released;
        {
            auto w = slot_.write();
            if (!w->lut || w->generation >= generation) return;
            released = std::move(w->lut);
            w->lut = nullptr;
            w->key = Key{};
        }
    }

    // Number of tables stored so far.
    std::uint64_t builds() const noexcept { return builds_.load(); }

private:
    struct Slot {
        Key key{};
        std::uint64_t generation = 0;
        SharedLut lut;
    };
    PoisonRwLock<Slot> slot_;
    std::atomic<std::uint64_t> builds_{0};
};

// The per-pixel bins of the histogram method for the last bin count used,
// tied to the geometry generation like the tables.
class HistogramBinCache {
public:
    using Shared = std::shared_ptr<const HistogramBins>;
    Shared find(std::uint64_t n_bins, std::uint64_t generation) const {
        auto r = slot_.read();
        if (r->bins && r->n_bins == n_bins && r->generation == generation) return r->bins;
        return nullptr;
    }
    Shared store(std::uint64_t n_bins, std::uint64_t generation, Shared built) {
        auto w = slot_.write();
        if (w->bins && w->n_bins == n_bins && w->generation == generation) return w->bins;
        w->n_bins = n_bins;
        w->generation = generation;
        w->bins = std::move(built);
        return w->bins;
    }
    void clear() {
        Shared released;
        {
            auto w = slot_.write();
            released = std::move(w->bins);
            w->bins = nullptr;
        }
    }
    void release_older(std::uint64_t generation) {
        {
            auto r = slot_.read();
            if (!r->bins || r->generation >= generation) return;
        }
        Shared released;
        {
            auto w = slot_.write();
            if (!w->bins || w->generation >= generation) return;
            released = std::move(w->bins);
            w->bins = nullptr;
        }
    }

private:
    struct Slot {
        std::uint64_t n_bins = 0;
        std::uint64_t generation = 0;
        Shared bins;
    };
    PoisonRwLock<Slot> slot_{"histogram bin cache lock poisoned"};
};

}  // namespace quelvane
