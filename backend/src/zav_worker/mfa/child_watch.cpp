#include "zav_worker/mfa/child_watch.h"

#include <fstream>

#include "zav_worker/io/limits.h"
#include "zav_worker/mfa/components.h"

namespace zav_worker::mfa {
namespace fs = std::filesystem;
using json = nlohmann::json;

ChildWatch::ChildWatch(fs::path workspace, std::optional<fs::path> kernel_cache, WatchLimits limits)
    : workspace_(std::move(workspace)),
      kernel_cache_(std::move(kernel_cache)),
      limits_(std::move(limits)),
      start_(std::chrono::steady_clock::now()) {}

double ChildWatch::elapsed_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string ChildWatch::look() {
    if (limits_.stop && limits_.stop()) return std::string(io::CANCELLED_CODE);
    if (elapsed_seconds() > limits_.timeout) return "m11_timeout";
    try {
        std::uint64_t total = walk_bytes(workspace_);
        if (kernel_cache_) total += walk_bytes(*kernel_cache_);
        temp_peak_ = std::max(temp_peak_, total);
        if (total > limits_.disk) return "m11_temp_budget";
    } catch (const ComponentError& error) {
        return error.what();
    }
    read_status();
    return {};
}

void ChildWatch::read_status() {
    const auto text = read_bounded(workspace_ / "status.json", MAX_CHILD_FILE_BYTES);
    if (!text) return;
    const json status = json::parse(*text, nullptr, false);
    const std::string stage = status.is_object() && status.value("stage", json()).is_string()
                                  ? status["stage"].get<std::string>()
                                  : std::string();
    if (!stage.empty() && stage != last_stage_) {
        last_stage_ = stage;
        if (limits_.progress) limits_.progress(stage);
    }
}

std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(size, '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size) return std::nullopt;
    return text;
}

std::uint64_t walk_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return 0;
    for (const fs::directory_entry& entry : it) {
        std::error_code status_error;
        const fs::file_status status = entry.symlink_status(status_error);
        if (status_error) continue;  // vanished
        if (status.type() == fs::file_type::symlink) throw ComponentError("m11_attempt_link");
        if (status.type() == fs::file_type::directory) {
            total += walk_bytes(entry.path());
        } else if (status.type() == fs::file_type::regular) {
            std::error_code size_error;
            const auto size = entry.file_size(size_error);
            if (!size_error) total += size;
        }
    }
    return total;
}

json read_response(const fs::path& workspace) {
    const fs::path file = workspace / "response.json";
    if (fs::symlink_status(file).type() != fs::file_type::regular) throw ComponentError("m11_response_missing");
    const auto text = read_bounded(file, MAX_CHILD_FILE_BYTES);
    if (!text) throw ComponentError("m11_response_missing");
    const json response = json::parse(*text, nullptr, false);
    if (response.is_discarded()) throw ComponentError("m11_response_missing");
    if (!response.is_object() || response.value("success", json()) != true) {
        const json error = response.is_object() ? response.value("error", json()) : json();
        throw ComponentError(error.is_string() && !error.get<std::string>().empty() ? error.get<std::string>()
                                                                                    : "m11_execution_failed");
    }
    return response;
}

}  // namespace zav_worker::mfa
