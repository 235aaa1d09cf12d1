#pragma once
// Spectrogram-to-audio wire models (format "m09/1"): a point of a picture, a
// painted stroke, the job configuration with its cross-field rules, the job
// request (also the body of the source preview), the preview answer, and the
// configuration snapshot that digests, job rows and the child use. The
// result manifest is SpectrogramAudioManifest (spectrogram_audio_models.h).
//
//   Json request = Spec2WavRequest().validate(body);   // ValidationError
//   Json analysis = spectrogram_audio_config_snapshot(request["config"]);   // hashed, stored
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zav_contracts/spectrogram_audio_models.h"
#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view SPECTROGRAM_AUDIO_SCHEMA_VERSION = "m09/1";

inline constexpr std::size_t SPECTROGRAM_AUDIO_MAX_STROKES = 256;
inline constexpr std::size_t SPECTROGRAM_AUDIO_MAX_STROKE_POINTS = 4096;
inline constexpr std::size_t SPECTROGRAM_AUDIO_MAX_TOTAL_POINTS = 8192;
inline constexpr std::int64_t SPECTROGRAM_AUDIO_MAX_CANVAS_SIDE = 32768;
inline constexpr double SPECTROGRAM_AUDIO_MAX_RANGE_S = 30.0;
inline constexpr double SPECTROGRAM_AUDIO_MAX_WINDOW_MS = 160.0;

// Rule messages, in the order the rules apply.
inline constexpr std::string_view SPECTROGRAM_AUDIO_RANGE_RULE = "Invalid calibration range";
inline constexpr std::string_view SPECTROGRAM_AUDIO_STROKE_BUDGET_RULE = "Stroke budget exceeded";
inline constexpr std::string_view SPECTROGRAM_AUDIO_IMAGE_STROKES_RULE = "Image mode does not accept strokes";
inline constexpr std::string_view SPECTROGRAM_AUDIO_AUDIO_CORNERS_RULE = "Audio does not accept image calibration";
inline constexpr std::string_view SPECTROGRAM_AUDIO_AUDIO_INVERT_RULE = "Audio does not accept image inversion";
inline constexpr std::string_view SPECTROGRAM_AUDIO_AUDIO_PHASE_RULE = "Audio editing preserves original phase";
inline constexpr std::string_view SPECTROGRAM_AUDIO_LOG_RULE = "Log frequency requires a positive lower bound";
inline constexpr std::string_view SPECTROGRAM_AUDIO_NEURAL_WINDOW_RULE = "Neural pipeline window exceeds 160 ms";
inline constexpr std::string_view SPECTROGRAM_AUDIO_CALIBRATED_WINDOW_RULE = "Calibrated window exceeds 160 ms";
inline constexpr std::string_view SPECTROGRAM_AUDIO_GPU_RULE = "GPU requires a neural model";

// x, y: fractions of a picture, 0 to 1.
const WireModel& ImagePoint();
// color (0 or 255), size (1..200, 12), size_unit ("legacy" or "px"),
// canvas_width / canvas_height (2..32768 or null), frequency_fraction (above
// 0, at most 1, or null), opacity (0..1, 1), points (1..4096 ImagePoints).
const WireModel& SpectralStroke();
// The whole job configuration with its defaults; `auto_parameters` left out
// (or null) means true exactly when `algorithm` is "neural_pipeline".
const WireModel& Spec2WavConfig();
// schema_version ("m09/1"), project_id, idempotency_key, image (an
// AcousticAssetRef: the picture, or the recording in the audio-draw mode),
// config (the job configuration above, required).
const WireModel& Spec2WavRequest();
// The source preview's answer.
const WireModel& Spec2WavPreview();

// The configuration without its inert fields (validated here first): in the
// image mode mode, channel, strokes, audio_fft and dynamic_range; the
// default-valued switches; auto_parameters when it equals its implied
// default; in each stroke size_unit "legacy" and null canvas fields.
// Validating the snapshot again gives the same configuration.
Json spectrogram_audio_config_snapshot(const Json& config);

}  // namespace zav_api
