#pragma once
// The vocal-tract runtime as the page runs it inside the browser: one
// runtime session over our engine (33 web sections beside the desktop
// counts, 65 at first) with the browser-pulled audio port and the
// in-memory profile, no web limits. Each answer carries, beside the value,
// the pieces of the checkpoint the operation may have changed; a page that
// keeps the latest pieces holds a whole checkpoint, from which a new
// runtime is built with the same voice, library, keyframes, audio settings
// and configuration.
//
//   BrowserVocalRuntime rt("/vocal_tract");
//   std::string a = rt.dispatch("pose", R"({"params":[...],"revision":1})");  // {"value":…,"checkpoint":{"pose":…}}
//   nlohmann::ordered_json whole = rt.checkpoint();
//   BrowserVocalRuntime again("/vocal_tract", whole);                        // same voice and configuration
//
// Failures: `dispatch` answers value failures (malformed JSON, bad values,
// wrong types, missing keys, numbers out of range) as {"error": text};
// runtime failures (std::runtime_error) reach the caller.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/session.h"
#include "zav_worker/vocal_web.h"

namespace zav_worker {

inline constexpr int BROWSER_VOCAL_SECTIONS = 65;
inline constexpr double BROWSER_PREVIEW_DURATION = 0.5;
inline constexpr const char* BROWSER_EXECUTION = "browser-wasm";

class BrowserVocalRuntime {
public:
    explicit BrowserVocalRuntime(const std::filesystem::path& resource_dir,
                                 const nlohmann::json& checkpoint = nullptr);
    ~BrowserVocalRuntime();
    BrowserVocalRuntime(const BrowserVocalRuntime&) = delete;
    BrowserVocalRuntime& operator=(const BrowserVocalRuntime&) = delete;

    nlohmann::ordered_json invoke(const std::string& operation, const nlohmann::json& body);
    std::string dispatch(const std::string& operation, const std::string& body_text);
    nlohmann::ordered_json checkpoint();
    void restore(const nlohmann::json& checkpoint);

    bool closed() const { return runtime_->closed.load(); }
    vt::Engine& engine() { return *engine_; }
    BrowserAudio& audio() { return *audio_; }

private:
    nlohmann::ordered_json pose_piece();
    nlohmann::ordered_json audio_piece();
    nlohmann::ordered_json perturbation_piece();

    std::unique_ptr<vt::Engine> engine_;
    std::unique_ptr<MemoryProfile> profile_;
    std::unique_ptr<BrowserAudio> audio_;
    std::unique_ptr<vt::Runtime> runtime_;
};

}  // namespace zav_worker
