#include "zav_worker/io/wav_file.h"
#include "zav_worker/io/wav_audio_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "zav_worker/io/audio.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::io {

namespace {

constexpr std::size_t RIFF_HEADER_BYTES = 12;
constexpr std::size_t CHUNK_HEADER_BYTES = 8;
// Chunk headers are read through a window of this many bytes of the file:
// a run of small chunks costs one read per window, not one per chunk.
constexpr std::size_t HEADER_WINDOW_BYTES = 65'536;

[[noreturn]] void malformed(const char* reason) { throw FormatError(reason); }

std::uint32_t le32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// Reads spans of a file at given offsets through one buffered window.
class WindowReader {
public:
    explicit WindowReader(const std::filesystem::path& path)
        : owned_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), window_(HEADER_WINDOW_BYTES) {
        if (owned_.get() < 0) malformed("Only little-endian RIFF WAVE is supported");
        size_ = file_size(owned_.get(), path);
        read_ = descriptor_reader(owned_.get(), path);
    }
    // Reads the open file `fd` (left open) by offset alone.
    WindowReader(int fd, const std::filesystem::path& name) : owned_(-1), window_(HEADER_WINDOW_BYTES) {
        size_ = file_size(fd, name);
        read_ = descriptor_reader(fd, name);
    }
    // Reads `size` bytes through `read`.
    WindowReader(std::uint64_t size, WavReadAt read)
        : owned_(-1), read_(std::move(read)), window_(HEADER_WINDOW_BYTES), size_(size) {}
    std::uint64_t size() const { return size_; }

    // The `n` bytes at `offset` (n at most the window), or nothing when the
    // file ends first.
    const std::uint8_t* at(std::uint64_t offset, std::size_t n) {
        if (offset < start_ || offset + n > start_ + filled_) fill(offset);
        if (offset + n > start_ + filled_) return nullptr;
        return window_.data() + (offset - start_);
    }

private:
    static std::uint64_t file_size(int fd, const std::filesystem::path& path) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) raise_os_error("file status", path, errno);
        return static_cast<std::uint64_t>(st.st_size);
    }
    static WavReadAt descriptor_reader(int fd, const std::filesystem::path& path) {
        return [fd, path](std::uint64_t offset, std::uint8_t* out, std::size_t n) -> std::size_t {
            for (;;) {
                const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) raise_os_error("file read", path, errno);
                return static_cast<std::size_t>(got);
            }
        };
    }
    void fill(std::uint64_t offset) {
        start_ = offset;
        filled_ = 0;
        while (filled_ < window_.size() && start_ + filled_ < size_) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(window_.size() - filled_, size_ - start_ - filled_));
            const std::size_t got = read_(start_ + filled_, window_.data() + filled_, want);
            if (got == 0) break;
            filled_ += got;
        }
    }

    FileDescriptor owned_;
    WavReadAt read_;
    std::vector<std::uint8_t> window_;
    std::uint64_t size_ = 0;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// What the chunk headers of a file say: the format body, where the samples
// lie, and how many bytes the other chunks take.
struct ChunkWalk {
    std::vector<std::uint8_t> format_body;
    std::uint64_t format_at = 0;  // the format chunk's body
    std::uint64_t data_at = 0;  // the data chunk's body
    std::uint64_t data_bytes = 0;
    std::uint64_t other_bytes = 0;  // every other chunk, headers included
    std::uint64_t end = 0;
    WavFileInfo info;
};

