#include "phonetic_core/synthesis/klatt/engine.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <numbers>
#include <numeric>

#include "phonetic_core/acoustic/frames/alignment.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/pitch/f0_praat.h"
#include "phonetic_core/acoustic/pitch/shr.h"
#include "phonetic_core/acoustic/pitch/voicing.h"
#include "phonetic_core/acoustic/spectrum/energy.h"
#include "phonetic_core/acoustic/spectrum/formants_praat.h"
#include "phonetic_core/acoustic/spectrum/spectral_batch.h"
#include "phonetic_core/acoustic/spectrum/spectral_slope.h"
#include "phonetic_core/acoustic/voice/hnr.h"
#include "phonetic_core/acoustic/voice/jitter_shimmer.h"
#include "phonetic_core/dsp/huge_pages.h"
#include "phonetic_core/dsp/resample.h"
#include "phonetic_core/dsp/stats.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "phonetic_core/synthesis/klatt/input_parser.h"
#include "phonetic_core/synthesis/klatt/klatt_config.h"
#include "phonetic_core/synthesis/klatt/source_levels.h"
#include "phonetic_core/synthesis/klatt/spectral_filter.h"
#include "phonetic_core/synthesis/klatt/tdklatt.h"

namespace phonetic_core::synthesis::klatt {

namespace {

long round_count(double x) { return static_cast<long>(std::nearbyint(x)); }

// numpy.linspace(start, stop, n).
std::vector<double> linspace(double start, double stop, long n) {
    std::vector<double> out(static_cast<std::size_t>(std::max(0L, n)));
    if (n == 1) {
        out[0] = start;
    } else if (n > 1) {
        const double step = (stop - start) / static_cast<double>(n - 1);
        for (long k = 0; k < n; ++k) out[static_cast<std::size_t>(k)] = static_cast<double>(k) * step + start;
        out.back() = stop;
    }
    return out;
}

// Value k of numpy.linspace(start, stop, n), n > 1, step = (stop - start) / (n - 1),
// as linspace above computes it, without the array.
double linspace_at(std::size_t k, std::size_t n, double start, double stop, double step) {
    return k + 1 == n ? stop : static_cast<double>(k) * step + start;
}

// A vector of n values that the caller writes in full, on huge pages where
// the system offers them: the engine's whole-record tracks are written once,
// and their first writes would otherwise fault page by page.
std::vector<double> track_buffer(std::size_t n) {
    std::vector<double> v = dsp::large_buffer(n);
    v.resize(n);
    return v;
}

// numpy.interp on increasing knots (equal neighbours allowed: the value from
// that time on starts from the last of them).
double interp_knots(double t, const std::vector<double>& xs, const std::vector<double>& ys) {
    if (t <= xs.front()) {
        // At the first time itself, the last knot sharing it decides.
        auto it = std::upper_bound(xs.begin(), xs.end(), t);
        if (t < xs.front()) return ys.front();
        const auto j = static_cast<std::size_t>(it - xs.begin()) - 1;
        if (j + 1 >= xs.size()) return ys.back();
        const double slope = (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]);
        return slope * (t - xs[j]) + ys[j];
    }
    if (t >= xs.back()) return ys.back();
    const auto j = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), t) - xs.begin()) - 1;
    const double slope = (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]);
    return slope * (t - xs[j]) + ys[j];
}

// Moving average of `width` points, window i - width/2 .. i - width/2 + width - 1,
// the track extended with its end values.
std::vector<double> moving_average(const std::vector<double>& x, long width) {
    if (width <= 1 || x.empty()) return x;
    const long n = static_cast<long>(x.size());
    const long back = width / 2;
    std::vector<double> out(x.size());
    for (long i = 0; i < n; ++i) {
        double sum = 0.0;
        for (long j = i - back; j < i - back + width; ++j) sum += x[static_cast<std::size_t>(std::clamp(j, 0L, n - 1))];
        out[static_cast<std::size_t>(i)] = sum / static_cast<double>(width);
    }
    return out;
}

// One curve on the output grid of the whole record, value by value: value k
// is sample k of get_array(duration, fs).
class CurveSampler {
public:
    CurveSampler(const ParameterCurve& c, double duration, double fs)
        : duration_(duration), min_(c.min_val), max_(c.max_val) {
        const long n = round_count(duration * fs);
        size_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (c.global_override || c.points.empty()) {
            constant_ = true;
            value_ = c.global_override ? *c.global_override : c.default_value;
            return;
        }
        if (c.points.front().first > 0.0) {
            xs_.push_back(0.0);
            ys_.push_back(c.points.front().second);
        }
        for (const auto& [t, v] : c.points) {
            xs_.push_back(t);
            ys_.push_back(v);
        }
        if (c.points.back().first < duration) {
            xs_.push_back(duration);
            ys_.push_back(c.points.back().second);
        }
        step_ = size_ > 1 ? duration / static_cast<double>(size_ - 1) : 0.0;
        // A flat curve interpolates to its value exactly (the slopes are 0),
        // so it is held as a constant; a negative zero is left to the
        // interpolation, which gives a positive one.
        const double y = ys_.front();
        const bool flat = std::all_of(ys_.begin(), ys_.end(), [y](double v) { return v == y; }) &&
                          std::all_of(ys_.begin(), ys_.end(), [](double v) { return !std::signbit(v) || v != 0.0; }) &&
                          std::isfinite(y);
        if (flat) {
            constant_ = true;
            value_ = std::clamp(y, min_, max_);
        }
    }

