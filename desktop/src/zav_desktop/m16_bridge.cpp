/*
 * Joins the window to the recording service: folder choices become grants, and request text
 * becomes reply text, with standard exceptions turned into failure replies. The service uses a raw
 * pointer to a backend that the bridge owns, either its own or a lent one. Lending and giving back
 * therefore switch the service first and change ownership afterwards. The folder chooser has its
 * own mutex, apart from the service.
 */
#include "zav_desktop/m16_bridge.h"

#include <cstdio>
#include <cstdlib>

#include "zav_desktop/desktop_session.h"
#include "zav_desktop/m16_test_backend.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/native_messages_data.h"
#include "zav_desktop/recording/portaudio_backend.h"
#include "zav_worker/entries.h"

namespace zav_desktop {

using Json = nlohmann::json;

namespace {

constexpr std::string_view RECORDING_KEY_PREFIX = "errors.recording";

// The failure reply; its display names the recording catalogue key whose
// text the failure carries, when there is one.
std::string failure_text(const std::string& text) {
    Json reply = {{"ok", false}, {"error", text}};
    // Text with no catalogue key, or with a key of another module, still goes out as `error`, just
    // without `display`.
    if (const auto key = native_messages().error_key(text); key && key->starts_with(RECORDING_KEY_PREFIX))
        reply["display"] = display_descriptor(*key, {});
    return reply.dump();
}

}  // namespace

std::unique_ptr<recording::DeviceBackend> window_sound_backend() {
    // Only the exact value "synthetic" selects the test device; unset or anything else tries
    // PortAudio.
    const char* chosen = std::getenv(SOUND_DEVICES_VARIABLE);
    if (chosen != nullptr && std::string_view(chosen) == "synthetic")
        return std::make_unique<m16_test_backend::Backend>();
    try {
        return std::make_unique<recording::PortAudioBackend>();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "recording_devices_unavailable reason=%s\n", failure.what());
        return nullptr;
    }
}

namespace {

// Processing runs in a child of the program that serves the window (the
// running program unless the session names another).
recording::RecordingServiceOptions window_options(std::optional<std::string> executable) {
    recording::RecordingServiceOptions options;
    options.executable = executable ? std::move(*executable) : zav_worker::own_executable();
    return options;
}

}  // namespace

// `backend_` is declared before `service_`, so the pointer is valid when the service is built, and
// the backend outlives the service on destruction. Reordering the members would break both.
M16Bridge::M16Bridge(std::unique_ptr<recording::DeviceBackend> backend, std::optional<std::string> executable)
    : backend_(std::move(backend)), service_(backend_.get(), window_options(std::move(executable))) {}

// The result is dropped because a destructor has no caller to report it to.
M16Bridge::~M16Bridge() { (void)close(); }

std::optional<std::string_view> M16Bridge::title_key(std::string_view purpose) {
    if (purpose == "new") return "recording.newFolder";
    if (purpose == "open") return "recording.openFolder";
    if (purpose == "export") return "recording.exportFolder";
    if (purpose == "import") return "recording.importFile";
    return std::nullopt;
}

Json M16Bridge::choose(std::string_view purpose, const Picker& picker) {
    const auto key = title_key(purpose);
    if (!key) throw native_error(NativeError(DIRECTORY_PURPOSE_UNSUPPORTED), "errors.recording.unsupportedDirectoryPurpose");
    Chooser chooser;
    {
        // Copied under the lock and called outside it, so a slow choice does not block lend or
        // give_back.
        std::lock_guard guard(chooser_mutex_);
        chooser = chooser_;
    }
    // A lent chooser takes precedence over the native dialog. With neither present the answer is
    // null, the same as a cancelled choice.
    const auto folder = chooser ? chooser(purpose) : picker ? picker(*key) : std::nullopt;
    if (!folder) return nullptr;
    return Json(service_.grant(*folder, std::string(purpose)));
}

std::string M16Bridge::dispatch_text(const std::string& request) {
    // Parsing without exceptions lets broken text and valid JSON that is not an object, such as a
    // list, share one failure reply.
    const Json parsed = Json::parse(request, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return failure_text(RECORDING_REQUEST_INVALID);
    try {
        return success_reply(Json(service_.dispatch(recording::Json(parsed))));
    } catch (const std::exception& failure) {
        return failure_text(failure.what());
    }
}

bool M16Bridge::lend(std::unique_ptr<recording::DeviceBackend> backend, Chooser chooser) {
    // One loan at a time. If the service refuses, `backend` is still owned by this call and is
    // destroyed on return, leaving the members unchanged.
    if (lent_ || !service_.set_backend(backend.get())) return false;
    lent_ = std::move(backend);
    std::lock_guard guard(chooser_mutex_);
    chooser_ = std::move(chooser);
    return true;
}

bool M16Bridge::give_back() {
    // The service must return to the window's own backend before `lent_` is reset, or it would
    // keep a pointer to a destroyed device.
    if (!lent_ || !service_.set_backend(backend_.get())) return false;
    lent_.reset();
    std::lock_guard guard(chooser_mutex_);
    chooser_ = nullptr;
    return true;
}

bool M16Bridge::close() {
    try {
        return service_.close();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zav_desktop
