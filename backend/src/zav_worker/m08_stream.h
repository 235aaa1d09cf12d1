#pragma once
// The M08 framed stream: how the pitch manipulation child hands its result
// files to the worker, one frame at a time.
//
// A frame is a 4-byte little-endian header length H, H bytes of JSON
// header, then for a "file" frame exactly `size` payload bytes:
//   {"kind": "file", "name": ..., "size": n, "sha256": ...}   + n bytes
//   {"kind": "complete", "audio_sha256": ..., "count": files}
//   {"kind": "error", "code": ...}
// The stream holds at most 257 files and 64,000,000 bytes in all and ends
// with exactly one "complete" or "error" frame.
//
// FrameWriter (child side) refuses a frame that would pass the stream's
// bound without counting it, and keeps TERMINAL_RESERVE bytes free for the
// closing frame, so a refused file is always followed by its error frame.
//
// Receiver (worker side) checks the stream as it arrives, in any division
// of its bytes, and writes each file through the result files as its
// payload arrives; a file is sealed only once its digest matched.
//
//   m08_stream::Receiver receiver(files, audio_sha256, 1'048'576);
//   for (chunk : child output) receiver.write(chunk);
//   receiver.finish();
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace zav_worker::m08_stream {

inline constexpr std::uint32_t MAX_HEADER_BYTES = 2'000'000;
inline constexpr std::int64_t MAX_STREAM_BYTES = 64'000'000;
inline constexpr std::size_t MAX_FILES = 257;
inline constexpr std::size_t MAX_NAME_CHARS = 220;
inline constexpr std::int64_t MAX_FILE_BYTES = 64'000'000;
inline constexpr std::size_t PAYLOAD_PIECE_BYTES = 65'536;
// Room the child keeps for its closing frame (an error frame's header is
// well below this).
inline constexpr std::int64_t TERMINAL_RESERVE_BYTES = 4'096;
inline constexpr std::size_t DEFAULT_WRITE_CHUNK = 65'536;
inline constexpr std::size_t MAX_WRITE_CHUNK = 1'048'576;
inline constexpr std::string_view METADATA_NAME = "m08.zav.json";
inline constexpr std::string_view PREVIEW_NAME = "m08-preview.wav";

// Whether `name` may name a file of the stream (suffix, length, characters).
bool valid_name(std::string_view name);

// Writes frames to `out` (the output channel), counting the stream.
class FrameWriter {
public:
    explicit FrameWriter(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
    // m08_output_budget, with nothing written, when the frame does not fit.
    void file(const std::string& name, std::span<const std::uint8_t> payload);
    void complete(const std::string& audio_sha256, std::size_t count);
    void error(const std::string& code);
    std::int64_t total() const { return total_; }

private:
    void frame(const std::string& header, std::span<const std::uint8_t> payload, bool terminal);
    std::function<void(std::string_view)> out_;
    std::int64_t total_ = 0;
};

// Where a Receiver puts the files: a reserved result of exactly `size`
// bytes, appended at increasing offsets, then sealed.
class ResultFiles {
public:
    virtual ~ResultFiles() = default;
    virtual std::string output(const std::string& name, std::int64_t size) = 0;
    virtual void write(const std::string& id, std::int64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual void seal(const std::string& id) = 0;
};

struct ReceivedFile {
    std::string id;
    std::string name;
    std::int64_t size = 0;
    std::string sha256;
};

// Failures: io::FormatError with the code (m08_output_header,
// m08_output_hash, m08_invalid_output, m08_incomplete_output,
// m08_trailing_output, or the child's own code from an error frame);
// io::LimitError m08_output_budget for the stream total;
// m08_write_chunk_budget for a chunk size outside 1 .. 1,048,576.
class Receiver {
public:
    Receiver(ResultFiles& files, std::string audio_sha256, std::size_t write_chunk_bytes = DEFAULT_WRITE_CHUNK);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    void write(std::span<const std::uint8_t> chunk);
    void finish();
    const std::vector<ReceivedFile>& sealed() const { return sealed_; }
    bool complete() const { return complete_; }

private:
    bool step();
    void write_piece(std::size_t n);

    ResultFiles& files_;
    std::string expected_;
    std::size_t chunk_;
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;  // consumed bytes at the buffer's front
    std::optional<std::uint32_t> header_length_;
    struct InProgress {
        ReceivedFile file;
        std::int64_t written = 0;
        EVP_MD_CTX* digest = nullptr;
    };
    std::optional<InProgress> current_;
    std::int64_t total_ = 0;
    std::vector<ReceivedFile> sealed_;
    std::set<std::string> seen_;
    bool complete_ = false;
};

}  // namespace zav_worker::m08_stream
