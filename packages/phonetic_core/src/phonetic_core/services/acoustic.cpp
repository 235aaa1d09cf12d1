#include "phonetic_core/services/acoustic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/acoustic/frames/alignment.h"
#include "phonetic_core/acoustic/frames/annotations.h"
#include "phonetic_core/acoustic/frames/progress.h"
#include "phonetic_core/acoustic/lip/lip.h"
#include "phonetic_core/acoustic/pitch/f0_praat.h"
#include "phonetic_core/acoustic/pitch/shr.h"
#include "phonetic_core/acoustic/pitch/voicing.h"
#include "phonetic_core/acoustic/spectrum/energy.h"
#include "phonetic_core/acoustic/spectrum/formants_praat.h"
#include "phonetic_core/acoustic/spectrum/spectral_batch.h"
#include "phonetic_core/acoustic/spectrum/spectral_slope.h"
#include "phonetic_core/acoustic/voice/corrections.h"
#include "phonetic_core/acoustic/voice/hnr.h"
#include "phonetic_core/acoustic/voice/jitter_shimmer.h"
#include "phonetic_core/acoustic/voice/periodicity.h"
#include "phonetic_core/acoustic/voice/soe.h"
#include "phonetic_core/catalog.h"
#include "phonetic_core/ports/errors.h"
#include "phonetic_core/praat/sound.h"

namespace phonetic_core::services {
namespace {

using acoustic::FrameMask;
using models::AnalysisResult;
using ports::run_stage;
using Series = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Jitter and shimmer look at no less than this window (ms).
constexpr double MIN_JITTER_WINDOW_MS = 160.0;
constexpr const char* GCI_F0_KEY = "gF0";
constexpr const char* GCI_SUFFIX = "_gF0";
constexpr const char* ENERGY_ALIAS = "Energy";

// How much of an analysis each stage takes, relative to the others: the CPU
// time of each on a 21 s recording at 44.1 kHz. Progress moves on by a
// stage's share as it runs, so only the ratios matter.
constexpr double WEIGHT_ENERGY = 0.01;
constexpr double WEIGHT_FORMANTS = 0.18;
constexpr double WEIGHT_PRAAT_PITCH = 0.08;
constexpr double WEIGHT_REAPER = 0.14;
constexpr double WEIGHT_GCI_F0 = 0.01;
constexpr double WEIGHT_SPECTRUM = 0.19;  // with the tilt and the corrections
constexpr double WEIGHT_PERIODICITY = 0.12;
constexpr double WEIGHT_SHR = 0.03;
constexpr double WEIGHT_SLOPE = 0.08;
constexpr double WEIGHT_SOE = 0.05;
constexpr double WEIGHT_JITTER_SHIMMER = 0.14;
constexpr double WEIGHT_FINISH = 0.02;  // mask, smoothing, lip and TextGrid columns

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool is_gci_key(const std::string& key) { return key == GCI_F0_KEY || ends_with(key, GCI_SUFFIX); }

// Cut, or extend with `fill`, to n values.
template <class T>
std::vector<T> fit(std::vector<T> v, std::size_t n, const T& fill) {
    v.resize(n, fill);
    return v;
}
Series fit(Series v, std::size_t n) { return fit<double>(std::move(v), n, kNaN); }

bool voiced_value(double f0) { return std::isfinite(f0) && f0 > 0.0; }

// Which measures the user's selection asks for. Only a selective run with a
// non-empty selection ever says no.
class SelectionNeeds {
public:
    SelectionNeeds(const models::AcousticConfig& config, bool selective) {
        if (config.selected_parameter_keys()) {
            keys_.insert(config.selected_parameter_keys()->begin(), config.selected_parameter_keys()->end());
        }
        restrictive_ = selective && !keys_.empty();
    }
    bool restrictive() const { return restrictive_; }
    bool branch(std::string_view suffix) const {
        if (!restrictive_) return true;
        return std::any_of(keys_.begin(), keys_.end(), [&](const std::string& k) { return ends_with(k, suffix); });
    }
    bool measure(std::string_view name, std::string_view suffix) const {
        return !restrictive_ || keys_.count(std::string(name) + std::string(suffix)) != 0;
    }
    bool harmonic_group(std::string_view suffix) const {
        if (!restrictive_) return true;
        return std::any_of(keys_.begin(), keys_.end(), [&](const std::string& k) {
            return ends_with(k, suffix) && (starts_with(k, "H") || starts_with(k, "A")) && !starts_with(k, "HNR");
        });
    }
    bool jitter_shimmer() const {
        if (!restrictive_) return true;
        return std::any_of(keys_.begin(), keys_.end(), [](const std::string& k) {
            return starts_with(k, "Jitter_") || starts_with(k, "Shimmer_");
        });
    }

private:
    std::set<std::string> keys_;
    bool restrictive_ = false;
};

// Which measures one F0 branch computes.
struct BranchPlan {
    bool harmonics = false;
    bool cpp = false;
    bool hnr = false;
    bool shr = false;
    bool slope = false;
    bool soe = false;

