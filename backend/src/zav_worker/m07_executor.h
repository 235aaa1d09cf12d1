#pragma once
// The phonation executor's own steps; the claimed job runs through the
// acoustic executor's run (lease and pulse, inputs with digests, managed
// scratch, bounded child, publication, fencing), which calls these.
//
//   std::string file = m07_executor::request_file(snapshot, job_id, request_hash, inputs_by_role);
//   BundleFiles files = m07_executor::unpack(bundle_bytes, request_hash, request);
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_worker/io/limits.h"
#include "zav_worker/prepared_bundle32.h"

namespace zav_worker::m07_executor {

inline constexpr std::int64_t CHILD_INPUT_BYTES = 49'000'000;
inline constexpr std::int64_t CHILD_OUTPUT_BYTES = 64'000'000;
inline constexpr std::int64_t CHILD_PROCESS_BYTES = 1'000'000'000;
inline constexpr double CHILD_SECONDS = 120.0;
inline constexpr std::string_view NATIVE_SLOT_NAME = "m07-native.wav";
inline constexpr std::int64_t NATIVE_SLOT_BYTES = 400'000;
inline constexpr std::string_view TIMEOUT = "m07_timeout";
inline constexpr std::string_view INPUT_CHANGED = "m07_input_changed";

io::Limits limits();

// The child's header: the stored request without "retry_of" and with the
// job id as its idempotency key, the request hash, the input assets, and
// for a REAPER analysis the native slot and program.
nlohmann::ordered_json request_header(const nlohmann::ordered_json& snapshot, const std::string& job_id,
                                      const std::string& request_hash,
                                      const std::optional<std::string>& native_scratch = std::nullopt,
                                      const std::optional<std::string>& reaper_binary = std::nullopt);

// Whether the request's analysis needs the native REAPER runner (analyze with "reaper").
bool needs_reaper(const nlohmann::ordered_json& request);

// The checked files of a bundle for `request`, in order (BundleError codes).
BundleFiles unpack(std::string_view raw, std::string_view request_hash, const nlohmann::ordered_json& request);

}  // namespace zav_worker::m07_executor
