#pragma once
// VISA resource expressions, as used to find instruments: "?" any one character, "*" and "+"
// zero-or-more and one-or-more of what precedes, "[list]" / "[^list]" character classes with
// ranges, "\" a literal next character, "(exp)" grouping and "exp|exp" alternatives. So "?*"
// matches any text. Matching is case-insensitive and covers the whole resource name.
#include <QString>

namespace visa {

// Whether `resource` matches `expression`. Throws VisaError (VI_ERROR_INV_EXPR) for an
// expression that is not well formed.
bool matches(const QString& expression, const QString& resource);

}  // namespace visa