    std::size_t size() const { return size_; }
    bool constant() const { return constant_; }
    // Every sample lies in [lo(), hi()] (a clamped curve's range).
    double lo() const { return constant_ ? value_ : min_; }
    double hi() const { return constant_ ? value_ : max_; }
    double value() const { return value_; }
    double at(std::size_t k) const {
        if (constant_) return value_;
        const double t = size_ == 1 ? 0.0 : linspace_at(k, size_, 0.0, duration_, step_);
        return std::clamp(interp_knots(t, xs_, ys_), min_, max_);
    }

private:
    double duration_;
    double min_, max_;
    std::size_t size_ = 0;
    bool constant_ = false;
    double value_ = 0.0;
    std::vector<double> xs_, ys_;
    double step_ = 0.0;
};

// The controls of one segment's synthesizer, computed a block at a time:
// control sample i is sample i of _resize_to(the curve's samples at the
// output rate over the segment, N_SAMP), the same arithmetic in the same
// order, so the synthesizer hears what whole-record tracks would give it.
class SegmentControls final : public KlattTrackSource {
public:
    SegmentControls(std::size_t begin, std::size_t count, std::size_t n_samp)
        : begin_(begin), count_(count), m_(n_samp), feeds_(KLATT_FIXED_CONTROLS) {}

    void set_constant(std::size_t id, double value) { at_id(id) = Feed{value, nullptr, nullptr}; }
    // `doubler`: where it is at least SHR_DOUBLING_THRESHOLD the value is doubled.
    void set_curve(std::size_t id, const CurveSampler* curve, const CurveSampler* doubler = nullptr) {
        if (doubler == nullptr && curve->constant())
            set_constant(id, count_ == 0 ? 0.0 : curve->value());
        else
            at_id(id) = Feed{0.0, curve, doubler};
    }

    void fill(std::size_t id, std::size_t begin, std::size_t n, double* out) const override {
        const Feed& f = feeds_.at(id);
        if (f.curve == nullptr) {
            std::fill(out, out + n, f.value);
            return;
        }
        const std::size_t nx = count_;
        if (nx == 0) {
            std::fill(out, out + n, 0.0);
            return;
        }
        if (nx == m_) {
            for (std::size_t i = 0; i < n; ++i) out[i] = source(f, begin + i);
            return;
        }
        if (nx == 1) {
            std::fill(out, out + n, source(f, 0));
            return;
        }
        // The values the block interpolates between, computed once each.
        const double step_p = 1.0 / static_cast<double>(nx - 1);
        const double step_q = m_ > 1 ? 1.0 / static_cast<double>(m_ - 1) : 0.0;
        auto xp = [&](std::size_t k) { return linspace_at(k, nx, 0.0, 1.0, step_p); };
        auto position = [&](std::size_t i) { return m_ == 1 ? 0.0 : linspace_at(i, m_, 0.0, 1.0, step_q); };
        // The knot at or before t, as _resize_to's walk finds it.
        auto knot = [&](double t) {
            auto j = static_cast<std::size_t>(std::clamp(std::floor(t * static_cast<double>(nx - 1)), 0.0,
                                                         static_cast<double>(nx - 2)));
            while (j > 0 && xp(j) > t) --j;
            while (j + 2 < nx && xp(j + 1) <= t) ++j;
            return j;
        };
        const std::size_t first = knot(position(begin));
        const std::size_t last = std::min(nx - 1, knot(position(begin + n - 1)) + 1);
        window_.resize(last - first + 1);
        for (std::size_t k = first; k <= last; ++k) window_[k - first] = source(f, k);
        auto x = [&](std::size_t k) { return window_[k - first]; };
        std::size_t j = first;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = position(begin + i);
            if (t >= 1.0) {
                out[i] = source(f, nx - 1);
                continue;
            }
            while (j + 2 < nx && xp(j + 1) <= t) ++j;
            const double slope = (x(j + 1) - x(j)) / (xp(j + 1) - xp(j));
            out[i] = slope * (t - xp(j)) + x(j);
        }
    }

    bool bounds(std::size_t id, double& lo, double& hi) const override {
        if (id >= feeds_.size()) return false;
        const Feed& f = feeds_[id];
        if (f.curve == nullptr) {
            lo = hi = f.value;
            return true;
        }
        if (f.doubler != nullptr) return false;
        // Interpolation stays between the curve's values (0 without any).
        lo = f.curve->lo();
        hi = f.curve->hi();
        if (count_ == 0) {
            lo = std::min(lo, 0.0);
            hi = std::max(hi, 0.0);
        }
        return true;
    }

