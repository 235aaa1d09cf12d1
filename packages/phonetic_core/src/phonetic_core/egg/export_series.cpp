#include "phonetic_core/egg/export_series.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/stats.h"
#include "phonetic_core/dsp/windows.h"
#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/filters.h"
#include "phonetic_core/egg/metrics.h"

namespace phonetic_core::egg {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool is_bounded(const EGGAnalysisResult& r) { return r.method_version == BOUNDED_METHOD_VERSION && r.views; }

std::int64_t frames_of(const EGGAnalysisResult& r) { return static_cast<std::int64_t>(r.sample_count()); }

// The centred moving average of |x| over w samples, zero outside x: for an
// even w one more sample before the point than after it.
std::vector<double> envelope(std::span<const double> x, std::int64_t w) {
    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<double> prefix(x.size() + 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) prefix[i + 1] = prefix[i] + std::fabs(x[i]);
    const std::int64_t after = (w - 1) / 2;
    const std::int64_t before = w - 1 - after;
    std::vector<double> out(x.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t a = std::max<std::int64_t>(0, i - before);
        const std::int64_t b = std::min(n, i + after + 1);
        out[static_cast<std::size_t>(i)] =
            (prefix[static_cast<std::size_t>(b)] - prefix[static_cast<std::size_t>(a)]) / static_cast<double>(w);
    }
    return out;
}

std::vector<double> sample_times(std::int64_t first, std::int64_t last, std::int64_t rate) {
    std::vector<double> t;
    t.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, last - first)));
    for (std::int64_t k = first; k < last; ++k) t.push_back(static_cast<double>(k) / static_cast<double>(rate));
    return t;
}

std::vector<double> track_at(const std::optional<std::vector<double>>& times,
                             const std::optional<std::vector<double>>& values, std::span<const double> at) {
    if (!times || !values || times->empty() || times->size() != values->size()) {
        return std::vector<double>(at.size(), NaN);
    }
    return dsp::interp(at, *times, *values, NaN, NaN);
}

std::vector<double> whole_signal(const Signal& s, std::int64_t first, std::int64_t last) {
    if (!s) throw EggError("invalid_signal");
    return std::vector<double>(s->begin() + first, s->begin() + last);
}

}  // namespace

BatchColumns batch_columns(const EGGAnalysisResult& result, const BatchOptions& options) {
    BatchColumns out;
    const CycleQuotients q = calculate_cq_sq(result.gci_times, result.goi_times, result.peak_times);
    out.times = q.times;
    out.columns.emplace_back(std::string(COLUMN_CQ), q.cq);
    out.columns.emplace_back(std::string(COLUMN_SQ), q.sq);
    if (options.keep_gci) {
        out.columns.emplace_back(std::string(COLUMN_F0_GCI), track_at(result.gci_f0_times, result.gci_f0_values, q.times));
    }
    if (options.keep_praat) {
        out.columns.emplace_back(std::string(COLUMN_F0_PRAAT),
                                 track_at(result.audio_f0_times, result.audio_f0_values, q.times));
    }
    if (options.keep_reaper) {
        out.columns.emplace_back(std::string(COLUMN_F0_REAPER),
                                 track_at(result.reaper_f0_times, result.reaper_f0_values, q.times));
    }

    const std::int64_t rate = result.fs;
    const std::int64_t frames = frames_of(result);
    const auto w = static_cast<std::int64_t>(SILENCE_WINDOW_S * static_cast<double>(rate));
    if (w > frames) throw EggError("invalid_audio");
    std::vector<double> level(q.times.size(), NaN);
    if (!q.times.empty()) {
        if (is_bounded(result)) {
            const std::int64_t margin = w / 2 + ENVELOPE_MARGIN_SAMPLES;
            std::size_t next = 0;
            for (const auto& [first, last] : bounded::span_blocks({0, frames}, rate)) {
                const double begin = static_cast<double>(first) / static_cast<double>(rate);
                const double end = static_cast<double>(last) / static_cast<double>(rate);
                while (next < q.times.size() && q.times[next] < begin) ++next;
                std::size_t stop = next;
                while (stop < q.times.size() && q.times[stop] < end) ++stop;
                if (stop == next) continue;
                const std::int64_t a = std::max<std::int64_t>(0, first - margin);
                const std::int64_t b = std::min(frames, last + margin);
                const std::vector<double> audio =
                    bounded::as_array(result.views->audio_signal.range(a, b, 1));
                const std::vector<double> env = envelope(audio, w);
                const std::vector<double> t = sample_times(a, b, rate);
                for (std::size_t i = next; i < stop; ++i) level[i] = dsp::interp(q.times[i], t, env);
                next = stop;
            }
        } else {
            if (!result.audio_signal) throw EggError("invalid_audio");
            const std::vector<double> env = envelope(*result.audio_signal, w);
            const std::vector<double> t = sample_times(0, frames, rate);
            level = dsp::interp(q.times, t, env);
        }
    }
    out.masked.assign(q.times.size(), false);
    for (std::size_t i = 0; i < q.times.size(); ++i) {
        if (!(level[i] < options.silence_threshold)) continue;
        out.masked[i] = true;
        for (auto& [name, column] : out.columns) column[i] = NaN;
    }
    return out;
}

