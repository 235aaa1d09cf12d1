#pragma once
// IRAPT: F0 tracking from instantaneous harmonic parameters.
//
// Stages, in order (each is public below, for reuse and testing):
//   1. the signal is brought to the 44.1 kHz working rate, then to the
//      6300 Hz analysis rate (pre-emphasised in the sustained mode);
//   2. BandReader: a DFT-modulated filter bank of 360 channels, read twice
//      per hop of 32 samples, gives per frame the amplitude and the
//      instantaneous frequency of 177 overlapping bands (4 channels each);
//   3. CandidateCosts: per frame, an autocorrelation rebuilt from the band
//      powers, interpolated at half-sample pitch lags and weighted, negated;
//   4. PathSearch: a smooth path of candidates by dynamic programming (the
//      whole signal in the sustained mode; a running, leaking search in the
//      speech mode);
//   5. get_final_f0: each crude F0 refined from the bands that sit on its
//      harmonics;
//   6. get_vu_dp (sustained mode): a voicing decision with minimum runs of
//      10 voiced and 5 unvoiced frames;
//   7. for "irapt2", irapt2_refine: the signal is warped along its own phase
//      so that every period lasts 40 samples, and harmonic peaks of the
//      warped signal correct each frame's F0.
//
// Typical use:
//   auto r = irapt(x, 16000);                        // sustained phonation, 50..450 Hz
//   auto s = irapt(x, 44100, "irapt1", "speech", 60, 400);
// r.f0[i] (Hz, 0 where unvoiced) belongs to r.times[i] = i * 224 / 44100 s.
//
// Frames stream through stages 2 to 4, so memory grows by one byte per
// frame and candidate (the path search's back-pointers), not by the bank's
// full output.
//
// Symbols: x the signal, fs its rate, f0 in Hz; "lag" is a pitch period in
// samples at 6300 Hz.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phonetic_core/ports/acoustic.h"

namespace phonetic_core::acoustic {

// Fixed rates and sizes.
inline constexpr double IRAPT_WORKING_RATE = 44100.0;
inline constexpr std::size_t IRAPT_DECIMATION = 7;       // 44100 / 6000 = 7.35, rounded
inline constexpr double IRAPT_ANALYSIS_RATE = 6300.0;    // 44100 / 7
inline constexpr std::size_t IRAPT_HOP = 32;             // samples at 6300 Hz (31.5 rounded to even)
inline constexpr std::size_t IRAPT_HOP_44K = IRAPT_HOP * IRAPT_DECIMATION;  // 224
inline constexpr std::size_t IRAPT_CHANNELS = 360;       // 17.5 Hz apart
inline constexpr std::size_t IRAPT_CHANNELS_PER_BAND = 4;
inline constexpr std::size_t IRAPT_BANDS = 177;
inline constexpr std::size_t IRAPT_BANK_TAPS = 3 * IRAPT_CHANNELS;  // 1080
inline constexpr std::size_t IRAPT_PROTOTYPE_TAPS_SUSTAINED = 721;
inline constexpr std::size_t IRAPT_PROTOTYPE_TAPS_SPEECH = 317;
inline constexpr std::size_t IRAPT_PROTOTYPE_PAD_SPEECH = 202;  // zeros on each side: 202 + 317 + 202 = 721
inline constexpr std::size_t IRAPT_CORRELATION_DFT = 16384;
inline constexpr std::size_t IRAPT_INTERPOLATION_TAPS = 49;    // half-width 24, factor 2
inline constexpr std::size_t IRAPT_LAG_MARGIN = 12;            // lags beyond the candidates on each side
inline constexpr double IRAPT_BAND_MAX_HZ = 3150.0;            // bands above are ignored for the costs
inline constexpr std::size_t IRAPT_MIN_ACTIVE_BANDS = 3;       // fewer: the frame's costs are all 0
inline constexpr double IRAPT_HARMONIC_TOLERANCE = 0.1;        // of a harmonic number
inline constexpr double IRAPT_WEIGHT_AT_LO = 0.75;             // candidate weight, rising to 1 at hi
inline constexpr double IRAPT_PRE_EMPHASIS = 0.95;
inline constexpr double IRAPT_VOICING_THRESHOLD = 0.002;
inline constexpr std::size_t IRAPT_MIN_VOICED_RUN = 10;
inline constexpr std::size_t IRAPT_MIN_UNVOICED_RUN = 5;
inline constexpr double IRAPT_SPEECH_LEAKAGE = 0.95;
inline constexpr std::size_t IRAPT_SPEECH_CHUNK = 60;          // frames (0.3 s / 0.005)
inline constexpr double IRAPT_MIN_FRAME_ENERGY = 1e-4;
inline constexpr double IRAPT_SPEECH_LO_FLOOR = 50.0;
inline constexpr double IRAPT_SUSTAINED_LO_FLOOR = 65.0;
inline constexpr double IRAPT_HI_CAP = 450.0;
inline constexpr std::size_t IRAPT_SPEECH_MAX_STEP = 23;
inline constexpr std::size_t IRAPT_SUSTAINED_MAX_STEP = 2;

// Refinement by phase warping ("irapt2").
inline constexpr std::size_t IRAPT2_STAGES_PER_PERIOD = 40;
inline constexpr std::size_t IRAPT2_HARMONIC_ROWS = 8;
inline constexpr std::size_t IRAPT2_FIRST_HARMONIC = 2;       // rows search harmonics 2 .. 9
inline constexpr double IRAPT2_TOLERANCE_HZ = 35.0;
inline constexpr double IRAPT2_OWN_WEIGHT = 0.01;              // weight of the basic F0's own estimate
inline constexpr std::size_t IRAPT2_FFT = 1024;
inline constexpr std::size_t IRAPT2_MIN_WARPED = 64;           // shorter warped signals give no peaks
inline constexpr double IRAPT2_MIN_F0 = 1e-6;                  // Hz, the harmonic search's floor
inline constexpr std::size_t SINC_TABLE_ROWS = 1001;           // fractions 0, 0.001, ..., 1
inline constexpr std::size_t SINC_TABLE_TAPS = 200;
inline constexpr std::size_t SINC_TABLE_CENTRE = 99;           // tap of the current sample
inline constexpr double SINC_TABLE_STEPS = 1000.0;

inline constexpr const char* IRAPT1 = "irapt1";
inline constexpr const char* IRAPT2 = "irapt2";
inline constexpr const char* IRAPT_SPEECH = "speech";
inline constexpr const char* IRAPT_SUSTAIN_PHONATION = "sustain phonation";

// A dense row-major table of doubles (frames by bands, frames by candidates).
struct RowMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> data;

