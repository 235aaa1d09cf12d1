#pragma once
// A WAV file read for what an analysis needs of it, its format and samples,
// without reading the chunks it does not need.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "zav_worker/io/wav_file.h"

namespace zav_worker::io {

// Other chunks (LIST, bext, JUNK...) of at most this many bytes altogether
// are passed on with the recording; larger ones are left out.
inline constexpr std::uint64_t MAX_PASSED_CHUNK_BYTES = 65'536;

// Reads up to `n` bytes at `offset` into `out`; answers how many it read
// (fewer only at the end of the file).
using WavReadAt = std::function<std::size_t(std::uint64_t offset, std::uint8_t* out, std::size_t n)>;

// Where the chunks of a WAV file of `size` bytes lie, walked as
// probe_wav_file walks them (its FormatError reasons) through `read`: the
// declared layout, the format chunk's body, the data chunk's body, and how
// many bytes every other chunk takes, headers included. Reads chunk headers
// and the format body only, through a window of 64 KiB.
struct WavChunks {
    WavFileInfo info;
    std::uint64_t format_at = 0;
    std::uint64_t format_bytes = 0;
    std::uint64_t data_at = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t other_bytes = 0;
};
WavChunks walk_wav_chunks(std::uint64_t size, WavReadAt read);

// The header of a WAV of one format chunk holding `format_body` and one data
// chunk of `data_bytes` right after it (the samples follow the header).
std::string wav_header(std::span<const std::uint8_t> format_body, std::uint64_t data_bytes);

// A WAV file read for its format and samples. The chunk headers are walked
// as probe_wav_file walks them (its FormatError reasons); then read() gives
// either the file as it is, byte for byte, when its other chunks are small
// (at most MAX_PASSED_CHUNK_BYTES), or a WAV of the file's "fmt " and "data"
// chunks alone, every other chunk skipped by seeking and never read, so that
// padding of any size costs nothing.
//
//   WavAudioReader audio(fd, path);           // fd stays the caller's; read by offset only
//   upload(audio.size(), [&](char* b, std::size_t n) { return audio.read(b, n); });
class WavAudioReader {
public:
    WavAudioReader(int fd, const std::filesystem::path& name);
    const WavFileInfo& info() const { return info_; }
    // Whether read() gives the file unchanged.
    bool whole() const { return whole_; }
    // The bytes read() gives in all.
    std::uint64_t size() const;
    // The next bytes, at most `capacity`; 0 at the end (or when the file
    // ends early, which the caller tells by the total falling short).
    std::size_t read(char* buffer, std::size_t capacity);

private:
    int fd_;
    std::filesystem::path name_;
    WavFileInfo info_;
    bool whole_ = true;
    std::uint64_t end_ = 0;
    std::string header_;
    std::uint64_t data_at_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace zav_worker::io
