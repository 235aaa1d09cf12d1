#include "phonetic_core/acoustic/lip/lip.h"

#include "phonetic_core/dsp/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace phonetic_core::acoustic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::optional<double> finite(std::optional<double> v) {
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

}  // namespace

LipTimeAxis resolve_lip_time_axis(const models::LipRecording* data, std::optional<double> companion_start) {
    if (!data) throw std::invalid_argument("Lip recording must be a dictionary");
    const models::LipMetadata& meta = data->metadata;

    LipTimeAxis axis;
    if (meta.lip_manual_offset) {
        if (!std::isfinite(*meta.lip_manual_offset)) throw std::invalid_argument("Lip offset must be finite");
        axis.manual_offset = *meta.lip_manual_offset;
    }

    std::optional<double> anchor = finite(meta.audio_first_frame_time);
    if (!anchor) anchor = finite(companion_start);

    static const std::vector<double> kEmpty;
    const std::vector<double>& absolute = data->absolute_timestamps ? *data->absolute_timestamps : kEmpty;
    const bool anchored = anchor.has_value() && !absolute.empty();
    std::vector<double> times;
    if (anchored) {
        times.reserve(absolute.size());
        for (double t : absolute) times.push_back(t - *anchor);
    } else {
        times = data->relative_times ? *data->relative_times : kEmpty;
    }
    axis.sample_count = times.size();

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (std::isfinite(times[i])) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    for (std::size_t idx : order) {
        if (!axis.times.empty() && times[idx] - axis.times.back() <= LIP_DUPLICATE_TOLERANCE_S) continue;
        axis.times.push_back(times[idx]);
        axis.indices.push_back(idx);
    }
    if (axis.times.size() < 2) throw std::invalid_argument("Lip timestamps are not sufficient");

    if (!anchored && meta.time_alignment_mode.value_or("") != ANCHORED_AUDIO_START) {
        const double first = axis.times.front();
        for (double& t : axis.times) t -= first;
    }
    return axis;
}

std::vector<double> smooth_lip_column(const std::vector<double>& values, std::int64_t window) {
    if (window <= 1) return values;
    const std::int64_t before = window / 2;
    const std::int64_t after = (window - 1) / 2;
    const auto n = static_cast<std::int64_t>(values.size());
    std::vector<double> out = values;
    std::int64_t i = 0;
    while (i < n) {
        if (std::isnan(values[static_cast<std::size_t>(i)])) {
            ++i;
            continue;
        }
        std::int64_t end = i;
        while (end < n && !std::isnan(values[static_cast<std::size_t>(end)])) ++end;
        if (end - i >= window) {
            for (std::int64_t t = i; t < end; ++t) {
                const std::int64_t lo = std::max(i, t - before);
                const std::int64_t hi = std::min(end - 1, t + after);
                double sum = 0.0;
                for (std::int64_t j = lo; j <= hi; ++j) sum += values[static_cast<std::size_t>(j)];
                out[static_cast<std::size_t>(t)] = sum / static_cast<double>(hi - lo + 1);
            }
        }
        i = end;
    }
    return out;
}

OrderedMap<std::vector<double>> interpolate_lip(const models::LipRecording* data,
                                                const std::vector<double>& target_times, std::int64_t smooth_win,
                                                std::optional<double> companion_start) {
    OrderedMap<std::vector<double>> columns;
    LipTimeAxis axis;
    try {
        axis = resolve_lip_time_axis(data, companion_start);
    } catch (const std::invalid_argument&) {
        return columns;
    }

    const std::pair<const char*, const std::optional<std::vector<double>>*> metrics[] = {
        {"LipArea", &data->area},
        {"LipWidth", &data->outer_width},
        {"LipOpen", &data->open},
        {"LipCirc", &data->circularity},
    };
    for (const auto& [key, metric] : metrics) {
        if (!metric->has_value() || (*metric)->size() != axis.sample_count) continue;
        const std::vector<double>& values = **metric;
        std::vector<double> xs;
        std::vector<double> ys;
        for (std::size_t j = 0; j < axis.indices.size(); ++j) {
            const double v = values[axis.indices[j]];
            if (std::isnan(v)) continue;  // an infinite value is still a point
            xs.push_back(axis.times[j] + axis.manual_offset);
            ys.push_back(v);
        }
        std::vector<double> column = xs.size() < 2 ? std::vector<double>(target_times.size(), kNaN)
                                                   : dsp::interp(target_times, xs, ys, kNaN, kNaN);
        if (smooth_win > 1) column = smooth_lip_column(column, smooth_win);
        columns.set(key, std::move(column));
    }
    return columns;
}

}  // namespace phonetic_core::acoustic
