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

// One cached value (a table, or the histogram method's bins) for the last
// key built, tied to the geometry generation it was built for.
template <class Key, class Value = TableEntry>
class LutCache {
public:
    using Shared = std::shared_ptr<const Value>;

    explicit LutCache(const char* poisoned_text) : slot_(poisoned_text) {}

    // The cached value if its key and geometry generation match, else null.
    Shared find(const Key& key, std::uint64_t generation) const {
        auto r = slot_.read();
        if (r->value && r->key == key && r->generation == generation) return r->value;
        return nullptr;
    }

    // Stores a freshly built value unless an equal entry arrived meanwhile;
    // returns the value the caller should use (the cached one on a tie).
    Shared store(const Key& key, std::uint64_t generation, Shared built) {
        auto w = slot_.write();
        if (w->value && w->key == key && w->generation == generation) return w->value;
        w->key = key;
        w->generation = generation;
        w->value = std::move(built);
        builds_.fetch_add(1);
        return w->value;
    }

    void clear() { release_if([](const Slot&) { return true; }); }

    // Frees the cached value if it was built for a geometry generation older
    // than `generation` (it can never be found again).
    void release_older(std::uint64_t generation) {
        const auto older = [generation](const Slot& s) { return s.generation < generation; };
        {
            auto r = slot_.read();
            if (!r->value || !older(*r)) return;
        }
        release_if(older);
    }

    // Number of values stored so far.
    std::uint64_t builds() const noexcept { return builds_.load(); }

private:
    struct Slot {
        Key key{};
        std::uint64_t generation = 0;
        Shared value;
    };

    template <class If>
    void release_if(If&& condition) {
        Shared released;
        {
            auto w = slot_.write();
            if (!w->value || !condition(*w)) return;
            released = std::move(w->value);
            w->value = nullptr;
            w->key = Key{};
        }
        // `released` frees a large table here, outside the lock.
    }

    PoisonRwLock<Slot> slot_;
    std::atomic<std::uint64_t> builds_{0};
};

// The per-pixel bins of the histogram method for the last bin count used.
using HistogramBinCache = LutCache<std::uint64_t, HistogramBins>;

}  // namespace quelvane
