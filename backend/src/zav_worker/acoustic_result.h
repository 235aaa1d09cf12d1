#pragma once
// The acoustic result document `result.zav.json`: the versioned,
// value-preserving record of one one-file acoustic analysis.
//
// Every per-frame value of the analysis is kept: finite numbers as numbers,
// every non-finite one as null with a code (1 NaN, 2 +Infinity, 3 -Infinity)
// and the explicit reason "legacy_nonfinite_unknown", never a guess. The
// metadata records where the numbers came from: inputs by asset id and
// digest, the decoded audio, the configuration and its digest, the method
// sources and the REAPER / jitter-F0 backends that actually ran.
//
//   Json document = build_acoustic_result(result, audio, request, inputs, native_sha256);
//   std::string text = write_json(document, COMPACT_JSON);   // written compact, UTF-8
//
// The document's models are wire models (zav_contracts/wire_model.h); a document
// read back is checked with AcousticResult().validate(json).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "phonetic_core/models/acoustic.h"
#include "phonetic_core/models/audio.h"
#include "zav_contracts/wire_model.h"

namespace zav_worker {

using Json = zav_api::Json;

inline constexpr std::string_view NONFINITE_REASON = "legacy_nonfinite_unknown";
inline constexpr std::string_view SPL_INTENSITY_UNIT = "dB_re_20uPa_assuming_samples_in_Pa_not_measured_SPL";
inline constexpr std::string_view LEGACY_INTENSITY_UNIT = "dB_legacy_amplitude_reference_not_measured_SPL";
// A reason outside KNOWN_REASONS is recorded as this.
inline constexpr std::string_view BACKEND_FAILURE_REASON = "backend_failure";
// Longest annotation text volume of one document (UTF-8 bytes).
inline constexpr std::size_t MAX_ANNOTATION_TEXT_BYTES = 2'000'000;
inline constexpr std::size_t MAX_NUMERIC_COLUMNS = 82;
inline constexpr std::size_t MAX_TEXT_COLUMNS = 64;
inline constexpr std::size_t MAX_COLUMN_ORDER = 147;
inline constexpr std::size_t MAX_COLUMN_KEY_CHARS = 180;
inline constexpr std::size_t MAX_ANNOTATION_CHARS = 32'767;
// Tolerance of the frame-grid check (absolute, and relative to the larger time).
inline constexpr double FRAME_GRID_TOLERANCE = 1e-12;

// The method and reference sources every document names, in this order.
inline constexpr std::array<std::string_view, 12> SOURCE_IDS{
    "SRC-PRAAT", "SRC-REAPER", "SRC-IRAPT", "SRC-WMPC",           "SRC-VOICESAUCE",   "SRC-OPENSAUCE",
    "REF-CPP",   "REF-HNR",    "REF-SHR",   "REF-ISELI-ALWAN-2007", "REF-HAWKS-MILLER-1995", "REF-SOE",
};
// Backend reasons written unchanged.
inline constexpr std::array<std::string_view, 9> KNOWN_REASONS{
    "empty_audio",   "praat_failed",  "native_exit_1",   "native_exit_7",
    "native_exit_9", "native_failed", "praat_missing",   "praat_insufficient",
    "irapt_unavailable_or_insufficient",
};

// The unit of an output key (first match wins): Hz for F0, formants and
// bandwidths; dB for CPP_* and HNR*; the legacy intensity unit; amplitude
// ratio for SHR_*; dB per decade for SpectralSlope_*; percent for Jitter_*
// and Shimmer_*; unknown for Lip*; the ZFF unit for SOE_pF0 / SOE_rF0; an
// uncalibrated dB unit for any other catalogue key. Any other key fails with
// std::invalid_argument "Unknown parameter".
std::string parameter_unit(std::string_view key);

// The document's models (registered with zav_api::acoustic_schemas()).
const zav_api::WireModel& AcousticNumericColumn();
const zav_api::WireModel& AcousticTextColumn();
const zav_api::WireModel& AcousticResult();

// The science library's configuration of a configuration snapshot: every
// settings field by name, the catalogue selection's keys (none, meaning all,
// in the mode "legacy_service"), REAPER in use unless its policy is "disabled".
phonetic_core::models::AcousticConfig to_core_config(const Json& snapshot);

// The document of one analysis result. `request` is an AcousticRequest,
// `inputs` the list of AcousticInputSnapshot of its resolved inputs,
// `native_sha256` the digest of the native REAPER program when it ran.
// Fails with std::invalid_argument (a zav_api::ValidationError for the
// models' own rules) on any disagreement.
Json build_acoustic_result(const phonetic_core::models::AnalysisResult& result,
                           const phonetic_core::models::AudioInput& audio, const Json& request, const Json& inputs,
                           const std::optional<std::string>& native_sha256 = std::nullopt);

}  // namespace zav_worker
