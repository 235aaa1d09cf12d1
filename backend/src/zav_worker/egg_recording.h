#pragma once
// A stereo EGG recording read from disk on demand, for recordings too long
// to hold in memory: the header is validated by its own chunk walk (RIFF,
// RIFX and RF64), the whole file is hashed, and frames are read by range.
// The bounded EGG analysis reads the recording through it block by block.
//
//   Recording rec(path);
//   if (rec.is_long()) {
//       EGGAnalysisResult r = rec.result(config, /*flip=*/false);  // lazy views
//   }
//   std::vector<std::uint8_t> wav = rec.overview();  // 1000 Hz, 2 channels
//
// Failures are PreviewError (status 422): "egg_input_budget",
// "invalid_audio", "egg_stereo_required", "egg_sample_rate". Failures of the
// operating system pass on as std::filesystem::filesystem_error.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef __EMSCRIPTEN__
#include <mutex>
#include <thread>
#define ZAV_RECORDING_HASH_THREAD 1
#endif

#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/model.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/wav_file.h"

namespace zav_worker::egg_recording {

inline constexpr std::uint64_t MAX_FILE_BYTES = 2'000'000'000;
inline constexpr std::int64_t MAX_SECONDS = 1800;
inline constexpr std::int64_t MIN_RATE_HZ = 8000;
inline constexpr std::int64_t MAX_RATE_HZ = 96000;
inline constexpr std::int64_t REQUIRED_CHANNELS = 2;
// A recording is long above any of these.
inline constexpr double LONG_SECONDS = 120.0;
inline constexpr std::int64_t LONG_FRAMES = 5'760'000;
inline constexpr std::uint64_t LONG_FILE_BYTES = 64'000'000;
inline constexpr std::size_t MAX_CHUNKS = 10'000;
inline constexpr std::uint32_t FORMAT_CHUNK_MIN_BYTES = 16;
inline constexpr std::uint32_t FORMAT_CHUNK_MAX_BYTES = 256;
inline constexpr std::uint32_t EXTENSIBLE_MIN_BYTES = 40;
inline constexpr std::uint32_t DS64_MIN_BYTES = 28;
inline constexpr std::uint32_t DS64_MAX_BYTES = 100'000;
// A "data" length that defers to the "ds64" chunk.
inline constexpr std::uint32_t RF64_SIZE_IN_DS64 = 0xFFFF'FFFF;
inline constexpr std::size_t HASH_READ_BYTES = 1'048'576;
inline constexpr std::int64_t OVERVIEW_RATE_HZ = 1000;
inline constexpr std::int64_t OVERVIEW_GROUP_POINTS = 20'000;

// What a WAV file's chunk headers declare: the byte order, the sample
// format (an extensible subtype resolved), the layout and where the samples
// lie. Checked against the file's size before any length is trusted.
struct Layout {
    bool big_endian = false;  // "RIFX"
    std::uint16_t format = 0;
    std::int64_t channels = 0, fs = 0, block = 0, bits = 0;
    std::uint64_t offset = 0, data_bytes = 0;
    std::int64_t frames = 0;
};

// The chunk walk of the open file `fd` of `file_bytes` bytes (RIFF, RIFX
// and RF64 with its "ds64" chunk; odd chunks padded; "data" before or after
// "fmt "). Reads only chunk headers and the format and ds64 bodies. Fails
// with PreviewError "invalid_audio" for a header that is not such a WAV or
// whose sizes do not fit the file; says nothing about the channel count or
// the rate.
Layout read_layout(int fd, std::uint64_t file_bytes, const std::filesystem::path& path);

// What a RIFX or RF64 header this walk refuses is called where files are
// probed and registered.
inline constexpr std::string_view UNREADABLE_WIDE_HEADER = "Invalid RIFX or RF64 WAV header";

// The declared layout of a recording of any container this reader takes:
// RIFX and RF64 files by the walk above, every other file by
// io::probe_wav_file (little-endian RIFF). Reads chunk headers only, through
// `fd` (left open) or the file at `path`. Fails with io::FormatError: the
// probe's reasons, or UNREADABLE_WIDE_HEADER for a RIFX or RF64 header the
// walk refuses. Says nothing about channels, rate or length beyond what the
// header declares.
io::WavFileInfo recording_layout(int fd, const std::filesystem::path& name);
io::WavFileInfo recording_layout(const std::filesystem::path& path);

class Recording {
public:
    explicit Recording(const std::filesystem::path& path);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording();

    const std::filesystem::path& path() const { return path_; }
    bool big_endian() const { return big_endian_; }  // "RIFX"
    std::uint16_t format() const { return format_; }  // 1 PCM, 3 float
    std::int64_t channels() const { return channels_; }
    std::int64_t fs() const { return fs_; }
    std::int64_t block() const { return block_; }
    std::int64_t bits() const { return bits_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t data_bytes() const { return data_bytes_; }
    std::int64_t frames() const { return frames_; }
    bool is_long() const { return long_; }
    // The whole file's digest. A long recording is hashed on a thread of
    // its own from the constructor on; this waits for it and passes on its
    // read failure.
    const std::string& sha() const;

    // Frames [first, last) as frames x channels 32-bit floats at the
    // samples' own scale. Fails with "invalid_audio" unless
    // 0 <= first <= last <= frames, or when the file ends early.
    phonetic_core::egg::bounded::FrameBlock read(std::int64_t first, std::int64_t last) const;
    // The per-channel peaks and trends, scanned once on first need.
    const phonetic_core::egg::bounded::Reference& reference(const phonetic_core::egg::CancelFlag* cancel = nullptr);
    // The bounded result over this reader, which must outlive it.
    phonetic_core::egg::EGGAnalysisResult result(const phonetic_core::egg::EGGConfig& config, bool flip);
    // WAV bytes: 1000 Hz, two 32-bit float channels, each point the larger
    // in magnitude of its frames' extremes, scaled by 0.7 / channel peak.
    std::vector<std::uint8_t> overview();
    // The recording as a little-endian RIFF WAV with a plain 16-byte "fmt "
    // chunk and its samples in little-endian order: how a RIFX or RF64
    // recording that is not long reaches the whole-recording decoder.
    // "egg_input_budget" for a long one, "invalid_audio" when the file ends
    // early.
    std::vector<std::uint8_t> riff_bytes() const;
    // Closing twice does nothing.
    void close();

private:
    std::vector<std::uint8_t> read_at(std::uint64_t offset, std::size_t n) const;

    std::filesystem::path path_;
    std::optional<io::FileDescriptor> file_;
    std::uint64_t file_bytes_ = 0;
    bool big_endian_ = false;
    std::uint16_t format_ = 0;
    std::int64_t channels_ = 0, fs_ = 0, block_ = 0, bits_ = 0;
    std::uint64_t offset_ = 0, data_bytes_ = 0;
    std::int64_t frames_ = 0;
    bool long_ = false;
    std::string sha_;
    std::optional<phonetic_core::egg::bounded::Reference> reference_;
    std::exception_ptr hash_error_;
#ifdef ZAV_RECORDING_HASH_THREAD
    mutable std::mutex hash_mutex_;
    mutable std::thread hash_;
#endif
    void wait_for_hash() const;
};

}  // namespace zav_worker::egg_recording
