// The aligner child in a Windows job object; nothing here is built elsewhere.
#ifdef _WIN32

#include "zav_worker/mfa/job_object_run.h"

#include <windows.h>

#include <optional>

#include "zav_worker/io/limits.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/native/windows.h"

namespace zav_worker::mfa {
namespace fs = std::filesystem;
using json = nlohmann::json;

json run_in_job(const std::vector<std::string>& argv, const fs::path& workspace, ChildWatch& watch,
                std::uint64_t memory_bytes, json* evidence, std::uint64_t configured_disk) {
    std::vector<std::wstring> wide;
    wide.reserve(argv.size());
    for (const std::string& item : argv) wide.push_back(native::widen(item));
    const double started = watch.elapsed_seconds();
    native::OwnedProcess child(wide, workspace, memory_bytes);
    std::string code;
    std::optional<std::uint32_t> exit_code;
    std::optional<std::uint64_t> memory_peak;
    for (;;) {
        code = watch.look();
        if (!code.empty()) break;
        exit_code = child.poll();
        if (exit_code) {
            watch.read_status();  // the stages written after the last look
            break;
        }
        Sleep(JOB_WATCH_MILLISECONDS);
    }
    try {
        memory_peak = child.memory_peak();
    } catch (const std::system_error&) {
    }
    const std::uint32_t pid = child.pid();
    child.close();
    if (evidence != nullptr) {
        json& out = *evidence;
        out["memory_peak_bytes"] = memory_peak ? json(*memory_peak) : json();
        out["temp_peak_sampled_bytes"] = watch.temp_peak();
        out["elapsed_seconds"] = watch.elapsed_seconds() - started;
        out["configured_memory_bytes"] = memory_bytes;
        out["configured_temp_bytes"] = configured_disk;
        out["main_pid"] = pid;
        out["group_cleaned"] = child.group_cleaned();
        out["runner"] = "windows-job-object";
    }
    if (code == io::CANCELLED_CODE) throw io::Cancelled();
    if (!code.empty()) throw ComponentError(code);
    if (*exit_code != 0) throw ComponentError("m11_process_crashed");
    return read_response(workspace);
}

}  // namespace zav_worker::mfa

#endif  // _WIN32
