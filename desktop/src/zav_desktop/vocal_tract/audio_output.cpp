#include "zav_desktop/vocal_tract/audio_output.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "phonetic_core/playback_gain.h"
#include "phonetic_core/vocal_tract/envelope.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/io/state_file.h"

namespace zav_desktop::vocal_tract {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string key_of(const OutputDevice& d) { return d.host_api + "|" + d.name; }

ojson fresh_stats(const std::string& device) {
    return {{"blocks", 0},           {"underflows", 0}, {"generated_samples", 0}, {"compute_ms", 0.0},
            {"device_latency_ms", nullptr}, {"rms", 0.0}, {"peak", 0.0},           {"device", device}};
}

std::string device_name(const std::string& key) {
    const auto bar = key.rfind('|');
    return bar == std::string::npos ? key : key.substr(bar + 1);
}

class SyntheticStream : public OutputStream {
public:
    SyntheticStream(SyntheticOutput& owner, int rate, int channels, double latency)
        : owner_(owner), rate_(rate), channels_(channels), latency_(latency) {}
    ~SyntheticStream() override = default;
    bool write(const float* data, int frames) override {
        double pacing;
        int every;
        {
            std::lock_guard g(owner_.knobs);
            pacing = owner_.pacing;
            every = owner_.underflow_every;
            const std::size_t first = owner_.captured.size();
            for (int i = 0; i < frames; ++i) owner_.captured.push_back(data[static_cast<std::size_t>(i) * channels_]);
            if (owner_.capture_file) {
                std::ofstream file(*owner_.capture_file, std::ios::binary | std::ios::app);
                file.write(reinterpret_cast<const char*>(owner_.captured.data() + first),
                           static_cast<std::streamsize>(frames * sizeof(float)));
            }
        }
        // The device takes a block as soon as its buffer has room: the
        // write returns when the samples before this block have been heard.
        if (!started_) {
            started_ = true;
            start_ = std::chrono::steady_clock::now();
        } else if (pacing > 0.0) {
            const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(static_cast<double>(written_) / rate_ / pacing));
            std::this_thread::sleep_until(due);
        }
        written_ += frames;
        ++writes_;
        return every > 0 && writes_ % every == 0;
    }
    double latency_seconds() const override { return latency_; }

private:
    SyntheticOutput& owner_;
    int rate_, channels_;
    double latency_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    long long written_ = 0, writes_ = 0;
};

}  // namespace

SyntheticOutput::SyntheticOutput() {
    // Named for what they are: the studio lists them when the synthetic sound
    // devices are asked for, and they must not pass for hardware.
    device_set = {{"Synthetic", 0, "Synthetic stereo output", 2},
                  {"Synthetic", 1, "Synthetic mono output", 1},
                  {"Synthetic", 2, "Synthetic input", 0}};
}

std::vector<OutputDevice> SyntheticOutput::devices() {
    std::lock_guard g(knobs);
    return device_set;
}

std::unique_ptr<OutputStream> SyntheticOutput::open(const OutputDevice&, int rate, int channels, int, double latency) {
    std::lock_guard g(knobs);
    if (fail_open) throw std::runtime_error("Synthetic output refused to open");
    ++opened;
    return std::make_unique<SyntheticStream>(*this, rate, channels, latency);
}

std::vector<float> SyntheticOutput::take_captured() {
    std::lock_guard g(knobs);
    std::vector<float> out;
    out.swap(captured);
    return out;
}

