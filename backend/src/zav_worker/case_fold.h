#pragma once
// Unicode text comparisons that file names and column names need.
#include <optional>
#include <string>
#include <string_view>

namespace zav_worker {

// The full Unicode case folding of a UTF-8 text (as Python's str.casefold:
// "Straße" and "STRASSE" fold alike), or nothing when the text is not valid
// UTF-8.
std::optional<std::string> case_folded(std::string_view utf8);

}  // namespace zav_worker
