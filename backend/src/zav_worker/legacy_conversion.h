#pragma once
// The legacy lip conversion: a lip file of the older desktop program (with
// its optional timestamps companion, framed as the desktop's lip input
// sends them) becomes a lip document of schema "zav.lip/1".
//
// Only a Windows child, bounded by a job object, may convert: it is the one
// checked against the older program's files. That child is not part of this
// build, so after its size check every request is refused with PreviewError
// legacy_conversion_platform_unverified (503), the answer of every platform
// without a verified converter.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zav_worker {

// Request bytes: at least LEGACY_CONVERSION_MIN_INPUT, at most
// LEGACY_CONVERSION_MAX_INPUT (4-byte framing headers plus the two files).
inline constexpr std::size_t LEGACY_CONVERSION_MIN_INPUT = 9;
inline constexpr std::size_t LEGACY_CONVERSION_MAX_INPUT = 18'000'008;
inline constexpr std::size_t LEGACY_CONVERSION_MAX_OUTPUT = 2'000'000;
inline constexpr std::string_view LEGACY_CONVERSION_BUDGET = "legacy_conversion_budget";
inline constexpr std::string_view LEGACY_CONVERSION_PLATFORM_UNVERIFIED = "legacy_conversion_platform_unverified";
inline constexpr std::string_view LEGACY_CONVERSION_TIMEOUT = "legacy_conversion_timeout";
inline constexpr std::string_view LEGACY_CONVERSION_INVALID = "legacy_conversion_invalid";

// Converts one request and answers the child's JSON bytes unchanged.
// PreviewError 413 legacy_conversion_budget for a request outside the size
// bounds; 503 legacy_conversion_platform_unverified without a verified
// converter.
std::string convert_legacy_lip(std::span<const std::uint8_t> request);

}  // namespace zav_worker
