#pragma once
// Bearer-token checks of the loopback service.
#include <string_view>

namespace zav_api::http {

// Whether `value` (the bytes of one Authorization header) is exactly
// "Bearer " followed by `token`, compared in constant time over the bytes.
bool bearer_matches(std::string_view value, std::string_view token);

}  // namespace zav_api::http
