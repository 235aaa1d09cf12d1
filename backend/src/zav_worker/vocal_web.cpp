/*
 * Renders playback in pulled packets and keeps speaker data in memory. A start resets the counters
 * and either takes a ready buffer or prepares a tube for live synthesis. Each pull first applies
 * the caller's played position, then renders blocks that wait in a pending queue until a later
 * acknowledgement moves them into the history and the level meters. One recursive lock guards the
 * playback state, while short inner locks cover the shared fields and the engine. The profile half
 * swaps a working set of sequence, presets, favourites and library in and out of a per-speaker
 * map.
 */
#include "zav_worker/vocal_web.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "phonetic_core/playback_gain.h"
#include "phonetic_core/vocal_tract/envelope.h"
#include "phonetic_core/vocal_tract/trajectory.h"
#include "zav_worker/io/base64.h"

namespace zav_worker {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

ojson fresh_stats() {
    return {{"blocks", 0},           {"underflows", 0}, {"generated_samples", 0}, {"compute_ms", 0.0},
            {"device_latency_ms", nullptr}, {"rms", 0.0}, {"peak", 0.0},           {"device", "浏览器音频输出"}};
}

// Each point becomes a two-number array. The output must already be an array when points are
// pushed, which is why it is not left as a null value.
ojson curve_json(const vt::Curve& c) {
    ojson out = ojson::array();
    for (const auto& p : c) out.push_back({p[0], p[1]});
    return out;
}

}  // namespace