WaveformSeries waveform_series(const EGGAnalysisResult& result, const EGGConfig& config, std::int64_t first,
                               std::int64_t end, bool raw, bool batch) {
    const std::int64_t frames = frames_of(result);
    if (!(0 <= first && first < end && end <= frames)) throw EggError("invalid_roi");
    const std::int64_t rate = result.fs;
    const double fs = static_cast<double>(rate);
    WaveformSeries out;
    if (is_bounded(result)) {
        const bounded::BoundedSignals& v = *result.views;
        const bounded::SignalView& egg = raw ? v.egg_signal_raw : v.egg_signal_processed;
        const std::int64_t length = end - first;
        const std::int64_t n = std::min(WAVEFORM_BINS, length);
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t a = first + k * length / n;
            const std::int64_t b = first + (k + 1) * length / n;
            const std::vector<double> audio = bounded::as_array(v.audio_signal.range(a, b, 1));
            const std::vector<double> e = bounded::as_array(egg.range(a, b, 1));
            const auto [amin, amax] = std::minmax_element(audio.begin(), audio.end());
            const auto [emin, emax] = std::minmax_element(e.begin(), e.end());
            out.times.push_back(static_cast<double>(a) / fs);
            out.audio.push_back(*amin);
            out.egg.push_back(*emin);
            out.times.push_back(static_cast<double>(b - 1) / fs);
            out.audio.push_back(*amax);
            out.egg.push_back(*emax);
        }
        return out;
    }
    out.times = sample_times(first, end, rate);
    out.audio = whole_signal(result.audio_signal, first, end);
    if (!raw && !batch) {
        // Filtered from the processed signal in place, without a copy of the range.
        const Signal& processed = result.egg_signal_processed;
        if (!processed) throw EggError("invalid_signal");
        std::vector<double> y = dsp::detrend(
            std::span<const double>(processed->data() + first, static_cast<std::size_t>(end - first)),
            dsp::DetrendType::linear);
        y = apply_highpass_filter(y, config.highpass_cutoff(), rate);
        out.egg = apply_lowpass_filter(y, config.lowpass_cutoff(), rate);
    } else {
        out.egg = whole_signal(raw ? result.egg_signal_raw : result.egg_signal_processed, first, end);
    }
    if (batch) {
        const std::int64_t k = std::max<std::int64_t>(1, (end - first) / BATCH_WAVEFORM_POINTS);
        if (k > 1) {
            auto keep = [k](std::vector<double>& x) {
                std::size_t j = 0;
                for (std::size_t i = 0; i < x.size(); i += static_cast<std::size_t>(k)) x[j++] = x[i];
                x.resize(j);
            };
            keep(out.times);
            keep(out.audio);
            keep(out.egg);
        }
    }
    return out;
}

Spectrogram spectral_series(std::span<const double> audio, std::int64_t rate, double window_ms,
                            const SpectralOptions& options) {
    const SampleSource source = [audio](std::int64_t first, std::int64_t last) {
        return std::vector<double>(audio.begin() + first, audio.begin() + last);
    };
    return spectral_series(source, static_cast<std::int64_t>(audio.size()), rate, window_ms, options);
}

