#pragma once
// The host's side of the aligner child's file protocol, the same on every
// platform: while the child runs, the host looks at its workspace every
// WATCH_SECONDS (stop request, time limit, links and the size of the
// workspace and kernel cache, the stage in status.json), and once the child
// has exited with 0 it reads response.json. The process itself is the
// platform's (a POSIX process group or a Windows job object).
//
//   ChildWatch watch(workspace, kernel_cache, {.stop = stop, .progress = progress});
//   while (running) { if (auto code = watch.look(); !code.empty()) ...end the child, fail(code)...; sleep; }
//   watch.read_status();
//   json answer = read_response(workspace);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zav_worker::mfa {

inline constexpr std::uint64_t MAX_CHILD_FILE_BYTES = 8'000'000;

struct WatchLimits {
    std::function<bool()> stop{};
    std::function<void(const std::string&)> progress{};
    double timeout = 180.0;
    std::uint64_t disk = 512'000'000;
};

class ChildWatch {
public:
    ChildWatch(std::filesystem::path workspace, std::optional<std::filesystem::path> kernel_cache, WatchLimits limits);

    // One look, in the protocol's order: "" while the run may go on, else
    // the code that ends it ("cancelled", "m11_timeout", "m11_attempt_link",
    // "m11_temp_budget").
    std::string look();
    // Reports the stage of status.json when it differs from the last one.
    void read_status();

    std::uint64_t temp_peak() const { return temp_peak_; }
    double elapsed_seconds() const;

private:
    std::filesystem::path workspace_;
    std::optional<std::filesystem::path> kernel_cache_;
    WatchLimits limits_;
    std::chrono::steady_clock::time_point start_;
    std::string last_stage_;
    std::uint64_t temp_peak_ = 0;
};

// A whole regular file of at most `limit` bytes, or nothing.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit);
// The sizes of the regular files under `folder`; "m11_attempt_link" for a
// link anywhere; entries that vanish meanwhile are passed over.
std::uint64_t walk_bytes(const std::filesystem::path& folder);
// The answer of a child that exited with 0: "m11_response_missing" without
// a readable response.json of at most 8,000,000 bytes; a refusal's own
// `error` code (else "m11_execution_failed") when `success` is not true.
nlohmann::json read_response(const std::filesystem::path& workspace);

}  // namespace zav_worker::mfa
