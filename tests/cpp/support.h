// Helpers shared by the C++ tests: the text of an internal fault, bitwise
// comparison of results (NaN patterns and signed zeros included), the names
// of parameterised cases, and a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace quelvane::test {

// The text of the Fault that `body` throws, or "<no fault>" when it returns.
inline std::string fault_text(const std::function<void()>& body) {
    try {
        body();
    } catch (const Fault& f) {
        return f.what();
    }
    return "<no fault>";
}

// Bit patterns, so that equal NaNs compare equal and 0.0 differs from -0.0.
inline std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

inline std::vector<std::uint64_t> bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(bits(v));
    return out;
}

// Bitwise equality of two arrays, naming the first element that differs.
inline void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t k = 0; k < a.size(); ++k)
        ASSERT_EQ(bits(a[k]), bits(b[k])) << what << " differs at " << k << ": " << a[k] << " vs " << b[k];
}

// Names the cases of a parameterised test by their `name` member: the name
// generator argument of INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& case_info) const {
        return std::string(case_info.param.name);
    }
};

// A fresh directory under the system's temporary directory, removed with all
// it holds when the object goes (also when a test fails part-way).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qv_test")
        : path_(std::filesystem::temp_directory_path() /
                (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    static inline int counter_ = 0;
};

}  // namespace quelvane::test
