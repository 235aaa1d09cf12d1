#pragma once
// The device-free ports of the vocal-tract session, for hosts without a
// sound device or a profile folder (the hosted session child, the
// in-browser runtime). `BrowserAudio` computes the same sound as the
// desktop output, block by block, but only when the browser pulls it; the
// browser plays it and acknowledges how far it got, and only what was
// acknowledged enters the output monitor. `MemoryProfile` keeps sequences,
// presets, favourites and libraries in memory, one set per speaker.
//
//   BrowserAudio audio(engine);
//   MemoryProfile profile;
//   Runtime rt(engine, profile, audio);
//   rt.invoke("animation/play", {{"id", id}});
//   auto packet = audio.pull({{"playback_generation", g}, {"position", heard}});
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/preset_library.h"
#include "phonetic_core/vocal_tract/session.h"
#include "phonetic_core/vocal_tract/trajectory.h"

namespace zav_worker {

namespace vt = phonetic_core::vocal_tract;

// The web policy's lengths: the longest keyframe sequence prepared for
// playback, and the longest video export.
inline constexpr double WEB_SEQUENCE_SECONDS = 5.0;
inline constexpr double WEB_VIDEO_SECONDS = vt::MAX_SEQUENCE_SECONDS;

inline constexpr int BROWSER_BLOCK = 960;
inline constexpr int BROWSER_BUFFER_BLOCKS = 24;
inline constexpr int BROWSER_LIVE_BLOCKS = 8;
inline constexpr double BROWSER_POSITION_TOLERANCE = 0.000001;

class BrowserAudio : public vt::LivePort {
public:
    explicit BrowserAudio(vt::Engine& engine);

    vt::OutputHistory& output_history() override { return history_; }
    void start(std::optional<std::vector<double>> buffer, const std::string& mode,
               std::optional<std::vector<double>> envelope) override;
    void stop() override;
    void configure(const nlohmann::json& device, const nlohmann::json& volume, const nlohmann::json& gain_db) override;
    void test_tone() override;
    double position() override;

    void acknowledge(const nlohmann::json& body);
    nlohmann::ordered_json pull(const nlohmann::json& body);
    nlohmann::ordered_json packet(const std::vector<float>& samples, bool eof) const;
    std::uint64_t playback_generation() const { return history_.generation(); }

private:
    void acknowledge_locked(const nlohmann::json& body);
    vt::Engine& engine_;
    vt::OutputHistory history_;
    std::recursive_mutex guard_;
    std::optional<std::vector<double>> buffer_, envelope_;
    vt::TubeRecord current_tube_;
    double current_pitch_gain_ = 1.0;
    long long offset_ = 0, committed_ = 0;
    double position_seconds_ = 0.0;
    double audition_peak_ = 0.0;
    std::deque<float> pending_;
};

class MemoryProfile : public vt::LibraryProfile {
public:
    MemoryProfile();
    void set_speaker(const std::string& speaker) override;
    nlohmann::ordered_json load_sequence(vt::Engine& engine) override;
    void save_frames(const nlohmann::ordered_json& frames, const nlohmann::ordered_json& pitch_curve,
                     const nlohmann::ordered_json& pressure_curve, const nlohmann::ordered_json& perturbation,
                     const nlohmann::ordered_json& global_controls, const nlohmann::ordered_json& features) override;
    std::string speaker = "JD2";

    // The data of the current speaker, and the stash of the speakers not in
    // use as a map from speaker to its `sequence`, `presets`, `favorites`
    // and `library` (what a checkpoint carries).
    const nlohmann::ordered_json& sequence() const { return sequence_; }
    const nlohmann::ordered_json& presets() const { return presets_; }
    const nlohmann::ordered_json& favorites() const { return favorites_; }
    const nlohmann::ordered_json& library() const { return library_; }
    nlohmann::ordered_json models() const;
    // Replaces the stash; entries of the current speaker or of an unknown
    // speaker, and entries that are not maps, are refused.
    void set_models(const nlohmann::json& models);

protected:
    nlohmann::ordered_json read_library_raw() override { return library_; }
    void write_library_raw(const nlohmann::ordered_json& library) override;
    nlohmann::ordered_json legacy_presets(const vt::Engine&) override { return presets_; }
    nlohmann::ordered_json legacy_favorites() override { return favorites_; }

private:
    struct Stash {
        nlohmann::ordered_json sequence, presets, favorites, library;
    };
    nlohmann::ordered_json sequence_, presets_, favorites_, library_;
    std::map<std::string, Stash> models_;
};

}  // namespace zav_worker