    BranchPlan(std::string_view suffix, bool gci, const SelectionNeeds& needs) {
        auto needed = [&](std::string_view name) { return gci || needs.measure(name, suffix); };
        harmonics = gci || needs.harmonic_group(suffix);
        cpp = needed("CPP");
        hnr = gci || needs.measure("HNR05", suffix) || needs.measure("HNR15", suffix) ||
              needs.measure("HNR25", suffix) || needs.measure("HNR35", suffix);
        shr = needed("SHR");
        slope = needed("SpectralSlope");
        // The strength of excitation runs only when asked for (the gF0
        // branch gets it when nothing restricts the selection).
        soe = needs.measure("SOE", suffix);
    }
    double weight() const {
        return (harmonics ? WEIGHT_SPECTRUM : 0.0) + (cpp || hnr ? WEIGHT_PERIODICITY : 0.0) +
               (shr ? WEIGHT_SHR : 0.0) + (slope ? WEIGHT_SLOPE : 0.0) + (soe ? WEIGHT_SOE : 0.0);
    }
};

// The caller's progress over the stages planned: each stage's share of the
// total weight, told as it ends and, through `within`, while it runs. Only
// values above the last one told are passed on.
class StageProgress {
public:
    StageProgress(const AnalysisProgress& sink, double total) : sink_(sink), total_(total) {}
    // A stage of `weight` has ended.
    void done(double weight) {
        at_ += weight;
        tell(at_);
    }
    // The progress within the stage of `weight` that begins now.
    acoustic::MeasureProgress within(double weight) {
        if (!sink_) return {};
        return [this, start = at_, weight](double f) { tell(start + weight * std::clamp(f, 0.0, 1.0)); };
    }

private:
    void tell(double at) {
        if (!sink_ || !(total_ > 0.0)) return;
        const double f = std::min(1.0, at / total_);
        if (f <= last_) return;
        last_ = f;
        sink_(f);
    }
    const AnalysisProgress& sink_;
    double total_;
    double at_ = 0.0;
    double last_ = 0.0;
};

// The tracks every branch reads.
struct Tracks {
    Tracks(double fs, double shift, std::int64_t origin) : grid(fs, shift, 0, origin) {}
    acoustic::FrameGrid grid;
    std::size_t n = 0;
    Series times;
    Series f1, f2, f3, f4, b1, b2, b3, b4;
};

// What the F0 branches compute alike from the recording, made when the
// first branch asks for it.
class BranchShared {
public:
    BranchShared(const std::vector<double>& y, double fs) : y_(y), fs_(fs) {}
    // The recording at the rate of the strength of excitation.
    const std::optional<Series>& soe_signal() {
        if (!soe_signal_) soe_signal_.emplace(acoustic::soe_rate_signal(y_, fs_));
        return *soe_signal_;
    }

private:
    const std::vector<double>& y_;
    double fs_;
    std::optional<std::optional<Series>> soe_signal_;
};

// One F0 branch: every measure of `suffix` computed on `f0`.
void run_branch(const std::string& suffix, const Series& f0, const BranchPlan& plan, const std::vector<double>& y,
                double fs, const models::AcousticConfig& config, const Tracks& t, const FrameMask& silence,
                BranchShared& shared, StageProgress& progress, AnalysisResult& result) {
    const double n_periods = static_cast<double>(config.n_periods());
    const FrameMask voiced = acoustic::compute_voiced_mask(f0, &silence);
    auto store = [&](const std::string& name, Series values) { result.parameters.set(name + suffix, std::move(values)); };

    if (plan.harmonics) {
        const auto amps = run_stage("spectrum", [&] {
            return acoustic::compute_spectral_features_batch(y, t.grid, f0, t.f1, t.f2, t.f3, n_periods, &voiced,
                                                             acoustic::DEFAULT_FFT_PAD_FACTOR,
                                                             acoustic::DEFAULT_TARGET_RESOLUTION_HZ,
                                                             progress.within(WEIGHT_SPECTRUM));
        });
        for (const auto& [name, values] : amps) store(name, values);
        const Series& h1 = amps.at("H1");
        const Series& h2 = amps.at("H2");
        const Series& h4 = amps.at("H4");
        const Series& a1 = amps.at("A1");
        const Series& a2 = amps.at("A2");
        const Series& a3 = amps.at("A3");
        const Series& h2k = amps.at("H2K");
        const Series& h5k = amps.at("H5K");

        run_stage("tilt", [&] {
            auto diff = [](const Series& a, const Series& b) {
                Series d(std::min(a.size(), b.size()));
                for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] - b[i];
                return d;
            };
            store("H1H2u", diff(h1, h2));
            store("H2H4u", diff(h2, h4));
            store("H1A1u", diff(h1, a1));
            store("H1A2u", diff(h1, a2));
            store("H1A3u", diff(h1, a3));
            store("H42Ku", diff(h4, h2k));
            store("H2KH5Ku", diff(h2k, h5k));
        });

        run_stage("correction", [&] {
            const auto harmonics =
                acoustic::compute_H1H2_H2H4_corrected(h1, h2, h4, fs, f0, t.f1, t.f2, &t.b1, &t.b2);
            const auto formants = acoustic::compute_H1A1A2A3_corrected(h1, a1, a2, a3, fs, f0, t.f1, t.f2, t.f3,
                                                                       &t.b1, &t.b2, &t.b3);
            const auto high = acoustic::compute_corrections_H2KH5K(h4, h2k, h5k, std::trunc(fs), f0, t.f1, t.f2,
                                                                   t.f3, t.f4, &t.b1, &t.b2, &t.b3, &t.b4);
            for (const char* key : {"H1H2c", "H2H4c"}) store(key, harmonics.at(key));
            for (const char* key : {"H1A1c", "H1A2c", "H1A3c"}) store(key, formants.at(key));
            for (const char* key : {"H42Kc", "H2KH5Kc"}) store(key, high.at(key));
        });
        progress.done(WEIGHT_SPECTRUM);
    }

