/*
 * Text-to-number and UTF-8 helpers. parse_float checks the whole text against a strict decimal
 * grammar and handles the sign and the inf/nan spellings itself. It leaves the digits to
 * std::from_chars, and chooses infinity or zero when that reports the value out of range.
 * trim_unicode and is_valid_utf8 both walk the text with one strict UTF-8 decoder, so a malformed
 * sequence ends trimming and fails validation.
 */
#include "common/number.h"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quelvane {
namespace {

// Setting bit 0x20 lowers each ASCII capital; as the second text is always a lower-case literal
// here, a byte matches only that letter in either case.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 code point at text[i]; returns its byte length (0 if invalid).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return len;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

Result<double> parse_float(std::string_view text) {
    if (text.empty()) return fail(Error::value("cannot parse float from empty string"));
    std::string_view body = text;
    bool negative = false;
    // The sign is removed here and applied by negation at the end, since std::from_chars accepts
    // no leading '+'.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (iequals(body, "nan")) {
        double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }
    // Grammar: digits* ('.' digits*)? with at least one digit, then (e|E sign? digits+)?
    std::size_t i = 0, n = body.size(), mantissa_digits = 0;
    while (i < n && is_digit(body[i])) ++i, ++mantissa_digits;
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && is_digit(body[i])) ++i, ++mantissa_digits;
    }
    // Refuses texts with no digit before the exponent, such as ".", "e5" or a doubled sign as in
    // "+-1".
    if (mantissa_digits == 0) return fail(Error::value("invalid float literal"));
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return fail(Error::value("invalid float literal"));
    }
    // Anything left over, as in "1.5 " or "0x10", refuses the text, so from_chars only sees text
    // it can take whole.
    if (i != n) return fail(Error::value("invalid float literal"));
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + n, value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports overflow/underflow without a value; mirror IEEE rounding.
        bool huge = false;
        auto epos = body.find_first_of("eE");
        std::string_view mant = body.substr(0, epos);
        long long exp10 = 0;
        if (epos != std::string_view::npos) {
            std::string_view e = body.substr(epos + 1);
            bool eneg = !e.empty() && e.front() == '-';
            if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
            // Each exponent digit is added with the running value capped at 1000000, so a long
            // digit string cannot overflow long long.
            for (char c : e) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1000000);
            if (eneg) exp10 = -exp10;
        }
        auto first = mant.find_first_not_of("0.");
        if (first != std::string_view::npos) {
            auto dot = mant.find('.');
            long long int_digits = static_cast<long long>(dot == std::string_view::npos ? mant.size() : dot);
            // magnitude places the first significant digit relative to the decimal point, and with
            // exp10 it decides the side. Example: "1e400" gives 1 + 400 > 0, so infinity; "1e-400"
            // gives 1 - 400, so zero.
            long long magnitude = (static_cast<long long>(first) < int_digits)
                                      ? int_digits - static_cast<long long>(first)
                                      : -(static_cast<long long>(first) - int_digits);
            huge = magnitude + exp10 > 0;
        }
        // An underflow gives +0.0 here, which the final negation turns into -0.0 for a text with
        // '-'.
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != body.data() + n) {
        return fail(Error::value("invalid float literal"));
    }
    return negative ? -value : value;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        std::size_t len = decode_utf8(text, start, cp);
        // Stops at the first byte that does not start a valid code point, or at the first
        // non-space.
        if (len == 0 || !is_unicode_space(cp)) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the previous code point.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        char32_t cp;
        std::size_t len = decode_utf8(text, k, cp);
        // Stray continuation bytes make k + len differ from end, and trimming stops instead of
        // cutting into them. Example: "a" C2 A0 steps back to k = 1, decodes U+00A0 ending at 3,
        // and leaves end = 1.
        if (len == 0 || k + len != end || !is_unicode_space(cp)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string format_general(double v) {
    char text[32];
    // Any double in this form, such as "-1.79769e+308", "inf" or "nan", fits in the 32-byte
    // buffer.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace quelvane
