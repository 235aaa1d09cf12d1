// The spectrogram-to-audio preparation's decoders and encoder in the
// browser (no OpenCV or libsndfile here): pictures through stb_image under
// the same pixel and side limits as the service's decoder, converted to gray
// with the same fixed-point weights; recordings through our own WAV reader;
// gray PNGs through the science library's writer. The built-in parameter
// prediction has no weights in the browser, so it refuses as the service
// does without them.
#include <cstring>
#include <memory>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_MAX_DIMENSIONS 1000000
#include <stb/stb_image.h>

#include "phonetic_core/egg/preview.h"
#include "phonetic_core/spec2wav/parameters.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/m09_parameters.h"
#include "zav_worker/spectrogram_audio_child.h"

namespace zav_worker::spectrogram_audio_child {

namespace s2w = phonetic_core::spec2wav;

namespace {

[[noreturn]] void refuse(std::string_view code) { throw AcousticFailure(code); }

// The luma of 8-bit colour as the service's decoder computes it: weights
// 0.299, 0.587, 0.114 in 14-bit fixed point, rounded.
std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((r * 4899u + g * 9617u + b * 1868u + (1u << 13)) >> 14);
}

// The page runs no vocoder: its reconstruction row refuses any other than
// "none" before preparing.
class MissingVocoder final : public VocoderComponent {
public:
    Vocoded pipeline(const s2w::Gray&, const Json&) override { refuse("m09_vocoder_missing"); }
    Vocoded apply(const s2w::Reconstruction&, const std::string&) override { refuse("m09_vocoder_missing"); }
};

}  // namespace

std::unique_ptr<VocoderComponent> installed_vocoder() { return std::make_unique<MissingVocoder>(); }

s2w::Gray decode_picture(std::span<const std::uint8_t> raw) {
    if (const auto size = declared_picture_size(raw)) {
        const auto [w, h] = *size;
        if (w > MAX_DECODED_SIDE || h > MAX_DECODED_SIDE || w * h > MAX_DECODED_PIXELS) refuse(s2w::BUDGET);
    }
    if (raw.size() > static_cast<std::size_t>(INPUT_BYTES)) refuse(s2w::BUDGET);
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_memory(raw.data(), static_cast<int>(raw.size()), &width, &height, &components)) {
        refuse(s2w::INVALID_IMAGE);
    }
    // Formats whose size declared_picture_size does not read are bounded here,
    // before any pixel is decoded.
    if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) > MAX_DECODED_SIDE ||
        static_cast<std::uint64_t>(height) > MAX_DECODED_SIDE ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > MAX_DECODED_PIXELS) {
        refuse(s2w::BUDGET);
    }
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(raw.data(), static_cast<int>(raw.size()), &width, &height, &components, 3),
        stbi_image_free);
    if (!pixels) refuse(s2w::INVALID_IMAGE);
    s2w::Gray out(static_cast<std::size_t>(height), static_cast<std::size_t>(width));
    const stbi_uc* p = pixels.get();
    for (std::size_t i = 0; i < out.data.size(); ++i, p += 3) out.data[i] = luma(p[0], p[1], p[2]);
    return out;
}

DecodedAudio decode_audio(std::span<const std::uint8_t> raw) {
    DecodedAudio out;
    try {
        const phonetic_core::models::AudioInput audio = io::decode_wav(io::Bytes(raw.data(), raw.size()));
        const auto channels = audio.normalized_channels();
        out.channels = channels.channels;
        out.rate = audio.sample_rate_hz();
        out.samples = channels.data;
    } catch (const std::exception&) {
        refuse(s2w::INVALID_AUDIO);
    }
    const auto frames = out.channels == 0 ? 0 : out.samples.size() / out.channels;
    if (out.rate < MIN_RATE_HZ || out.rate > MAX_RATE_HZ || out.channels < 1 || out.channels > 2 || frames < 2 ||
        static_cast<double>(frames) > MAX_AUDIO_SECONDS * static_cast<double>(out.rate)) {
        refuse(s2w::INVALID_AUDIO);
    }
    return out;
}

Bytes encode_gray_png(const s2w::Gray& gray) {
    phonetic_core::egg::GreyRaster raster;
    raster.height = gray.rows;
    raster.width = gray.cols;
    raster.pixels = gray.data;
    return phonetic_core::egg::grey_png(raster);
}

}  // namespace zav_worker::spectrogram_audio_child

namespace zav_worker::m09_parameters {

nlohmann::ordered_json predict(const phonetic_core::spec2wav::Gray& gray, const nlohmann::ordered_json& config) {
    (void)gray;
    phonetic_core::spec2wav::PredictionAxes axes;
    axes.time_start = config.at("time_start").get<double>();
    axes.time_end = config.at("time_end").get<double>();
    axes.freq_start = config.at("freq_start").get<double>();
    axes.freq_end = config.at("freq_end").get<double>();
    axes.frequency_axis = config.value("frequency_axis", "linear");
    phonetic_core::spec2wav::axis_facts(axes);  // the axes are checked first, as in the service
    throw AcousticFailure(phonetic_core::spec2wav::PARAMETER_MODEL_INVALID);
}

}  // namespace zav_worker::m09_parameters
