#pragma once
// The library's own REAPER-style epoch and F0 tracker.
//
// The tracker finds glottal excitation pulses (epochs) in the LPC residual of
// speech, scores candidate pulse-to-pulse periods with correlation,
// pulse-quality and level features, picks the cheapest path through the
// resulting period lattice by dynamic programming, and resamples that path
// onto a regular frame grid.
//
// Stages, each a public method of EpochTrackerPort, called in this order:
//   1. init: admits 16-bit samples and conditions them (zero-phase
//      windowed-sinc high-pass, optional Hilbert transform) into `signal`.
//   2. compute_features: band-limited level track; LPC residual with
//      coefficients interpolated per sample; residual polarity; amplitude
//      normalisation; residual pulses with their quality; the normalised
//      cross-correlation (NCCF) of each pulse and its candidate periods;
//      voicing onset/offset and voiced probabilities per feature frame.
//   3. track_epochs: the lattice of voiced and unvoiced period hypotheses
//      between pulses, dynamic programming over it, and backtracking into the
//      best path (`epochs`, one record per pulse, latest first).
//   4. resample_and_return_results: F0 and correlation per output frame.
//
// Typical use (run_port_samples does exactly this):
//   EpochTrackerPort et;
//   if (!et.init(x, 16000, min_f0, max_f0, /*highpass=*/true, /*hilbert=*/true)) ...;
//   if (!et.compute_features()) ...;
//   if (!et.track_epochs()) ...;
//   auto frames = et.resample_and_return_results(0.005);  // nullopt: no frames
//
// Symbols: x input samples, fs sample rate (Hz), n = number of samples,
// F = number of feature frames (one per INTERNAL_FRAME_INTERVAL),
// L0/NL first NCCF lag and number of lags (samples), P_lo/P_hi shortest and
// longest period (samples). R(x) = whole part of x + 0.5 turns durations into
// sample counts. Sizes in comments are for fs = 16000.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace phonetic_core::acoustic {

namespace detail {
class LogRatios;
}

class EpochTrackerPort {
public:
    // ---- Parameters -------------------------------------------------------
    static constexpr double INTERNAL_FRAME_INTERVAL = 0.002;  // s; level, normalisation, transitions
    static constexpr double MIN_SAMPLE_RATE = 6000.0;         // Hz; rates at or below are refused
    static constexpr double HIGHPASS_CORNER = 80.0;           // Hz
    static constexpr double HIGHPASS_DURATION = 0.05;         // s; filter length (801 taps), and the
                                                              // shortest input (more than 800 samples)
    static constexpr double LPC_FRAME_DURATION = 0.02;        // s (320 samples)
    static constexpr double LPC_FRAME_INTERVAL = 0.01;        // s (160 samples)
    static constexpr double LPC_ORDER_BASE = 2.5;             // order = whole part of 2.5 + fs / 1000 (18)
    static constexpr double PREEMPHASIS = 0.98;
    static constexpr double NOISE_FLOOR_DB = 70.0;  // white-noise conditioning of the autocorrelation
    static constexpr double PEAK_DELAY = 0.0004;    // s; pulse prominence offset (6 samples)
    static constexpr double SKEW_DELAY = 0.00015;   // s; pulse skew offset (2 samples)
    static constexpr double PEAK_VALUE_WEIGHT = 0.1;
    static constexpr double PEAK_PROMINENCE_WEIGHT = 0.3;
    static constexpr double PEAK_SKEW_WEIGHT = 0.1;
    static constexpr double PEAK_QUALITY_FLOOR = 0.01;
    static constexpr double PULSE_THRESHOLD = -1.0;           // a pulse reaches at most this normalised value
    static constexpr double TIME_SPAN = 0.02;                 // s; voicing transitions look +-TIME_SPAN/2
    static constexpr double LEVEL_CHANGE_DENOMINATOR = 30.0;  // dB
    static constexpr double MIN_LEVEL = 20.0;                 // dB
    static constexpr double REFERENCE_DURATION = 0.02;        // s; normalisation window (320 samples)
    static constexpr double LEVEL_BAND_LOW = 100.0;           // Hz
    static constexpr double LEVEL_BAND_HIGH = 1000.0;         // Hz
    static constexpr double LEVEL_WINDOW = 0.025;             // s (400 samples)
    static constexpr double CORRELATION_DURATION = 0.0075;    // s; NCCF window (120 samples)
    static constexpr double CORRELATION_MIN_STEP = 0.001;     // s; NCCF starts closer than this (16 samples)
                                                              // reuse the previous pulse's values
    static constexpr double CORRELATION_THRESHOLD = 0.2;
    static constexpr double RESIDUAL_WEIGHT = 0.7;  // NCCF source = 0.7 residual + 0.3 signal
    static constexpr double UNVOICED_COST = 0.9;
    static constexpr double REWARD = -1.5;
    static constexpr double PERIOD_DEVIATION_WEIGHT = 1.0;
    static constexpr double PEAK_QUALITY_WEIGHT = 1.3;
    static constexpr double NCCF_UNVOICED_PEAK_WEIGHT = 0.9;
    static constexpr double PERIOD_WEIGHT = 0.0002;  // per sample of period
    static constexpr double LEVEL_WEIGHT = 0.8;
    static constexpr double FREQ_TRANSITION_WEIGHT = 1.8;
    static constexpr double VOICE_TRANSITION_FACTOR = 1.4;
    static constexpr double ENDPOINT_PADDING = 0.01;  // s; the output ends this long after the last pulse
    static constexpr double NO_COST = 1e30;           // "infinite" path cost

