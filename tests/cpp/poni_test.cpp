// PONI text reader and the shared float syntax.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "common/number.h"
#include "poni/poni.h"
#include "support.h"

namespace quelvane {
namespace {

using namespace test;

// Readable test names for table cases.
template <class T>
std::string indexed(const ::testing::TestParamInfo<T>& info) {
    // Cases are named case0, case1 and so on by their position in the Values list.
    return "case" + std::to_string(info.index);
}

struct FloatCase {
    const char* text;
    double expected;  // NaN means "expect NaN"
};

class FloatAccepts : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatAccepts, Parses) {
    auto r = parse_float(GetParam().text);
    ASSERT_TRUE(r.has_value()) << GetParam().text << ": " << r.error().text;
    // NaN never compares equal, so a NaN expectation is checked with isnan.
    if (std::isnan(GetParam().expected))
        EXPECT_TRUE(std::isnan(*r));
    else
        EXPECT_EQ(*r, GetParam().expected);
}

// Leading and trailing dots, an explicit plus sign and spelled-out infinities are accepted;
// "1e400" overflows to infinity and "1e-400" underflows to zero instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Syntax, FloatAccepts,
    ::testing::Values(FloatCase{"0.1", 0.1}, FloatCase{"+2", 2.0}, FloatCase{"-2.5e-3", -2.5e-3},
                      FloatCase{"1.", 1.0}, FloatCase{".5", 0.5}, FloatCase{"7.5E-05", 7.5e-05},
                      FloatCase{"inf", INFINITY}, FloatCase{"-Infinity", -INFINITY},
                      FloatCase{"NaN", std::numeric_limits<double>::quiet_NaN()},
                      FloatCase{"1e400", INFINITY}, FloatCase{"1e-400", 0.0}),
    indexed<FloatCase>);

struct RejectCase {
    const char* text;
    const char* message;
};

class FloatRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(FloatRejects, WithParserText) {
    auto r = parse_float(GetParam().text);
    ASSERT_FALSE(r.has_value()) << GetParam().text;
    EXPECT_EQ(r.error().text, GetParam().message);
}

// Only the empty string has its own message; surrounding spaces, a hex prefix, a doubled sign, a
// bare exponent and a cut-off "infinity" all give the generic one.
INSTANTIATE_TEST_SUITE_P(
    Syntax, FloatRejects,
    ::testing::Values(RejectCase{"", "cannot parse float from empty string"},
                      RejectCase{"abc", "invalid float literal"}, RejectCase{".", "invalid float literal"},
                      RejectCase{"1e", "invalid float literal"}, RejectCase{" 1", "invalid float literal"},
                      RejectCase{"1 ", "invalid float literal"}, RejectCase{"0x10", "invalid float literal"},
                      RejectCase{"--1", "invalid float literal"}, RejectCase{"infinit", "invalid float literal"}),
    indexed<RejectCase>);

