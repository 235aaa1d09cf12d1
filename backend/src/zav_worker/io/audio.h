#pragma once
// Bounded WAV reading and writing.
//
// decode_wav walks the RIFF chunk headers first and compares every declared
// size, the sample format, the channel count and the sample count with a
// Limits record; only then are samples decoded, unchanged in scale and
// layout, into an AudioInput. A refused file costs no allocation.
//
// Accepted: little-endian RIFF/WAVE with one "fmt " and one "data" chunk
// (others skipped), PCM 8 (unsigned), 16, 24 and 32 bits, IEEE float 32 and
// 64 bits, and WAVE_FORMAT_EXTENSIBLE whose subtype is one of these. 24-bit
// samples decode to signed 32-bit values with the sample in the upper three
// bytes, and are therefore written back as 32-bit PCM.
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::io {

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 65'534;
// Size bounds of a format chunk's body.
inline constexpr std::uint32_t WAV_FORMAT_CHUNK_MIN_BYTES = 16;
inline constexpr std::uint32_t WAV_FORMAT_CHUNK_MAX_BYTES = 128;
// An extensible format body holds at least this much, and its extension at
// least WAV_EXTENSION_MIN_BYTES.
inline constexpr std::uint32_t WAV_EXTENSIBLE_MIN_BYTES = 40;
inline constexpr std::uint16_t WAV_EXTENSION_MIN_BYTES = 22;
// Most chunks a WAV walk visits; one more is refused with TOO_MANY_WAV_CHUNKS.
// Real files carry a handful (format, fact, data, LIST, bext, cue, JUNK); a
// file made of millions of empty chunks would otherwise cost a header read
// each.
inline constexpr std::size_t MAX_WAV_CHUNKS = 1'024;
inline constexpr const char* TOO_MANY_WAV_CHUNKS = "Too many WAV chunks";
// Header sizes of what encode_wav writes.
inline constexpr std::uint32_t WAV_INTEGER_HEADER_BYTES = 44;
inline constexpr std::uint32_t WAV_FLOAT_HEADER_BYTES = 58;

using Bytes = std::span<const std::uint8_t>;

// The sample formats every WAV reader of the program shares: PCM of 8, 16,
// 24 and 32 bits and IEEE float of 32 and 64 bits.
bool wav_sample_format_supported(std::uint16_t format, std::uint16_t bits);

// The unsigned word of `width` bytes at `at`, low byte first unless
// `big_endian` (RIFX files).
std::uint64_t wav_word(Bytes b, std::size_t at, std::size_t width, bool big_endian = false);

// Decodes whole samples of a supported format into 32-bit floats at their
// own scale: 8-bit PCM as the unsigned byte minus 128, 16-, 24- and 32-bit
// PCM as signed integers (24-bit sign-extended from bit 23), floats as they
// are. `out` holds data.size() / (bits / 8) values.
void decode_wav_samples(Bytes data, std::uint16_t format, std::uint16_t bits, bool big_endian, std::span<float> out);

// The layout a "fmt " chunk body declares for `data_bytes` bytes of
// samples, after every check of decode_wav on it has passed.
struct WavFormat {
    std::uint16_t format = 0;  // WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT (an extensible subtype resolved)
    std::uint16_t channels = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint16_t bits = 0;
    std::uint16_t block_align = 0;
    std::uint64_t frames = 0;
};
// Checks a format body and the data size against `limits`: FormatError
// "Invalid WAV format chunk" (body below 16 bytes), "Unsupported extensible
// WAV subtype", "Invalid extensible WAV size", "Unsupported valid-bit
// packing", "Unsupported WAV sample format", "Invalid WAV sample layout";
// LimitError "channel_limit_exceeded" or "sample_limit_exceeded".
WavFormat check_wav_format(Bytes format_body, std::uint64_t data_bytes, const Limits& limits = Limits());

// Fails with LimitError "input_bytes_exceeded", "channel_limit_exceeded" or
// "sample_limit_exceeded", with FormatError for a malformed or unsupported
// file, and with AudioInput's own refusal (a non-finite float sample).
phonetic_core::models::AudioInput decode_wav(Bytes payload, const Limits& limits = Limits());

// The canonical RIFF/WAVE bytes of `audio`: a 16-byte "fmt " chunk for PCM
// (44-byte header), an 18-byte one and a "fact" chunk for floats (58 bytes),
// then the interleaved samples with no pad byte after an odd data size.
// Fails with LimitError "sample_limit_exceeded", "channel_limit_exceeded",
// "wav_output_limit" or "output_bytes_exceeded".
std::vector<std::uint8_t> encode_wav(const phonetic_core::models::AudioInput& audio, const Limits& limits = Limits());

// The WAV bytes of frames [start x rate, end x rate) (each product truncated)
// at the same rate. Fails with FormatError "Finite segment times required",
// "Invalid segment range" (unless 0 <= start < end <= duration) or "Empty
// segment", with LimitError "segment_sample_limit", and as encode_wav.
std::vector<std::uint8_t> slice_wav(const phonetic_core::models::AudioInput& audio, double start_s, double end_s,
                                    const Limits& limits = Limits());
// Truth values are not times.
template <class A, class B>
    requires(std::same_as<A, bool> || std::same_as<B, bool>)
std::vector<std::uint8_t> slice_wav(const phonetic_core::models::AudioInput&, A, B, const Limits& = Limits()) = delete;

}  // namespace zav_worker::io