// Walks the chunk headers, seeking past every body but the format's.
ChunkWalk walk_chunks(WindowReader& in) {
    ChunkWalk walk;
    const std::uint64_t end = in.size();
    walk.end = end;
    const std::uint8_t* riff = end < RIFF_HEADER_BYTES ? nullptr : in.at(0, RIFF_HEADER_BYTES);
    if (riff == nullptr || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        malformed("Only little-endian RIFF WAVE is supported");
    }

    std::optional<std::vector<std::uint8_t>> format_body;
    std::optional<std::uint64_t> data_bytes;
    std::uint64_t pos = RIFF_HEADER_BYTES;
    for (std::size_t chunks = 0; pos < end; ++chunks) {
        if (chunks == MAX_WAV_CHUNKS) malformed(TOO_MANY_WAV_CHUNKS);
        if (end - pos < CHUNK_HEADER_BYTES) malformed("Truncated WAV chunk");
        const std::uint8_t* header = in.at(pos, CHUNK_HEADER_BYTES);
        if (header == nullptr) malformed("Truncated WAV chunk");
        const std::uint64_t size = le32(header + 4);
        const std::uint64_t body = pos + CHUNK_HEADER_BYTES;
        if (size > end - body) malformed("Truncated WAV payload");
        const std::uint64_t next = std::min(body + size + (size & 1U), end);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (format_body || size < WAV_FORMAT_CHUNK_MIN_BYTES || size > WAV_FORMAT_CHUNK_MAX_BYTES) {
                malformed("Invalid WAV format chunk");
            }
            const std::uint8_t* bytes = in.at(body, static_cast<std::size_t>(size));
            if (bytes == nullptr) malformed("Truncated WAV payload");
            format_body.emplace(bytes, bytes + size);
            walk.format_at = body;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (data_bytes) malformed("Multiple WAV data chunks");
            data_bytes = size;
            walk.data_at = body;
        } else {
            walk.other_bytes += next - pos;
        }
        pos = next;
    }
    if (!format_body || !data_bytes) malformed("Missing WAV chunks");

    // Only the layout matters here; the caller applies its own channel bound.
    const Limits unbounded({.samples = std::numeric_limits<std::int64_t>::max(),
                            .channels = std::int64_t{std::numeric_limits<std::uint16_t>::max()}});
    const WavFormat format = check_wav_format(*format_body, *data_bytes, unbounded);
    walk.info = WavFileInfo{static_cast<std::int64_t>(format.frames), format.sample_rate_hz, format.channels};
    walk.format_body = std::move(*format_body);
    walk.data_bytes = *data_bytes;
    return walk;
}

void put_le32(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFFU);
}

}  // namespace

WavFileInfo probe_wav_file(const std::filesystem::path& path) {
    WindowReader in(path);
    return walk_chunks(in).info;
}

WavChunks walk_wav_chunks(std::uint64_t size, WavReadAt read) {
    WindowReader in(size, std::move(read));
    const ChunkWalk walk = walk_chunks(in);
    return WavChunks{walk.info, walk.format_at, walk.format_body.size(), walk.data_at, walk.data_bytes,
                     walk.other_bytes};
}

std::string wav_header(std::span<const std::uint8_t> format_body, std::uint64_t data_bytes) {
    const std::uint64_t format_bytes = format_body.size();
    std::string header = "RIFF";
    put_le32(header, 4 + CHUNK_HEADER_BYTES + format_bytes + (format_bytes & 1U) + CHUNK_HEADER_BYTES + data_bytes);
    header += "WAVEfmt ";
    put_le32(header, format_bytes);
    header.append(format_body.begin(), format_body.end());
    if ((format_bytes & 1U) != 0) header += '\0';
    header += "data";
    put_le32(header, data_bytes);
    return header;
}

WavAudioReader::WavAudioReader(int fd, const std::filesystem::path& name) : fd_(fd), name_(name) {
    WindowReader in(fd, name);
    ChunkWalk walk = walk_chunks(in);
    info_ = walk.info;
    end_ = walk.end;
    whole_ = walk.other_bytes <= MAX_PASSED_CHUNK_BYTES;
    if (whole_) return;
    header_ = wav_header(walk.format_body, walk.data_bytes);
    data_at_ = walk.data_at;
    data_bytes_ = walk.data_bytes;
}

std::uint64_t WavAudioReader::size() const { return whole_ ? end_ : header_.size() + data_bytes_; }

std::size_t WavAudioReader::read(char* buffer, std::size_t capacity) {
    const std::uint64_t total = size();
    if (position_ >= total || capacity == 0) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, total - position_));
    if (!whole_ && position_ < header_.size()) {
        n = std::min<std::size_t>(n, header_.size() - static_cast<std::size_t>(position_));
        std::memcpy(buffer, header_.data() + position_, n);
        position_ += n;
        return n;
    }
    const std::uint64_t offset = whole_ ? position_ : data_at_ + (position_ - header_.size());
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) raise_os_error("file read", name_, errno);
        position_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

}  // namespace zav_worker::io