BrowserAudio::BrowserAudio(vt::Engine& engine) : engine_(engine), history_(engine.sr) {
    pose.params = engine.params;
    pose.f0 = engine.default_f0;
    device_key = "browser";
    stats = fresh_stats();
    heartbeat = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A null argument leaves that setting as it is. All three arguments are checked before either
// value is assigned, so a refused call changes nothing.
void BrowserAudio::configure(const json& device, const json& v, const json& g) {
    std::lock_guard l(guard_);
    if (!device.is_null() && device != "browser") refuse("请在浏览器中选择输出设备");
    const auto bad = [](const json& x, double hi) {
        return !x.is_null() && (!x.is_number() || !std::isfinite(x.get<double>()) || x.get<double>() < 0.0 || x.get<double>() > hi);
    };
    if (bad(v, 1.0) || bad(g, 24.0)) refuse("无效的音量或增益");
    if (!v.is_null()) volume = v.get<double>();
    if (!g.is_null()) gain_db = g.get<double>();
}

// An absent buffer selects live synthesis from the current pose; a given buffer is played as it
// stands, with its optional envelope cut to match each block.
void BrowserAudio::start(std::optional<std::vector<double>> buffer, const std::string& m,
                         std::optional<std::vector<double>> envelope) {
    std::lock_guard l(guard_);
    // Runs before the new state is set, because it clears the active flag and puts the mode back
    // to idle. It takes the same guard again, which works only because that mutex is recursive,
    // and it locks the fields itself, so it must stay outside the scope below.
    stop();
    active = true;
    completed = false;
    {
        std::lock_guard f(fields);
        mode = m;
        error.reset();
    }
    buffer_ = std::move(buffer);
    envelope_ = std::move(envelope);
    offset_ = committed_ = 0;
    position_seconds_ = 0.0;
    // With automatic gain, the peak of a buffer is measured over its whole length at volume 1.0,
    // so the first block is already scaled for the loudest one. Live sound has no future to
    // measure and starts from 0.
    audition_peak_ = buffer_ && auto_gain ? phonetic_core::sample_peak(vt::audition_samples(*buffer_, 1.0, gain_db)) : 0.0;
    pending_.clear();
    history_.reset();
    {
        std::lock_guard f(fields);
        stats["blocks"] = 0;
        stats["generated_samples"] = 0;
        stats["rms"] = 0.0;
        stats["peak"] = 0.0;
    }
    // Live playback starts with the tube and pitch gain of the present pose, so the first pull has
    // nothing to glide from. The engine lock is taken only for the reset, after the fields lock
    // has been released.
    if (!buffer_) {
        vt::LivePose p = current_pose();
        vt::TubeRecord t = engine_.prepare_tube(p.params, p.lip_width, p.larynx_height, p.tongue_shape, p.lip_shape);
        const double gain = engine_.pitch_level_gain(t, p.f0, p.source ? json(vt::to_json(*p.source)) : json());
        current_tube_ = t;
        current_pitch_gain_ = gain;
        {
            std::lock_guard f(fields);
            pose.tube = t;
            pose.pitch_gain = gain;
        }
        std::lock_guard e(engine_.lock);
        engine_.reset_tube(t, engine_.glottis(p.f0, 8000.0, p.source ? &*p.source : nullptr));
    }
}

// The buffer, offsets and pending samples are kept, so a position reported after the stop can
// still be committed to the history.
void BrowserAudio::stop() {
    std::lock_guard l(guard_);
    active = false;
    std::lock_guard f(fields);
    mode = "idle";
    stats["rms"] = 0.0;
    stats["peak"] = 0.0;
}

double BrowserAudio::position() {
    std::lock_guard l(guard_);
    return position_seconds_;
}

void BrowserAudio::acknowledge(const json& body) {
    std::lock_guard l(guard_);
    acknowledge_locked(body);
}

// The caller must hold the guard. A report from another playback generation is dropped silently,
// while a position that is not a number, is negative or lies beyond the rendered audio is refused.
// Without a position, the last known one is used.
void BrowserAudio::acknowledge_locked(const json& body) {
    if (body.contains("playback_generation") && body["playback_generation"] != json(playback_generation())) return;
    const int sr = engine_.sr;
    const json at = body.contains("position") ? body["position"] : json(position_seconds_);
    if (!at.is_number() || !std::isfinite(at.get<double>()) || at.get<double>() < 0.0 ||
        at.get<double>() > static_cast<double>(offset_) / sr + BROWSER_POSITION_TOLERANCE)
        refuse("无效的播放位置");
    long long sample = static_cast<long long>(std::nearbyint(at.get<double>() * sr));
    // Positions never move backwards: an earlier one is raised to the committed sample. The upper
    // limit absorbs the rounding tolerance. At 48,000 Hz, position 0.02 is sample 960.
    sample = std::clamp(sample, committed_, offset_);
    if (sample > committed_) {
        // The front of the pending queue is the sample at committed_, so the distance to the new
        // position is the number of samples to move.
        std::vector<float> moved(pending_.begin(), pending_.begin() + (sample - committed_));
        pending_.erase(pending_.begin(), pending_.begin() + (sample - committed_));
        history_.append(std::span<const float>(moved));
        committed_ = sample;
        double sum = 0.0, peak = 0.0;
        for (float x : moved) {
            sum += static_cast<double>(x) * x;
            peak = std::max(peak, std::fabs(static_cast<double>(x)));
        }
        std::lock_guard f(fields);
        stats["rms"] = std::sqrt(sum / static_cast<double>(moved.size()));
        stats["peak"] = peak;
    }
    position_seconds_ = static_cast<double>(sample) / sr;
    if (body.contains("completed") && body["completed"] == true) {
        // Completion is accepted only for a buffer whose last sample is committed; live sound has
        // no end to reach. The position applied above stays in force even when this refuses.
        if (!buffer_ || committed_ < static_cast<long long>(buffer_->size())) refuse("音频尚未播放完整");
        completed = true;
        active = false;
        std::lock_guard f(fields);
        mode = "idle";
        stats["rms"] = 0.0;
        stats["peak"] = 0.0;
    }
}

ojson BrowserAudio::packet(const std::vector<float>& samples, bool eof) const {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t u;
        std::memcpy(&u, &samples[i], 4);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(u >> (8 * b));
    }
    return {{"sample_rate", engine_.sr}, {"samples", samples.size()}, {"base64", io::base64_encode(bytes)},
            {"eof", eof}, {"playback_generation", playback_generation()}};
}

