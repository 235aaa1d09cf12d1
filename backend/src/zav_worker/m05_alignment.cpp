#include "zav_worker/m05_alignment.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "phonetic_core/lip/alignment.h"
#include "zav_worker/m05_audio.h"
#include "zav_worker/m05_results.h"
#include "zav_worker/m05_video.h"

namespace zav_worker {
namespace {

using ojson = nlohmann::ordered_json;

std::uint32_t le(const char* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

struct Wav {
    int channels = 0;
    std::uint64_t frames = 0;
    std::streamoff data = 0;
};

// The fmt and data chunks of a 16-bit PCM RIFF/WAVE file.
Wav read_header(std::ifstream& in) {
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        throw M05Failure("m05_execution_failed");
    }
    Wav w;
    for (;;) {
        char chunk[8];
        if (!in.read(chunk, 8)) throw M05Failure("m05_execution_failed");
        const std::uint32_t size = le(chunk + 4, 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            std::vector<char> fmt(size);
            if (size < 16 || !in.read(fmt.data(), size)) throw M05Failure("m05_execution_failed");
            w.channels = static_cast<int>(le(fmt.data() + 2, 2));
            if (le(fmt.data(), 2) != 1 || le(fmt.data() + 14, 2) != 16 || w.channels < 1) {
                throw M05Failure("m05_execution_failed");
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (w.channels == 0) throw M05Failure("m05_execution_failed");
            w.frames = size / (2U * static_cast<unsigned>(w.channels));
            w.data = in.tellg();
            return w;
        } else {
            in.seekg(size + (size & 1U), std::ios::cur);
        }
    }
}

}  // namespace

ojson suggest_offset(const std::filesystem::path& folder, const ojson& metadata) {
    const ojson audio = metadata.value("audio", ojson::object());
    if (!audio.value("present", false)) return {{"available", false}, {"reason", "no_audio"}};
    std::ifstream in(folder / M05_AUDIO_WAV, std::ios::binary);
    if (!in) throw M05Failure("m05_execution_failed");
    const Wav w = read_header(in);
    if (w.frames > static_cast<std::uint64_t>(M05_SUGGESTION_MAX_SAMPLES)) {
        return {{"available", false}, {"reason", "suggestion_sample_budget"}, {"limit_samples", M05_SUGGESTION_MAX_SAMPLES}};
    }
    if (w.channels != 1) {
        return {{"available", false}, {"reason", "legacy_estimator_requires_mono"}, {"channels", w.channels}};
    }
    std::vector<char> raw(w.frames * 2);
    if (!in.read(raw.data(), static_cast<std::streamsize>(raw.size()))) throw M05Failure("m05_execution_failed");
    std::vector<float> x(w.frames);
    for (std::size_t i = 0; i < w.frames; ++i) {
        x[i] = static_cast<float>(static_cast<std::int16_t>(le(&raw[2 * i], 2))) / 32768.0F;
    }
    const int rate = audio.value("sample_rate", 0);

    std::vector<double> times, open;
    FrameRows rows(folder / "frames.jsonl");
    ojson row;
    while (rows.next(row)) {
        times.push_back(row["time_s"].get<double>());
        const ojson& m = row["metrics"];
        open.push_back(m.is_object() && m["open"].is_number() ? m["open"].get<double>()
                                                              : std::numeric_limits<double>::quiet_NaN());
    }
    const auto estimate = phonetic_core::lip::estimate_lip_audio_offset(x, rate, times, open);
    ojson out = ojson::object();
    out["available"] = true;
    out["offset_seconds"] = estimate.offset_seconds;
    out["method"] = "V2 estimate_lip_audio_offset_seconds unchanged";
    out["applied"] = false;
    out["warning"] = "Correlation suggestion only; not acoustic or physiological synchronization validation";
    out["audio_samples"] = static_cast<std::int64_t>(w.frames);
    out["lip_frames"] = static_cast<std::int64_t>(times.size());
    // A lip track that repeats itself (a steady syllable rate) correlates
    // nearly as well a whole period away: the other near-equal peaks are
    // named instead of silently choosing one.
    ojson rivals = ojson::array();
    for (const auto& peak : estimate.rivals) rivals.push_back(peak.offset_seconds);
    out["score"] = estimate.estimated ? ojson(estimate.score) : ojson(nullptr);
    out["ambiguous"] = !estimate.rivals.empty();
    out["rival_offsets_seconds"] = rivals;
    return out;
}

}  // namespace zav_worker
