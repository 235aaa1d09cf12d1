#pragma once
// The bounded analysis of a long recording (up to 30 minutes): never more
// than one block of samples and one block of results in memory.
//
// Stages, in order (each a pass over the recording through the caller's
// reader):
//   1. admission from the metadata alone (duration, channels, frame budget);
//   2. scan: per-channel peaks and least-squares lines, and the loudest
//      frame intensity of the audio, the global references of later passes;
//   3. with EGG on a second channel: the glottal cycles of the whole
//      recording, yielded first as one "egg_cycles" record;
//   4. analysis in blocks of 20 s with context on both sides: each block is
//      analysed as a recording of its own on its window of the global frame
//      grid, and its owned frames are yielded as one "params" record.
// Concatenated "params" records hold every frame 0 .. frame_count - 1 once,
// at times g x hop; context frames are analysed and cropped, never merged.
//
//   ParameterStream stream(reader, S, fs, channels, config, options);
//   while (auto record = stream.next()) write(*record);
//
// Failures: std::invalid_argument whose text is one of the codes below;
// stage failures and aborts of a block analysis as analyze_audio raises
// them; EGG failures as egg::EggError. A failure ends the sequence.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/models/acoustic.h"
#include "phonetic_core/models/associations.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/models/dataframe.h"
#include "phonetic_core/ports/acoustic.h"

