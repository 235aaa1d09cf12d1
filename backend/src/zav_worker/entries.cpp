#include "zav_worker/entries.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "zav_worker/acoustic_stream_child.h"
#include "zav_worker/cli.h"
#include "zav_worker/core_child.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/io/export_worker.h"
#include "zav_worker/font_preflight.h"
#include "zav_worker/lpc_child.h"
#include "zav_worker/m05_child.h"
#include "zav_worker/m05_media_child.h"
#include "zav_worker/m06_child.h"
#include "zav_worker/m07_child.h"
#include "zav_worker/m14_child.h"
#include "zav_worker/m08_child.h"
#include "zav_worker/parameter_bundle_child.h"
#include "zav_worker/legacy_conversion.h"
#include "zav_worker/parameter_preview.h"
#include "zav_worker/recording_child.h"
#include "zav_worker/recording_preview.h"
#include "zav_worker/spectrogram_preview.h"
#include "zav_worker/science_child.h"
#include "zav_worker/segment_child.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/spectrogram_audio_preview.h"
#include "zav_worker/vocal_child.h"
#include "zav_worker/vocal_mp4.h"

namespace zav_worker {

namespace {

using Entry = int (*)(const std::vector<std::string>& argv);

struct EntryRow {
    std::string_view module;
    Entry entry;
};

// The entries this build holds; each further child module joins here when it
// is built.
constexpr EntryRow ENTRIES[] = {
    {WORKER_MODULE, &cli_main},
    {CORE_CHILD_MODULE, &core_child_main},
    {io::EXPORT_WORKER_MODULE, &io::export_worker_main},
    {SPECTROGRAM_PREVIEW_MODULE, &spectrogram_preview_main},
    {FONT_PREFLIGHT_MODULE, &font_preflight_main},
    {PARAMETER_PREVIEW_MODULE, &parameter_preview_main},
    {SCIENCE_CHILD_MODULE, &science_child_main},
    {egg_child::MODULE, &egg_child::egg_child_main},
    {SEGMENT_CHILD_MODULE, &segment_child_main},
    {ACOUSTIC_STREAM_CHILD_MODULE, &acoustic_stream_child_main},
    {PARAMETER_BUNDLE_CHILD_MODULE, &parameter_bundle_child_main},
    {lpc_child::MODULE, &lpc_child::lpc_child_main},
    {m08_child::MODULE, &m08_child::m08_child_main},
    {egg_interactive_child::MODULE, &egg_interactive_child::egg_interactive_child_main},
    {spectrogram_audio_child::MODULE, &spectrogram_audio_child::spectrogram_audio_child_main},
    {spectrogram_audio_preview::MODULE, &spectrogram_audio_preview::spectrogram_audio_preview_main},
    {m14_child::MODULE, &m14_child::m14_child_main},
    {m05_child::MODULE, &m05_child::m05_child_main},
    {m06_child::MODULE, &m06_child::m06_child_main},
    {m07_child::MODULE, &m07_child::m07_child_main},
    {LEGACY_CONVERSION_MODULE, &legacy_conversion_main},
    {m05_media_child::MODULE, &m05_media_child::m05_media_child_main},
    {recording_child::MODULE, &recording_child::recording_child_main},
    {recording_preview::MODULE, &recording_preview::recording_preview_main},
    {VOCAL_CHILD_MODULE, &vocal_child_main},
    {vocal_mp4::MODULE, &vocal_mp4::vocal_mp4_main},
};

void require_module(std::string_view module) {
    if (!is_worker_module(module)) throw std::invalid_argument(std::string(UNSUPPORTED_WORKER_ENTRY));
}

}  // namespace

bool is_worker_module(std::string_view module) {
    return std::find(MODULES.begin(), MODULES.end(), module) != MODULES.end();
}

std::string own_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> command(std::string_view module, const std::vector<std::string>& arguments) {
    require_module(module);
    std::vector<std::string> argv{own_executable(), std::string(WORKER_SWITCH), std::string(module)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

namespace {
std::mutex& hosted_lock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, HostedEntry, std::less<>>& hosted() {
    static std::map<std::string, HostedEntry, std::less<>> entries;
    return entries;
}
}  // namespace

void host_entry(std::string_view module, HostedEntry entry) {
    if (std::find(HOSTED_MODULES.begin(), HOSTED_MODULES.end(), module) == HOSTED_MODULES.end() || entry == nullptr)
        throw std::invalid_argument(std::string(UNSUPPORTED_WORKER_ENTRY));
    std::lock_guard guard(hosted_lock());
    hosted()[std::string(module)] = entry;
}

int dispatch(std::string_view module, const std::vector<std::string>& arguments) {
    if (std::find(HOSTED_MODULES.begin(), HOSTED_MODULES.end(), module) != HOSTED_MODULES.end()) {
        HostedEntry entry = nullptr;
        {
            std::lock_guard guard(hosted_lock());
            const auto found = hosted().find(module);
            if (found != hosted().end()) entry = found->second;
        }
        if (entry == nullptr) throw std::runtime_error(std::string(UNBUILT_WORKER_ENTRY));
        std::vector<std::string> argv{std::string(module)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return entry(argv);
    }
    require_module(module);
    const auto row = std::find_if(std::begin(ENTRIES), std::end(ENTRIES),
                                  [&](const EntryRow& r) { return r.module == module; });
    if (row == std::end(ENTRIES)) throw std::runtime_error(std::string(UNBUILT_WORKER_ENTRY));
    std::vector<std::string> argv{std::string(module)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return row->entry(argv);
}

void stop_child(native::ChildProcess& child) {
    if (!child.poll()) {
        child.terminate();
        if (!child.wait_for(STOP_TERMINATE_WAIT_SECONDS)) {
            child.kill();
            child.wait_for(STOP_KILL_WAIT_SECONDS);
        }
    }
    child.close_input();
    child.close_output();
}

}  // namespace zav_worker
