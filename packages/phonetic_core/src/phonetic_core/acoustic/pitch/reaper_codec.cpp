#include "phonetic_core/acoustic/pitch/reaper_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>

#include "phonetic_core/dsp/resample.h"

namespace phonetic_core::acoustic {

namespace {

// The samples as doubles, or for two-dimensional samples the mean over the
// channels of each frame, into mono (one value per frame). The storage is
// visited once, not once per sample.
void mono_samples(const models::SampleArray& s, std::span<double> mono) {
    std::visit(
        [&](const auto& v) {
            if (s.ndim() != 2) {
                for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<double>(v[i]);
                return;
            }
            const std::size_t channels = s.channels();
            for (std::size_t f = 0; f < mono.size(); ++f) {
                double sum = 0.0;
                for (std::size_t c = 0; c < channels; ++c) sum += static_cast<double>(v[f * channels + c]);
                mono[f] = sum / static_cast<double>(channels);
            }
        },
        s.storage());
}

std::vector<std::int16_t> peak_normalised(std::span<const double> x) {
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> out(x.size(), 0);
    if (peak > 0.0) {
        // Divide before multiplying so the peak itself lands on exactly 32000.
        for (std::size_t i = 0; i < x.size(); ++i) {
            out[i] = static_cast<std::int16_t>(std::trunc(x[i] / peak * REAPER_PCM_PEAK));
        }
    }
    return out;
}

template <class T>
std::vector<std::int16_t> integer_to_pcm16(const std::vector<T>& v) {
    std::vector<std::int16_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if constexpr (std::is_same_v<T, std::int32_t>) {
            out[i] = static_cast<std::int16_t>(std::trunc(static_cast<double>(v[i]) / REAPER_INT32_DIVISOR));
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            out[i] = static_cast<std::int16_t>((static_cast<int>(v[i]) - 128) * 256);
        } else if constexpr (std::is_floating_point_v<T>) {
            out[i] = 0;  // never reached: floating-point data take the peak-normalised path
        } else {
            // Other widths wrap to 16 bits, as a plain integer cast does.
            out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(v[i])));
        }
    }
    return out;
}

bool parse_double(std::string_view field, double& out) {
    // One leading '+' is a sign; from_chars takes only '-'.
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (!field.empty() && field.front() == '-') return false;
    }
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && end == field.data() + field.size();
}

// Line breaks and white space as plain-text tools split them: besides CR and
// LF, vertical tab, form feed and the separators 0x1c .. 0x1e end a line;
// 0x1f only separates fields.
constexpr std::string_view LINE_BREAKS = "\n\r\v\f\x1c\x1d\x1e";
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\x1f' || LINE_BREAKS.find(c) != std::string_view::npos; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

std::vector<std::int16_t> reaper_pcm16(const models::AudioInput& audio) {
    const models::SampleArray& s = audio.samples();
    const bool float_type = s.type() == models::SampleType::float32 || s.type() == models::SampleType::float64;
    const bool needs_floats = s.ndim() == 2 || float_type || audio.sample_rate_hz() != REAPER_SAMPLE_RATE_HZ;
    if (!needs_floats) {
        return std::visit([](const auto& v) { return integer_to_pcm16(v); }, s.storage());
    }
    // The samples (or channel means) as doubles, written straight into the
    // resampler's transform when the rate changes.
    const std::size_t frames = s.frames();
    if (audio.sample_rate_hz() != REAPER_SAMPLE_RATE_HZ) {
        const auto n = static_cast<std::int64_t>(frames);
        const std::int64_t target = n * REAPER_SAMPLE_RATE_HZ / audio.sample_rate_hz();
        // Fourier-method resampling of the whole signal (nothing to do for an
        // empty recording, or one too short to keep a sample), normalised
        // where the transform leaves it.
        const auto num = static_cast<std::size_t>(target);
        if (num == 0) return {};
        std::vector<std::int16_t> pcm;
        dsp::resample(
            frames, num, [&](std::span<double> out) { mono_samples(s, out); },
            [&](std::span<const double> x) { pcm = peak_normalised(x); });
        return pcm;
    }
    std::vector<double> x(frames);
    mono_samples(s, x);
    return peak_normalised(x);
}

EstF0Track parse_est_f0(std::string_view text) {
    EstF0Track track;
    bool in_body = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of(LINE_BREAKS, pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = strip(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        if (!in_body) {
            in_body = line == EST_HEADER_END;
            continue;
        }
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() < 3) continue;
        double time = 0.0;
        double flag = 0.0;
        double value = 0.0;
        if (!parse_double(fields[0], time) || !parse_double(fields[1], flag) || !parse_double(fields[2], value)) {
            continue;
        }
        // A flag beyond the 64-bit range has no whole-number form here.
        constexpr double flag_limit = 9223372036854775808.0;  // 2^63
        if (!std::isfinite(flag) || std::trunc(flag) >= flag_limit || std::trunc(flag) < -flag_limit) continue;
        track.times.push_back(time);
        track.voiced.push_back(static_cast<std::int64_t>(std::trunc(flag)));
        track.values.push_back(value);
    }
    return track;
}

}  // namespace phonetic_core::acoustic
