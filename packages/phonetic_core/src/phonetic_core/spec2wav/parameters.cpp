/*
 * Estimates a window length in milliseconds and a dynamic range in decibels from a gray picture
 * and its axis limits, using a small convolutional network whose weights the caller passes in. The
 * picture is resized to one fixed size, the axes become four numbers, and both enter the network;
 * its two outputs are then range-checked and turned into a record with derived settings. The
 * weights are validated at the start of each network run, and the inner loops index them with no
 * further checks. Nothing is kept between calls.
 */
#include "phonetic_core/spec2wav/parameters.h"

#include <algorithm>
#include <cmath>

namespace phonetic_core::spec2wav {

namespace {

constexpr std::size_t LAST_CHANNELS = 48;
constexpr std::size_t POOL_ROWS = 3, POOL_COLUMNS = 4;
// The four extra slots hold the axis facts, placed after the pooled map values.
constexpr std::size_t FEATURES = LAST_CHANNELS * POOL_ROWS * POOL_COLUMNS + 4;  // 580

// Weight name prefixes per stage: the convolution first, then its group normalisation.
// check_weights and regress both walk this table, so its order is the order of execution.
const char* const STAGES[4][2] = {{"encoder.0", "encoder.1"},
                                  {"encoder.3", "encoder.4"},
                                  {"encoder.6", "encoder.7"},
                                  {"encoder.9", "encoder.10"}};

// Returns a reference into the caller's map, so no weights are copied. The dereference after the
// test relies on fail not returning.
const NamedArray& get(const ParameterWeights& w, const std::string& name) {
    auto it = w.find(name);
    if (it == w.end()) fail(PARAMETER_MODEL_INVALID);
    return it->second;
}

std::size_t count(const std::vector<std::size_t>& shape) {
    std::size_t n = 1;
    for (std::size_t s : shape) n *= s;
    return n;
}

// Compares the stored element count as well as the shape, because a shape that promised more
// values than data holds would let the later loops read past the end.
void expect_shape(const NamedArray& a, const std::vector<std::size_t>& shape) {
    if (a.shape != shape || a.data.size() != count(shape)) fail(PARAMETER_MODEL_INVALID);
}

// For very negative x the exponential overflows to infinity and the quotient becomes zero, so the
// result stays finite: x = -100 gives -0.
float silu(float x) { return x / (1.0F + std::exp(-x)); }

// One encoder stage on a C_in x H x W map.
std::vector<float> stage(const std::vector<float>& in, std::size_t cin, std::size_t h, std::size_t w,
                         const NamedArray& weight, const NamedArray& bias, const NamedArray& scale,
                         const NamedArray& shift) {
    // A 3 x 3 convolution with stride 2 halves both sides, then the result is normalised and
    // activated in place. Relies on check_weights having matched the weight shapes to cin.
    const std::size_t cout = weight.shape[0];
    const std::size_t oh = h / 2, ow = w / 2;
    std::vector<float> out(cout * oh * ow);
    for (std::size_t o = 0; o < cout; ++o)
        for (std::size_t i = 0; i < oh; ++i)
            for (std::size_t j = 0; j < ow; ++j) {
                double acc = bias.data[o];
                for (std::size_t c = 0; c < cin; ++c) {
                    // Kernels are stored as output channel, input channel, row, column, so each
                    // input channel's nine values are contiguous.
                    const float* k = &weight.data[((o * cin + c) * 3) * 3];
                    for (std::size_t di = 0; di < 3; ++di) {
                        // The window is centred on row 2i, so i = 0 covers rows -1, 0 and 1, and
                        // skipping row -1 amounts to zero padding. The cast to long comes before
                        // the subtraction, since an unsigned -1 would wrap to a huge index.
                        const long r = static_cast<long>(2 * i + di) - 1;
                        if (r < 0 || r >= static_cast<long>(h)) continue;
                        for (std::size_t dj = 0; dj < 3; ++dj) {
                            const long q = static_cast<long>(2 * j + dj) - 1;
                            if (q < 0 || q >= static_cast<long>(w)) continue;
                            acc += static_cast<double>(k[di * 3 + dj]) *
                                   in[(c * h + static_cast<std::size_t>(r)) * w + static_cast<std::size_t>(q)];
                        }
                    }
                }
                out[(o * oh + i) * ow + j] = static_cast<float>(acc);
            }
    // Group normalisation over consecutive channels, then SiLU.
    const std::size_t per_group = cout / GROUP_NORM_GROUPS, plane = oh * ow;
    // Mean and variance are taken over all channels of a group before any value is overwritten,
    // while scale and shift are per channel. The variance divides by n, not n - 1, and the epsilon
    // inside the root keeps a constant group from dividing by zero.
    for (std::size_t g = 0; g < GROUP_NORM_GROUPS; ++g) {
        float* begin = &out[g * per_group * plane];
        const std::size_t n = per_group * plane;
        double mean = 0.0;
        for (std::size_t i = 0; i < n; ++i) mean += begin[i];
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (std::size_t i = 0; i < n; ++i) var += (begin[i] - mean) * (begin[i] - mean);
        var /= static_cast<double>(n);
        const float m = static_cast<float>(mean);
        const float inv = 1.0F / std::sqrt(static_cast<float>(var) + GROUP_NORM_EPS);
        for (std::size_t c = 0; c < per_group; ++c) {
            const std::size_t ch = g * per_group + c;
            float* p = &out[ch * plane];
            for (std::size_t i = 0; i < plane; ++i) p[i] = silu((p[i] - m) * inv * scale.data[ch] + shift.data[ch]);
        }
    }
    return out;
}

}  // namespace

// Follows the channel count through the stages: each convolution must accept what the previous one
// produced, starting from one gray channel. The widths of the first three stages and of the hidden
// layer are read from the weights themselves.
void check_weights(const ParameterWeights& w) {
    std::size_t cin = 1;
    for (std::size_t s = 0; s < 4; ++s) {
        const NamedArray& conv = get(w, std::string(STAGES[s][0]) + ".weight");
        // The rank is tested before shape[0] is read, as an empty shape has no first element.
        if (conv.shape.size() != 4) fail(PARAMETER_MODEL_INVALID);
        const std::size_t cout = conv.shape[0];
        // Zero needs its own test because it passes the remainder test. Divisibility lets stage
        // split the channels into equal groups with none left over, and the last width is fixed
        // because FEATURES is built on it.
        if (cout == 0 || cout % GROUP_NORM_GROUPS != 0 || (s == 3 && cout != LAST_CHANNELS)) fail(PARAMETER_MODEL_INVALID);
        expect_shape(conv, {cout, cin, 3, 3});
        expect_shape(get(w, std::string(STAGES[s][0]) + ".bias"), {cout});
        expect_shape(get(w, std::string(STAGES[s][1]) + ".weight"), {cout});
        expect_shape(get(w, std::string(STAGES[s][1]) + ".bias"), {cout});
        cin = cout;
    }
    const NamedArray& hidden = get(w, "head.0.weight");
    if (hidden.shape.size() != 2 || hidden.shape[0] == 0) fail(PARAMETER_MODEL_INVALID);
    const std::size_t k = hidden.shape[0];
    expect_shape(hidden, {k, FEATURES});
    expect_shape(get(w, "head.0.bias"), {k});
    expect_shape(get(w, "head.3.weight"), {2, k});
    expect_shape(get(w, "head.3.bias"), {2});
    // Covers every array in the map, including names the network does not use, so one stray NaN or
    // infinity rejects the whole set.
    for (const auto& [name, a] : w)
        for (float v : a.data)
            if (!std::isfinite(v)) fail(PARAMETER_MODEL_INVALID);
}

// Expects the picture already at the prediction size and the facts in the order axis_facts returns
// them. The result is the window in milliseconds, then the range in decibels.
std::array<float, 2> regress(const Gray& gray, const std::array<float, 4>& facts, const ParameterWeights& w) {
    if (gray.rows != PREDICTION_ROWS || gray.cols != PREDICTION_COLUMNS || gray.data.size() != gray.rows * gray.cols)
        fail(INVALID_CONFIG);
    for (float f : facts)
        if (!std::isfinite(f)) fail(INVALID_CONFIG);
    check_weights(w);
    std::vector<float> map(gray.size());
    for (std::size_t i = 0; i < gray.size(); ++i) map[i] = static_cast<float>(gray.data[i]) / 255.0F;
    std::size_t c = 1, h = PREDICTION_ROWS, wd = PREDICTION_COLUMNS;
    for (const auto& names : STAGES) {
        const std::string conv = names[0], norm = names[1];
        map = stage(map, c, h, wd, get(w, conv + ".weight"), get(w, conv + ".bias"), get(w, norm + ".weight"),
                    get(w, norm + ".bias"));
        c = get(w, conv + ".weight").shape[0];
        h /= 2;
        wd /= 2;
    }
    // 48 x 12 x 16 -> 48 x 3 x 4 block means, then the facts.
    std::vector<float> v(FEATURES);
    // With the 12 x 16 map, each block is 4 x 4 cells.
    const std::size_t bh = h / POOL_ROWS, bw = wd / POOL_COLUMNS;
    for (std::size_t ch = 0; ch < LAST_CHANNELS; ++ch)
        for (std::size_t br = 0; br < POOL_ROWS; ++br)
            for (std::size_t bc = 0; bc < POOL_COLUMNS; ++bc) {
                double acc = 0.0;
                for (std::size_t i = 0; i < bh; ++i)
                    for (std::size_t j = 0; j < bw; ++j) acc += map[(ch * h + br * bh + i) * wd + bc * bw + j];
                v[(ch * POOL_ROWS + br) * POOL_COLUMNS + bc] = static_cast<float>(acc / static_cast<double>(bh * bw));
            }
    // The facts fill slots 576 to 579, matching the last four columns of head.0.weight.
    for (std::size_t i = 0; i < 4; ++i) v[FEATURES - 4 + i] = facts[i];
    const NamedArray& w0 = get(w, "head.0.weight");
    const NamedArray& b0 = get(w, "head.0.bias");
    const std::size_t k = w0.shape[0];
    std::vector<float> hidden(k);
    for (std::size_t o = 0; o < k; ++o) {
        double acc = b0.data[o];
        for (std::size_t i = 0; i < FEATURES; ++i) acc += static_cast<double>(w0.data[o * FEATURES + i]) * v[i];
        hidden[o] = silu(static_cast<float>(acc));
    }
    const NamedArray& w3 = get(w, "head.3.weight");
    const NamedArray& b3 = get(w, "head.3.bias");
    std::array<float, 2> z{};
    for (std::size_t o = 0; o < 2; ++o) {
        double acc = b3.data[o];
        for (std::size_t i = 0; i < k; ++i) acc += static_cast<double>(w3.data[o * k + i]) * hidden[i];
        z[o] = static_cast<float>(acc);
    }
    // The outputs are base-2 exponents around 10 ms and 60 dB: 0 and 0 give 10 and 60, while 1 and
    // -1 give 20 and 30. Extreme exponents can still reach infinity or zero, which
    // prediction_record rejects.
    return {std::exp2(z[0]) * 10.0F, std::exp2(z[1]) * 60.0F};
}

namespace {
// One separable pass along an axis of n_in samples to n_out.
std::vector<std::vector<std::pair<std::size_t, double>>> resize_weights(std::size_t n_in, std::size_t n_out) {
    // Builds triangle-filter weights for each output sample. When shrinking, the triangle widens
    // with the scale so that all input contributes; when enlarging, it is plain linear
    // interpolation. For 4 samples to 2, output 0 has centre 1 and support 2, so inputs 0, 1 and 2
    // weigh 0.75, 0.75 and 0.25, divided by 1.75.
    const double scale = static_cast<double>(n_in) / static_cast<double>(n_out);
    const double support = std::max(scale, 1.0);
    std::vector<std::vector<std::pair<std::size_t, double>>> taps(n_out);
    for (std::size_t i = 0; i < n_out; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * scale;
        const long lo = std::max<long>(0, static_cast<long>(std::floor(centre - support - 1)));
        const long hi = std::min<long>(static_cast<long>(n_in) - 1, static_cast<long>(std::ceil(centre + support + 1)));
        double total = 0.0;
        for (long x = lo; x <= hi; ++x) {
            const double wgt = std::max(0.0, 1.0 - std::abs(static_cast<double>(x) + 0.5 - centre) / support);
            if (wgt > 0.0) {
                taps[i].emplace_back(static_cast<std::size_t>(x), wgt);
                total += wgt;
            }
        }
        if (taps[i].empty()) {
            const std::size_t nearest = std::min<std::size_t>(n_in - 1, static_cast<std::size_t>(centre));
            taps[i].emplace_back(nearest, 1.0);
            total = 1.0;
        }
        // Dividing by the total makes the weights sum to one even where the triangle is cut off at
        // a border, so a flat picture keeps its level.
        for (auto& t : taps[i]) t.second /= total;
    }
    return taps;
}

// Halves go to the even level in the default rounding mode: 2.5 becomes 2 and 3.5 becomes 4.
// Clamping comes before the cast, which is undefined for values outside the byte range.
std::uint8_t level(double v) { return static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0, 255.0)); }
}  // namespace

