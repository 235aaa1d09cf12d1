// The display reply of one request on a decoded recording, apart from the
// child that runs it, so that the browser build (which has none of the
// child's process machinery) answers with the same members and bytes.
#include <optional>
#include <stdexcept>

#include "zav_worker/io/base64.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker {
namespace {

using Json = nlohmann::ordered_json;

// A JSON whole number (not a truth value, not written with a fraction).
std::optional<std::int64_t> whole(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

}  // namespace

Json spectrogram_reply(const phonetic_core::models::AudioInput& audio, const Json& request,
                       const phonetic_core::SpectrogramAnalysis* analysis) {
    if (!request.is_object()) throw std::invalid_argument("request is not an object");
    phonetic_core::SpectrogramRequest r;
    r.width = PREVIEW_DEFAULT_WIDTH;
    bool has_channel = false, has_start = false, has_end = false;
    for (const auto& [key, value] : request.items()) {
        if (key == "channel" && whole(value)) {
            r.channel = *whole(value), has_channel = true;
        } else if (key == "width" && whole(value)) {
            r.width = *whole(value);
        } else if (key == "start" && is_number(value)) {
            r.start = value.get<double>(), has_start = true;
        } else if (key == "end" && is_number(value)) {
            r.end = value.get<double>(), has_end = true;
        } else {
            throw std::invalid_argument("unexpected or mistyped member: " + key);
        }
    }
    if (!has_channel || !has_start || !has_end) throw std::invalid_argument("missing member");
    const phonetic_core::SpectrogramPreview p = phonetic_core::spectrogram_preview(audio, r, analysis);
    Json out = Json::object();
    out["start"] = p.start;
    out["end"] = p.end;
    out["frequency_max"] = p.frequency_max;
    out["x1"] = p.x1;
    out["dx"] = p.dx;
    out["y1"] = p.y1;
    out["dy"] = p.dy;
    out["width"] = p.width;
    out["height"] = p.height;
    out["pixels_base64"] = io::base64_encode(p.pixels);
    out["backend"] = p.backend;
    out["binding_version"] = p.binding_version;
    out["praat_version"] = p.praat_version;
    out["window_length"] = p.window_length;
    out["dynamic_range"] = p.dynamic_range;
    out["preemphasis"] = p.preemphasis;
    out["time_step"] = p.time_step;
    return out;
}

}  // namespace zav_worker
