#include "phonetic_core/lpc.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>

namespace phonetic_core::lpc {
namespace {

// Restores the caller's floating-point flags when the numerical step ends,
// whatever it raised.
class FlagScope {
public:
    FlagScope() { std::fegetexceptflag(&saved_, FE_ALL_EXCEPT); }
    ~FlagScope() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    std::fexcept_t saved_{};
};

[[noreturn]] void solver_failed() { throw LPCError(SOLVER_FAILED, message::SOLVER); }

// Python's str.strip(): the characters Unicode counts as white space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point starting at text[i] and its length in bytes; a byte that
// does not start a well-formed sequence counts as itself.
std::pair<char32_t, std::size_t> decode_at(const std::string& text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) return {b, 1};
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t j = 1; j < len; ++j) {
        const auto cont = static_cast<unsigned char>(text[i + j]);
        if ((cont >> 6) != 0x2) return {b, 1};
        c = (c << 6) | (cont & 0x3F);
    }
    return {c, len};
}

std::string strip(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, len] = decode_at(text, begin);
        if (!is_space(c)) break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const auto [c, len] = decode_at(text, i);
        i += len;
        if (!is_space(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

template <class T>
double scaled(T v) {
    if constexpr (std::is_same_v<T, std::int16_t>) {
        return static_cast<double>(v) / 32768.0;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<double>(v) / 2147483648.0;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return (static_cast<double>(v) - 128.0) / 128.0;
    } else {
        return static_cast<double>(v);
    }
}

}  // namespace

LPCConfig LPCConfig::make(std::int64_t order, double freq_max_hz, double amp_min_db, double amp_max_db,
                          bool dynamic_y) {
    if (order < MIN_ORDER || order > MAX_ORDER) throw LPCError(INVALID_CONFIG, message::ORDER);
    if (!real_number(freq_max_hz) || freq_max_hz < MIN_FREQ_MAX_HZ || freq_max_hz > MAX_FREQ_MAX_HZ) {
        throw LPCError(INVALID_CONFIG, message::FREQ_MAX);
    }
    if (!real_number(amp_min_db) || !real_number(amp_max_db) || amp_min_db < MIN_AMP_DB ||
        amp_max_db > MAX_AMP_DB || !(amp_min_db < amp_max_db)) {
        throw LPCError(INVALID_CONFIG, message::AMP_RANGE);
    }
    LPCConfig config;
    config.order_ = static_cast<int>(order);
    config.freq_max_hz_ = freq_max_hz;
    config.amp_min_db_ = amp_min_db;
    config.amp_max_db_ = amp_max_db;
    config.dynamic_y_ = dynamic_y;
    return config;
}

LPCResult compute_spectrum(std::span<const double> segment, std::int64_t fs, const LPCConfig& config,
                           const CancelCallback& cancelled) {
    check_cancelled(cancelled);
    validate_rate(fs);
    numeric_array(segment);
    const std::size_t n = segment.size();
    if (n > MAX_ROI_SAMPLES) throw LPCError(ROI_TOO_LARGE, message::ROI_TOO_LARGE);
    const auto order = static_cast<std::size_t>(config.order());
    if (n <= std::max<std::size_t>(order + 1, 2)) throw LPCError(SEGMENT_TOO_SHORT, message::TOO_SHORT);
    finite_audio(segment);

    LpcCurve curve;
    {
        FlagScope flags;
        std::feclearexcept(FE_ALL_EXCEPT);
        try {
            curve = compute_lpc_spectrum(segment, fs, order);
        } catch (const std::invalid_argument&) {
            solver_failed();
        } catch (const std::domain_error&) {
            solver_failed();
        } catch (const std::range_error&) {
            solver_failed();
        }
#if defined(FE_OVERFLOW) && defined(FE_INVALID) && defined(FE_DIVBYZERO)
        if (std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO) != 0) solver_failed();
#endif
        // WebAssembly keeps no floating-point status flags: there only the
        // finite check of the curve below stands guard.
    }
    check_cancelled(cancelled);
    for (double v : curve.magnitude_db) {
        if (!std::isfinite(v)) throw LPCError(SOLVER_FAILED, message::NONFINITE_SPECTRUM);
    }

    LPCResult result;
    if (config.dynamic_y()) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < curve.frequencies_hz.size(); ++k) {
            if (curve.frequencies_hz[k] > config.freq_max_hz()) continue;
            lo = std::min(lo, curve.magnitude_db[k]);
            hi = std::max(hi, curve.magnitude_db[k]);
        }
        result.amp_min_db = lo - DYNAMIC_MARGIN_DB;
        result.amp_max_db = hi + DYNAMIC_MARGIN_DB;
    } else {
        result.amp_min_db = config.amp_min_db();
        result.amp_max_db = config.amp_max_db();
    }
    result.frequencies_hz = std::move(curve.frequencies_hz);
    result.magnitude_db = std::move(curve.magnitude_db);
    return result;
}