TEST(PoniText, SingleKeyLeavesOthersAtZero) {
    // A single key sets only its own field; every other field keeps its zero default.
    auto p = parse_poni_text("Distance: 0.1\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->distance, 0.1);
    EXPECT_EQ(p->poni1, 0.0);
    EXPECT_EQ(p->pixel1, 0.0);
    EXPECT_EQ(p->wavelength, 0.0);
}

TEST(PoniText, LineRules) {
    auto p = parse_poni_text(
        "# Distance: 5\n"         // comment: skipped
        "Distance:0.2\r\n"        // no spaces, CRLF
        "  Poni1 :  0.01  \n"     // spaces around key and value
        "distance: 9\n"           // keys are case-sensitive
        " # Poni2: 7\n"           // not a comment, but its key matches nothing
        "Rot1: 0.5\n"
        "Rot1: 0.25\n"            // the later value wins
        "SplineFile: /tmp/a:b \n"  // value keeps its inner colon
        "Wavelength: 1e-10");     // last line without terminator
    ASSERT_TRUE(p);
    EXPECT_EQ(p->distance, 0.2);
    EXPECT_EQ(p->poni1, 0.01);
    // A line starting with a space before "#" is not skipped as a comment, but its key matches
    // nothing, so poni2 stays 0.
    EXPECT_EQ(p->poni2, 0.0);
    EXPECT_EQ(p->rot1, 0.25);
    // The split is at the first colon only, and the trailing space is trimmed from the value.
    EXPECT_EQ(p->spline_file, "/tmp/a:b");
    EXPECT_EQ(p->wavelength, 1e-10);
}

TEST(PoniText, ByteOrderMarkIsPartOfTheFirstKey) {
    // The byte order mark stays in front of the first key, so that key fails to match and distance
    // stays 0, while the next line reads as usual.
    auto p = parse_poni_text("\xEF\xBB\xBF" "Distance: 0.3\nPoni1: 0.1\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->distance, 0.0);
    EXPECT_EQ(p->poni1, 0.1);
}

TEST(PoniText, InvalidUtf8StopsQuietly) {
    // Reading stops at the invalid byte without an error: Distance before it is kept, and neither
    // Poni1 nor the later Poni2 is set.
    auto p = parse_poni_text("Distance: 0.3\nPoni1: \xff\nPoni2: 0.2\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->distance, 0.3);
    EXPECT_EQ(p->poni1, 0.0);
    EXPECT_EQ(p->poni2, 0.0);
}

struct BadValueCase {
    const char* text;
    const char* message;
};

class PoniBadValue : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(PoniBadValue, StopsTheRead) {
    auto p = parse_poni_text(GetParam().text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PoniBadValue,
    ::testing::Values(BadValueCase{"Distance\n", "cannot parse float from empty string"},
                      BadValueCase{"Distance: abc\n", "invalid float literal"},
                      BadValueCase{"Detector_config: {\"pixel1\": x}\n", "invalid float literal"}),
    indexed<BadValueCase>);

struct ConfigCase {
    const char* text;
    double pixel1, pixel2;
};

class DetectorConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(DetectorConfig, PixelSizes) {
    auto p = parse_poni_text(GetParam().text);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->pixel1, GetParam().pixel1);
    EXPECT_EQ(p->pixel2, GetParam().pixel2);
}

// A Detector_config sets both pixel sizes, zero for any it lacks; the last three cases show that a
// value under two bytes, or one framed by multi-byte characters, counts as empty and still clears
// an earlier PixelSize1.
INSTANTIATE_TEST_SUITE_P(
    Grammar, DetectorConfig,
    ::testing::Values(
        ConfigCase{"Detector_config: {\"pixel1\": 7.5e-05, \"pixel2\": 7.5e-05, \"max_shape\": [1065, 1030]}\n",
                   7.5e-05, 7.5e-05},
        // A config without pixel1 resets it even after an earlier PixelSize1.
        ConfigCase{"PixelSize1: 1e-4\nDetector_config: {\"pixel2\": 2e-4}\n", 0.0, 2e-4},
        // PixelSize lines after the config override it.
        ConfigCase{"Detector_config: {\"pixel1\": 1e-4, \"pixel2\": 1e-4}\nPixelSize2: 3e-4\n", 1e-4, 3e-4},
        // Values too short or not framed by one-byte delimiters are an empty configuration.
        ConfigCase{"PixelSize1: 1e-4\nDetector_config: {\n", 0.0, 0.0},
        ConfigCase{"PixelSize1: 1e-4\nDetector_config:\n", 0.0, 0.0},
        ConfigCase{"Detector_config: \xC3\xA9\"pixel1\": 1e-4\xC3\xA9\n", 0.0, 0.0}),
    indexed<ConfigCase>);

TEST(PoniFile, MissingFileGivesOsErrorText) {
    // The error text is the operating system's message followed by its error code.
    auto p = read_poni_file("/nonexistent-dir/x.poni");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, "No such file or directory (os error 2)");
}

TEST(PoniFile, ReadsThroughTheBuffer) {
    // Longer than the 8 KiB buffer so lines straddle buffer boundaries.
    std::string path = ::testing::TempDir() + "/long.poni";
    {
        // 2000 padding lines of at least 17 bytes make the file far longer than 8 KiB before the
        // two keys.
        std::ofstream out(path);
        for (int i = 0; i < 2000; ++i) out << "# padding line " << i << "\n";
        out << "Distance: 0.125\nWavelength: 1.5e-10\n";
    }
    auto p = read_poni_file(path);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->distance, 0.125);
    EXPECT_EQ(p->wavelength, 1.5e-10);
    std::remove(path.c_str());
}

// Numbers are written the way Python shows floats (without a trailing ".0")
// and read back bit for bit, whatever their magnitude.
TEST(PoniNumbers, TextLayout) {
    // Fixed notation holds from 1e-4 up to 1e15; outside it the exponent is signed and padded to
    // two digits, as in 1e-05 and 1e+16.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},        {-0.0, "-0"},       {0.1, "0.1"},       {-0.1, "-0.1"},    {1e-4, "0.0001"},
        {1e-5, "1e-05"},   {1.5e-7, "1.5e-07"}, {123.25, "123.25"}, {1e16, "1e+16"},   {1e15, "1000000000000000"},
        {2.5e300, "2.5e+300"}, {5e-324, "5e-324"}, {std::nan(""), "nan"}, {-INFINITY, "-inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(number_text(value), text);
}

TEST(PoniNumbers, RoundTripExactly) {
    // A fixed seed keeps runs repeatable; bit-casting random words reaches every exponent,
    // including subnormals, and only finite values are checked.
    std::mt19937_64 random_bits(20240613);
    for (int i = 0; i < 200000; ++i) {
        const double v = std::bit_cast<double>(random_bits());
        if (!std::isfinite(v)) continue;
        auto back = parse_float(number_text(v));
        ASSERT_TRUE(back.has_value()) << number_text(v);
        // Comparing bit patterns catches differences that == hides, such as 0 against -0.
        ASSERT_EQ(bits(*back), bits(v)) << number_text(v);
    }
}

TEST(PoniGeometry, FormatReadsBackAndRefusalsNameHowAFieldWasSet) {
    Poni poni;
    poni.pixel1 = 7.5e-5;
    poni.pixel2 = 1.72e-4;
    // Sixteen significant digits and a tiny negative poni1 test that formatting keeps every bit.
    poni.distance = 0.1234567890123456;
    poni.poni1 = -1e-20;
    poni.rot3 = 3.141592653589793;
    poni.wavelength = 6.1992e-11;
    // format_poni output must read back through parse_poni_text to the same bits for each field
    // below.
    auto back = parse_poni_text(format_poni(poni));
    ASSERT_TRUE(back.has_value());
    for (auto field : {&Poni::pixel1, &Poni::pixel2, &Poni::distance, &Poni::poni1, &Poni::poni2, &Poni::rot1,
                       &Poni::rot2, &Poni::rot3, &Poni::wavelength})
        EXPECT_EQ(bits((*back).*field), bits(poni.*field));
    EXPECT_TRUE(check_geometry(*back).has_value());

    // The misspelled key matches nothing, so distance stays 0 and check_geometry refuses it as
    // never set.
    auto typo = parse_poni_text("Distnce: 0.1\nPixelSize1: 1e-4\nPixelSize2: 1e-4\n");
    ASSERT_TRUE(typo.has_value());
    EXPECT_EQ(check_geometry(*typo).error().text,
              "distance is 0: the PONI file sets no Distance (it must be a positive, finite length in metres)");
    // A Detector_config replaces pixel sizes read before it.
    auto config = parse_poni_text("Distance: 0.1\nPixelSize1: 1e-4\nPixelSize2: 1e-4\nDetector_config: {\"pixel2\": 1e-4}\n");
    ASSERT_TRUE(config.has_value());
    // The config lacks pixel1 and resets it to 0, so the refusal names both ways the field could
    // have been set.
    EXPECT_EQ(check_geometry(*config).error().text,
              "pixel1 is 0: the PONI file sets neither PixelSize1 nor a Detector_config \"pixel1\" (it must be a "
              "positive, finite length in metres)");
    Poni given = poni;
    // A value set in code rather than read from a file is reported "as given".
    given.rot1 = NAN;
    EXPECT_EQ(check_geometry(given).error().text, "rot1 is nan: as given (it must be a finite number)");
}

}  // namespace
}  // namespace quelvane
