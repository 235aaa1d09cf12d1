/*
 * Runs vocal-tract operations for the page on one engine, with an in-memory profile and a pulled
 * audio port. A JSON request enters through dispatch, passes through invoke, and comes back as a
 * value with the checkpoint pieces it may have changed. The pieces are read after the operation,
 * so they show its result. restore replays the same pieces as ordinary operations, so a member
 * added to checkpoint needs its counterpart there.
 */
#include "zav_worker/browser_vocal.h"

#include <stdexcept>

#include "phonetic_core/vocal_tract/source.h"
#include "zav_contracts/json_text.h"

namespace zav_worker {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Throws a kind of std::logic_error, so dispatch turns the text into an error answer instead of
// letting it reach the caller.
[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

bool has(const json& body, const char* key) { return body.contains(key); }

bool completed(const json& body) {
    const auto it = body.find("completed");
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The operations whose answer carries the whole checkpoint.
bool whole_checkpoint(const std::string& op) {
    for (const char* name : {"meta", "speaker/select", "library/save", "library/edit", "library/import",
                             "presets/save", "favorites/save"})
        if (op == name) return true;
    return false;
}

// Decides whether a request also reports playback progress. The listed operations do so by
// carrying position; heartbeat and status need completed to be the boolean true, and a position
// alone does not count for them.
bool acknowledging(const std::string& op, const json& body) {
    for (const char* name : {"animation/frame", "audio/monitor", "animation/stop", "deactivate", "live"})
        if (op == name) return has(body, "position");
    return (op == "heartbeat" || op == "status") && completed(body);
}

bool carries_generation(const std::string& op) {
    for (const char* name : {"status", "heartbeat", "preview", "live", "audio/test", "animation/play"})
        if (op == name) return true;
    return false;
}

}  // namespace

BrowserVocalRuntime::BrowserVocalRuntime(const std::filesystem::path& resource_dir, const json& checkpoint) {
    engine_ = std::make_unique<vt::Engine>("JD2", resource_dir);
    // Copied before enable_web_sections, so the list built below is 33 and the desktop counts,
    // whatever that call leaves in section_options.
    const std::vector<int> desktop = engine_->section_options;
    engine_->enable_web_sections();
    std::vector<int> options{33};
    options.insert(options.end(), desktop.begin(), desktop.end());
    engine_->section_options = options;
    engine_->set_section_count(BROWSER_VOCAL_SECTIONS);
    profile_ = std::make_unique<MemoryProfile>();
    audio_ = std::make_unique<BrowserAudio>(*engine_);
    runtime_ = std::make_unique<vt::Runtime>(*engine_, *profile_, *audio_);
    runtime_->section = BROWSER_VOCAL_SECTIONS / 2;
    if (!checkpoint.is_null() && !checkpoint.empty()) restore(checkpoint);
}

BrowserVocalRuntime::~BrowserVocalRuntime() {
    // An exception leaving a destructor would terminate the program. close runs here while the
    // engine, profile and audio port that the runtime refers to still exist.
    try {
        runtime_->close();
    } catch (...) {
    }
}

ojson BrowserVocalRuntime::invoke(const std::string& op, const json& body) {
    if (!body.is_object()) refuse("无效的声道请求");
    if (op == "audio/pull") return audio_->pull(body);
    if (op == "shutdown") {
        runtime_->close();
        return {{"closed", true}};
    }
    // The audio port gets the reported position before the runtime handles the operation, so the
    // runtime works on the updated playback state.
    if (acknowledging(op, body)) audio_->acknowledge(body);
    ojson value = runtime_->invoke(op, body);
    if (op == "meta") {
        value["continuous_audio"] = true;
        value["preview_duration"] = BROWSER_PREVIEW_DURATION;
        value["execution"] = BROWSER_EXECUTION;
    }
    // Read after the operation, so a request that starts playback returns the generation current
    // once it has run.
    if (carries_generation(op) && value.is_object()) value["playback_generation"] = audio_->playback_generation();
    return value;
}

std::string BrowserVocalRuntime::dispatch(const std::string& op, const std::string& body_text) {
    ojson answer;
    try {
        const json body = json::parse(body_text);
        ojson value = invoke(op, body);
        answer["value"] = value;
        if (whole_checkpoint(op)) {
            answer["checkpoint"] = checkpoint();
        } else if (op == "pose" || op == "source/update") {
            answer["checkpoint"] = {{"pose", pose_piece()}};
        } else if (op == "keyframes") {
            answer["checkpoint"] = {{"sequence", profile_->sequence()}};
        } else if (op == "audio/settings") {
            answer["checkpoint"] = {{"audio", audio_piece()}};
        } else if (op == "source/perturbation") {
            answer["checkpoint"] = {{"perturbation", perturbation_piece()}};
        } else if (value.is_object() &&
                   (value.contains("pose") ||
                    (op == "animation/frame" && value.contains("active") && value["active"] == false))) {
            // An animation/frame answer of {"active":false} brings the pose along even without a
            // pose member; with active true and no pose member it gets no checkpoint.
            answer["checkpoint"] = {{"pose", pose_piece()}};
        }
    } catch (const json::exception& e) {
        // json::exception does not derive from std::logic_error, hence its own handler. Both
        // handlers replace the whole answer: if building the checkpoint fails, the value is
        // dropped although the operation has already run.
        answer = {{"error", e.what()}};
    } catch (const std::logic_error& e) {
        answer = {{"error", e.what()}};
    }
    return write_json(answer, COMPACT_JSON);
}

// Null while the revision is 0, and restore skips a null pose. The voice values come from the
// audio port's current pose, the revision, section and manual_root from the runtime.
ojson BrowserVocalRuntime::pose_piece() {
    if (runtime_->revision.load() == 0) return nullptr;
    const vt::LivePose p = audio_->current_pose();
    ojson pose;
    pose["params"] = p.params;
    pose["revision"] = runtime_->revision.load();
    pose["section"] = runtime_->section.load();
    pose["section_count"] = engine_->section_count;
    pose["f0"] = p.f0;
    pose["lip_width"] = p.lip_width;
    pose["larynx_height"] = p.larynx_height;
    pose["tongue_shape"] = p.tongue_shape;
    pose["lip_shape"] = p.lip_shape;
    pose["source"] = p.source ? vt::to_json(*p.source) : ojson(nullptr);
    pose["manual_root"] = runtime_->manual_root.load();
    return pose;
}

ojson BrowserVocalRuntime::audio_piece() {
    return {{"device", "browser"}, {"volume", audio_->volume.load()}, {"gain_db", audio_->gain_db.load()}};
}

ojson BrowserVocalRuntime::perturbation_piece() {
    const auto& p = runtime_->perturbation;
    if (!p) return nullptr;
    return {{"jitter", p->jitter}, {"shimmer", p->shimmer}, {"seed", p->seed}};
}

ojson BrowserVocalRuntime::checkpoint() {
    ojson c;
    c["library"] = profile_->load_library(*engine_);
    c["presets"] = profile_->load_presets(*engine_);
    c["favorites"] = profile_->load_favorites();
    c["sequence"] = profile_->sequence();
    c["audio"] = audio_piece();
    c["pose"] = pose_piece();
    c["perturbation"] = perturbation_piece();
    c["speaker"] = engine_->speaker;
    c["models"] = profile_->models();
    return c;
}

void BrowserVocalRuntime::restore(const json& c) {
    if (!c.is_object()) refuse("无效的声道请求");
    const auto field = [&](const char* key) -> json { return c.contains(key) ? c[key] : json(nullptr); };
    const json speaker = field("speaker");
    // The constructor starts the engine with JD2, so another speaker has to be selected, and
    // before the library, keyframes and pose are applied.
    if (!speaker.is_null() && speaker != "JD2") runtime_->invoke("speaker/select", {{"speaker", speaker}});
    profile_->set_models(c.contains("models") ? c["models"] : json::object());
    const json library = field("library");
    // A non-empty library is saved whole, and the presets and favorites members are then not read;
    // without one, those two are saved separately.
    if (!library.is_null() && !library.empty()) {
        runtime_->invoke("library/save", library);
    } else {
        runtime_->invoke("presets/save", {{"presets", field("presets")}});
        runtime_->invoke("favorites/save", {{"ids", field("favorites")}});
    }
    runtime_->invoke("keyframes", field("sequence"));
    runtime_->invoke("audio/settings", field("audio"));
    runtime_->invoke("source/perturbation", {{"perturbation", field("perturbation")}});
    const json pose = field("pose");
    if (!pose.is_null()) runtime_->invoke("pose", pose);
}

}  // namespace zav_worker