private:
    struct Feed {
        double value;
        const CurveSampler* curve;
        const CurveSampler* doubler;
    };
    Feed& at_id(std::size_t id) {
        if (id >= feeds_.size()) feeds_.resize(id + 1, Feed{0.0, nullptr, nullptr});
        return feeds_[id];
    }
    // Sample k of the segment's curve at the output rate.
    double source(const Feed& f, std::size_t k) const {
        double v = f.curve->at(begin_ + k);
        if (f.doubler != nullptr && f.doubler->at(begin_ + k) >= SHR_DOUBLING_THRESHOLD) v *= 2.0;
        return v;
    }

    std::size_t begin_, count_, m_;
    std::vector<Feed> feeds_;
    mutable std::vector<double> window_;
};

}  // namespace

std::vector<double> _resize_to(std::span<const double> x, long m) {
    if (m <= 0) return {};
    const auto size = static_cast<std::size_t>(m);
    std::vector<double> out = track_buffer(size);
    if (x.empty()) {
        std::fill(out.begin(), out.end(), 0.0);
        return out;
    }
    if (x.size() == size) {
        std::copy(x.begin(), x.end(), out.begin());
        return out;
    }
    if (x.size() == 1) {
        std::fill(out.begin(), out.end(), x[0]);
        return out;
    }
    // numpy.interp(linspace(0, 1, m), linspace(0, 1, len(x)), x).
    const std::size_t nx = x.size();
    const double step_p = 1.0 / static_cast<double>(nx - 1);
    const double step_q = size > 1 ? 1.0 / static_cast<double>(size - 1) : 0.0;
    auto xp = [&](std::size_t k) { return linspace_at(k, nx, 0.0, 1.0, step_p); };
    std::size_t j = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const double t = size == 1 ? 0.0 : linspace_at(i, size, 0.0, 1.0, step_q);
        if (t >= 1.0) {
            out[i] = x.back();
            continue;
        }
        while (j + 2 < nx && xp(j + 1) <= t) ++j;
        const double slope = (x[j + 1] - x[j]) / (xp(j + 1) - xp(j));
        out[i] = slope * (t - xp(j)) + x[j];
    }
    return out;
}

// ---- curves -------------------------------------------------------------

ParameterCurve::ParameterCurve(std::string name, double default_value, double min_val, double max_val, double duration)
    : name(std::move(name)), default_value(default_value), min_val(min_val), max_val(max_val),
      points{{0.0, default_value}, {duration, default_value}} {}

void ParameterCurve::set_points(std::vector<Point> p) {
    std::stable_sort(p.begin(), p.end(), [](const Point& a, const Point& b) { return a.first < b.first; });
    points = std::move(p);
    global_override.reset();
    points_json.reset();
    override_json = Json(nullptr);
}

std::vector<double> ParameterCurve::get_array(double duration, double fs) const {
    const long n = round_count(duration * fs);
    if (n <= 0) return {};
    return get_range(duration, fs, 0, static_cast<std::size_t>(n));
}

std::vector<double> ParameterCurve::get_range(double duration, double fs, std::size_t begin, std::size_t end) const {
    const long n = round_count(duration * fs);
    if (n <= 0) return {};
    const auto size = static_cast<std::size_t>(n);
    end = std::min(end, size);
    begin = std::min(begin, end);
    const CurveSampler sampler(*this, duration, fs);
    std::vector<double> out = track_buffer(end - begin);
    for (std::size_t k = begin; k < end; ++k) out[k - begin] = sampler.at(k);
    return out;
}

// ---- engine -------------------------------------------------------------

Engine::Engine(const Json& config)
    : duration(config.at("duration").get<double>()),
      fs(config.at("sample_rate").get<int>()),
      fade_in(config.at("fade_in").get<int>()),
      fade_out(config.at("fade_out").get<int>()),
      smooth(config.at("smooth").get<int>()),
      sequence(config.at("sequence").get<std::string>()),
      f0_min_hz(config.at("f0_range").at(0).get<double>()),
      f0_max_hz(config.at("f0_range").at(1).get<double>()),
      f0_method(config.value("f0_method", std::string("praat_cc"))) {
    const Json& curves = config.at("curves");
    for (const auto& spec : PARAM_DEFAULTS) {
        const std::string name(spec.name);
        const bool is_f0 = name == "F0";
        ParameterCurve c(name, spec.default_value, is_f0 ? f0_min_hz : spec.min_val, is_f0 ? f0_max_hz : spec.max_val,
                         duration);
        const Json& stored = curves.at(name);
        c.points.clear();
        for (const auto& p : stored.at("points")) c.points.emplace_back(p.at(0).get<double>(), p.at(1).get<double>());
        c.points_json = stored.at("points");
        const Json& ov = stored.at("override");
        if (!ov.is_null()) c.global_override = ov.get<double>();
        c.override_json = ov;
        params.emplace_back(name, std::move(c));
    }
    for (const auto& s : config.at("silence")) silence_intervals.emplace_back(s.at(0).get<double>(), s.at(1).get<double>());
    for (const auto& b : config.at("boundaries")) vowel_boundaries.push_back(b.get<double>());
    silence_json = config.at("silence");
    boundaries_json = config.at("boundaries");
}