    const bool want_cpp = plan.cpp;
    const bool want_hnr = plan.hnr;
    if (want_cpp || want_hnr) {
        // CPP and HNR share each frame's spectrum and cepstrum, so one pass
        // computes whichever are asked for. Its failure is the "cpp" stage's
        // whenever CPP is among them (the stage that comes first), the "hnr"
        // stage's otherwise.
        auto periodicity = run_stage(want_cpp ? "cpp" : "hnr", [&] {
            const std::span<const double> bands =
                want_hnr ? std::span<const double>(acoustic::HNR_DEFAULT_BANDS_HZ) : std::span<const double>();
            return acoustic::compute_cpp_and_hnr(y, t.grid, f0, n_periods, &voiced, want_cpp, bands,
                                                 progress.within(WEIGHT_PERIODICITY));
        });
        if (want_cpp) store("CPP", std::move(periodicity.cpp));
        for (const auto& [name, values] : periodicity.hnr) store(name, fit(values, t.n));
        progress.done(WEIGHT_PERIODICITY);
    }
    if (plan.shr) {
        Series shr = run_stage("shr", [&] {
            return acoustic::compute_shr(y, t.grid, f0, config.min_f0(), config.max_f0(),
                                         progress.within(WEIGHT_SHR), &voiced);
        });
        store("SHR", fit(std::move(shr), t.n));
        progress.done(WEIGHT_SHR);
    }
    if (plan.slope) {
        Series slope = run_stage("slope", [&] {
            return acoustic::compute_spectral_slope(y, t.grid, f0, config.min_f0(),
                                                    acoustic::DEFAULT_SLOPE_MAX_FREQ_HZ,
                                                    acoustic::DEFAULT_SLOPE_N_PERIODS, &voiced,
                                                    progress.within(WEIGHT_SLOPE));
        });
        store("SpectralSlope", fit(std::move(slope), t.n));
        progress.done(WEIGHT_SLOPE);
    }
    if (plan.soe) {
        Series soe =
            run_stage("soe", [&] { return acoustic::compute_soe_at_rate(shared.soe_signal(), t.grid, f0, t.n).soe; });
        store("SOE", std::move(soe));
        progress.done(WEIGHT_SOE);
    }
}

// Centred mean over w frames of the values present (NaN skipped); a window
// without any value gives NaN. Fills isolated gaps, unlike the F0 smoothing.
Series nan_moving_mean(const Series& v, std::int64_t w) {
    const auto n = static_cast<std::int64_t>(v.size());
    const std::int64_t before = w / 2;
    const std::int64_t after = (w - 1) / 2;
    Series out(v.size(), kNaN);
    for (std::int64_t t = 0; t < n; ++t) {
        double sum = 0.0;
        std::int64_t count = 0;
        for (std::int64_t j = std::max<std::int64_t>(0, t - before); j <= std::min(n - 1, t + after); ++j) {
            const double x = v[static_cast<std::size_t>(j)];
            if (std::isnan(x)) continue;
            sum += x;
            ++count;
        }
        if (count > 0) out[static_cast<std::size_t>(t)] = sum / static_cast<double>(count);
    }
    return out;
}

void apply_mask(Series& v, const FrameMask& mask) {
    for (std::size_t i = 0; i < v.size() && i < mask.size(); ++i) {
        if (mask[i]) v[i] = kNaN;
    }
}

// Every numeric track the mask and the smoothing touch: pF0, rF0, F1..F4,
// B1..B4 and every parameter.
template <class F>
void for_each_track(AnalysisResult& r, F&& f) {
    for (auto* field : {&r.f0_praat, &r.f0_reaper, &r.f1, &r.f2, &r.f3, &r.f4, &r.b1, &r.b2, &r.b3, &r.b4}) {
        if (*field) f(std::string(), **field);
    }
    for (auto& [key, values] : r.parameters) f(key, values);
}

}  // namespace

