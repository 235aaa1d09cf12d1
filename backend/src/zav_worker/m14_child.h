#pragma once
// The phonology child (worker module "zav_worker.m14_child", fixed entry
// "m14"): runs the handler of m14_jobs.h on one table inside a bounded
// child and answers with one frame.
//
// Command line: the request file, then the output channel (a path opened
// for writing; "/dev/stdout" for the standard output).
//
// Request file: one JSON line {config, name, sha256} (non-ASCII escaped),
// LF, then the table bytes and nothing after them.
//
// Answer: u32 little-endian length N, then N bytes of JSON: either the
// manifest {kind "prepared_m14", input_sha256, files [{name, size, sha256}]}
// followed by the payloads back to back, or {error: code}. The frame, not
// the exit status, tells success from failure.
//
//   std::string frame = m14_child::answer(request_bytes);
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/m14_jobs.h"

namespace zav_worker::m14_child {

inline constexpr std::string_view MODULE = "zav_worker.m14_child";
inline constexpr std::string_view ENTRY = "m14";
inline constexpr std::string_view BUNDLE_KIND = "prepared_m14";
inline constexpr std::size_t MAX_CODE_CHARS = 80;
inline constexpr std::size_t MAX_REQUEST_BYTES = 2'000'000 + 1'048'576;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_UNREPORTED = 2;

// The success frame of a handler's files.
std::string success_frame(std::string_view input_sha256, const m14_jobs::M14Files& files);
// The failure frame of a code.
std::string failure_frame(std::string_view code);
// The frame answering one request file's bytes (never throws for a bad
// request: that is a failure frame).
std::string answer(std::string_view request);
// The request file's bytes for a table.
std::string request(const nlohmann::json& config, std::string_view name, std::string_view table);

int m14_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::m14_child
