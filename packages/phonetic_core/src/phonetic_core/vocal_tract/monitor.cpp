#include "phonetic_core/vocal_tract/monitor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/resample.h"

namespace phonetic_core::vocal_tract {

namespace {

constexpr double PI = 3.14159265358979323846;
long round_even(double x) { return static_cast<long>(std::nearbyint(x)); }
[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

}  // namespace

OutputHistory::OutputHistory(int sample_rate, double seconds) : sample_rate_(sample_rate) {
    if (sample_rate <= 0 || !(seconds > 0.0) || !std::isfinite(seconds)) throw std::invalid_argument("Invalid output history");
    data_.assign(static_cast<std::size_t>(round_even(sample_rate * seconds)), 0.0f);
}

void OutputHistory::reset() {
    std::lock_guard l(lock_);
    count_ = 0;
    ++generation_;
}

void OutputHistory::write(const float* data, std::size_t n) {
    std::lock_guard l(lock_);
    const std::size_t capacity = data_.size();
    std::uint64_t start = count_;
    count_ += n;
    if (n > capacity) {
        start += n - capacity;
        data += n - capacity;
        n = capacity;
    }
    const std::size_t at = static_cast<std::size_t>(start % capacity);
    const std::size_t first = std::min(n, capacity - at);
    std::copy(data, data + first, data_.begin() + static_cast<long>(at));
    std::copy(data + first, data + n, data_.begin());
}

void OutputHistory::append(std::span<const float> samples) { write(samples.data(), samples.size()); }

void OutputHistory::append(std::span<const double> samples) {
    std::vector<float> f(samples.begin(), samples.end());
    write(f.data(), f.size());
}

std::tuple<std::vector<float>, double, std::uint64_t> OutputHistory::snapshot(double seconds) const {
    std::lock_guard l(lock_);
    const std::size_t capacity = data_.size();
    const double wanted = std::max(0.0, std::isfinite(seconds) ? seconds : 0.0) * sample_rate_;
    const std::size_t n = static_cast<std::size_t>(
        std::min<double>({static_cast<double>(count_), static_cast<double>(round_even(wanted)), static_cast<double>(capacity)}));
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = data_[static_cast<std::size_t>((count_ - n + i) % capacity)];
    return {std::move(out), static_cast<double>(count_) / sample_rate_, generation_};
}

std::uint64_t OutputHistory::count() const {
    std::lock_guard l(lock_);
    return count_;
}

std::uint64_t OutputHistory::generation() const {
    std::lock_guard l(lock_);
    return generation_;
}

nlohmann::ordered_json analyze_output(std::span<const float> samples, int rate, const MonitorOptions& o) {
    if (!std::isfinite(o.seconds) || !std::isfinite(o.window_ms) || !std::isfinite(o.hop_ms) || o.seconds < 1.0 ||
        o.seconds > 12.0 || o.window_ms < 5.0 || o.window_ms > 80.0 || o.hop_ms < 5.0 || o.hop_ms > 40.0)
        refuse("分析范围：音频窗 1–12 秒，分析窗 5–80 ms，步长 5–40 ms");
    if (rate <= 0) refuse("Output monitor requires 48 kHz output");
    const std::size_t keep = std::min<std::size_t>(samples.size(), static_cast<std::size_t>(round_even(o.seconds * rate)));
    const std::span<const float> kept = samples.subspan(samples.size() - keep);
    for (float x : kept)
        if (!std::isfinite(x)) refuse("Non-finite output samples");
    const double duration = static_cast<double>(keep) / rate;
    if (!std::isfinite(o.view_lag) || !std::isfinite(o.waveform_width) || o.view_lag < 0.0 || o.view_lag > 12.0 ||
        o.waveform_width < 64.0 || o.waveform_width > 2048.0)
        refuse("无效的波形显示范围");
    std::size_t first = 0, stop = keep;
    if (o.view_seconds) {
        const double vs = *o.view_seconds;
        if (!std::isfinite(vs) || vs < 0.001 || vs > 12.0 || vs + o.view_lag > 12.000000001)
            refuse("波形显示时长应为 0.001–12 秒");
        const double right = std::max(vs + o.view_lag, o.end) - o.view_lag;
        const double t0 = o.end - duration;
        first = static_cast<std::size_t>(std::clamp<double>(round_even((right - vs - t0) * rate), 0.0, static_cast<double>(keep)));
        stop = static_cast<std::size_t>(std::clamp<double>(round_even((right - t0) * rate), static_cast<double>(first), static_cast<double>(keep)));
    }
    nlohmann::ordered_json r;
    r["generation"] = o.generation;
    r["end"] = o.end;
    r["duration"] = duration;
    r["seconds"] = o.seconds;
    const std::span<const float> visible = kept.subspan(first, stop - first);
    nlohmann::ordered_json waveform = nlohmann::ordered_json::array(), wsamples = nlohmann::ordered_json::array();
    const bool samples_mode = o.view_seconds && *o.view_seconds * rate <= MONITOR_SAMPLES_MODE_LIMIT;
    if (samples_mode) {
        for (float x : visible) wsamples.push_back(x);
    } else {
        const std::size_t columns = std::min<std::size_t>(static_cast<std::size_t>(o.waveform_width), visible.size());
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t a = static_cast<std::size_t>(static_cast<double>(c) * visible.size() / columns);
            const std::size_t b = std::max(a + 1, static_cast<std::size_t>(static_cast<double>(c + 1) * visible.size() / columns));
            const auto [lo, hi] = std::minmax_element(visible.begin() + static_cast<long>(a), visible.begin() + static_cast<long>(std::min(b, visible.size())));
            waveform.push_back({*lo, *hi});
        }
    }
    double peak = 0.0;
    for (float x : visible) peak = std::max(peak, static_cast<double>(std::fabs(x)));
    if (rate != MONITOR_INPUT_RATE) refuse("Output monitor requires 48 kHz output");

