#pragma once
// The legacy lip conversion: a lip file of the older desktop program (with
// its optional timestamps companion, framed as the desktop's lip input sends
// them) becomes a lip document of schema "zav.lip/1".
//
// The request body: lip file size L and companion size C (unsigned 32-bit
// little-endian each), then the lip file's L bytes and the companion's C
// bytes (C = 0: none). The conversion itself (io::convert_local_legacy_lip)
// only ever interprets the file; still, a hostile file could exhaust what it
// runs in, so it runs in a child of its own under run_bounded: the fixed
// Linux entry "legacy_conversion" (the worker module
// "zav_worker.legacy_conversion"), with 512,000,000 bytes of memory and 20 s.
//
// Child framing: standard input a 4-byte length N (9 to 18,000,008) and the
// N body bytes; standard output one line with the child's process id, then
// either the lip JSON (at most 2,000,000 bytes) or {"error":"legacy_conversion_budget"}
// / {"error":"legacy_conversion_invalid"}.
//
//   std::string lip_json = convert_legacy_lip(body);   // PreviewError <code> <status>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker {

// Request bytes: at least LEGACY_CONVERSION_MIN_INPUT, at most
// LEGACY_CONVERSION_MAX_INPUT (4-byte framing headers plus the two files).
inline constexpr std::size_t LEGACY_CONVERSION_MIN_INPUT = 9;
inline constexpr std::size_t LEGACY_CONVERSION_MAX_INPUT = 18'000'008;
inline constexpr std::size_t LEGACY_CONVERSION_MAX_OUTPUT = 2'000'000;
inline constexpr std::uint32_t LEGACY_LIP_MAX_FILE = 16'000'000;
inline constexpr std::uint32_t LEGACY_LIP_MAX_COMPANION = 2'000'000;
inline constexpr std::int64_t LEGACY_CONVERSION_MEMORY_BYTES = 512'000'000;
inline constexpr double LEGACY_CONVERSION_TIMEOUT_SECONDS = 20.0;
inline constexpr std::size_t LEGACY_CONVERSION_PID_LINE_BYTES = 64;
inline constexpr std::string_view LEGACY_CONVERSION_BUDGET = "legacy_conversion_budget";
inline constexpr std::string_view LEGACY_CONVERSION_PLATFORM_UNVERIFIED = "legacy_conversion_platform_unverified";
inline constexpr std::string_view LEGACY_CONVERSION_TIMEOUT = "legacy_conversion_timeout";
inline constexpr std::string_view LEGACY_CONVERSION_INVALID = "legacy_conversion_invalid";
inline constexpr std::string_view LEGACY_CONVERSION_MODULE = "zav_worker.legacy_conversion";
inline constexpr std::string_view LEGACY_CONVERSION_ENTRY = "legacy_conversion";

// Converts one request in a bounded child and answers its lip JSON bytes
// unchanged. PreviewError:
//   413 legacy_conversion_budget   body outside 9..18,000,008 bytes (no child
//                                  started); the child's budget reply; a
//                                  non-zero exit; memory or output bounds
//   422 legacy_conversion_invalid  the child's invalid reply; output that is
//                                  not lip JSON; no process id line
//   503 legacy_conversion_timeout  no complete reply within `timeout_seconds`
//   503 legacy_conversion_platform_unverified  no bounded child on this host
//                                  (no verified Linux runtime profile)
std::string convert_legacy_lip(std::span<const std::uint8_t> request,
                               double timeout_seconds = LEGACY_CONVERSION_TIMEOUT_SECONDS);

// The child's reply to one framed body (what follows the process id line),
// and the exit status the child ends with (0, or 2 for a result above
// LEGACY_CONVERSION_MAX_OUTPUT, which is then not written).
struct LegacyConversionReply {
    std::string bytes;
    int status = 0;
};
LegacyConversionReply legacy_conversion_reply(std::string_view framed);

// The child entry: `argv` is the module name and the bootstrap's request
// argument (unused). Reads its standard input, writes its standard output.
int legacy_conversion_main(const std::vector<std::string>& argv);

}  // namespace zav_worker
