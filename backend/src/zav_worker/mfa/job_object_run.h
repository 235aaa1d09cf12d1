#pragma once
// The aligner child on Windows: started suspended inside a job object of its
// own whose process and whole-job memory limits are both `memory_bytes` and
// which kills every process of it when closed, then resumed; watched through
// its workspace (child_watch.h) every WATCH_SECONDS until it exits.
//
//   ChildWatch watch(workspace, kernel_cache, limits);
//   json answer = run_in_job(argv, workspace, watch, 2'147'483'648, &evidence);
//
// Failures are ComponentErrors whose text is the code: the watch's codes,
// "m11_process_crashed" for an exit code other than 0, the response's codes;
// io::Cancelled when the watch's stop asked for it. Whatever the outcome,
// the job is closed before the call returns, and `evidence` (when given)
// holds memory_peak_bytes, temp_peak_sampled_bytes, elapsed_seconds,
// configured_memory_bytes, configured_temp_bytes, main_pid and group_cleaned.
#ifndef _WIN32
#error "zav_worker/mfa/job_object_run.h is for Windows builds only"
#endif

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/mfa/child_watch.h"

namespace zav_worker::mfa {

inline constexpr unsigned JOB_WATCH_MILLISECONDS = 100;

nlohmann::json run_in_job(const std::vector<std::string>& argv, const std::filesystem::path& workspace,
                          ChildWatch& watch, std::uint64_t memory_bytes, nlohmann::json* evidence = nullptr,
                          std::uint64_t configured_disk = 0);

}  // namespace zav_worker::mfa
