#pragma once
// The phonation child (worker module "zav_worker.m07_child", fixed entry
// "m07"): runs one action of a phonation job and answers with one 32-bit
// prepared bundle, also when the action fails.
//
// Command line: the request file, then the output channel.
// Request file: one JSON header line {request, request_hash, inputs (the
// job's input assets: role, id, sha256, size_bytes, ...) [, native_scratch,
// reaper_binary]}, LF, then each input's bytes in the order of "inputs".
//
//   std::string file = m07_child::request_file(header, {source_bytes, target_bytes});
//   std::string bundle = m07_child::answer(file);
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker::m07_child {

inline constexpr std::string_view MODULE = "zav_worker.m07_child";
inline constexpr std::string_view ENTRY = "m07";
inline constexpr std::string_view BUNDLE_KIND = "prepared_m07";
inline constexpr std::size_t MAX_REQUEST_BYTES = 49'000'000;
inline constexpr std::size_t MAX_HEADER_BYTES = 65'536;
inline constexpr std::int64_t MAX_INPUT_BYTES = 32'000'000;
inline constexpr std::int64_t NATIVE_SCRATCH_BYTES = 400'000;
inline constexpr double REAPER_SECONDS = 30.0;
inline constexpr std::int64_t REAPER_INPUT_BYTES = 400'000;
inline constexpr std::int64_t REAPER_OUTPUT_BYTES = 2'000'000;
inline constexpr std::int64_t REAPER_PROCESS_BYTES = 1'000'000'000;

// The header line (standard JSON), LF, and the inputs' bytes in order.
std::string request_file(const nlohmann::json& header, const std::vector<std::string>& inputs);

// The bundle answering one request file's bytes (never throws); no native
// REAPER runner is built.
std::string answer(std::string_view request);

int m07_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::m07_child
