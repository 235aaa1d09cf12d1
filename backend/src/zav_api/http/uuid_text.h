#pragma once
// Ids in paths and queries: read as UUIDs in any usual written form and
// passed on in the lower-case hyphenated form.
#include <optional>
#include <string>
#include <string_view>

namespace zav_api {

// A UUID in any usual written form (hyphenated or not, braces, "urn:uuid:",
// either case) as lower-case hyphenated text; nothing otherwise.
std::optional<std::string> normalize_uuid(std::string_view text);

}  // namespace zav_api
