#pragma once
// The window's side of the vocal-tract worker: starts one `--m10-worker`
// child of the program on first use, sends one JSON request per line and
// matches the replies by id. The worker's standard error goes to
// native-worker.log in the profile folder; the log of the previous worker
// is kept as native-worker.log.1, so a crash report survives the restart.
//
//   VocalTractClient client(resources, profile);
//   nlohmann::json meta = client.invoke("meta");
//   client.close();   // also when the window closes
//
// Failures are NativeError with the user-facing text and, where the page
// shows a catalogue text, a display descriptor.
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "zav_desktop/native_i18n.h"

namespace zav_worker::native {
class ChildProcess;
}

namespace zav_desktop::vocal_tract {

inline constexpr double READY_TIMEOUT_SECONDS = 30.0;
inline constexpr double LONG_REQUEST_SECONDS = 630.0;
inline constexpr double REQUEST_SECONDS = 150.0;
inline constexpr double CLOSE_WAIT_SECONDS = 4.0;

class VocalTractClient {
public:
    VocalTractClient(std::filesystem::path resources, std::filesystem::path profile,
                     std::optional<std::filesystem::path> legacy_profile = std::nullopt, bool playback_allowed = true,
                     std::filesystem::path executable = {});
    ~VocalTractClient();
    VocalTractClient(const VocalTractClient&) = delete;
    VocalTractClient& operator=(const VocalTractClient&) = delete;

    void start();
    nlohmann::json invoke(const std::string& op, const nlohmann::json& body = nlohmann::json::object());
    void close();

    std::size_t pending_count();
    std::optional<pid_t> worker_pid();
    const nlohmann::json& config() const { return config_; }

private:
    struct Slot {
        std::mutex lock;
        std::condition_variable ready;
        std::optional<nlohmann::json> reply;
    };
    struct Worker;
    void reader(std::shared_ptr<Worker> worker);
    void close_locked();

    std::filesystem::path profile_;
    std::filesystem::path executable_;
    nlohmann::json config_;
    std::shared_ptr<Worker> worker_;
    std::recursive_mutex start_lock_;
    std::mutex write_lock_;
    std::mutex pending_lock_;
    std::map<std::string, std::pair<Worker*, std::shared_ptr<Slot>>> pending_;
};

}  // namespace zav_desktop::vocal_tract
