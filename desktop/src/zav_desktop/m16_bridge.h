#pragma once
// The recording module's face towards the desktop shell: it owns the
// window's RecordingService, turns a folder the user picked in the native
// dialog into a grant, forwards the page's recording requests, reports
// whether the input device is in use (read without the service lock), and
// closes the service when the window closes.
//
//   M16Bridge bridge(std::make_unique<PortAudioBackend>());
//   auto grant = bridge.choose("new", picker);       // {"grant", "label"} or null
//   std::string reply = bridge.dispatch_text(R"({"op":"open","grant":"...","create":true})");
//   bridge.close();
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/recording/device_backend.h"
#include "zav_desktop/recording/service.h"

namespace zav_desktop {

inline constexpr const char* DIRECTORY_PURPOSE_UNSUPPORTED = "不支持的目录选择用途";
inline constexpr const char* RECORDING_REQUEST_INVALID = "录音请求格式无效";
// The open-file dialog's filter for audio brought into a project.
inline constexpr std::string_view M16_IMPORT_FILTER = "Audio (*.wav *.flac *.aif *.aiff *.ogg)";
// The backend a window records through: "portaudio" (the default) or
// "synthetic", the deterministic duplex test device that never opens
// hardware.
inline constexpr const char* SOUND_DEVICES_VARIABLE = "ZAV_SOUND_DEVICES";

class M16Bridge {
public:
    // The picker shows the native folder dialog (an open-file dialog for
    // "import") titled with the catalogue key it is given; nothing when
    // cancelled.
    using Picker = std::function<std::optional<std::filesystem::path>(std::string_view title_key)>;

    // `backend` may be null (no device library on this system). Processing
    // runs in a child of `executable`, by default the running program.
    explicit M16Bridge(std::unique_ptr<recording::DeviceBackend> backend, std::optional<std::string> executable = std::nullopt);
    ~M16Bridge();

    // The catalogue key of a purpose's picker title, or nothing.
    static std::optional<std::string_view> title_key(std::string_view purpose);
    nlohmann::json choose(std::string_view purpose, const Picker& picker);
    // The service's reply to one request as the shell's reply text:
    // {"ok": true, "value"} or {"ok": false, "error"[, "display"]}.
    std::string dispatch_text(const std::string& request);
    bool recording() const { return service_.recording(); }
    bool capturing() const { return service_.capturing(); }
    bool job_running() const { return service_.job_running(); }
    bool close();

    // The self-verification modes lend the service another device backend
    // and answer folder choices themselves (purpose -> folder, no dialog)
    // until given back; both only while the service is idle (false
    // otherwise, nothing changed).
    using Chooser = std::function<std::optional<std::filesystem::path>(std::string_view purpose)>;
    bool lend(std::unique_ptr<recording::DeviceBackend> backend, Chooser chooser);
    bool give_back();
    recording::RecordingService& service() { return service_; }

private:
    std::unique_ptr<recording::DeviceBackend> backend_;
    std::unique_ptr<recording::DeviceBackend> lent_;
    Chooser chooser_;
    std::mutex chooser_mutex_;
    recording::RecordingService service_;
};

// The backend chosen by SOUND_DEVICES_VARIABLE; null when the device
// library cannot start.
std::unique_ptr<recording::DeviceBackend> window_sound_backend();

}  // namespace zav_desktop