// Resizes columns first, then rows, and rounds to whole levels between the passes. Swapping the
// passes or keeping fractions in between would change some pixels and so the network's input.
Gray resize_for_prediction(const Gray& gray) {
    if (gray.rows < 1 || gray.cols < 1 || gray.data.size() != gray.rows * gray.cols) fail(INVALID_IMAGE);
    const auto horizontal = resize_weights(gray.cols, PREDICTION_COLUMNS);
    Gray wide(gray.rows, PREDICTION_COLUMNS);
    for (std::size_t r = 0; r < gray.rows; ++r)
        for (std::size_t c = 0; c < PREDICTION_COLUMNS; ++c) {
            double acc = 0.0;
            for (const auto& [x, wgt] : horizontal[c]) acc += wgt * gray.at(r, x);
            wide.at(r, c) = level(acc);
        }
    const auto vertical = resize_weights(gray.rows, PREDICTION_ROWS);
    Gray out(PREDICTION_ROWS, PREDICTION_COLUMNS);
    for (std::size_t r = 0; r < PREDICTION_ROWS; ++r)
        for (std::size_t c = 0; c < PREDICTION_COLUMNS; ++c) {
            double acc = 0.0;
            for (const auto& [y, wgt] : vertical[r]) acc += wgt * wide.at(y, c);
            out.at(r, c) = level(acc);
        }
    return out;
}