Spectrogram spectral_series(const SampleSource& audio, std::int64_t length, std::int64_t rate, double window_ms,
                            const SpectralOptions& options) {
    sample_rate(rate);
    const double fs = static_cast<double>(rate);
    const double nfft_real = std::trunc(fs * window_ms / 1000.0);
    if (!(nfft_real >= 2.0) || length < 1) throw EggError("invalid_roi");
    const auto nfft = static_cast<std::int64_t>(nfft_real);
    const auto overlap = static_cast<std::int64_t>(SPECTRAL_OVERLAP * static_cast<double>(nfft));
    const std::int64_t hop = nfft - overlap;

    const std::vector<double> window = dsp::hann(static_cast<std::size_t>(nfft), dsp::Symmetry::symmetric);
    double power = 0.0;
    for (double v : window) power += v * v;
    const double scale = 1.0 / (fs * power);
    const std::size_t all_rows = static_cast<std::size_t>(nfft / 2 + 1);

    Spectrogram out;
    std::int64_t columns = 1;
    std::int64_t kept = 1;
    out.rows = all_rows;
    if (length > nfft) {
        columns = 1 + (length - nfft) / hop;
        kept = options.max_columns ? std::min(columns, std::max<std::int64_t>(1, *options.max_columns)) : columns;
        if (options.max_frequency) {
            const double limit = std::ceil(*options.max_frequency * nfft_real / fs) + 2.0;
            out.rows = std::min(all_rows, static_cast<std::size_t>(std::max(0.0, limit)));
        }
    }
    out.columns = static_cast<std::size_t>(kept);
    out.psd.assign(out.rows * out.columns, kept < columns ? -std::numeric_limits<double>::infinity() : 0.0);
    for (std::size_t k = 0; k < out.rows; ++k) out.frequencies.push_back(static_cast<double>(k) * fs / nfft_real);
    auto frame_time = [&](std::int64_t j) { return (nfft_real / 2.0 + static_cast<double>(j * hop)) / fs; };

    dsp::RealFft fft(static_cast<std::size_t>(nfft));
    std::vector<dsp::cplx> spectrum(fft.bins());
    std::vector<double> frame(static_cast<std::size_t>(nfft));
    const bool even = nfft % 2 == 0;
    for (std::int64_t run = 0; run < columns; run += SPECTRAL_RUN_COLUMNS) {
        const std::int64_t run_end = std::min(columns, run + SPECTRAL_RUN_COLUMNS);
        const std::int64_t a = run * hop;
        const std::int64_t b = std::min(length, (run_end - 1) * hop + nfft);
        const std::vector<double> samples = audio(a, b);
        for (std::int64_t j = run; j < run_end; ++j) {
            const std::int64_t start = j * hop - a;
            for (std::int64_t i = 0; i < nfft; ++i) {
                const std::int64_t at = start + i;
                frame[static_cast<std::size_t>(i)] =
                    at < static_cast<std::int64_t>(samples.size()) ? samples[static_cast<std::size_t>(at)] * window[static_cast<std::size_t>(i)] : 0.0;
            }
            fft.forward(frame, spectrum);
            const auto column = static_cast<std::size_t>(kept < columns ? j * kept / columns : j);
            for (std::size_t k = 0; k < out.rows; ++k) {
                double p = std::norm(spectrum[k]) * scale;
                const bool edge = k == 0 || (even && k == static_cast<std::size_t>(nfft / 2));
                if (!edge) p *= 2.0;
                double& cell = out.psd[k * out.columns + column];
                cell = kept < columns ? std::max(cell, p) : p;
            }
        }
    }
    for (std::int64_t i = 0; i < kept; ++i) {
        const std::int64_t j = kept < columns ? std::min(columns - 1, i * columns / kept) : i;
        out.times.push_back(frame_time(j));
    }
    return out;
}

SampleSource audio_source(const EGGAnalysisResult& result) {
    if (is_bounded(result)) {
        const bounded::SignalView view = result.views->audio_signal;
        return [view](std::int64_t first, std::int64_t last) { return bounded::as_array(view.range(first, last, 1)); };
    }
    const Signal audio = result.audio_signal;
    if (!audio) throw EggError("invalid_signal");
    return [audio](std::int64_t first, std::int64_t last) {
        return std::vector<double>(audio->begin() + first, audio->begin() + last);
    };
}

}  // namespace phonetic_core::egg