AnalysisResult analyze_audio(const models::AudioInput& audio, const models::AcousticConfig& config,
                             const models::AcousticAssociations& associations, const ports::AcousticBackends& backends,
                             const Cancellation& cancellation, const AnalyzeOptions& options) {
    auto checkpoint = [&] {
        if (cancellation) cancellation();
    };
    // One Praat sound serves the formant and pitch commands; a recording of
    // one channel is its own mono signal, so only a recording of several
    // channels has its mean made as a signal of its own.
    const praat::Sound sound = audio.praat_sound();
    const std::vector<double> mixed = sound.channel_count() > 1 ? praat::channel_mean(sound) : std::vector<double>();
    const std::vector<double>& y = sound.channel_count() > 1 ? mixed : sound.channel(0);
    const auto fs = static_cast<double>(audio.sample_rate_hz());
    const double shift = config.frameshift_ms();
    const SelectionNeeds needs(config, options.selective);

    AnalysisResult result;
    result.sampling_rate = audio.sample_rate_hz();

    // 1. An empty recording has no frames.
    checkpoint();
    if (y.empty()) {
        result.config_snapshot = config.snapshot();
        return result;
    }

    // The stages that will run, for the progress.
    std::vector<std::pair<std::string, BranchPlan>> plans;
    for (const std::string_view suffix : {"_pF0", "_rF0", GCI_SUFFIX}) {
        const bool gci = suffix == GCI_SUFFIX;
        if (gci ? !options.extra_f0 : !needs.branch(suffix)) continue;
        plans.emplace_back(std::string(suffix), BranchPlan(suffix, gci, needs));
    }
    double planned = WEIGHT_ENERGY + WEIGHT_FORMANTS + WEIGHT_PRAAT_PITCH + WEIGHT_FINISH;
    if (config.use_reaper()) planned += WEIGHT_REAPER;
    if (options.extra_f0) planned += WEIGHT_GCI_F0;
    for (const auto& [suffix, plan] : plans) planned += plan.weight();
    if (needs.jitter_shimmer()) planned += WEIGHT_JITTER_SHIMMER;
    StageProgress progress(options.progress, planned);

    // 2. Intensity and silence on the preliminary frame count.
    Series intensity;
    FrameMask silence;
    run_stage("energy", [&] {
        const acoustic::FrameGrid preliminary(fs, shift, acoustic::FrameGrid::whole_frames(y.size(), fs, shift),
                                              options.frame_origin);
        intensity = acoustic::compute_energy(y, preliminary, config.energy_window_ms());
        silence = options.silence_reference_db
                      ? acoustic::compute_silence_mask_against(intensity, *options.silence_reference_db,
                                                               config.silence_threshold())
                      : acoustic::compute_silence_mask(intensity, config.silence_threshold());
    });
    progress.done(WEIGHT_ENERGY);
    checkpoint();

    // 3. Formants; their frame count fixes the grid.
    Tracks t(fs, shift, options.frame_origin);
    run_stage("formants", [&] {
        auto formants = acoustic::compute_praat_formants(sound, shift, config.max_formant(), config.num_formants());
        t.n = formants.at("pF1").size();
        auto take = [&](const char* key) {
            const Series* v = formants.find(key);
            return v ? fit(*v, t.n) : Series(t.n, kNaN);
        };
        t.f1 = take("pF1"), t.f2 = take("pF2"), t.f3 = take("pF3"), t.f4 = take("pF4");
        t.b1 = take("pB1"), t.b2 = take("pB2"), t.b3 = take("pB3"), t.b4 = take("pB4");
    });
    const std::size_t n = t.n;
    t.grid = t.grid.with_count(n);
    t.times = t.grid.times();
    result.time_axis = t.times;
    progress.done(WEIGHT_FORMANTS);
    checkpoint();

    // 4. The Praat F0 track by cross-correlation.
    Series pf0 = run_stage("praat_pitch", [&] {
        const models::PitchTrack track = acoustic::compute_praat_f0_track(sound, shift, config.min_f0(), config.max_f0());
        return acoustic::align_track_to_grid(track.times(), track.values(), t.times);
    });
    progress.done(WEIGHT_PRAAT_PITCH);

    // 5. REAPER, through the injected back end.
    Series rf0(n, kNaN);
    if (config.use_reaper()) {
        rf0 = run_stage("reaper", [&] {
            const ports::ReaperTrack track =
                backends.reaper(audio, shift / 1000.0, config.min_f0(), config.max_f0(),
                                ports::ReaperOptions{config.reaper_hilbert(), config.reaper_no_highpass()});
            result.backend_events.push_back({"reaper", track.actual_backend, track.reason});
            return acoustic::align_track_to_grid(track.times, track.values, t.times);
        });
        progress.done(WEIGHT_REAPER);
    }
    checkpoint();

    // 6. An EGG-derived F0 for the third branch.
    std::optional<Series> gf0;
    if (options.extra_f0) {
        gf0 = options.extra_f0(t.times);
        if (gf0->size() != n) throw std::invalid_argument(INVALID_GCI_F0_GRID);
        result.parameters.set(GCI_F0_KEY, *gf0);
        progress.done(WEIGHT_GCI_F0);
    }

    // 7. The F0 branches.
    const FrameMask silence_n = fit<bool>(silence, n, true);
    BranchShared shared(y, fs);
    for (const auto& [suffix, plan] : plans) {
        const Series& f0 = suffix == "_pF0" ? pf0 : suffix == "_rF0" ? rf0 : *gf0;
        checkpoint();
        run_branch(suffix, f0, plan, y, fs, config, t, silence_n, shared, progress, result);
    }
    checkpoint();

    // 8. Intensity as a parameter.
    result.parameters.set("Intensity", fit(intensity, n));

    // 9. Jitter and shimmer, voiced where pF0 is.
    if (needs.jitter_shimmer()) {
        const auto series = run_stage("jitter_shimmer", [&] {
            std::vector<bool> voiced(n);
            for (std::size_t k = 0; k < n; ++k) voiced[k] = voiced_value(pf0[k]);
            return acoustic::compute_jitter_shimmer(y, fs, shift, std::max(MIN_JITTER_WINDOW_MS, config.windowsize_ms()),
                                                    voiced, config.min_f0(), config.max_f0(), backends.wm_f0,
                                                    &result.backend_events);
        });
        for (const auto& [key, values] : series) result.parameters.set(key, fit(values, n));
        progress.done(WEIGHT_JITTER_SHIMMER);
    }
    checkpoint();

    // 10. Lip and TextGrid columns.
    if (associations.lip()) {
        result.lip_data =
            acoustic::interpolate_lip(associations.lip().get(), t.times, 0, associations.lip_companion_start());
    }
    result.textgrid_data = acoustic::align_annotations(associations.tiers(), t.grid);

    // 11. Everything on N frames.
    result.f0_praat = fit(pf0, n);
    result.f0_reaper = fit(rf0, n);
    result.f1 = t.f1, result.f2 = t.f2, result.f3 = t.f3, result.f4 = t.f4;
    result.b1 = t.b1, result.b2 = t.b2, result.b3 = t.b3, result.b4 = t.b4;
    result.intensity = fit(intensity, n);
    for (auto& [key, values] : result.parameters) values = fit(std::move(values), n);
    for (auto& [key, values] : result.lip_data) values = fit(std::move(values), n);
    for (auto& [key, labels] : result.textgrid_data) labels = fit<std::string>(std::move(labels), n, std::string());

    // 12. The final mask.
    FrameMask mask(n, false);
    if (config.only_voiced()) {
        for (std::size_t k = 0; k < n; ++k) mask[k] = !voiced_value(pf0[k]) && !voiced_value(rf0[k]);
    } else {
        mask = silence_n;
    }
    if (options.silence_reference_db) {
        for (std::size_t k = 0; k < n; ++k) mask[k] = mask[k] || silence_n[k];
    }

    // 13. Mask everything but the GCI-derived values.
    auto masked_except_gci = [&] {
        for_each_track(result, [&](const std::string& key, Series& v) {
            if (!is_gci_key(key)) apply_mask(v, mask);
        });
    };
    masked_except_gci();

    // 14. Smoothing that never bridges a gap, then the mask again.
    if (config.smooth_win_size() > 1) {
        for_each_track(result, [&](const std::string&, Series& v) {
            v = acoustic::smooth_preserving_gaps(v, config.smooth_win_size());
        });
        masked_except_gci();
    }

    // 15. Lip smoothing fills isolated gaps.
    if (config.lip_smooth_win_size() > 1) {
        for (auto& [key, values] : result.lip_data) values = nan_moving_mean(values, config.lip_smooth_win_size());
    }
    progress.done(WEIGHT_FINISH);
    checkpoint();

    // 16. What ran and with which settings.
    result.config_snapshot = config.snapshot();

    // 17. The selection.
    const auto& selection = config.selected_parameter_keys();
    if (selection && !selection->empty()) {
        std::set<std::string> selected(selection->begin(), selection->end());
        if (selected.count(ENERGY_ALIAS)) selected.insert("Intensity");
        for (const auto& [key, field] : core_result_field_map()) {
            if (!selected.count(key)) *result.optional_field(field) = std::nullopt;
        }
        OrderedMap<Series> kept;
        OrderedMap<Series> gci;
        for (auto& [key, values] : result.parameters) {
            if (is_gci_key(key)) {
                gci.set(key, std::move(values));
            } else if (selected.count(key)) {
                kept.set(key, std::move(values));
            }
        }
        for (auto& [key, values] : gci) kept.set(key, std::move(values));
        result.parameters = std::move(kept);
        OrderedMap<Series> lips;
        for (auto& [key, values] : result.lip_data) {
            if (selected.count(key)) lips.set(key, std::move(values));
        }
        result.lip_data = std::move(lips);
    }
    return result;
}

}  // namespace phonetic_core::services