// Two seconds on a linear axis from 0 to 10000 give 1, 1, 0, 0. The comparisons are negated so
// that NaN fails too, and a log axis must start above zero.
std::array<float, 4> axis_facts(const PredictionAxes& a) {
    const double seconds = a.time_end - a.time_start;
    if (!std::isfinite(seconds) || !std::isfinite(a.freq_start) || !std::isfinite(a.freq_end) || !(seconds > 0.0) ||
        !(0.0 <= a.freq_start && a.freq_start < a.freq_end) ||
        (a.frequency_axis != "linear" && a.frequency_axis != "log") ||
        (a.frequency_axis == "log" && !(a.freq_start > 0.0)))
        fail(INVALID_CONFIG);
    return {static_cast<float>(std::log2(seconds)), static_cast<float>(std::log2(a.freq_end / 5000.0)),
            static_cast<float>(a.freq_start / 1000.0), a.frequency_axis == "log" ? 1.0F : 0.0F};
}

Prediction prediction_record(double window_ms, double dynamic_range_db) {
    for (double v : {window_ms, dynamic_range_db})
        if (!std::isfinite(v) || !(v > 0.0) || v > MAX_PREDICTION) fail(PREDICTION_OUT_OF_RANGE);
    Prediction p;
    p.predicted_window_ms = window_ms;
    // Rounds halves up, with a floor of 1 ms: 14.5 becomes 15 and 0.3 becomes 1. Hop and phase
    // choice follow the rounded length, so 14.4 gives 14, a hop of 3.5 and "pulse", while 14.5
    // gives "random".
    p.win_length_ms = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(window_ms + 0.5)));
    p.hop_ms = static_cast<double>(p.win_length_ms) / 4.0;
    p.dynamic_range_db = dynamic_range_db;
    p.min_db = -dynamic_range_db;
    p.max_db = 0.0;
    p.phase_initialization = p.win_length_ms < 15 ? "pulse" : "random";
    p.absolute_db_predicted = false;
    return p;
}

Metadata prediction_metadata(const Prediction& p) {
    Metadata m;
    m.set("predicted_window_ms", p.predicted_window_ms);
    m.set("win_length_ms", p.win_length_ms);
    m.set("hop_ms", p.hop_ms);
    m.set("dynamic_range_db", p.dynamic_range_db);
    m.set("min_db", p.min_db);
    m.set("max_db", p.max_db);
    m.set("phase_initialization", p.phase_initialization);
    m.set("absolute_db_predicted", p.absolute_db_predicted);
    return m;
}

// The axes are converted first, so invalid ones are rejected before any resizing.
Prediction predict(const Gray& gray, const PredictionAxes& axes, const ParameterWeights& weights) {
    const std::array<float, 4> facts = axis_facts(axes);
    const std::array<float, 2> out = regress(resize_for_prediction(gray), facts, weights);
    return prediction_record(out[0], out[1]);
}

}  // namespace phonetic_core::spec2wav