std::vector<double> mono_samples(const Pcm& pcm) {
    return std::visit(
        [&](const auto& data) {
            using T = typename std::decay_t<decltype(data)>::element_type;
            std::vector<double> out;
            if (data.empty()) throw LPCError(INVALID_AUDIO, message::SHAPE_OR_TYPE);
            if (!pcm.frames_by_channels) {
                out.reserve(data.size());
                for (T v : data) out.push_back(scaled<std::remove_cv_t<T>>(v));
            } else {
                const std::size_t channels = pcm.channels;
                if (channels == 0) throw LPCError(INVALID_AUDIO, message::SHAPE_OR_TYPE);
                if (data.size() % channels != 0) throw LPCError(INVALID_AUDIO, message::NOT_NUMERIC);
                const std::size_t frames = data.size() / channels;
                out.resize(frames);
                const auto count = static_cast<double>(channels);
                for (std::size_t f = 0; f < frames; ++f) {
                    double sum = 0.0;
                    for (std::size_t c = 0; c < channels; ++c) sum += scaled<std::remove_cv_t<T>>(data[f * channels + c]);
                    out[f] = sum / count;
                }
            }
            finite_audio(out);
            return out;
        },
        pcm.data);
}

std::vector<double> select_segment(std::span<const double> mono, std::int64_t fs, double start_sec, double end_sec) {
    validate_rate(fs);
    numeric_array(mono);
    const double rate = static_cast<double>(fs);
    const double duration = static_cast<double>(mono.size()) / rate;
    if (!real_number(start_sec) || !real_number(end_sec) || !(0.0 <= start_sec && start_sec < end_sec &&
                                                              end_sec <= duration)) {
        throw LPCError(INVALID_ROI, message::ROI_RANGE);
    }
    // Truncation toward zero, not rounding: both products are non-negative.
    const auto first = static_cast<std::size_t>(std::trunc(start_sec * rate));
    const auto last = std::min(static_cast<std::size_t>(std::trunc(end_sec * rate)), mono.size());
    if (last <= first) throw LPCError(INVALID_ROI, message::ROI_EMPTY);
    if (last - first > MAX_ROI_SAMPLES) throw LPCError(ROI_TOO_LARGE, message::ROI_TOO_LARGE);
    std::vector<double> out(mono.begin() + static_cast<std::ptrdiff_t>(first),
                            mono.begin() + static_cast<std::ptrdiff_t>(last));
    finite_audio(out);
    return out;
}

std::string extract_label(const std::vector<models::Tier>& tiers, const std::string& tier_name, double start_sec,
                          double end_sec) {
    if (tiers.empty() || tier_name.empty()) return "";
    const auto tier = std::find_if(tiers.begin(), tiers.end(), [&](const models::Tier& t) { return t.name() == tier_name; });
    if (tier == tiers.end()) return "";
    std::vector<std::string> labels;
    for (const models::Interval& iv : tier->intervals()) {
        if (iv.xmax <= start_sec || iv.xmin >= end_sec) continue;
        if (start_sec < end_sec) {
            const bool holds_end = iv.xmin < end_sec && end_sec <= iv.xmax;
            const bool holds_start = iv.xmin <= start_sec && start_sec < iv.xmax;
            if (holds_end && !holds_start) continue;
        }
        std::string text = strip(iv.text);
        if (text.empty() || std::find(labels.begin(), labels.end(), text) != labels.end()) continue;
        labels.push_back(std::move(text));
    }
    std::string joined;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) joined += '+';
        joined += labels[i];
    }
    return joined;
}

std::optional<std::string> next_tier_name(const std::vector<models::Tier>& tiers, const std::string& current) {
    if (tiers.empty()) return std::nullopt;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        if (!current.empty() && tiers[i].name() == current) return tiers[(i + 1) % tiers.size()].name();
    }
    return tiers.front().name();
}

}  // namespace phonetic_core::lpc