ParameterCurve& Engine::curve(const std::string& name) {
    for (auto& [n, c] : params)
        if (n == name) return c;
    throw std::out_of_range("no curve " + name);
}

const ParameterCurve& Engine::curve(const std::string& name) const {
    for (const auto& [n, c] : params)
        if (n == name) return c;
    throw std::out_of_range("no curve " + name);
}

void Engine::generate_vowels() {
    // Trim surrounding white space (ASCII and the blank of the grammar).
    const auto decoded = decode_utf8(sequence);
    if (!decoded) throw KlattError("m06_invalid_sequence");
    std::u32string text = *decoded;
    auto is_space = [](char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 ||
                                            c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
                                            c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
                                            (c >= 0x1C && c <= 0x1F); };
    while (!text.empty() && is_space(text.front())) text.erase(text.begin());
    while (!text.empty() && is_space(text.back())) text.pop_back();
    if (text.empty()) return;
    const std::vector<ParsedSegment> segments = parse_vowel_sequence(text);
    if (segments.empty()) throw KlattError("m06_invalid_sequence");
    double total = 0.0;
    for (const auto& s : segments) total += s.duration_modifier;
    if (!(total > 0.0)) return;

    std::vector<double> boundaries;
    double running = 0.0;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        running += duration * segments[i].duration_modifier / total;
        boundaries.push_back(running);
    }
    const long grid_n = std::max(2L, round_count(duration * 100.0) + 1);
    const std::vector<double> grid = linspace(0.0, duration, grid_n);
    std::vector<double> tracks[3] = {std::vector<double>(grid.size(), 0.0), std::vector<double>(grid.size(), 0.0),
                                     std::vector<double>(grid.size(), 0.0)};
    silence_intervals.clear();
    vowel_boundaries = boundaries;

    auto triple_of = [](const ParsedSegment& s) {
        const auto v = vowel_formants(s.symbol);
        return v ? *v : NEUTRAL_FORMANTS;
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const double start = i == 0 ? 0.0 : boundaries[i - 1];
        const double end = i + 1 == segments.size() ? duration : boundaries[i];
        std::vector<std::size_t> idx;
        for (std::size_t g = 0; g < grid.size(); ++g)
            if (grid[g] >= start && grid[g] <= end) idx.push_back(g);
        if (segments[i].type == "silence") {
            silence_intervals.emplace_back(start, end);
            VowelFormants before = NEUTRAL_FORMANTS, after = NEUTRAL_FORMANTS;
            for (std::size_t j = i; j-- > 0;)
                if (segments[j].type == "vowel") {
                    before = triple_of(segments[j]);
                    break;
                }
            for (std::size_t j = i + 1; j < segments.size(); ++j)
                if (segments[j].type == "vowel") {
                    after = triple_of(segments[j]);
                    break;
                }
            const std::vector<double> w = linspace(0.0, 1.0, static_cast<long>(idx.size()));
            for (std::size_t j = 0; j < idx.size(); ++j) {
                tracks[0][idx[j]] = before.f1 * (1.0 - w[j]) + after.f1 * w[j];
                tracks[1][idx[j]] = before.f2 * (1.0 - w[j]) + after.f2 * w[j];
                tracks[2][idx[j]] = before.f3 * (1.0 - w[j]) + after.f3 * w[j];
            }
        } else {
            const VowelFormants v = triple_of(segments[i]);
            for (std::size_t g : idx) {
                tracks[0][g] = v.f1;
                tracks[1][g] = v.f2;
                tracks[2][g] = v.f3;
            }
        }
    }
    const char* names[3] = {"F1", "F2", "F3"};
    for (int k = 0; k < 3; ++k) {
        const std::vector<double> smoothed = moving_average(moving_average(tracks[k], smooth), smooth);
        std::vector<Point> pts;
        pts.reserve(grid.size());
        for (std::size_t g = 0; g < grid.size(); ++g) pts.emplace_back(grid[g], smoothed[g]);
        curve(names[k]).set_points(std::move(pts));
    }
    for (const char* name : {"F4", "F5"}) {
        ParameterCurve& c = curve(name);
        c.set_points({{0.0, c.default_value}, {duration, c.default_value}});
    }
    silence_json.reset();
    boundaries_json.reset();
}

