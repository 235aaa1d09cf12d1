#pragma once
// Bounded listening copies of granted WAV recordings.
//
// The page receives audio through the web channel, and corpus recordings can
// be hours long. preview_audio turns an open, locked recording into a payload
// the page can take: the file itself when it is small and plainly encoded,
// otherwise a 16-bit WAV resampled down a fixed ladder of rates until it
// fits the budget. The source stays authoritative: its SHA-256 and duration
// travel with the payload, and every analysis keeps using the source.
//
//   LockedFile& file = ...;                           // FileProvider::audio_stream
//   AudioPreview preview = preview_audio(file.fd(), 64'000'000, true);
//   // preview.payload: WAV bytes; preview.note: empty, or what was reduced
//
// The stream is a seekable descriptor read with pread, so its position is
// left where it was except where noted. Every refusal is a FileAccessError
// whose text is one of the catalogue's "errors.annotationAudio.*" texts.
#include <cstdint>
#include <string>

namespace zav_desktop {

// Largest source file.
inline constexpr std::uint64_t MAX_SOURCE_BYTES = 2'000'000'000;
// Largest payload.
inline constexpr std::uint64_t MAX_PREVIEW_BYTES = 64'000'000;
// Largest number of sample values (frames × channels) passed through
// unconverted, and of a converted payload.
inline constexpr std::uint64_t MAX_SAMPLE_VALUES = 32'000'000;
// Rates a converted payload may take, highest first; the source's own rate
// joins them.
inline constexpr int PREVIEW_RATE_LADDER[] = {48'000, 44'100, 32'000, 24'000, 22'050, 16'000, 12'000, 11'025, 8'000};
inline constexpr int MIN_PREVIEW_SOURCE_RATE = 8'000;
inline constexpr int MAX_PREVIEW_SOURCE_RATE = 96'000;
inline constexpr int MAX_PREVIEW_SOURCE_CHANNELS = 8;
inline constexpr std::size_t SOURCE_HASH_BLOCK_BYTES = 1'048'576;
// Conversion works through the source in pieces of this many seconds, each
// read with at least PREVIEW_CONTEXT_SECONDS of neighbouring samples.
inline constexpr int PREVIEW_CHUNK_SECONDS = 10;
inline constexpr double PREVIEW_CONTEXT_SECONDS = 0.05;
// ...and at least this many output samples' worth of source on each side.
inline constexpr double PREVIEW_CONTEXT_OUTPUT_SAMPLES = 12.0;
inline constexpr std::size_t WAV_HEADER_BYTES = 44;

struct AudioPreview {
    std::string payload;   // WAV bytes
    std::string sha256;    // of the source, 64 lower-case hex digits
    double duration = 0;   // of the source, frames / rate
    std::string note;      // empty when the payload is the source itself
};

// SHA-256 (lower-case hex) of the whole stream; the descriptor's position is
// set to the start afterwards. Over MAX_SOURCE_BYTES: annotationWavSize.
std::string source_hash(int fd);

// The payload for the page: the source unchanged when it fits `max_bytes`
// (at most MAX_PREVIEW_BYTES) and MAX_SAMPLE_VALUES in a plain WAV
// encoding, else a 16-bit PCM WAV with the source's first channel (or all of
// them with `preserve_channels`) at the highest ladder rate that fits.
AudioPreview preview_audio(int fd, std::uint64_t max_bytes = MAX_PREVIEW_BYTES, bool preserve_channels = false);

// A rate in kHz as the note writes it: up to six significant digits, no
// trailing zeros ("44.1", "8").
std::string kilohertz_text(int rate);

}  // namespace zav_desktop
