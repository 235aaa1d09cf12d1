#pragma once
// The vocal-tract runtime session: the one stateful session every host
// shares (the desktop worker, the hosted child, the in-browser runtime).
// It owns the live pose, the revision and cancellation counters and the
// prepared animation, and answers every operation through `invoke` by path.
// It opens no device, file or process: the host hands it the engine, a
// profile port and a live-audio port, and chooses the thread of each call.
//
// Typical use:
//   Runtime rt(engine, profile, live);
//   auto gen = rt.cancel_generation.load();           // stamped on arrival
//   nlohmann::ordered_json r = rt.invoke("pose", body, gen);
//
// Failures: std::invalid_argument with the user-facing text; engine and
// validator failures pass through unchanged.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/animation.h"
#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/monitor.h"
#include "phonetic_core/vocal_tract/perturbation.h"
#include "phonetic_core/vocal_tract/source.h"

namespace phonetic_core::vocal_tract {

inline constexpr const char* RUNTIME_API_VERSION = "m10/1";
inline constexpr const char* ANIMATION_KEY_VERSION = "m10-r15-continuous";

// The pose live phonation plays, as the session hands it to the port.
struct LivePose {
    std::vector<double> params;
    double f0 = 120.0;
    std::optional<SourceSettings> source;
    double lip_width = 1.0;
    double larynx_height = 0.0;
    std::array<double, 4> tongue_shape{};
    std::array<double, 4> lip_shape{};
    std::optional<TubeRecord> tube;
    double pitch_gain = 1.0;
};

// Sound output as the session sees it. The shared fields are read and
// written under `fields` (a port's own threads take the same lock); the
// flags are atomic so that `state` never waits on a long operation.
class LivePort {
public:
    virtual ~LivePort() = default;

    std::atomic<bool> playback_allowed{true};
    std::atomic<bool> active{false};
    std::atomic<bool> completed{false};
    // Samples a live phonation lasts (0: until it is stopped); set before
    // it starts.
    std::atomic<long long> live_samples{0};
    std::atomic<bool> auto_gain{true};
    std::atomic<double> heartbeat{0.0};
    std::atomic<double> volume{0.8};
    std::atomic<double> gain_db{0.0};

    mutable std::mutex fields;
    std::string mode = "idle";
    std::optional<std::string> error;
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();
    std::string device_key;
    LivePose pose;

    std::string current_mode() const;
    std::optional<std::string> current_error() const;
    nlohmann::ordered_json current_stats() const;
    std::string current_device() const;
    LivePose current_pose() const;

    virtual OutputHistory& output_history() = 0;
    // Without a buffer: live phonation of the live pose; with one: playback.
    virtual void start(std::optional<std::vector<double>> buffer, const std::string& mode,
                       std::optional<std::vector<double>> envelope) = 0;
    virtual void stop() = 0;
    // Each may be null (unchanged).
    virtual void configure(const nlohmann::json& device, const nlohmann::json& volume, const nlohmann::json& gain_db) = 0;
    virtual void test_tone() = 0;
    // Seconds played of the current output.
    virtual double position() = 0;
};

// Stored user data per speaker.
class ProfilePort {
public:
    virtual ~ProfilePort() = default;
    virtual nlohmann::ordered_json load_sequence(Engine& engine) = 0;
    // Absent trailing values are null.
    virtual void save_frames(const nlohmann::ordered_json& frames, const nlohmann::ordered_json& pitch_curve,
                             const nlohmann::ordered_json& pressure_curve, const nlohmann::ordered_json& perturbation,
                             const nlohmann::ordered_json& global_controls, const nlohmann::ordered_json& features) = 0;
    virtual nlohmann::ordered_json load_library(Engine& engine) = 0;
    virtual nlohmann::ordered_json save_library(Engine& engine, const nlohmann::json& library) = 0;
    virtual nlohmann::ordered_json load_presets(Engine& engine) = 0;
    virtual nlohmann::ordered_json save_presets(Engine& engine, const nlohmann::json& presets) = 0;
    virtual nlohmann::ordered_json load_favorites() = 0;
    virtual nlohmann::ordered_json save_favorites(Engine& engine, const nlohmann::json& ids) = 0;
    virtual void set_speaker(const std::string& speaker) = 0;
};

// The prepared animation with the curves it was prepared with.
struct SessionAnimation {
    PreparedAnimation prepared;
    nlohmann::ordered_json pitch_curve;
    nlohmann::ordered_json pressure_curve;
};

class Runtime {
public:
    using DeviceList = std::function<nlohmann::ordered_json()>;
    Runtime(Engine& engine, ProfilePort& profile, LivePort& live, DeviceList output_devices = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    nlohmann::ordered_json invoke(const std::string& path, const nlohmann::json& body = nullptr,
                                  std::optional<long long> generation = std::nullopt);
    nlohmann::ordered_json state() const;
    void close();

    // Read (and `section`, `live` set) by hosts.
    Engine& engine;
    ProfilePort& profile;
    LivePort* live;
    DeviceList output_devices;
    std::atomic<bool> closed{false};
    std::atomic<long long> revision{0};
    std::atomic<int> section{0};
    std::atomic<bool> manual_root{false};
    std::optional<Perturbation> perturbation;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::atomic<long long> cancel_generation{0};

    // The prepared animation and its bookkeeping (read on the worker thread).
    std::optional<SessionAnimation> animation;
    std::atomic<long long> animation_id{0};
    std::atomic<bool> animation_playing{false};
    std::set<std::string> animation_keys;
    std::atomic<long long> prepare_count{0};

private:
    nlohmann::ordered_json meta();
    nlohmann::ordered_json pose(const nlohmann::json& body);
    nlohmann::ordered_json source_update(const nlohmann::json& body);
    nlohmann::ordered_json stop_all();
    nlohmann::ordered_json monitor(const nlohmann::json& body);
    nlohmann::ordered_json keyframes(const nlohmann::json& body);
    nlohmann::ordered_json select_speaker(const nlohmann::json& body);
    nlohmann::ordered_json import_pack(const nlohmann::json& body);
    nlohmann::ordered_json preview(const nlohmann::json& body, std::optional<long long> generation);
    nlohmann::ordered_json prepare(const nlohmann::json& body, std::optional<long long> generation);
    nlohmann::ordered_json frame(const nlohmann::json& body);
    nlohmann::ordered_json picture(const nlohmann::json& body);
    nlohmann::ordered_json animation_audio(const nlohmann::json& body);
    nlohmann::ordered_json play(const nlohmann::json& body);
    nlohmann::ordered_json info(bool cached) const;
    std::shared_ptr<std::atomic<bool>> begin_render(std::optional<long long> generation);
    void drop_animation();
    void adopt(const nlohmann::ordered_json& state);
    std::pair<std::size_t, nlohmann::ordered_json> frame_at(std::optional<double> at = std::nullopt) const;
    std::string animation_key(const nlohmann::ordered_json& frames, const nlohmann::json& curve,
                              const nlohmann::json& pressure, const nlohmann::json& controls,
                              const nlohmann::json& features, bool keep) const;

    std::mutex render_lock_;
    std::mutex monitor_lock_;
    std::optional<std::pair<nlohmann::json, nlohmann::ordered_json>> monitor_cache_;
};

// True in the loose sense: anything but absent, null, false, 0, "", [] or {}.
bool loosely_set(const nlohmann::json& body, const char* key);

}  // namespace phonetic_core::vocal_tract