    RowMatrix() = default;
    RowMatrix(std::size_t r, std::size_t c, double fill = 0.0) : rows(r), cols(c), data(r * c, fill) {}
    std::span<double> row(std::size_t i) { return {data.data() + i * cols, cols}; }
    std::span<const double> row(std::size_t i) const { return {data.data() + i * cols, cols}; }
    double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
    double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

// The windowed-sinc table for fractional sample positions: row r serves the
// fraction r / 1000, tap t weights the sample at offset t - 99. A table
// supplied as data (for instance read by the caller from a stored file) is
// used only when it has exactly 1001 rows of 200 taps.
using SincTable = RowMatrix;

// Everything the tracker derives from the mode and the search limits.
struct IraptSettings {
    bool speech = false;
    double lo = 0.0;  // Hz, search limits
    double hi = 0.0;
    std::size_t max_step = 0;        // largest candidate step between frames
    std::size_t left = 0;            // floor(6300 / hi) + 1
    std::size_t right = 0;           // ceil(6300 / lo) + 1
    std::vector<double> lags;        // candidate j: left - 1 + j / 2 (samples at 6300 Hz)
    std::vector<double> frequencies; // 6300 / lag, highest first
    std::vector<double> weights;     // 0.75 at lo rising to 1.0 at hi
    std::vector<double> prototype;   // the bank's low-pass, 1080 taps