    // ---- State records ----------------------------------------------------
    // One residual pulse.
    struct Pulse {
        std::int64_t resid_index = 0;  // sample index
        std::int64_t frame_index = 0;  // feature frame
        double peak_quality = 0.0;
        // Its correlation window; pulses whose own window would be too close
        // to the previous one share that window (see nccf, nccf_periods).
        std::uint32_t nccf_window = 0;
        std::vector<std::uint32_t> future;  // indexes into hypotheses() starting here
        std::vector<std::uint32_t> past;    // indexes into hypotheses() ending here
    };

    // One candidate stretch between two pulses. Its fit to the start
    // pulse's candidate periods (see fit_stretch) follows from its pulses
    // and is worked out where it is read, which keeps the lattice, the
    // tracker's largest structure, small.
    struct Hypothesis {
        bool voiced = false;
        std::uint32_t start_peak = 0;
        std::uint32_t end_peak = 0;
        std::int32_t best_prev_cand = -1;  // index into the start pulse's `past`, -1 for none
        std::int64_t period = 0;           // samples, the distance between the two pulses
        double local_cost = 0.0;
        double cost_sum = 0.0;  // best path ending with this stretch
    };

    // How a stretch from pulse a to a later pulse b fits pulse a's candidate
    // periods: the candidate nearest to its period on a log scale (the first
    // on ties), the distance to it, and the correlation the stretch takes,
    // a's NCCF at the period when that is a computed lag, else at that
    // candidate.
    struct StretchFit {
        std::int64_t closest_period = 0;
        double deviation = 0.0;
        double nccf = 0.0;
    };

    // One pulse of the best path.
    struct Epoch {
        std::int64_t resid_index = 0;
        double f0 = 0.0;  // Hz; 0 when unvoiced
        bool voiced = false;
        double nccf_value = 0.0;
    };

    struct FrameTrack {
        std::vector<double> f0;           // Hz per output frame; 0 = unvoiced
        std::vector<double> correlation;  // NCCF value per output frame
    };

    EpochTrackerPort() = default;

    // ---- Stages -------------------------------------------------------------
    // Admits and conditions the input; false when refused: fs <= 6000,
    // n <= whole part of fs * 0.05, min_f0 >= max_f0 or min_f0 <= 0, and
    // (as they have no period in samples) a rate or range that is NaN or
    // infinite. Clears any earlier state.
    bool init(std::span<const std::int16_t> x, double fs, double min_f0, double max_f0, bool do_highpass,
              bool do_hilbert);
    // Everything from the level track to the voicing features; false without
    // a successful init (or when the level track or LPC have no frame).
    bool compute_features();
    // Lattice, dynamic programming and backtracking; false when there is no
    // pulse or no pulse with more than one incoming hypothesis.
    bool track_epochs();
    // The best path on frames of `frame_interval` s, ending ENDPOINT_PADDING
    // after its latest pulse; nullopt when there is nothing to give.
    //
    // Each path record describes the stretch from its pulse to the next one
    // on the path. The pulse at time t (single precision, as the reference
    // program computes it) sets frame whole part of (t / frame_interval +
    // 0.5); the frames after it, up to the next pulse's frame, take its F0
    // and correlation however long the gap, and so do the frames after the
    // last pulse. The frames before the first pulse take the first pulse's
    // values, except frame 0, which is set only by a pulse landing on it. An
    // unvoiced pulse carries F0 0, so every frame has its pulse's voicing.
    std::optional<FrameTrack> resample_and_return_results(double frame_interval) const;

