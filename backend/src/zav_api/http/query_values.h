#pragma once
// Numbers in a request's query: decimal text with an optional leading "+",
// checked against the route's bounds. Anything else is HttpError 422
// "invalid_request".
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "zav_api/http/message.h"

namespace zav_api::http {

// A whole number within [low, high]; `fallback` when the parameter is absent
// (required when there is none).
std::int64_t whole_query(const Request& request, std::string_view name, std::int64_t low, std::int64_t high,
                         std::optional<std::int64_t> fallback = std::nullopt);

// A finite number of at least `bound` (above it when `above`).
double number_query(const Request& request, std::string_view name,
                    double bound = -std::numeric_limits<double>::infinity(), bool above = false);

}  // namespace zav_api::http