    std::size_t candidate_count() const { return lags.size(); }
};

// Settings for sig_type ("speech" or anything else for sustained phonation)
// and the caller's limits. Fails with std::invalid_argument when the limits
// cross after clamping or hi - lo is not a whole number of hertz.
IraptSettings make_irapt_settings(std::string_view sig_type, double min_f0, double max_f0);

struct IraptResult {
    std::vector<double> f0;       // Hz; 0 where the sustained decision says unvoiced
    std::vector<double> voicing;  // largest weighted correlation (speech: over the band energy)
    std::vector<double> times;    // s; frame i at i * 224 / 44100
};

// The tracker. est_type "irapt2" adds the phase-warping refinement (any
// other text: the basic estimate); sig_type "speech" selects the speech
// mode (any other text: sustained phonation). fs must be a whole number of
// hertz. An empty signal or fs <= 0 gives three empty arrays. Fails with
// std::invalid_argument for inconsistent limits, a fractional fs or a
// non-finite sample. sinc_table: a table to use instead of the computed one
// for "irapt2" (ignored unless 1001 x 200).
IraptResult irapt(std::span<const double> sig, double fs, std::string_view est_type = IRAPT1,
                  std::string_view sig_type = IRAPT_SUSTAIN_PHONATION, double min_f0 = 50.0, double max_f0 = 450.0,
                  const SincTable* sinc_table = nullptr);

// The tracker under the F0-provider contract of the jitter and shimmer stage.
ports::WmF0Result irapt_provider(const std::vector<double>& mono, double fs, const ports::WmF0Settings& settings);

// ---- stages -------------------------------------------------------------

// The 6300 Hz signal of the tracker (from the 44.1 kHz one), pre-emphasised
// when asked.
std::vector<double> irapt_analysis_signal(std::span<const double> x44k, bool pre_emphasis);

// The filter bank over a 6300 Hz signal: frame n (n = 0 .. frames() - 1)
// describes the signal around sample n * 32 by the amplitude and the
// instantaneous frequency (Hz) of each of the 177 bands. Frames can be read
// in any order; each reading costs two folds of 1080 products and two
// 360-point DFTs. One object serves one thread at a time.
class BandReader {
public:
    BandReader(std::span<const double> x6300, const std::vector<double>& prototype);
    ~BandReader();
    BandReader(const BandReader&) = delete;
    BandReader& operator=(const BandReader&) = delete;

    std::size_t frames() const { return frames_; }
    // amplitudes and frequencies: IRAPT_BANDS values each.
    void read(std::size_t frame, std::span<double> amplitudes, std::span<double> frequencies);

private:
    struct Work;
    std::vector<double> padded_;  // zero history, the signal, 360 trailing zeros
    std::vector<double> prototype_;
    std::size_t frames_ = 0;
    std::unique_ptr<Work> work_;
};

// Per frame and band (F x 177): amplitude and instantaneous frequency (Hz),
// F = ceil(len(x6300) / 32). The whole table at once, for inspection; the
// tracker itself reads the bank frame by frame.
struct HarmonicParams {
    RowMatrix amplitudes;
    RowMatrix frequencies;
    std::size_t frames() const { return amplitudes.rows; }
};
HarmonicParams harmonic_params(std::span<const double> x6300, const IraptSettings& settings);

// The candidate costs of one frame: -weight * the autocorrelation rebuilt
// from the band powers, interpolated at the candidate lags; all 0 when at
// most 2 bands carry power. One object serves one thread at a time.
class CandidateCosts {
public:
    explicit CandidateCosts(const IraptSettings& settings);
    // costs: settings.candidate_count() values.
    void frame(std::span<const double> amplitudes, std::span<const double> frequencies, std::span<double> costs);

private:
    // The cosines of line l at the correlation lags; gathered from the
    // table on the line's first use (most lines never carry power).
    const double* line_cosines(std::size_t l);

    const IraptSettings& s_;
    std::vector<double> power_;
    std::vector<char> listed_;
    std::vector<std::size_t> lines_;
    std::vector<char> gathered_;
    std::unique_ptr<double[]> line_cosines_;  // line l's from l * lags on
    std::vector<double> r_;
    std::vector<double> reversed_;  // 2 r, last lag first
    std::vector<double> sums_;
};

// Per frame and candidate (F x n), for a whole table of band parameters.
RowMatrix candidate_costs(const HarmonicParams& params, const IraptSettings& settings);

// Dynamic programming over frames fed one at a time: the accumulated cost
// of candidate j is its own cost plus the smallest accumulated cost among
// the previous frame's candidates j - max_step .. j + max_step. Ties go to
// the lowest candidate index, both for predecessors and for the path's end.
// Keeps one byte per frame and candidate.
class PathSearch {
public:
    static constexpr std::size_t MAX_STEP = 127;  // offsets are stored in a signed byte
    // Fails with std::invalid_argument for max_step above MAX_STEP. Keeps
    // room for the back-pointers of `frames` frames, the count the caller
    // expects, which spares the growing store its copies; more may be added.
    PathSearch(std::size_t candidates, std::size_t max_step, std::size_t frames);

