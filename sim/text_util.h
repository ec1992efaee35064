#pragma once
// Small text helpers for parsing commands and formatting replies.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// printf-style formatting into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Cuts the text at every separator.
std::vector<std::string> split(const std::string& text, char separator);

std::string trim(const std::string& text);

bool is_valid_utf8(const std::string& text);

// A decimal number that fills the whole text (after trimming) and is finite.
std::optional<double> parse_number(const std::string& text);
// A decimal whole number that fills the whole text (after trimming).
std::optional<long> parse_integer(const std::string& text);

// "number" or "number unit" (one blank between), converted into the base of the unit table:
// each allowed unit maps to the factor that converts it. Without a unit the default applies.
std::optional<double> parse_quantity(const std::string& text,
                                     const std::map<std::string, double>& units);

// Shortest text of the number with at most the given decimals ("30", "12.5").
std::string compact_number(double value, int max_decimals);

// a.b.c >= x.y.z compared field by field as whole numbers; text that is not such a version
// counts as new enough.
bool version_at_least(const std::string& version, const std::string& minimum);

}  // namespace sim
