#pragma once
// The spectrogram-to-audio child: one reconstruction inside a bounded
// child process (its worker module and child entry are MODULE and ENTRY
// below). It decodes the source (a picture, or a recording in the
// audio-draw mode), straightens, inverts and paints the picture, runs the
// chosen Griffin-Lim reconstruction (or the vocoder component), levels the
// output, measures what the output holds on the picture's axes, and returns
// one prepared bundle (kind BUNDLE_KIND) with calibrated.png,
// reconstructed.png, reconstructed.wav and reconstruction.zav.json, in that
// order.
//
// Command line: the request file, then the output channel ("/dev/fd/<n>"
// under the Linux runner). Request file: one JSON header line (at most
// 1,000,000 bytes with its line end) {"sha256", "config"} (the config
// snapshot, strokes restored), then the source bytes (at most 64,000,000).
// Output: the bundle, or the error record of the failure's public code;
// exit status 0 in both cases, 2 when not even the error record could be
// written.
//
//   Bytes bundle = prepare(png_bytes, config);   // in-process, same bundle
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/spec2wav/common.h"

namespace zav_worker::spectrogram_audio_child {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view MODULE = "zav_worker.spec2wav_child";
inline constexpr std::string_view ENTRY = "spec2wav";
inline constexpr std::string_view BUNDLE_KIND = "prepared_spec2wav";

inline constexpr std::size_t HEADER_MAX_BYTES = 1'000'000;
inline constexpr std::int64_t INPUT_BYTES = 64'000'000;
inline constexpr std::int64_t PICTURE_BYTES = 16'000'000;
inline constexpr std::int64_t OUTPUT_BYTES = 64'000'000;
// The picture decoder's limits, set before any picture is decoded.
inline constexpr std::string_view DECODER_MAX_PIXELS = "25000000";
inline constexpr std::string_view DECODER_MAX_SIDE = "1000000";
inline constexpr std::uint64_t MAX_DECODED_PIXELS = 25'000'000;
inline constexpr std::uint64_t MAX_DECODED_SIDE = 1'000'000;
inline constexpr std::int64_t MIN_RATE_HZ = 8000;
inline constexpr std::int64_t MAX_RATE_HZ = 96000;
inline constexpr double MAX_AUDIO_SECONDS = 30.0;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_UNREPORTED = 2;

// Fixed source identifiers of the results.
inline constexpr std::string_view SOURCE_METHOD = "SRC-M09-GRIFFIN-LIM";
inline constexpr std::string_view SOURCE_ARRAYS = "SRC-EIGEN-3.4";
inline constexpr std::string_view SOURCE_NUMERICS = "SRC-FFTW-3.3";
inline constexpr std::string_view SOURCE_IMAGES = "SRC-OPENCV-4.6";
inline constexpr std::string_view SOURCE_AUDIO_FILES = "SRC-LIBSNDFILE-1.2";
// The vocoder component: the neural vocoder's release on Windows, the
// project's stand-in vocoder elsewhere (see vocoder_catalog).
#ifdef _WIN32
inline constexpr std::string_view SOURCE_VOCODER = "PKG-BIGVGAN-BASE";
#else
inline constexpr std::string_view SOURCE_VOCODER = "PKG-ZAV-STANDIN-VOCODER-1";
#endif
inline constexpr std::string_view SOURCE_PULSE_START = "SRC-M09-PULSE-PHASE";

// The one-thread settings of the numerical libraries and the picture
// decoder's limits, put in the environment before any picture code runs.
void limit_libraries();

// What the optional neural vocoder component does for a reconstruction: a
// result and the metadata fields the component adds.
struct Vocoded {
    phonetic_core::spec2wav::Reconstruction result;
    Json metadata = Json::object();
};
class VocoderComponent {
public:
    virtual ~VocoderComponent() = default;
    // The neural pipeline from a painted picture and the full config.
    virtual Vocoded pipeline(const phonetic_core::spec2wav::Gray& picture, const Json& config) = 0;
    // New audio of the same shape for a Griffin-Lim result.
    virtual Vocoded apply(const phonetic_core::spec2wav::Reconstruction& result, const std::string& device) = 0;
};
// The installed component of this build's catalogue (vocoder_components);
// its calls fail with "m09_vocoder_missing" while none is installed.
std::unique_ptr<VocoderComponent> installed_vocoder();

// A decoded source: the gray picture (whole levels) and its facts; for a
// recording also the samples (frames x channels) and rate.
struct Source {
    phonetic_core::spec2wav::Gray gray;
    Json facts = Json::object();
    bool audio = false;
    std::vector<double> samples;
    std::size_t channels = 0;
    std::int64_t rate = 0;
};
// `config` is a validated, complete job configuration.
Source source(std::span<const std::uint8_t> raw, const Json& config);

// The preview answer's fields for a source, with `prediction` when
// the image modes ask for automatic parameters.
Json preview(std::span<const std::uint8_t> raw, const Json& config);

// The bundle of one reconstruction (`config` is validated here).
Bytes prepare(std::span<const std::uint8_t> raw, const Json& config);

// The public code of a failure of prepare or preview: an invalid config is
// "invalid_spectrogram_config", the science codes and the catalogue pass,
// anything else by the acoustic error catalogue.
std::string failure_code(const std::exception_ptr& failure);

// The bundle for the request file at `request`, or the error record.
Bytes run_request(const std::filesystem::path& request);

// The request file of one job: the header line and the source bytes.
// std::length_error when the header passes HEADER_MAX_BYTES.
Bytes request_file(const nlohmann::json& config, std::span<const std::uint8_t> raw);

// Whether a bundle's manifest answers the request for this source: its
// kind, image_sha256 and the four files in their order.
bool bundle_matches(const Json& manifest, const std::string& source_sha256);

// The decoders and the encoder the preparation uses (the build's own: OpenCV
// and libsndfile in the service's child, spectrogram_audio_child.cpp; the
// in-browser host's in its build).
// A picture as whole gray levels: the budget code for a picture beyond
// MAX_DECODED_PIXELS or MAX_DECODED_SIDE, invalid_spectrogram_image for
// bytes that are no picture.
phonetic_core::spec2wav::Gray decode_picture(std::span<const std::uint8_t> raw);
struct DecodedAudio {
    std::vector<double> samples;  // frames x channels
    std::size_t channels = 0;
    std::int64_t rate = 0;
};
// A recording of MIN_RATE_HZ..MAX_RATE_HZ, one or two channels, at most
// MAX_AUDIO_SECONDS: invalid_spectrogram_audio otherwise.
DecodedAudio decode_audio(std::span<const std::uint8_t> raw);
// Gray PNG bytes of a picture.
Bytes encode_gray_png(const phonetic_core::spec2wav::Gray& gray);
// The size a PNG or JPEG file declares (width, height), when it declares
// one: decoders refuse oversized pictures without saying why, so their size
// is read first to tell a budget from a damaged file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_picture_size(std::span<const std::uint8_t> bytes);

// The module entry: argv = {module, request path, output path}.
int spectrogram_audio_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::spectrogram_audio_child
