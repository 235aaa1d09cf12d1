#pragma once
// The user-facing files of "single" and "batch" EGG analyses, made in
// memory: the per-cycle table "egg_DATA.csv", the three figures
// "egg_CQ_SQ.png", "egg_SPEC_F0.png" and "egg_WAVEFORMS.png", and the names
// the desktop proposes when it saves a job's files beside the recording.
//
//   auto [csv, masked] = egg_exports::csv_bytes(result, core, config, start_s, end_s);
//   auto figures = egg_exports::plot_bytes(result, core, config, first, last, fonts);
//   Json names = egg_exports::export_names("take 1.wav", "single", 0, 2.5, published);
//
// `config` is a validated EggTaskConfig; `result` an analysed EGG result
// (events found, the wanted F0 tracks filled), whole or bounded. Long
// ("egg-bounded/2") results are read block by block: quotients 20 seconds
// at a time, the spectrogram pooled to 2048 columns below 5000 Hz and the
// waveforms drawn as at most 8192 points.
//
// Failures of the series functions pass on with their core codes (EggError);
// a missing figure font is AcousticFailure font_unavailable.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/metrics.h"
#include "phonetic_core/egg/model.h"

namespace zav_worker::egg_exports {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view DATA_NAME = "egg_DATA.csv";
inline constexpr std::string_view CQ_SQ_NAME = "egg_CQ_SQ.png";
inline constexpr std::string_view SPEC_F0_NAME = "egg_SPEC_F0.png";
inline constexpr std::string_view WAVEFORMS_NAME = "egg_WAVEFORMS.png";

// Save names.
inline constexpr std::string_view EMPTY_STEM = "EGG";
inline constexpr std::string_view DEVICE_PREFIX = "EGG-";
inline constexpr std::size_t MAX_STEM_CHARS = 150;
inline constexpr std::size_t CUT_STEM_CHARS = 140;
inline constexpr std::size_t STEM_DIGEST_DIGITS = 8;
inline constexpr std::string_view PUBLISHED_PREFIX = "egg";

// Table.
inline constexpr std::string_view TIME_COLUMN = "Time (s)";
inline constexpr std::string_view MOVEMENT_COLUMN = "Glottal_Movement";
inline constexpr std::string_view MISSING_VALUE = "NaN";
inline constexpr int BATCH_DECIMALS = 6;

// Figures: single analyses at 10 x 6 inches and 150 dpi, batch ones at
// 12 x 6 inches and 100 dpi.
inline constexpr double SINGLE_WIDTH_IN = 10, SINGLE_HEIGHT_IN = 6, SINGLE_DPI = 150;
inline constexpr double BATCH_WIDTH_IN = 12, BATCH_HEIGHT_IN = 6, BATCH_DPI = 100;
inline constexpr double SINGLE_MARKER_PT = 5;
inline constexpr double BATCH_MARKER_PT = 2;
inline constexpr double F0_MARKER_PT = 2;
inline constexpr double WAVE_LINE_PT = 0.5;
inline constexpr double SQ_AXIS_LIMIT = 1.1;
// Waveform axes span their data widened by this share of its range on
// each side (a flat signal: by this many amplitude units).
inline constexpr double AMPLITUDE_MARGIN = 0.05;
inline constexpr double AMPLITUDE_FLAT_MARGIN = 0.05;
// A waveform of more points than this per pixel column of the page is drawn
// as its envelope: a box from the lowest to the highest value of each
// column's run.
inline constexpr std::size_t ENVELOPE_POINTS_PER_COLUMN = 4;
inline constexpr double SPECTRUM_TOP_HZ = 5000;
// Extra spectrogram rows kept above SPECTRUM_TOP_HZ.
inline constexpr std::size_t SPECTRUM_EXTRA_ROWS = 2;
inline constexpr std::string_view REAPER_COLOR = "#007a70";
// F0 axis padding: the largest of these (Hz, share of the span, share of the top).
inline constexpr double F0_PAD_MIN_HZ = 5, F0_PAD_SPAN = 0.1, F0_PAD_TOP = 0.02;
// A bounded single region longer than this is measured in pieces of
// QUOTIENT_PIECE_S.
inline constexpr double QUOTIENT_WHOLE_MAX_S = 60;
inline constexpr double QUOTIENT_PIECE_S = 20;

// The suggested save name of each published name: the input name's stem
// (sanitised, cut to 150 characters with a digest, kept off the reserved
// device names), with "_<start>s_<end>s" unless the mode is "batch", then
// the published name without its leading "egg".
Json export_names(std::string_view input_name, std::string_view mode, double start_s, double end_s,
                  const std::vector<std::string_view>& published);

// The F0 axis range of the finite, positive values, or nothing.
std::optional<std::pair<double, double>> f0_axis_range(const std::vector<double>& values);

// Cycle times, CQ and SQ of the table and the first figure: the whole
// recording's cycles in batch mode, the region's local quotients otherwise.
phonetic_core::egg::CycleQuotients cq_series(const phonetic_core::egg::EGGAnalysisResult& result,
                                             const phonetic_core::egg::EGGConfig& core, const Json& config,
                                             double start_s, double end_s);

// The table's bytes and the number of masked rows (0 outside batch mode).
// `quotients`, when given, is cq_series of the same region (the table and
// the first figure share it).
std::pair<Bytes, std::int64_t> csv_bytes(const phonetic_core::egg::EGGAnalysisResult& result,
                                         const phonetic_core::egg::EGGConfig& core, const Json& config,
                                         double start_s, double end_s,
                                         const phonetic_core::egg::CycleQuotients* quotients = nullptr);

// The three figures of frames [first, last) by name. `fonts` is the font
// evidence of the configuration's `font` (resolved here when absent).
std::map<std::string, Bytes> plot_bytes(const phonetic_core::egg::EGGAnalysisResult& result,
                                        const phonetic_core::egg::EGGConfig& core, const Json& config,
                                        std::int64_t first, std::int64_t last,
                                        const std::optional<Json>& fonts = std::nullopt,
                                        const phonetic_core::egg::CycleQuotients* quotients = nullptr);

}  // namespace zav_worker::egg_exports
