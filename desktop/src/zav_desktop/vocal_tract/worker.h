#pragma once
// The vocal-tract worker: the child process (`zav --m10-worker`) that each
// window starts on its first vocal-tract request. It binds the shared
// session to the desktop ports (live audio on an output device, the profile
// store) and answers JSON lines on its standard input, one reply line per
// request on its standard output.
//
// Protocol (one JSON object per line, UTF-8):
//   first line in   {resources, profile, legacy_profile, parent_pid, playback_allowed}
//   first line out  {"ready": "m10/1"} or {"ready": null, "error": text}
//   requests        {id, op, body}              replies  {id, ok, value | error [, display]}
// `status`, `heartbeat`, `animation/stop`, `deactivate` and `live` without a
// true `active` are answered on the reading thread; everything else runs in
// arrival order on one executor thread. Each request is stamped with the
// session's cancel generation when it is read.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/session.h"
#include "zav_desktop/vocal_tract/audio_output.h"
#include "zav_desktop/vocal_tract/profile.h"

namespace zav_desktop::vocal_tract {

inline constexpr const char* WORKER_SWITCH = "--m10-worker";
inline constexpr std::size_t MAX_MESSAGE = 8000000;  // characters, line end included

// With ZAV_SOUND_DEVICES=synthetic the worker plays to the synthetic output,
// which also appends what it plays to the file named by this variable.
inline constexpr const char* CAPTURE_VARIABLE = "ZAV_VOCAL_CAPTURE";

// The worker's output devices: the synthetic device when ZAV_SOUND_DEVICES is
// "synthetic", else PortAudio, else (no sound library) an output without
// devices.
std::unique_ptr<OutputBackend> worker_output();

// The engine, the stores and the session of one worker.
class DesktopRuntime {
public:
    DesktopRuntime(const std::filesystem::path& resource_dir, const std::filesystem::path& profile_dir,
                   bool playback_allowed, std::optional<std::filesystem::path> legacy_profile);
    ~DesktopRuntime();
    void close();

    std::unique_ptr<vt::Engine> engine;
    std::unique_ptr<OutputBackend> device;
    std::unique_ptr<ProfileStore> profile;
    std::unique_ptr<LiveAudio> live;
    std::unique_ptr<vt::Runtime> session;

private:
    bool closed_ = false;
};

// Reads one line of at most `max_chars` characters (line end included);
// nothing at the end of input. Sets `too_long` when the line is longer.
std::optional<std::string> read_line(std::FILE* in, std::size_t max_chars, bool& too_long);

// The worker's main: exit status 0 after a clean end, non-zero otherwise.
int worker_main(std::FILE* in, std::FILE* out);

// Ends this process at once (status 0) when its parent is no longer `parent_pid`.
void watch_parent(long parent_pid);

// The reply line of a failure: ok false, the text and, when the text is a
// catalogue message, its display descriptor.
nlohmann::ordered_json failure_reply(const nlohmann::json& id, const std::string& text);

}  // namespace zav_desktop::vocal_tract