ojson BrowserAudio::pull(const json& body) {
    std::lock_guard l(guard_);
    // The acknowledgement would merely ignore an outdated generation, so it is tested here as
    // well; otherwise an old player would go on to receive audio of the new playback.
    if (body.contains("playback_generation") && body["playback_generation"] != json(playback_generation()))
        return packet({}, true);
    acknowledge_locked(body);
    if (!active) return packet({}, true);
    const int sr = engine_.sr;
    // Limits the audio rendered but not yet acknowledged. The test comes before rendering, so the
    // backlog can reach one second plus one pull: at 48,000 Hz, 48,000 + 24 × 960 = 71,040 samples
    // for a buffer.
    if (offset_ - committed_ > sr) refuse("音频缓冲已满，请等待播放");
    const auto started = std::chrono::steady_clock::now();
    const long long first = offset_;
    std::vector<float> out;
    const int n = BROWSER_BLOCK;
    for (int k = 0; k < (buffer_ ? BROWSER_BUFFER_BLOCKS : BROWSER_LIVE_BLOCKS); ++k) {
        std::vector<double> block, envelope;
        if (!buffer_) {
            const vt::LivePose p = current_pose();
            if (p.tube) {
                // Each block closes 40% of the remaining distance to the target, leaving about 8%
                // after five blocks (0.6 to the fifth power). Vectors of different length cannot
                // be blended, so the target is then taken over at once.
                const auto move = [](std::vector<double>& a, const std::vector<double>& b) {
                    if (a.size() != b.size()) a = b;
                    for (std::size_t i = 0; i < a.size(); ++i) a[i] += 0.4 * (b[i] - a[i]);
                };
                move(current_tube_.lengths, p.tube->lengths);
                move(current_tube_.areas, p.tube->areas);
                for (std::size_t i = 0; i < 3; ++i) current_tube_.extras[i] += 0.4 * (p.tube->extras[i] - current_tube_.extras[i]);
                current_tube_.articulators = p.tube->articulators;
            }
            const std::vector<double> g = engine_.glottis(p.f0, 8000.0, p.source ? &*p.source : nullptr);
            {
                std::lock_guard e(engine_.lock);
                block = engine_.block_tube(current_tube_, g, n);
            }
            const double extra = std::pow(10.0, (p.source ? p.source->audition_gain_db : 0.0) / 20.0);
            // The pitch gain runs linearly from the previous block's value at the first sample to
            // the new one at the last, which avoids a step at the block boundary.
            for (int i = 0; i < n; ++i) {
                const double u = static_cast<double>(i) / (n - 1);
                block[static_cast<std::size_t>(i)] *= (current_pitch_gain_ + u * (p.pitch_gain - current_pitch_gain_)) * extra;
            }
            current_pitch_gain_ = p.pitch_gain;
            envelope = vt::attack_envelope(static_cast<std::size_t>(offset_), static_cast<std::size_t>(n), sr);
            // The live peak only grows until the next start. It is taken before the volume and the
            // attack envelope are applied, so neither a quiet setting nor the fade-in hides the
            // true level.
            if (auto_gain) audition_peak_ = std::max(audition_peak_, phonetic_core::sample_peak(vt::audition_samples(block, 1.0, gain_db)));
        } else {
            const auto at = static_cast<std::size_t>(offset_);
            // A pull past the end yields an empty packet marked as the end. A buffer of 24,000
            // samples takes two pulls: 23,040 samples, then 960 with the end mark.
            if (at >= buffer_->size()) break;
            const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), buffer_->size() - at);
            block.assign(buffer_->begin() + static_cast<long>(at), buffer_->begin() + static_cast<long>(at + take));
            if (envelope_) envelope.assign(envelope_->begin() + static_cast<long>(at), envelope_->begin() + static_cast<long>(at + take));
        }
        std::vector<double> shaped = vt::audition_samples(block, volume, gain_db, envelope);
        const double factor = phonetic_core::peak_gain(audition_peak_, auto_gain);
        for (double x : shaped) out.push_back(static_cast<float>(x * factor));
        offset_ += static_cast<long long>(block.size());
        std::lock_guard f(fields);
        stats["blocks"] = stats["blocks"].get<long long>() + 1;
    }
    // The queue receives the samples after volume, envelope and gain, so the history and meters
    // later see what was sent.
    pending_.insert(pending_.end(), out.begin(), out.end());
    {
        std::lock_guard f(fields);
        stats["generated_samples"] = offset_;
        stats["compute_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
    ojson p = packet(out, buffer_ && offset_ >= static_cast<long long>(buffer_->size()));
    p["offset"] = first;
    return p;
}

void BrowserAudio::test_tone() {
    const int sr = engine_.sr;
    std::vector<double> tone(static_cast<std::size_t>(std::floor(0.5 * sr)));
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        // The two minimum terms fade the tone in and out over 20 ms: at 0.01 s the level is half.
        tone[i] = 0.035 * std::sin(2.0 * M_PI * 440.0 * t) * std::min(1.0, t / 0.02) * std::min(1.0, (0.5 - t) / 0.02);
    }
    start(std::move(tone), "test", std::nullopt);
}