LiveAudio::LiveAudio(vt::Engine& engine, OutputBackend& backend, bool allowed, std::optional<fs::path> settings)
    : engine_(engine), backend_(backend), config_(std::move(settings)), history_(engine.sr) {
    playback_allowed = allowed;
    pose.params = engine.params;
    pose.f0 = engine.default_f0;
    if (allowed) {
        const ojson list = output_devices();
        for (const auto& d : list)
            if (d["name"].get<std::string>().find("Realtek") != std::string::npos) {
                device_key = d["id"];
                break;
            }
        if (device_key.empty() && !list.empty()) device_key = list[0]["id"];
    }
    stats = fresh_stats(device_name(device_key));
    if (config_ && fs::exists(*config_)) {
        // An unreadable settings file must not keep the worker from starting:
        // the defaults stay and the page is told.
        try {
            std::ifstream in(*config_, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const json s = zav_worker::read_json(text);
            if (!s.is_object()) throw std::invalid_argument("not an object");
            const json v = s.value("volume", json(0.8)), g = s.value("gain_db", json(0.0));
            if (!v.is_number() || !g.is_number()) throw std::invalid_argument("volume or gain is not a number");
            if (s.contains("device") && s["device"].is_string()) device_key = s["device"];
            volume = std::clamp(v.get<double>(), 0.0, 1.0);
            gain_db = std::clamp(g.get<double>(), 0.0, 24.0);
            stats["device"] = device_name(device_key);
        } catch (const std::exception& e) {
            settings_notice = "音频设置文件无法读取，已使用默认设置";
            std::cerr << "audio-settings.json unreadable, defaults used: " << e.what() << std::endl;
        }
    }
}

LiveAudio::~LiveAudio() {
    active = false;
    if (thread_.joinable()) thread_.join();
}

ojson LiveAudio::output_devices() {
    const std::vector<OutputDevice> all = backend_.devices();
    ojson out = ojson::array();
    const auto add = [&](const std::string& host) {
        for (const auto& d : all)
            if (d.host_api == host && d.output_channels > 0)
                out.push_back({{"id", key_of(d)}, {"index", d.index}, {"name", d.name},
                               {"channels", std::min(2, d.output_channels)}});
    };
    add("Windows WASAPI");
    if (out.empty()) add(backend_.default_host_api());
    return out;
}

std::optional<OutputDevice> LiveAudio::find_device(const std::string& key) {
    for (const auto& d : backend_.devices())
        if (d.output_channels > 0 && key_of(d) == key) {
            for (const auto& listed : output_devices())
                if (listed["id"] == key) return d;
        }
    return std::nullopt;
}

void LiveAudio::configure(const json& device, const json& v, const json& g) {
    if (!playback_allowed) throw std::invalid_argument(PLAYBACK_LOCKED);
    if (!v.is_null() && (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0.0 || v.get<double>() > 1.0))
        throw std::invalid_argument("Invalid volume");
    if (!g.is_null() && (!g.is_number() || !std::isfinite(g.get<double>()) || g.get<double>() < 0.0 || g.get<double>() > 24.0))
        throw std::invalid_argument("Invalid audition gain");
    if (!device.is_null()) {
        if (!device.is_string() || !find_device(device.get<std::string>()))
            throw std::invalid_argument(output_devices().empty() ? OUTPUT_NONE : "所选输出设备不可用，请重新选择");
        stop();
        std::lock_guard l(fields);
        device_key = device.get<std::string>();
        stats["device"] = device_name(device_key);
    }
    if (!v.is_null()) volume = v.get<double>();
    if (!g.is_null()) gain_db = g.get<double>();
    if (config_) {
        ojson s = {{"device", current_device()}, {"volume", volume.load()}, {"gain_db", gain_db.load()}};
        fs::create_directories(config_->parent_path());
        const fs::path next = config_->parent_path() / ("audio-settings." + std::to_string(::getpid()) + ".tmp");
        zav_worker::io::replace_file(next, *config_, zav_worker::write_json(s, zav_worker::INDENTED_JSON));
    }
}

void LiveAudio::start(std::optional<std::vector<double>> buffer, const std::string& m,
                      std::optional<std::vector<double>> envelope) {
    if (!playback_allowed) throw std::invalid_argument(PLAYBACK_LOCKED);
    stop();
    std::lock_guard g(guard_);
    if (!find_device(current_device()))
        throw std::invalid_argument(output_devices().empty() ? OUTPUT_NONE : OUTPUT_DISCONNECTED);
    if (thread_.joinable()) thread_.join();
    buffer_ = std::move(buffer);
    envelope_ = std::move(envelope);
    {
        std::lock_guard l(fields);
        mode = m;
        error.reset();
        stats = fresh_stats(device_name(device_key));
    }
    active = true;
    heartbeat = now_seconds();
    clock_start_ = -1.0;
    completed = false;
    last_position_ = 0.0;
    generated_ = 0;
    history_.reset();
    if (!buffer_) {
        vt::LivePose p = current_pose();
        vt::TubeRecord t = engine_.prepare_tube(p.params, p.lip_width, p.larynx_height, p.tongue_shape, p.lip_shape);
        const double gain = engine_.pitch_level_gain(t, p.f0, p.source ? json(vt::to_json(*p.source)) : json());
        std::lock_guard l(fields);
        pose.tube = std::move(t);
        pose.pitch_gain = gain;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void LiveAudio::stop() {
    last_position_ = position();
    active = false;
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock l(done_lock_);
    if (!done_.wait_for(l, std::chrono::duration<double>(STOP_WAIT_SECONDS), [this] { return !running_.load(); }))
        throw std::runtime_error("Audio thread did not stop");
}

double LiveAudio::position() {
    if (completed && buffer_) return static_cast<double>(buffer_->size()) / engine_.sr;
    if (!active) return last_position_;
    const double start = clock_start_;
    if (start < 0.0) return 0.0;
    return std::max(0.0, std::min(static_cast<double>(generated_.load()) / engine_.sr,
                                  now_seconds() - start - latency_ms_ / 1000.0));
}

void LiveAudio::test_tone() {
    if (!playback_allowed) throw std::invalid_argument(PLAYBACK_LOCKED);
    const int sr = engine_.sr;
    std::vector<double> tone(static_cast<std::size_t>(std::floor(0.5 * sr)));
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        tone[i] = 0.035 * std::sin(2.0 * M_PI * 440.0 * t) * std::min(1.0, t / 0.02) * std::min(1.0, (0.5 - t) / 0.02);
    }
    start(std::move(tone), "test", std::nullopt);
}

void LiveAudio::run() {
    bool reached_end = false, failed = false;
    const int n = OUTPUT_BLOCK;
    try {
        if (!playback_allowed) throw std::runtime_error("Audio output is locked");
        const auto device = find_device(current_device());
        if (!device) throw std::runtime_error(output_devices().empty() ? OUTPUT_NONE : OUTPUT_DISCONNECTED);
        const int channels = std::min(2, device->output_channels);
        vt::LivePose p = current_pose();
        std::vector<double> g = engine_.glottis(p.f0, 8000.0, p.source ? &*p.source : nullptr);
        vt::TubeRecord working = p.tube.value_or(vt::TubeRecord{});
        double ramp_start = p.pitch_gain;
        const bool live = !buffer_;
        double audition_peak = 0.0;
        if (!live && auto_gain) audition_peak = phonetic_core::sample_peak(vt::audition_samples(*buffer_, 1.0, gain_db));
        if (live) {
            std::lock_guard l(engine_.lock);
            engine_.reset_tube(working, g);
        }
        std::unique_ptr<OutputStream> stream = backend_.open(*device, engine_.sr, channels, n, OUTPUT_LATENCY_SECONDS);
        latency_ms_ = stream->latency_seconds() * 1000.0;
        {
            std::lock_guard l(fields);
            stats["device_latency_ms"] = latency_ms_.load();
            stats["device"] = device->name;
        }
        std::size_t offset = 0;
        // A live phonation of a set length: its last block is cut at the
        // length, fading out over its last 10 ms.
        const long long limit = live ? live_samples.load() : 0;
        const int fade_samples = engine_.sr / 100;
        std::vector<double> last_shaped;
        std::vector<float> interleaved(static_cast<std::size_t>(n * channels));
        long long blocks = 0, underflows = 0;
        const auto write_block = [&](const std::vector<double>& shaped) {
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < channels; ++c)
                    interleaved[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(shaped[static_cast<std::size_t>(i)]);
            if (clock_start_ < 0.0) clock_start_ = now_seconds();
            if (stream->write(interleaved.data(), n)) ++underflows;
            history_.append(std::span<const double>(shaped));
        };
        while (active && now_seconds() - heartbeat < HEARTBEAT_LIMIT_SECONDS) {
            const auto t0 = std::chrono::steady_clock::now();
            std::vector<double> block, envelope;
            if (live) {
                p = current_pose();
                if (p.tube) {
                    const vt::TubeRecord& target = *p.tube;
                    const auto move = [](std::vector<double>& a, const std::vector<double>& b) {
                        if (a.size() != b.size()) a = b;
                        for (std::size_t i = 0; i < a.size(); ++i) a[i] += TUBE_SMOOTHING * (b[i] - a[i]);
                    };
                    move(working.lengths, target.lengths);
                    move(working.areas, target.areas);
                    for (std::size_t i = 0; i < 3; ++i) working.extras[i] += TUBE_SMOOTHING * (target.extras[i] - working.extras[i]);
                    working.articulators = target.articulators;
                }
                g = engine_.glottis(p.f0, 8000.0, p.source ? &*p.source : nullptr);
                {
                    std::lock_guard l(engine_.lock);
                    block = engine_.block_tube(working, g, n);
                }
                const double extra = std::pow(10.0, (p.source ? p.source->audition_gain_db : 0.0) / 20.0);
                for (int i = 0; i < n; ++i) {
                    const double u = static_cast<double>(i) / (n - 1);
                    block[static_cast<std::size_t>(i)] *= (ramp_start + u * (p.pitch_gain - ramp_start)) * extra;
                }
                ramp_start = p.pitch_gain;
                envelope = vt::attack_envelope(static_cast<std::size_t>(generated_.load()), static_cast<std::size_t>(n), engine_.sr);
            } else {
                if (offset >= buffer_->size()) {
                    reached_end = true;
                    break;
                }
                block.assign(static_cast<std::size_t>(n), 0.0);
                const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), buffer_->size() - offset);
                std::copy_n(buffer_->begin() + static_cast<long>(offset), take, block.begin());
                if (envelope_) {
                    envelope.assign(static_cast<std::size_t>(n), 0.0);
                    std::copy_n(envelope_->begin() + static_cast<long>(offset), std::min(take, envelope_->size() - std::min(offset, envelope_->size())),
                                envelope.begin());
                }
                offset += take;
            }
            const double compute_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            const double vol = volume, gain = gain_db;
            const bool automatic = auto_gain;
            if (live && automatic)
                audition_peak = std::max(audition_peak, phonetic_core::sample_peak(vt::audition_samples(block, 1.0, gain)));
            std::vector<double> shaped = vt::audition_samples(block, vol, gain, envelope);
            const double factor = phonetic_core::peak_gain(audition_peak, automatic);
            const int take = limit > 0 ? static_cast<int>(std::min<long long>(n, limit - generated_.load())) : n;
            const bool last = limit > 0 && generated_.load() + take >= limit;
            double sum = 0.0, peak = 0.0;
            for (int i = 0; i < n; ++i) {
                double& x = shaped[static_cast<std::size_t>(i)];
                x *= factor;
                if (last) x *= i >= take ? 0.0 : std::min(1.0, static_cast<double>(take - i) / std::max(1, std::min(take, fade_samples)));
                sum += x * x;
                peak = std::max(peak, std::fabs(x));
            }
            {
                std::lock_guard l(fields);
                stats["compute_ms"] = compute_ms;
                stats["rms"] = std::sqrt(sum / n);
                stats["peak"] = peak;
            }
            write_block(shaped);
            ++blocks;
            generated_ += take;
            {
                std::lock_guard l(fields);
                stats["blocks"] = blocks;
                stats["underflows"] = underflows;
                stats["generated_samples"] = generated_.load();
            }
            last_shaped = std::move(shaped);
            if (last) {
                reached_end = true;
                break;
            }
        }
        if (blocks > 0 && !reached_end) {
            std::vector<double> fade = last_shaped;
            for (int i = 0; i < n; ++i) fade[static_cast<std::size_t>(i)] *= 1.0 - static_cast<double>(i) / (n - 1);
            write_block(fade);
        }
    } catch (const std::exception& e) {
        failed = true;
        std::lock_guard l(fields);
        error = e.what();
    }
    completed = reached_end && !failed;
    {
        // position() reads `active`; the run is over once the last block is out.
        const double pos = completed && buffer_ ? static_cast<double>(buffer_->size()) / engine_.sr : position();
        last_position_ = pos;
    }
    active = false;
    {
        std::lock_guard l(fields);
        mode = "idle";
        stats["rms"] = 0.0;
        stats["peak"] = 0.0;
    }
    {
        std::lock_guard l(done_lock_);
        running_ = false;
    }
    done_.notify_all();
}

}  // namespace zav_desktop::vocal_tract
