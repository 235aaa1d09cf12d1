#pragma once
// What a WAV file on disk declares, read from its chunk headers alone: the
// admission of long recordings needs the frame count, the rate and the
// channel count before any sample is read, and the file may be far larger
// than any in-memory payload.
#include <cstdint>
#include <filesystem>

namespace zav_worker::io {

struct WavFileInfo {
    std::int64_t frames = 0;
    std::int64_t sample_rate_hz = 0;
    std::int64_t channels = 0;
};

// Walks the RIFF chunk headers of the file at `path` (seeking past chunk
// bodies) and answers the declared layout of its "fmt " and "data" chunks.
// The sample formats are those decode_wav accepts. Fails with FormatError
// for a file that is no such WAV file: "Only little-endian RIFF WAVE is
// supported", "Truncated WAV chunk", "Truncated WAV payload", "Invalid WAV
// format chunk", "Multiple WAV data chunks", "Missing WAV chunks",
// "Unsupported extensible WAV subtype", "Unsupported WAV sample format",
// "Too many WAV chunks" (past MAX_WAV_CHUNKS; headers are read through a
// buffered window, never one read per chunk) or
// "Invalid WAV sample layout". The RIFF size field is not compared with the
// file's length: recorders that stream often leave it unset.
WavFileInfo probe_wav_file(const std::filesystem::path& path);

}  // namespace zav_worker::io