std::vector<std::pair<double, double>> Engine::_merge_silence_intervals() const {
    std::vector<std::pair<double, double>> kept;
    for (auto [s, e] : silence_intervals) {
        if (!(e > s)) continue;
        kept.emplace_back(std::clamp(s, 0.0, duration), std::clamp(e, 0.0, duration));
    }
    std::sort(kept.begin(), kept.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto& iv : kept) {
        if (!merged.empty() && iv.first <= merged.back().second + SILENCE_JOIN_TOLERANCE_S)
            merged.back().second = std::max(merged.back().second, iv.second);
        else
            merged.push_back(iv);
    }
    return merged;
}

void Engine::fade(std::vector<double>& x) const {
    const std::size_t len = x.size();
    const auto fin = std::min(len, static_cast<std::size_t>(std::floor(fs * static_cast<double>(fade_in) / 1000.0)));
    const auto fout = std::min(len, static_cast<std::size_t>(std::floor(fs * static_cast<double>(fade_out) / 1000.0)));
    const double pi = std::numbers::pi;
    if (fin > 0) {
        const std::vector<double> t = linspace(0.0, 1.0, static_cast<long>(fin));
        for (std::size_t i = 0; i < fin; ++i) x[i] *= 0.5 - 0.5 * std::cos(pi * t[i]);
    }
    if (fout > 0) {
        const std::vector<double> t = linspace(0.0, 1.0, static_cast<long>(fout));
        for (std::size_t i = 0; i < fout; ++i) x[len - fout + i] *= 0.5 + 0.5 * std::cos(pi * t[i]);
    }
}

std::vector<double> Engine::synthesize_segment(std::size_t begin, std::size_t end, double d, KlattRandom& rng) const {
    if (!(d > 0.0)) return {};
    auto seg = [&](const char* name) { return curve(name).get_range(duration, fs, begin, end); };
    auto sampler = [&](const char* name) { return CurveSampler(curve(name), duration, fs); };
    const CurveSampler f0_curve = sampler("F0"), shr_curve = sampler("SHR");
    // The segment's samples at the output rate, as get_range clamps them.
    const std::size_t total = f0_curve.size();
    const std::size_t seg_end = std::min(end, total);
    const std::size_t seg_begin = std::min(begin, seg_end);
    const std::size_t count = seg_end - seg_begin;
    // F0 doubled where subharmonics are strong enough to be heard as the pitch.
    auto effective_f0 = [&](std::size_t k) {
        const double f0 = f0_curve.at(seg_begin + k);
        return shr_curve.at(seg_begin + k) >= SHR_DOUBLING_THRESHOLD ? f0 * 2.0 : f0;
    };
    KlattSettings settings;
    settings.FS = INTERNAL_RATE;
    settings.DUR = std::max(d, 1.0 / INTERNAL_RATE);
    settings.F0 = count == 0 ? find_param("F0")->default_value : effective_f0(0);
    // The synthesizer's controls are computed a block at a time from the
    // curves; the constant ones are the settings' values.
    KlattParam1980 record(settings, KlattParam1980::Unfilled{});
    const std::vector<CurveSampler> curves{sampler("Jitter"), sampler("AV"), sampler("AH"), sampler("F1"),
                                           sampler("F2"),     sampler("F3"), sampler("F4"), sampler("F5"),
                                           sampler("B1"),     sampler("B2"), sampler("B3"), sampler("B4"),
                                           sampler("B5"),     sampler("A1"), sampler("A2"), sampler("A3"),
                                           sampler("A4"),     sampler("A5")};
    auto controls = std::make_shared<SegmentControls>(seg_begin, count, record.N_SAMP);
    controls->set_curve(kF0, &f0_curve, &shr_curve);
    controls->set_curve(kJitter, &curves[0]);
    controls->set_constant(kShimmer, 0.0);
    controls->set_curve(kSHR, &shr_curve);
    controls->set_constant(kSlope, 0.0);
    controls->set_curve(kAV, &curves[1]);
    controls->set_constant(kAVS, 0.0);
    controls->set_curve(kAH, &curves[2]);
    for (std::size_t k = 0; k < 5; ++k) {
        controls->set_curve(klatt_formant_control(k), &curves[3 + k]);
        controls->set_curve(klatt_bandwidth_control(k), &curves[8 + k]);
    }
    const std::size_t amplitudes[5] = {kA1, kA2, kA3, kA4, kA5};
    for (std::size_t k = 0; k < 5; ++k) controls->set_curve(amplitudes[k], &curves[13 + k]);
    const std::pair<std::size_t, double> fixed[] = {
        {kAF, settings.AF},   {kSW, settings.SW},   {kFGP, settings.FGP}, {kBGP, settings.BGP},
        {kFGZ, settings.FGZ}, {kBGZ, settings.BGZ}, {kBGS, settings.BGS}, {kFNP, settings.FNP},
        {kBNP, settings.BNP}, {kFNZ, settings.FNZ}, {kBNZ, settings.BNZ}, {kAN, settings.AN}};
    for (const auto& [id, value] : fixed) controls->set_constant(id, value);
    record.source = controls;
    auto synth = klatt_make(std::move(record));
    synth->run(rng);
    std::vector<double> audio = std::move(synth->output);
    synth.reset();
    if (audio.empty()) throw std::invalid_argument(SYNTHESIS_EMPTY_OUTPUT);
    if (fs != INTERNAL_RATE) {
        const int g = std::gcd(fs, INTERNAL_RATE);
        audio = dsp::resample_poly(audio, static_cast<std::size_t>(fs / g), static_cast<std::size_t>(INTERNAL_RATE / g));
    }
    const long out_len = round_count(d * fs);
    audio = _resize_to(audio, out_len);
    const std::vector<double> av = seg("AV");
    std::vector<double> f0_contour(count);
    for (std::size_t i = 0; i < count; ++i) f0_contour[i] = av[i] > 0.0 ? effective_f0(i) : 0.0;
    const long len = static_cast<long>(audio.size());
    const SpectralFilter filter(fs);
    audio = filter.process(audio, _resize_to(f0_contour, len), _resize_to(seg("H1H2"), len),
                           _resize_to(seg("Slope"), len), _resize_to(seg("HNR"), len));
    std::vector<double> shimmer = seg("Shimmer");
    for (double& v : shimmer) v *= 100.0;
    audio = filter.apply_shimmer(audio, _resize_to(shimmer, len), rng);
    const std::vector<double> ah = seg("AH");
    const bool sounding = std::any_of(av.begin(), av.end(), [](double v) { return v > 0.0; }) ||
                          std::any_of(ah.begin(), ah.end(), [](double v) { return v > 0.0; });
    if (!sounding) std::fill(audio.begin(), audio.end(), 0.0);
    return audio;
}

