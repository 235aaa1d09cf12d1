// The recording computation's audio in the browser (no libsndfile here):
// WAV read with our own reader and scaled as libsndfile scales integer PCM
// when reading floats, and WAV written as the processing child writes it:
// IEEE float, or integer PCM from samples times 2^(bits-1) - 1 rounded to
// nearest even (what libsndfile's normalised float writing stores), with
// no clipping (the computation has checked the range first).
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/recording_child.h"

namespace zav_worker::recording_child {

namespace rec = phonetic_core::recording;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

void put(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}
void tag(Bytes& out, const char* text) { out.insert(out.end(), text, text + 4); }

}  // namespace

Loaded load(std::span<const std::uint8_t> payload) {
    if (payload.empty() || static_cast<std::int64_t>(payload.size()) > MAX_AUDIO) refuse(PAYLOAD_TOO_LARGE);
    const std::int64_t most_samples = (MAX_AUDIO - WAV_HEADER_ALLOWANCE) / 4;
    std::optional<phonetic_core::models::AudioInput> audio;
    try {
        audio.emplace(io::decode_wav(io::Bytes(payload.data(), payload.size()),
                                     io::Limits(io::LimitOverrides{.input_bytes = MAX_AUDIO,
                                                                   .samples = most_samples,
                                                                   .channels = static_cast<std::int64_t>(MAX_CHANNELS)})));
    } catch (const io::LimitError&) {
        refuse(FORMAT_UNSUPPORTED);
    } catch (const io::FormatError&) {
        throw;
    } catch (const std::invalid_argument&) {  // the record's own refusal: a sample that is not finite
        refuse(EMPTY_OR_NOT_FINITE);
    }
    const auto rate = audio->sample_rate_hz();
    const std::size_t channels = audio->channels();
    if (channels < 1 || channels > MAX_CHANNELS || rate < MIN_RATE_HZ || rate > MAX_RATE_HZ) refuse(FORMAT_UNSUPPORTED);
    if (audio->frames() == 0) refuse(EMPTY_OR_NOT_FINITE);
    const phonetic_core::models::ChannelMatrix scaled = audio->normalized_channels();
    Loaded out;
    out.frames = audio->frames();
    out.channels = channels;
    out.rate = static_cast<int>(rate);
    out.samples.resize(scaled.data.size());
    for (std::size_t i = 0; i < scaled.data.size(); ++i) out.samples[i] = static_cast<float>(scaled.data[i]);
    audio.reset();
    for (const float v : out.samples)
        if (!std::isfinite(v)) refuse(EMPTY_OR_NOT_FINITE);
    return out;
}

Bytes write_wav(const rec::AudioBlock& out, int rate, const std::string& subtype) {
    const bool floats = subtype == "FLOAT";
    const int bytes_per_sample = floats ? 4 : subtype == "PCM_24" ? 3 : 2;
    const std::uint64_t channels = out.channels();
    const std::uint64_t data = static_cast<std::uint64_t>(out.frames()) * channels * bytes_per_sample;
    const std::uint64_t header = floats ? io::WAV_FLOAT_HEADER_BYTES : io::WAV_INTEGER_HEADER_BYTES;
    if (header + data > static_cast<std::uint64_t>(MAX_AUDIO)) refuse(OUTPUT_TOO_LARGE);
    Bytes wav;
    wav.reserve(static_cast<std::size_t>(header + data));
    tag(wav, "RIFF");
    put(wav, header - 8 + data, 4);
    tag(wav, "WAVE");
    tag(wav, "fmt ");
    put(wav, floats ? 18 : 16, 4);
    put(wav, floats ? io::WAVE_FORMAT_IEEE_FLOAT : io::WAVE_FORMAT_PCM, 2);
    put(wav, channels, 2);
    put(wav, static_cast<std::uint64_t>(rate), 4);
    put(wav, static_cast<std::uint64_t>(rate) * channels * bytes_per_sample, 4);
    put(wav, channels * bytes_per_sample, 2);
    put(wav, 8 * bytes_per_sample, 2);
    if (floats) {
        put(wav, 0, 2);
        tag(wav, "fact");
        put(wav, 4, 4);
        put(wav, out.frames(), 4);
    }
    tag(wav, "data");
    put(wav, data, 4);
    // The product in single precision, as the reference writer forms it.
    const float scale = bytes_per_sample == 3 ? 8388607.0F : 32767.0F;
    for (const float v : out.samples()) {
        if (floats) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &v, 4);
            put(wav, bits, 4);
        } else {
            const auto q = static_cast<std::int64_t>(std::nearbyint(v * scale));
            put(wav, static_cast<std::uint64_t>(q), bytes_per_sample);
        }
    }
    // Read back: the same layout, frame count and rate.
    try {
        const auto back = io::decode_wav(io::Bytes(wav.data(), wav.size()),
                                         io::Limits(io::LimitOverrides{.input_bytes = MAX_AUDIO,
                                                                       .samples = MAX_AUDIO,
                                                                       .channels = static_cast<std::int64_t>(MAX_CHANNELS)}));
        if (back.frames() != out.frames() || back.channels() != channels || back.sample_rate_hz() != rate)
            refuse(READBACK_MISMATCH);
    } catch (const std::invalid_argument&) {
        refuse(READBACK_MISMATCH);
    } catch (const io::LimitError&) {
        refuse(READBACK_MISMATCH);
    }
    return wav;
}

}  // namespace zav_worker::recording_child