namespace phonetic_core::services {

inline constexpr const char* BOUNDED_REVISION = "acoustic-bounded/2";
inline constexpr const char* FRAME_ORIGIN_POLICY = "global-zero/1";
inline constexpr const char* CONTEXT_POLICY = "overlap-crop/1";
inline constexpr const char* PITCH_POLICY = "per-block-path/1";
inline constexpr const char* EGG_BOUNDED_REVISION = "egg-bounded/1";
inline constexpr const char* EGG_SKIPPED_MONO = "mono_source";
inline constexpr const char* RECORD_EGG_CYCLES = "egg_cycles";
inline constexpr const char* RECORD_PARAMS = "params";

inline constexpr double BLOCK_SECONDS = 20.0;
inline constexpr std::int64_t MAX_STREAM_FRAMES = 2'000'000;
// Least context on each side of a block (s), and the smoothing margin added
// to the smoothing windows' reach.
inline constexpr double MIN_CONTEXT_S = 1.0;
inline constexpr double SMOOTH_CONTEXT_MARGIN_S = 0.2;
// The EGG pass reads blocks of BLOCK_SECONDS with this context (s).
inline constexpr double EGG_CONTEXT_S = 1.0;
// The EGG stage's progress: the event pass reports this share of it (the
// fraction of the recording it has read times the share), the silence pass
// that follows the rest, so that the stage moves on until its end.
inline constexpr double EGG_EVENTS_SHARE = 0.8;
// The silence envelope: a moving mean over this many seconds of |audio|.
inline constexpr double SILENCE_ENVELOPE_S = 0.02;
// Guards of the divisions by a peak and by the time variance.
inline constexpr double MIN_PEAK = 1e-30;
inline constexpr double MIN_TIME_VARIANCE = 1e-12;
// A target this close (s) to the later of two source times keeps its value
// across a long gap.
inline constexpr double GAP_END_TOLERANCE_S = 1e-10;

inline constexpr const char* M01_INVALID_SOURCE = "m01_invalid_source";
inline constexpr const char* M01_FRAME_BUDGET = "m01_frame_budget";
inline constexpr const char* M01_CHANNEL_INVALID = "m01_channel_invalid";
inline constexpr const char* M01_EGG_FILTER_RANGE = "m01_egg_filter_range";

inline constexpr const char* STORAGE_ALIGNED = "aligned";
inline constexpr const char* STORAGE_CYCLES = "cycles";

// The EGG channel of a joint analysis, with the wire contract's defaults.
struct JointEggSettings {
    std::int64_t egg_channel = 0;
    std::string storage = STORAGE_ALIGNED;  // "aligned" or "cycles"
    double smooth_ms = 20.0;
    double max_gap_ms = 50.0;
    bool derived = false;
    double highpass_cutoff = 25.0;
    double lowpass_cutoff = 2000.0;
    std::string gci_method = "slope";
    std::string goi_method = "scale";
    bool auto_prominence = true;
    double peak_prominence = 0.01;
    double valley_prominence = 0.01;
    double silence_threshold = 0.01;  // of the peak-normalised audio envelope
};

struct StreamOptions {
    std::optional<std::int64_t> audio_channel;  // absent: the mean of all channels
    std::optional<JointEggSettings> egg;
};

// Samples first .. last - 1 of every channel (frames x channels).
using SampleReader = std::function<models::ChannelMatrix(std::int64_t first, std::int64_t last)>;
using ProgressSink = std::function<void(std::string_view stage, double fraction)>;
// Called before every block of every pass and inside each block analysis;
// cancels by throwing.
using StreamCheck = std::function<void()>;

// One block of the plan, in global frame and sample indices.
struct PlannedBlock {
    std::int64_t first = 0;   // first owned frame
    std::int64_t last = 0;    // one past the last owned frame
    std::int64_t origin = 0;  // the block's frame 0
    std::int64_t start = 0;   // first sample read (the origin's sample)
    std::int64_t stop = 0;    // one past the last sample read
};

struct Layout {
    double hop_s = 0.0;
    std::int64_t frame_count = 0;
    std::int64_t step = 0;            // owned frames per block
    std::int64_t context_frames = 0;  // on each side
    std::vector<PlannedBlock> blocks;
};

// The block plan of n_samples samples. Fails with "m01_frame_budget" above
// MAX_STREAM_FRAMES frames.
Layout layout(std::int64_t n_samples, std::int64_t rate, const models::AcousticConfig& config);

struct ScanReferences {
    std::vector<double> peaks;       // per channel, largest |sample|
    std::vector<double> slopes;      // per channel, least-squares line against time (s)
    std::vector<double> intercepts;
    double energy_max = 0.0;         // loudest owned frame intensity (dB), 0.0 without any
};

ScanReferences scan(const SampleReader& reader, std::int64_t n_samples, std::int64_t rate, std::int64_t channels,
                    const models::AcousticConfig& config, const Layout& plan, std::optional<std::int64_t> audio_channel,
                    const ProgressSink& progress = {}, const StreamCheck& check = {});

// The cycle table, columns in order: Time_s, GCI_s, Next_GCI_s, GOI_s, CQ,
// SQ, gF0, F0_Time_s.
models::DataFrame egg_cycles(const SampleReader& reader, std::int64_t n_samples, std::int64_t rate,
                             std::int64_t channels, const ScanReferences& refs, const JointEggSettings& egg,
                             std::int64_t audio_channel, const ProgressSink& progress = {},
                             const StreamCheck& check = {});

// align_track_to_grid, except that a target strictly inside a source gap
// longer than max_gap_s is NaN (one within GAP_END_TOLERANCE_S of the gap's
// end keeps its value).
std::vector<double> gap_interpolate(const std::vector<double>& source_times, const std::vector<double>& source_values,
                                    const std::vector<double>& target_times, double max_gap_s);

struct EggMetadata {
    JointEggSettings settings;
    std::optional<std::int64_t> audio_channel;
};

// The texts that define the EGG columns, in order.
struct EggDefinition {
    const char* key;
    const char* text;
};
extern const std::vector<EggDefinition> EGG_DEFINITIONS;

// Shared by every record; `backends`, `block` and `blocks` only on "params".
struct StreamMetadata {
    std::string computation_revision = BOUNDED_REVISION;
    double duration_s = 0.0;
    std::int64_t sample_rate_hz = 0;
    std::int64_t channels = 0;
    std::optional<std::int64_t> audio_channel;
    std::optional<EggMetadata> egg;
    std::string frame_origin = FRAME_ORIGIN_POLICY;
    std::string context_policy = CONTEXT_POLICY;
    std::string pitch_policy = PITCH_POLICY;
    double reference_intensity_db = 0.0;
    double block_seconds = BLOCK_SECONDS;
    std::optional<std::string> egg_revision;
    std::optional<std::string> egg_skipped;
    bool egg_definitions = false;  // true: EGG_DEFINITIONS apply
    std::vector<models::BackendEvent> backends;
    std::int64_t block = 0;   // from 1
    std::int64_t blocks = 0;
};

struct StreamRecord {
    std::string kind;  // RECORD_EGG_CYCLES or RECORD_PARAMS
    models::DataFrame columns;
    StreamMetadata metadata;
};

// The lazy sequence of records. Admission runs when it is made, before any
// sample is read; the passes run as records are asked for.
class ParameterStream {
public:
    ParameterStream(SampleReader reader, std::int64_t n_samples, std::int64_t rate, std::int64_t channels,
                    models::AcousticConfig config, StreamOptions options, ports::AcousticBackends backends = {},
                    models::AcousticAssociations associations = {}, ProgressSink progress = {},
                    StreamCheck check = {});
    ~ParameterStream();
    ParameterStream(ParameterStream&&) noexcept;
    ParameterStream& operator=(ParameterStream&&) noexcept;

    const Layout& plan() const;
    // The next record, or absent at the end.
    std::optional<StreamRecord> next();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The records of a whole run, for callers that want them all at once.
inline ParameterStream iter_parameters(SampleReader reader, std::int64_t n_samples, std::int64_t rate,
                                       std::int64_t channels, const models::AcousticConfig& config,
                                       const StreamOptions& options, const ports::AcousticBackends& backends = {},
                                       const models::AcousticAssociations& associations = {},
                                       ProgressSink progress = {}, StreamCheck check = {}) {
    return ParameterStream(std::move(reader), n_samples, rate, channels, config, options, backends, associations,
                           std::move(progress), std::move(check));
}

}  // namespace phonetic_core::services