std::vector<double> Engine::synthesize(KlattRandom& rng) {
    const long n = round_count(duration * fs);
    const auto merged = _merge_silence_intervals();
    std::vector<double> out;
    if (merged.empty()) {
        out = synthesize_segment(0, static_cast<std::size_t>(std::max(0L, n)), duration, rng);
        fade(out);
    } else {
        out.assign(static_cast<std::size_t>(std::max(0L, n)), 0.0);
        std::size_t cursor = 0;
        auto cut_points = merged;
        cut_points.emplace_back(duration, duration);
        for (const auto& [s, e] : cut_points) {
            const auto i0 = static_cast<std::size_t>(std::clamp(round_count(s * fs), 0L, std::max(0L, n)));
            const auto i1 = static_cast<std::size_t>(std::clamp(round_count(e * fs), 0L, std::max(0L, n)));
            if (i0 > cursor) {
                const double d = static_cast<double>(i0 - cursor) / fs;
                std::vector<double> seg = synthesize_segment(cursor, i0, d, rng);
                fade(seg);
                for (std::size_t k = 0; k < seg.size() && cursor + k < i0; ++k) out[cursor + k] = seg[k];
            }
            cursor = std::max(cursor, i1);
        }
    }
    if (static_cast<long>(out.size()) != n) out = _resize_to(out, n);
    double peak = 0.0;
    for (double& v : out) {
        v *= OUTPUT_GAIN;
        peak = std::max(peak, std::abs(v));
    }
    output_gain = peak > 0.0 ? std::min(1.0, 0.95 / peak) : 1.0;
    for (double& v : out) v *= output_gain;
    return out;
}

// ---- extraction ---------------------------------------------------------

std::vector<double> _fit_track_to_len(std::span<const double> values, long t) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (t <= 0) return {};
    const auto size = static_cast<std::size_t>(t);
    if (values.empty()) return std::vector<double>(size, nan);
    if (values.size() == size) return {values.begin(), values.end()};
    const std::vector<double> pos = linspace(0.0, 1.0, static_cast<long>(values.size()));
    std::vector<double> xs, ys;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i])) {
            xs.push_back(pos[i]);
            ys.push_back(values[i]);
        }
    if (xs.empty()) return std::vector<double>(size, nan);
    if (xs.size() == 1) return std::vector<double>(size, ys[0]);
    const std::vector<double> at = linspace(0.0, 1.0, t);
    std::vector<double> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = interp_knots(at[i], xs, ys);
    return out;
}

