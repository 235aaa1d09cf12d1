#pragma once
// The speech-synthesis executor's own steps; the claimed job runs through
// the acoustic executor's run (lease, inputs with digests, managed scratch,
// bounded child, publication, fencing), which calls these.
//
//   auto header = m06_executor::request_header(parameters_text, action, seed, audio);
//   auto files = m06_executor::unpack(bundle_bytes, sha256_hex(audio), "synthesize");
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav_worker/io/limits.h"
#include "zav_worker/prepared_bundle32.h"

namespace zav_worker::m06_executor {

inline constexpr std::int64_t CHILD_INPUT_BYTES = 16'000'000;
inline constexpr std::int64_t CHILD_OUTPUT_BYTES = 24'000'000;
inline constexpr std::int64_t CHILD_PROCESS_BYTES = 1'000'000'000;
inline constexpr double CHILD_SECONDS = 120.0;
inline constexpr std::int64_t REQUEST_SCRATCH_BYTES = 128'000'000;
inline constexpr std::string_view NATIVE_SLOT_NAME = "m06-native.wav";
inline constexpr std::int64_t NATIVE_SLOT_BYTES = 400'000;
inline constexpr std::int64_t MAX_REAPER_PROGRAM_BYTES = 16'000'000;
inline constexpr std::string_view TIMEOUT = "m06_timeout";
inline constexpr std::string_view REAPER_UNAVAILABLE = "m06_reaper_unavailable";

io::Limits limits();

// The checked files of a bundle for `action`, in order (BundleError codes).
BundleFiles unpack(std::string_view raw, std::string_view input_sha256, std::string_view action);

// The registered REAPER program's checked path, or m06_reaper_unavailable
// (a BundleError) when `binary` is none, not the runtime profile's REAPER
// program, not a regular file, larger than 16,000,000 bytes or not of the
// profile's digest.
// `code` names the refusal for another module (the phonation job uses it too).
std::filesystem::path checked_reaper(const std::optional<std::filesystem::path>& binary,
                                     std::string_view code = REAPER_UNAVAILABLE);

}  // namespace zav_worker::m06_executor
