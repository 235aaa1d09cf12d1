#pragma once
// The one e-mail address rule of the server (registration, recovery and the
// feedback service use it alike): surrounding white space trimmed, the
// address case-folded, then a local part of 1 to 64 characters from a-z,
// 0-9 and .-`!#$%&'*+/=?^_{|}~ that neither begins nor ends with a dot nor
// holds two dots in a row, an at sign, and a domain of at least two
// dot-separated labels of a-z, 0-9 and hyphens, each beginning and ending
// with a letter or digit. The whole, as sent, is 3 to 254 characters
// (counted in code points).
#include <optional>
#include <string>
#include <string_view>

namespace zav_api {

inline constexpr std::size_t EMAIL_MIN_CHARS = 3;
inline constexpr std::size_t EMAIL_MAX_CHARS = 254;
inline constexpr std::size_t EMAIL_LOCAL_MAX_CHARS = 64;

// The normalised address, or nothing when the text is not one.
std::optional<std::string> normalize_email(std::string_view text);

}  // namespace zav_api