std::vector<double> _sanitize_track_for_param(std::span<const double> values, long t, const ParameterCurve& curve) {
    std::vector<double> v = _fit_track_to_len(values, t);
    std::vector<std::size_t> good;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::isfinite(v[i])) good.push_back(i);
    if (good.empty()) {
        std::fill(v.begin(), v.end(), curve.default_value);
    } else if (good.size() < v.size()) {
        std::vector<double> xs, ys;
        for (std::size_t i : good) {
            xs.push_back(static_cast<double>(i));
            ys.push_back(v[i]);
        }
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!std::isfinite(v[i])) v[i] = interp_knots(static_cast<double>(i), xs, ys);
    }
    for (double& x : v) x = std::clamp(x, curve.min_val, curve.max_val);
    return v;
}

void _apply_track_to_curve(ParameterCurve& curve, std::span<const double> values, long t, double duration) {
    const std::vector<double> v = _sanitize_track_for_param(values, t, curve);
    std::vector<Point> pts;
    pts.reserve(v.size() + 1);
    for (std::size_t k = 0; k < v.size(); ++k) pts.emplace_back(static_cast<double>(k) * EXTRACT_FRAME_SHIFT_S, v[k]);
    if (!pts.empty() && pts.back().first < duration) pts.emplace_back(duration, v.back());
    curve.set_points(std::move(pts));
}

void Engine::extract(const models::AudioInput& audio, std::span<const double> mono, const ReaperTracker* reaper) {
    const double frame_ms = EXTRACT_FRAME_SHIFT_S * 1000.0;
    const long t = std::max(2L, round_count(duration * 100.0));
    const auto count = static_cast<std::size_t>(t);
    std::vector<double> frame_times(count);
    for (std::size_t k = 0; k < count; ++k) frame_times[k] = static_cast<double>(k) * EXTRACT_FRAME_SHIFT_S;

    std::vector<double> track_times, track_f0;
    std::string backend = f0_method;
    if (f0_method == "reaper") {
        if (reaper == nullptr || !*reaper) throw KlattError("m06_reaper_unavailable");
        try {
            ReaperTrack r = (*reaper)(audio, EXTRACT_FRAME_SHIFT_S, f0_min_hz, f0_max_hz, false, false);
            track_times = std::move(r.times);
            track_f0 = std::move(r.f0);
            backend = r.actual_backend;
        } catch (const std::exception&) {
            throw KlattError("m06_reaper_failed");
        }
        if (track_times.size() != track_f0.size()) throw KlattError("m06_reaper_failed");
    } else {
        const auto track = acoustic::compute_praat_f0_track(audio, frame_ms, f0_min_hz, f0_max_hz, f0_method.substr(6));
        track_times = track.times();
        track_f0 = track.values();
    }
    const std::vector<double> f0 = acoustic::align_track_to_grid(track_times, track_f0, frame_times);
    const acoustic::FrameMask voiced = acoustic::compute_voiced_mask(f0);

    Json info = Json::object();
    info["extraction_revision"] = "m06-extract/2";
    info["f0_method"] = f0_method;
    info["actual_f0_backend"] = backend;
    info["frame_shift_ms"] = frame_ms;
    info["f0_range_hz"] = Json::array({f0_min_hz, f0_max_hz});
    info["reaper_hilbert"] = false;
    info["reaper_no_highpass"] = false;
    Json axis = Json::array(), measured = Json::array(), mask = Json::array();
    for (std::size_t k = 0; k < count; ++k) {
        axis.push_back(frame_times[k]);
        measured.push_back(std::isfinite(f0[k]) ? Json(f0[k]) : Json(nullptr));
        mask.push_back(static_cast<bool>(voiced[k]));
    }
    info["f0_time_axis_s"] = axis;
    info["measured_f0_hz"] = measured;
    info["voiced_mask"] = mask;
    info["unvoiced_f0_policy"] = "editable_fill_with_AV_zero";
    info["av_initialization"] = "voiced_relative_energy_median_60";
    info["ah_initialization"] = 0.0;
    extraction_info = info;

    const double fs_in = static_cast<double>(audio.sample_rate_hz());
    const acoustic::FrameGrid grid(fs_in, frame_ms, count);
    auto fit = [t](std::span<const double> v) { return _fit_track_to_len(v, t); };
    const auto formants =
        acoustic::compute_praat_formants(audio, frame_ms, 6000.0, 5, acoustic::DEFAULT_PRAAT_WINDOW_LENGTH_S,
                                         acoustic::DEFAULT_PRAAT_PRE_EMPHASIS, f0);
    const std::vector<double> y(mono.begin(), mono.end());
    const auto perturbation = acoustic::compute_jitter_shimmer(y, fs_in, frame_ms, 160.0, voiced, f0_min_hz, f0_max_hz);
    const std::vector<double> shr = acoustic::compute_shr(mono, grid, f0, f0_min_hz, f0_max_hz, {}, &voiced);
    const auto hnr_bands = acoustic::compute_hnr(mono, fs_in, frame_ms, f0, 5.0, acoustic::HNR_DEFAULT_BANDS_HZ, &voiced);
    std::vector<double> hnr(count, std::numeric_limits<double>::quiet_NaN());
    {
        std::vector<std::vector<double>> bands;
        for (const auto& [key, values] : hnr_bands) bands.push_back(fit(values));
        for (std::size_t k = 0; k < count; ++k) {
            double sum = 0.0;
            int n = 0;
            for (const auto& b : bands)
                if (std::isfinite(b[k])) {
                    sum += b[k];
                    ++n;
                }
            if (n > 0) hnr[k] = sum / n;
        }
    }
    const std::vector<double> slope = acoustic::compute_spectral_slope(
        mono, grid, f0, f0_min_hz, acoustic::DEFAULT_SLOPE_MAX_FREQ_HZ, acoustic::DEFAULT_SLOPE_N_PERIODS, &voiced);
    const std::vector<double> energy = fit(acoustic::compute_energy(mono, grid, 20.0));
    const std::vector<double> f1 = fit(formants.at("pF1")), f2 = fit(formants.at("pF2")), f3 = fit(formants.at("pF3"));
    const auto harmonics = acoustic::compute_spectral_features_batch(mono, grid, f0, f1, f2, f3, 5.0, &voiced);

    std::vector<double> anchor_pool;
    for (std::size_t k = 0; k < count; ++k)
        if (voiced[k] && std::isfinite(energy[k])) anchor_pool.push_back(energy[k]);
    const double anchor = anchor_pool.empty() ? 0.0 : dsp::median(anchor_pool);
    std::vector<double> av(count, 0.0);
    for (std::size_t k = 0; k < count; ++k)
        if (voiced[k] && std::isfinite(energy[k])) av[k] = std::clamp(60.0 + energy[k] - anchor, 1.0, 80.0);
    const std::vector<double> ah(count, 0.0);
    std::vector<double> shimmer = fit(perturbation.at(acoustic::SHIMMER_APQ5));
    for (double& v : shimmer) v /= 100.0;
    const std::vector<double> h1 = fit(harmonics.at("H1")), h2 = fit(harmonics.at("H2"));
    std::vector<double> h1h2(count);
    for (std::size_t k = 0; k < count; ++k) h1h2[k] = h1[k] - h2[k];

    const std::vector<std::pair<const char*, std::vector<double>>> order{
        {"F0", f0},
        {"F1", f1},
        {"F2", f2},
        {"F3", f3},
        {"F4", fit(formants.at("pF4"))},
        {"AV", av},
        {"AH", ah},
        {"HNR", hnr},
        {"SHR", fit(shr)},
        {"Jitter", fit(perturbation.at(acoustic::JITTER_PPQ5))},
        {"Shimmer", shimmer},
        {"Slope", fit(slope)},
        {"H1H2", h1h2},
        {"A1", fit(harmonics.at("A1"))},
        {"A2", fit(harmonics.at("A2"))},
        {"A3", fit(harmonics.at("A3"))},
        {"B1", fit(formants.at("pB1"))},
        {"B2", fit(formants.at("pB2"))},
        {"B3", fit(formants.at("pB3"))},
        {"B4", fit(formants.at("pB4"))},
    };
    for (const auto& [name, values] : order) _apply_track_to_curve(curve(name), values, t, duration);
    for (const char* name : {"F5", "A4", "A5", "B5"}) {
        ParameterCurve& c = curve(name);
        c.set_points({{0.0, c.default_value}, {duration, c.default_value}});
    }
}

