#pragma once
// The display of one EGG selection, as the page draws it: the quotient and
// F0 series of the selection, the zoomed micro window of the raw waveforms
// with its glottal events, the grey spectrogram raster of the selection
// (egg_PSD.png) and, when asked, the audio (egg_AUDIO.wav).
//
// The interactive preview keeps one display cache: the selection-level part
// (series, spectral view, raster) under a key of the selection and every
// setting except the micro window and the dB range. A change of the dB range
// redraws the raster from the cached dB matrix; a change of the micro window
// recomputes the micro window only.
//
//   DisplayCache cache;
//   PreviewFiles out = preview_files(result, core, config, first, end, &cache);
//   Json page = out.preview;                        // EggPreviewData fields
//   const Bytes& png = out.files.at(PSD_NAME);
//
// With `ahead` (selection_signals of the same result, settings and frames),
// a selection missing from the cache takes its spectral view and CQ/SQ
// from there instead of computing them.
//
// `config` is a validated EggTaskConfig; `result` an analysed EGG result
// (events and the wanted F0 tracks filled), whole or long ("egg-bounded/2").
// Failures: EggError "egg_invalid_roi" (a micro centre outside the
// recording), the core's "invalid_roi", "filter_cutoff", "filter_failed";
// zav_api::ValidationError when the preview does not fit EggPreviewData.
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/f0.h"
#include "phonetic_core/egg/metrics.h"
#include "phonetic_core/egg/model.h"

namespace zav_worker::egg_preview {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view PSD_NAME = "egg_PSD.png";
inline constexpr std::string_view AUDIO_NAME = "egg_AUDIO.wav";
// The dB matrix is kept in the cache up to this many bytes (8 per cell).
inline constexpr std::size_t SPECTRAL_CACHE_BYTES = 16'000'000;
inline constexpr std::int64_t MICRO_MAX_POINTS = 10'000;
// Long recordings: the spectral series pooled to this many columns.
inline constexpr std::int64_t LONG_SPECTRAL_COLUMNS = 2048;
inline constexpr double SPECTRAL_TOP_HZ = 5000.0;
inline constexpr std::size_t SPECTRAL_EXTRA_ROWS = 2;
// The suggested dB range: its top is the ceiling of the loudest cell,
// clipped to these bounds, and it spans SUGGESTED_SPAN_DB.
inline constexpr double SUGGESTED_TOP_MIN_DB = -110.0;
inline constexpr double SUGGESTED_TOP_MAX_DB = 20.0;
inline constexpr double SUGGESTED_SPAN_DB = 50.0;
// Fields of EggTaskConfig that the cache key leaves out.
inline constexpr std::array<std::string_view, 4> VIEW_FIELDS{"micro_center", "micro_width_ms", "spec_vmin",
                                                             "spec_vmax"};

struct Series {
    std::vector<double> times;
    std::vector<double> values;  // NaN: no value (null on the wire)
};

// rows x columns, row-major, row 0 the lowest frequency.
struct DbMatrix {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> values;
};

struct SpectralView {
    DbMatrix db;
    double cell_hz = 0.0;
    std::vector<double> frequencies;  // Hz, one per kept row
    std::optional<std::pair<double, double>> suggested;
};

// Frames [first, end) of the result's audio: the spectral series (at most
// 2048 columns and 5000 Hz for a long result), the rows up to
// ceil(5000 / cell) + 2, 10 log10 of their power, and the suggested range.
SpectralView spectral_view(const phonetic_core::egg::EGGAnalysisResult& result,
                           const phonetic_core::egg::EGGConfig& core, std::int64_t first, std::int64_t end);

// Over the finite cells of rows between 0 and 5000 Hz: top = ceil(max)
// clipped to -110..20, bottom = top - 50; nothing without a finite cell.
std::optional<std::pair<double, double>> suggested_db_range(const DbMatrix& db,
                                                            const std::vector<double>& frequencies);

struct CacheKey {
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value as JSON text
    bool operator==(const CacheKey&) const = default;
};

// The selection-level part of the display.
struct CacheEntry {
    Series cq, sq, praat, gci_f0;
    std::optional<Series> reaper;
    std::array<double, 4> spectral_extent{};        // start s, end s, 0, top Hz
    std::array<std::int64_t, 2> spectral_shape{};  // rows, columns
    std::optional<std::pair<double, double>> suggested_db_range;
    std::optional<DbMatrix> spectral_db;  // kept only with a cache and when small enough
    std::optional<std::pair<double, double>> display_range;  // the raster's (vmin, vmax)
    std::array<std::int64_t, 2> raster_shape{};             // height, width
    Bytes png;
};

// At most one entry.
struct DisplayCache {
    std::optional<std::pair<CacheKey, CacheEntry>> main;
    void clear() { main.reset(); }
};

CacheKey cache_key(const Json& config, std::int64_t first, std::int64_t end);

// The part of a selection's display that depends on the prepared signals
// alone, not on events or F0 tracks: the spectral view of the audio and the
// CQ/SQ of the EGG. An interactive session computes it beside the events and
// F0 tracks of a new selection; each part keeps its own failure, raised
// where preview_files would have met it.
struct SelectionSignals {
    std::optional<SpectralView> view;
    std::exception_ptr view_failure;
    std::optional<phonetic_core::egg::CycleQuotients> quotients;
    std::exception_ptr quotients_failure;
};
SelectionSignals selection_signals(const phonetic_core::egg::EGGAnalysisResult& result,
                                   const phonetic_core::egg::EGGConfig& core, const Json& config, std::int64_t first,
                                   std::int64_t end);
// Its two parts apart, each into its own fields of `into`.
void fill_spectral(SelectionSignals& into, const phonetic_core::egg::EGGAnalysisResult& result,
                   const phonetic_core::egg::EGGConfig& core, std::int64_t first, std::int64_t end);
void fill_quotients(SelectionSignals& into, const phonetic_core::egg::EGGAnalysisResult& result,
                    const phonetic_core::egg::EGGConfig& core, const Json& config, std::int64_t first,
                    std::int64_t end);

struct PreviewFiles {
    Json preview;                        // validated EggPreviewData
    std::map<std::string, Bytes> files;  // PSD_NAME, and AUDIO_NAME when asked
};

PreviewFiles preview_files(const phonetic_core::egg::EGGAnalysisResult& result,
                           const phonetic_core::egg::EGGConfig& core, const Json& config, std::int64_t first,
                           std::int64_t end, DisplayCache* cache = nullptr, bool include_audio = true,
                           SelectionSignals* ahead = nullptr);

// The numerical settings of a validated EggTaskConfig (the workbench's
// defaults with the configuration's shared fields) and its F0 request.
phonetic_core::egg::EGGConfig core_settings(const Json& config);
phonetic_core::egg::F0Request f0_request(const Json& config);

// A series on the wire: times, values with null for a non-finite value.
Json series_json(const Series& series);
Series series_from_json(const Json& json);

// Standard base64 with padding.
std::string base64(const Bytes& bytes);

}  // namespace zav_worker::egg_preview