    const std::vector<double> wide(kept.begin(), kept.end());
    const std::vector<double> x = dsp::resample_poly(wide, 1, 3);
    const std::size_t window = static_cast<std::size_t>(round_even(MONITOR_RATE * o.window_ms / 1000.0));
    const std::size_t hop = std::max<std::size_t>(static_cast<std::size_t>(round_even(MONITOR_RATE * o.hop_ms / 1000.0)),
                                                  static_cast<std::size_t>(std::ceil(o.seconds * MONITOR_RATE / 320.0)));
    std::size_t nfft = 1;
    while (nfft < window) nfft <<= 1;
    std::vector<double> hann(window);
    double wsum = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * PI * static_cast<double>(i) / static_cast<double>(window - 1));
        wsum += hann[i];
    }
    const double bin_hz = static_cast<double>(MONITOR_RATE) / static_cast<double>(nfft);
    const std::size_t bins = static_cast<std::size_t>(std::floor(MONITOR_TOP_HZ / bin_hz)) + 1;
    const std::size_t group = std::max<std::size_t>(1, (bins + MONITOR_MAX_COLUMNS - 1) / MONITOR_MAX_COLUMNS);
    nlohmann::ordered_json spectrogram = nlohmann::ordered_json::array();
    double frequency_step = bin_hz;
    if (x.size() >= window) {
        frequency_step = bin_hz * static_cast<double>(group);
        std::vector<double> frame(window);
        for (std::size_t start = 0; start + window <= x.size(); start += hop) {
            for (std::size_t i = 0; i < window; ++i) frame[i] = x[start + i] * hann[i];
            const auto spec = dsp::rfft(frame, nfft);
            nlohmann::ordered_json row = nlohmann::ordered_json::array();
            for (std::size_t b = 0; b < bins; b += group) {
                double m = 0.0;
                for (std::size_t k = b; k < std::min(bins, b + group); ++k) m = std::max(m, std::abs(spec[k]) * 2.0 / wsum);
                const double level = std::clamp(20.0 * std::log10(std::max(m, 0.000001)), -MONITOR_DB_RANGE, 0.0);
                row.push_back(round_even((level + MONITOR_DB_RANGE) / MONITOR_DB_RANGE * 255.0));
            }
            spectrogram.push_back(std::move(row));
        }
    }
    r["waveform"] = std::move(waveform);
    r["spectrogram"] = std::move(spectrogram);
    r["waveform_mode"] = samples_mode ? "samples" : "envelope";
    r["waveform_samples"] = std::move(wsamples);
    r["waveform_start"] = o.end - duration + static_cast<double>(first) / rate;
    r["waveform_duration"] = static_cast<double>(visible.size()) / rate;
    r["sample_rate"] = rate;
    r["waveform_peak"] = peak;
    r["frame_offset"] = static_cast<double>(window) / (2.0 * MONITOR_RATE);
    r["hop_seconds"] = static_cast<double>(hop) / MONITOR_RATE;
    r["frequency_step"] = frequency_step;
    r["window_ms"] = o.window_ms;
    r["bin_hz"] = bin_hz;
    r["resolution_hz"] = 1000.0 / o.window_ms;
    r["db_range"] = MONITOR_DB_RANGE;
    return r;
}

}  // namespace phonetic_core::vocal_tract
