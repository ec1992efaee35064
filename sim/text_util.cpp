/*
 * Turns command text into checked values and values into reply text. The parsers report bad input
 * as an empty optional instead of throwing, and they build on one another: trim() runs before a
 * number is read, parse_quantity() relies on parse_number(), and version_at_least() on split() and
 * parse_integer().
 */
#include "sim/text_util.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The measuring call uses up the argument list it is given, so it gets a copy and args stays
    // fresh for the real write.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    va_end(args);
    return out;
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool is_valid_utf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        unsigned int cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n) return false;  // sequence cut off
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static const unsigned int kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin rejects overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte sequence
        // must reach. Surrogates and values past 10FFFF are refused too. E2 82 AC passes as 20AC.
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

std::optional<double> parse_number(const std::string& text) {
    const std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod leaves errno alone on success, so it is cleared first; an overflow such as "1e400"
    // then shows up as ERANGE.
    errno = 0;
    const double value = std::strtod(t.c_str(), &end);
    if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(value)) return std::nullopt;
    // strtod also takes hexadecimal, "inf" and "nan"; a command carries plain decimals only.
    if (t.find_first_not_of("+-0123456789.eE") != std::string::npos) return std::nullopt;
    return value;
}

std::optional<long> parse_integer(const std::string& text) {
    const std::string t = trim(text);
    if (t.empty() || t.find_first_not_of("+-0123456789") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(t.c_str(), &end, 10);
    if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_quantity(const std::string& text,
                                     const std::map<std::string, double>& units) {
    const std::string t = trim(text);
    // Only the first blank splits: "250 ms" with a factor of 0.001 for "ms" gives 0.25, while a
    // second blank would become part of the unit looked up. A bare number looks up the empty unit,
    // so the table needs an entry for it.
    const size_t blank = t.find(' ');
    const std::string number = t.substr(0, blank);
    const std::string unit = blank == std::string::npos ? std::string() : t.substr(blank + 1);
    const auto value = parse_number(number);
    if (!value) return std::nullopt;
    const auto factor = units.find(unit);
    if (factor == units.end()) return std::nullopt;
    return *value * factor->second;
}

std::string compact_number(double value, int max_decimals) {
    std::string text = format("%.*f", max_decimals, value);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // A small negative value can round to zero: -0.001 with two decimals goes from "-0.00" to "-0"
    // to "0".
    if (text == "-0") text = "0";
    return text;
}

bool version_at_least(const std::string& version, const std::string& minimum) {
    const auto have = split(version, '.');
    const auto need = split(minimum, '.');
    for (size_t i = 0; i < have.size() && i < need.size(); ++i) {
        const auto a = parse_integer(have[i]);
        const auto b = parse_integer(need[i]);
        if (!a || !b) return true;
        // The first differing field decides, by number and not by text: 2.10 is newer than 2.9
        // because 10 > 9.
        if (*a != *b) return *a > *b;
    }
    return true;
}

}  // namespace sim