    void add(std::span<const double> costs);
    std::size_t frames() const { return frames_; }
    // Accumulated cost per candidate after the last frame added.
    const std::vector<double>& totals() const { return totals_; }
    // Predecessor minus candidate (0 in frame 0).
    int offset(std::size_t frame, std::size_t candidate) const {
        return offsets_[frame * candidates_ + candidate];
    }
    std::span<const std::int8_t> offsets(std::size_t frame) const {
        return {offsets_.data() + frame * candidates_, candidates_};
    }
    // One candidate per frame, traced back from the cheapest end.
    std::vector<std::size_t> path() const;

private:
    std::size_t candidates_;
    std::size_t max_step_;
    std::size_t frames_ = 0;
    std::vector<double> totals_;
    std::vector<double> next_;
    std::vector<std::int8_t> offsets_;
};

// One step of the search into `next` (offsets: predecessor - candidate),
// shared by PathSearch and the speech mode's running search.
void dp_step(std::span<const double> prev, std::span<const double> costs, std::size_t max_step,
             std::span<double> next, std::span<std::int8_t> offsets);

// The search over frames first .. first + count - 1 of a cost table.
PathSearch dp_pitch_full(const RowMatrix& costs, std::size_t first, std::size_t count, std::size_t max_step);

// Final F0 from a crude candidate frequency fc and a frame's raw band
// amplitudes and frequencies: the amplitude-weighted mean of f_b / m over
// the bands within 0.1 of a harmonic number m > 0; fc when none; 0 when
// fc <= 0.
double get_final_f0(double fc, std::span<const double> amplitudes, std::span<const double> frequencies);

// Voicing decision over the per-frame values v (voiced where v > threshold
// earns 1): voiced runs of at least 10 frames and unvoiced runs of at least 5,
// except runs cut by the signal's ends.
std::vector<bool> get_vu_dp(std::span<const double> v, double threshold = IRAPT_VOICING_THRESHOLD);

// The computed sinc table (1001 x 200, rows normalised to sum 1).
const SincTable& sinc_hash_table();
// The supplied table when it is 1001 x 200, else the computed one.
const SincTable& resolve_sinc_table(const SincTable* supplied);

// x at position n + q (0 <= q <= 1), through table row round(1000 q).
double sample_with_sinc_hash(std::span<const double> x, std::ptrdiff_t n, double q, const SincTable& table);

// x6300 resampled along the phase of f0 (per frame, frame i at sample
// i * hop) so that every period becomes `stages` samples.
std::vector<double> phase_warp_signal(std::span<const double> x6300, std::span<const double> f0,
                                      std::size_t hop = IRAPT_HOP, double fs = IRAPT_ANALYSIS_RATE,
                                      std::size_t stages = IRAPT2_STAGES_PER_PERIOD,
                                      const SincTable& table = sinc_hash_table());

// Harmonic peaks of the warped signal, rows x frames: peak amplitudes and
// peak frequencies in Hz of the original signal. Frame i takes 1024
// Hamming-windowed samples around its place (frames spread evenly over the
// warped signal); since every period of f0[i] lasts `stages` samples there,
// bin k stands for k * stages * f0[i] / 1024 Hz. Row h takes the strongest
// bin within `tolerance` of harmonic IRAPT2_FIRST_HARMONIC + h of f0[i]
// (below fs / 2); 0 and 0 when no bin lies in range.
struct WarpedPeaks {
    RowMatrix amplitudes;
    RowMatrix frequencies;
};
WarpedPeaks harmonic_params_from_warped(std::span<const double> warped, std::span<const double> f0,
                                        double fs = IRAPT_ANALYSIS_RATE, std::size_t rows = IRAPT2_HARMONIC_ROWS,
                                        double tolerance = IRAPT2_TOLERANCE_HZ,
                                        std::size_t stages = IRAPT2_STAGES_PER_PERIOD);

// The refined F0 of "irapt2" from the 44.1 kHz signal and the basic F0.
std::vector<double> irapt2_refine(std::span<const double> x44k, std::span<const double> f0,
                                  const SincTable* sinc_table = nullptr);

}  // namespace phonetic_core::acoustic
