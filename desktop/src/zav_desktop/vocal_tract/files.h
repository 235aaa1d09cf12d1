#pragma once
// The vocal-tract operations on files the user picked in the window's
// dialogs: opening and saving keyframe documents and preset packs. Content
// checks stay in the worker (document/validate, preset-pack/validate,
// document/create, preset-pack/create); this side reads and writes the
// bytes, at most 8,000,000 of them. Saves replace the target in one rename
// after the new bytes are on disk, so a power loss leaves the old file or
// the new one. A video export of the window runs here too: video/begin opens
// a VideoSession (zav_worker/vocal_video.h) on the path the user chose, then
// video/chunks, video/finish and video/cancel with the session's id drive
// it; one open export per window.
//
//   VocalFiles files;
//   json answer = files.invoke("document/open", json::object(), client, picked_path);
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_desktop/vocal_tract/client.h"

namespace zav_worker::vocal_video {
class VideoSession;
}

namespace zav_desktop::vocal_tract {

inline constexpr std::uintmax_t MAX_VOCAL_FILE_BYTES = 8000000;

class VocalFiles {
public:
    // Whether the operation needs a path from the window's dialog (inline:
    // the window module asks it without linking this file).
    static bool needs_path(const std::string& op) {
        return op == "document/open" || op == "preset-pack/open" || op == "document/save" ||
               op == "preset-pack/save" || op == "video/begin";
    }
    nlohmann::json invoke(const std::string& op, const nlohmann::json& body, VocalTractClient& client,
                          const std::optional<std::filesystem::path>& path);
    // Cancels an open video export (the window closes, or its worker stops).
    void close();

private:
    // The current session, read outside the lock only to raise its cancel flag.
    std::shared_ptr<zav_worker::vocal_video::VideoSession> current_video();

    std::recursive_mutex lock_;
    std::mutex video_guard_;
    std::shared_ptr<zav_worker::vocal_video::VideoSession> video_;
};

}  // namespace zav_desktop::vocal_tract