// ---- snapshot -----------------------------------------------------------

Json snapshot(const Engine& engine, const Json& config) {
    Json copy = config;
    Json curves = Json::object();
    for (const auto& [name, c] : engine.params) {
        Json entry = Json::object();
        if (c.points_json) {
            entry["points"] = *c.points_json;
        } else {
            Json pts = Json::array();
            for (const auto& [t, v] : c.points) pts.push_back(Json::array({t, v}));
            entry["points"] = pts;
        }
        if (c.override_json)
            entry["override"] = *c.override_json;
        else
            entry["override"] = c.global_override ? Json(*c.global_override) : Json(nullptr);
        curves[name] = entry;
    }
    copy["curves"] = curves;
    if (engine.silence_json) {
        copy["silence"] = *engine.silence_json;
    } else {
        Json s = Json::array();
        for (const auto& [a, b] : engine.silence_intervals) s.push_back(Json::array({a, b}));
        copy["silence"] = s;
    }
    if (engine.boundaries_json) {
        copy["boundaries"] = *engine.boundaries_json;
    } else {
        Json b = Json::array();
        for (double v : engine.vowel_boundaries) b.push_back(v);
        copy["boundaries"] = b;
    }
    return validate(copy);
}

}  // namespace phonetic_core::synthesis::klatt
