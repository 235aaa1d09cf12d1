/*
 * Turns a region's samples into an estimate of the same length, or into nothing plus one line to
 * the note sink. The pre-emphasised signal serves three times: its windows after the GCIs give the
 * tract fits, its whole length gives the tilt fit, and it is also the input of the final filter.
 * Both fits take their lags from autocorrelation, and finite_filter turns a failed run into an
 * empty value so that a simpler filter can be tried. No state survives a call.
 */
#include "phonetic_core/egg/inverse_legacy.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "phonetic_core/dsp/filter.h"
#include "phonetic_core/dsp/levinson.h"
#include "phonetic_core/egg/config.h"

namespace phonetic_core::egg {
namespace {

bool all_finite(std::span<const double> x) {
    return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// Calling an empty std::function throws, so this test is what makes the sink optional.
void tell(const InverseNote& note, const std::string& line) {
    if (note) note(line);
}

// Pole-zero filtering from the zero state; nothing when the output is not
// finite or the filter cannot run.
std::optional<std::vector<double>> finite_filter(std::span<const double> b, std::span<const double> a,
                                                 std::span<const double> x) {
    try {
        std::vector<double> y = dsp::lfilter(b, a, x);
        if (!all_finite(y)) return std::nullopt;
        return y;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Integer division drops the remainder: 22,050 Hz gives 22 + 6 = 28.
std::int64_t default_lp_order(std::int64_t rate) { return rate / 1000 + LEGACY_IF_ORDER_ADD; }

// Plain sums, not divided by the length. For y = {1, 2, 3} and order 3 the result is {14, 8, 3,
// 0}: lag 3 has no pair of samples and keeps its initial 0.
std::vector<double> autocorrelation(std::span<const double> y, std::size_t order) {
    std::vector<double> r(order + 1, 0.0);
    const std::size_t n = y.size();
    for (std::size_t k = 0; k <= order && k < n; ++k) {
        double acc = 0.0;
        for (std::size_t i = 0; i + k < n; ++i) acc += y[i] * y[i + k];
        r[k] = acc;
    }
    return r;
}

std::optional<std::vector<double>> apply_simplified_cp_inverse_filtering(std::span<const double> audio,
                                                                         std::int64_t rate,
                                                                         std::span<const double> gci_times,
                                                                         const InverseFilterSettings& settings,
                                                                         const CancelFlag* cancel,
                                                                         const InverseNote& note) {
    std::int64_t order_given = 0;
    if (settings.lp_order) {
        order_given = *settings.lp_order;
    } else {
        order_given = default_lp_order(rate);
        tell(note, "inverse filter: default LPC order " + std::to_string(order_given));
    }
    // Must precede the cast below: a negative order would wrap to a huge unsigned value.
    if (order_given < 1) {
        tell(note, "inverse filter: LPC order below 1");
        return std::nullopt;
    }
    const auto p = static_cast<std::size_t>(order_given);
    const std::size_t n = audio.size();
    // With p at least 1 this also ensures two samples or more, so audio[0] exists below.
    if (n < p + 1 || n < settings.tilt_order + 1 || gci_times.empty()) {
        tell(note, "inverse filter: region too short or no GCIs");
        return std::nullopt;
    }

    const double alpha = settings.pre_emphasis_alpha;
    std::vector<double> y(n);
    y[0] = audio[0];
    for (std::size_t i = 1; i < n; ++i) y[i] = audio[i] - alpha * audio[i - 1];

    // Window length in whole samples: 3 ms at 44,100 Hz is 132.3, so 132.
    const auto window = static_cast<std::size_t>(
        std::max(0.0, std::trunc(settings.closed_phase_duration_ms / 1000.0 * static_cast<double>(rate))));
    std::vector<std::vector<double>> vectors;
    for (const double t : gci_times) {
        check_cancel(cancel);
        // The window starts one sample after the GCI: a GCI at 0.01 s and 44,100 Hz is sample 441,
        // giving samples 442 to 573. The lower bound of -1 keeps g + 1 from going negative before
        // the unsigned cast.
        const double g = std::trunc(t * static_cast<double>(rate));
        if (!std::isfinite(g) || g < -1.0) continue;
        const auto first = static_cast<std::size_t>(g + 1.0);
        if (first >= n) continue;
        // A window cut by the region's end still counts if p + 1 samples remain: at order 50, 60
        // samples are used and 50 are not.
        const std::size_t last = std::min(first + window, n);
        if (last - first < p + 1) continue;
        const std::span<const double> segment(y.data() + first, last - first);
        const std::vector<double> r = autocorrelation(segment, p);
        if (r.size() <= p) continue;
        if (auto a = dsp::solve_lpc_autocorr(r, p)) vectors.push_back(std::move(*a));
    }
    if (vectors.size() < settings.min_segments_for_avg) {
        tell(note, "inverse filter: " + std::to_string(vectors.size()) + " usable closed-phase windows");
        return std::nullopt;
    }

    std::vector<double> tract(p + 1, 0.0);
    for (const auto& a : vectors) {
        for (std::size_t k = 0; k <= p; ++k) tract[k] += a[k];
    }
    // If the settings allow zero windows, 0 / 0 gives NaN here and the finite check below ends the
    // run.
    for (double& v : tract) v /= static_cast<double>(vectors.size());
    if (!all_finite(tract)) {
        tell(note, "inverse filter: tract polynomial not finite");
        return std::nullopt;
    }

    // A polynomial of just 1 has no poles, so when the tilt fit fails the signal passes through
    // the tract zeros alone.
    std::vector<double> tilt{1.0};
    if (n >= settings.tilt_order + 1) {
        const std::vector<double> r = autocorrelation(y, settings.tilt_order);
        if (r.size() > settings.tilt_order) {
            if (auto a = dsp::solve_lpc_autocorr(r, settings.tilt_order)) tilt = std::move(*a);
        }
    }

    auto e = finite_filter(tract, tilt, y);
    // The tilt poles feed output back and can make it grow without bound; the second attempt drops
    // them and keeps only the tract zeros.
    if (!e) {
        const std::vector<double> one{1.0};
        e = finite_filter(tract, one, y);
    }
    if (!e) {
        tell(note, "inverse filter: filtered signal not finite");
        return std::nullopt;
    }
    // Undoes the pre-emphasis by recursion: with alpha 0.97 an input of 1, 0, 0 becomes 1, 0.97,
    // 0.9409.
    std::vector<double> out(n);
    double previous = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        previous = (*e)[i] + alpha * previous;
        out[i] = previous;
    }
    if (!all_finite(out)) {
        tell(note, "inverse filter: de-emphasised signal not finite");
        return std::nullopt;
    }
    return out;
}

}  // namespace phonetic_core::egg