    // ---- Read access to the state -----------------------------------------
    double sample_rate() const { return fs_; }
    const std::vector<float>& signal() const { return signal_; }
    const std::vector<float>& level() const { return level_; }  // dB per feature frame
    const std::vector<float>& residual() const { return residual_; }
    const std::vector<float>& norm_residual() const { return norm_residual_; }
    const std::vector<Pulse>& pulses() const { return pulses_; }
    const std::vector<Hypothesis>& hypotheses() const { return hypotheses_; }
    std::int64_t first_nccf_lag() const { return first_nccf_lag_; }
    std::int64_t n_nccf_lags() const { return n_nccf_lags_; }
    const std::vector<float>& voice_onset_prob() const { return voice_onset_prob_; }
    const std::vector<float>& voice_offset_prob() const { return voice_offset_prob_; }
    const std::vector<float>& voiced_prob() const { return voiced_prob_; }
    // The best path, latest pulse first.
    const std::vector<Epoch>& epochs() const { return epochs_; }

    // The pulse's NCCF, one value per lag L0 .. L0 + NL - 1, computed afresh
    // from the residual and the signal: the tracker keeps only the values its
    // lattice reads (see StretchFit::nccf).
    std::vector<double> nccf(const Pulse& p) const;
    // The pulse's candidate periods (samples), the best first; never empty.
    std::span<const std::int64_t> nccf_periods(const Pulse& p) const;
    // The start pulse's candidate period nearest to the hypothesis's period.
    std::int64_t closest_nccf_period(const Hypothesis& h) const;
    // How many distinct correlation windows the pulses use.
    std::size_t nccf_window_count() const { return periods_start_.empty() ? 0 : periods_start_.size() - 1; }

private:
    std::int64_t samples_of(double seconds) const;  // R(seconds * fs)
    bool compute_level();
    bool compute_lpc_residual();
    void fix_polarity();
    void normalise_residual();
    void find_pulses();
    void compute_pulse_nccf();
    void compute_voicing_features();
    void reserve_lattice();
    void build_lattice(const detail::LogRatios& log_ratio);
    void run_dynamic_programming(const detail::LogRatios& log_ratio);
    bool backtrack(const detail::LogRatios& log_ratio);
    StretchFit fit_stretch(std::size_t a, std::size_t b, const detail::LogRatios& log_ratio) const;
    // The NCCF of the window from `start` (none: zeros) into c, one value
    // per lag, over `source` (window + L0 + NL samples of scratch).
    void window_nccf(std::int64_t start, std::span<double> source, std::span<double> c) const;
    double unvoiced_cost(double nccf, std::size_t start) const;

    bool initialised_ = false;
    bool have_features_ = false;
    double fs_ = 0.0;
    double min_f0_ = 0.0;
    double max_f0_ = 0.0;
    std::vector<float> signal_;
    std::vector<float> level_;
    std::vector<float> residual_;
    std::vector<float> norm_residual_;
    std::vector<Pulse> pulses_;
    // Correlation windows: window w starts at window_starts_[w] (-1 for the
    // window of zeros) and has the periods periods_[periods_start_[w] ..
    // periods_start_[w + 1]), with its NCCF at each in period_nccf_.
    std::vector<std::int64_t> window_starts_;
    std::vector<std::int64_t> periods_;
    std::vector<double> period_nccf_;
    std::vector<std::uint32_t> periods_start_;
    // The later pulses at a computed lag from pulse a (from L0 to below
    // L0 + NL samples away) are stretch_first_[a] .. stretch_end_[a] - 1;
    // a's NCCF at its distance to such a pulse b is
    // stretch_nccf_[stretch_base_[a] + b].
    std::vector<std::size_t> stretch_first_;
    std::vector<std::size_t> stretch_end_;
    std::vector<double> stretch_nccf_;
    std::vector<std::int64_t> stretch_base_;
    std::int64_t first_nccf_lag_ = 0;
    std::int64_t n_nccf_lags_ = 0;
    std::vector<float> voice_onset_prob_;
    std::vector<float> voice_offset_prob_;
    std::vector<float> voiced_prob_;
    std::vector<Hypothesis> hypotheses_;
    std::vector<Epoch> epochs_;
};

// The result of run_port_samples: three equally long lists.
struct PortSamplesTrack {
    std::vector<double> times;         // s, i * frame_interval
    std::vector<std::int64_t> voiced;  // 1 where f0 > 0, else 0
    std::vector<double> f0;            // Hz, 0 where unvoiced
};

// Runs every stage over 16 kHz 16-bit samples. Fails with std::runtime_error
// "init failed", "compute_features failed" or "resample failed" after the
// stage that could not go on. A signal in which no pulse path is found
// (digital silence) is unvoiced on every frame of its length.
PortSamplesTrack run_port_samples(std::span<const std::int16_t> samples, double frame_interval, double min_f0,
                                  double max_f0, bool hilbert, bool no_highpass);

}  // namespace phonetic_core::acoustic