MemoryProfile::MemoryProfile()
    : sequence_({{"frames", ojson::array()}, {"pitch_curve", ojson::array()}}),
      presets_(ojson::array()),
      favorites_(vt::default_favorites()) {}

void MemoryProfile::set_speaker(const std::string& s) {
    if (s != "JD2" && s != "W02") refuse("无效的声道模型");
    if (s == speaker) return;
    // The outgoing speaker's data must be stored before the members are overwritten below. A
    // speaker not met before starts with an empty sequence, default favourites and a null library.
    models_[speaker] = {sequence_, presets_, favorites_, library_};
    const auto it = models_.find(s);
    if (it != models_.end()) {
        sequence_ = it->second.sequence;
        presets_ = it->second.presets;
        favorites_ = it->second.favorites;
        library_ = it->second.library;
    } else {
        sequence_ = {{"frames", ojson::array()}, {"pitch_curve", ojson::array()}};
        presets_ = ojson::array();
        favorites_ = vt::default_favorites();
        library_ = nullptr;
    }
    speaker = s;
}

ojson MemoryProfile::load_sequence(vt::Engine&) { return sequence_; }

void MemoryProfile::save_frames(const ojson& frames, const ojson& pitch, const ojson& pressure, const ojson& perturbation,
                                const ojson& controls, const ojson& features) {
    // Built aside and moved in last, so a curve or perturbation that fails validation leaves the
    // stored sequence intact. Empty optional parts are left out instead of being stored as null.
    ojson s;
    s["frames"] = frames;
    s["pitch_curve"] = curve_json(vt::validate_pitch_curve(pitch.is_null() ? json::array() : json(pitch)));
    const ojson pc = curve_json(vt::validate_pressure_curve(pressure.is_null() ? json::array() : json(pressure)));
    if (!pc.empty()) s["pressure_curve"] = pc;
    if (const auto p = vt::validate_perturbation(json(perturbation)))
        s["perturbation"] = {{"jitter", p->jitter}, {"shimmer", p->shimmer}, {"seed", p->seed}};
    if (!controls.is_null() && !controls.empty()) s["global_controls"] = controls;
    if (!features.is_null() && !features.empty()) s["features"] = features;
    sequence_ = std::move(s);
}

void MemoryProfile::write_library_raw(const ojson& library) {
    library_ = library;
    // The active set is looked up in a copy, so library_ keeps exactly what was passed. The
    // presets and favourites mirror that set.
    ojson lib = library;
    const ojson& set = vt::active_set(lib);
    presets_ = set["presets"];
    favorites_ = set["favorites"];
}

ojson MemoryProfile::models() const {
    ojson out = ojson::object();
    for (const auto& [name, stash] : models_)
        out[name] = {{"sequence", stash.sequence},
                     {"presets", stash.presets},
                     {"favorites", stash.favorites},
                     {"library", stash.library}};
    return out;
}

void MemoryProfile::set_models(const json& models) {
    if (!models.is_object()) refuse("无效的声道模型");
    // The new map replaces the old one only after every entry has passed, so one bad entry leaves
    // the stash untouched. Missing fields get defaults, and an empty object clears the stash.
    std::map<std::string, Stash> next;
    for (const auto& item : models.items()) {
        const std::string name = item.key();
        const json& stash = item.value();
        if ((name != "JD2" && name != "W02") || name == speaker || !stash.is_object()) refuse("无效的声道模型");
        const auto field = [&](const char* key, ojson fallback) {
            const auto it = stash.find(key);
            return it == stash.end() ? fallback : ojson(*it);
        };
        next[name] = {field("sequence", {{"frames", ojson::array()}, {"pitch_curve", ojson::array()}}),
                      field("presets", ojson::array()), field("favorites", vt::default_favorites()),
                      field("library", nullptr)};
    }
    models_ = std::move(next);
}

}  // namespace zav_worker
