/*
 * Both ends of a framed result stream: FrameWriter turns files and closing messages into
 * length-prefixed frames, and Receiver takes the frames apart again from chunks cut at arbitrary
 * places. Receiver::write buffers the incoming bytes and runs step until it needs more; step moves
 * from header length to header to payload, and write_piece stores, hashes and finally seals each
 * file. The state between calls is held in header_length_, current_ and complete_, so a frame may
 * span many writes. The caller must call finish after the last write, because only there is a
 * stream that stopped early detected.
 */
#include "zav_worker/m08_stream.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "phonetic_core/manipulation/m08_rules.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/case_fold.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::m08_stream {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

[[noreturn]] void refuse(const char* code) { throw io::FormatError(code); }

std::string hex(const unsigned char* digest, unsigned length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(DIGITS[digest[i] >> 4]);
        out.push_back(DIGITS[digest[i] & 15]);
    }
    return out;
}

std::string header_text(const ordered_json& header) {
    // Non-ASCII characters kept as they are; strings the child built are
    // valid UTF-8.
    return header.dump(-1, ' ', false, json::error_handler_t::strict);
}

// Built byte by byte, so neither the host's byte order nor the alignment of `p` inside the buffer
// matters.
std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é.wav" counts 5 although
// it takes 6 bytes.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

// The suffix test is case-sensitive, so "a.WAV" is refused. Bytes are compared as unsigned, which
// keeps non-ASCII UTF-8 from being taken for control characters.
bool valid_name(std::string_view name) {
    if (!(name.ends_with(".wav") || name.ends_with(".zav.json"))) return false;
    if (code_points(name) > MAX_NAME_CHARS) return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) return false;
    }
    return true;
}

// ---- FrameWriter

void FrameWriter::frame(const std::string& header, std::span<const std::uint8_t> payload, bool terminal) {
    const std::int64_t size = 4 + static_cast<std::int64_t>(header.size()) + static_cast<std::int64_t>(payload.size());
    // A file frame must end by 63,995,904 bytes, while a closing frame may use the full
    // 64,000,000. The test comes before any output and before total_ changes, so the caller can
    // still send an error frame after a refusal.
    const std::int64_t room = MAX_STREAM_BYTES - (terminal ? 0 : TERMINAL_RESERVE_BYTES);
    if (header.size() > MAX_HEADER_BYTES || total_ + size > room) {
        throw phonetic_core::manipulation::ManipulationError("m08_output_budget");
    }
    total_ += size;
    const auto h = static_cast<std::uint32_t>(header.size());
    // Lowest byte first, as read_u32 expects: a 300-byte header is sent as 2C 01 00 00.
    const char prefix[4] = {static_cast<char>(h & 0xFF), static_cast<char>((h >> 8) & 0xFF),
                            static_cast<char>((h >> 16) & 0xFF), static_cast<char>((h >> 24) & 0xFF)};
    out_(std::string_view(prefix, 4));
    out_(header);
    // A payload of 150,000 bytes goes out as 65,536, 65,536 and 18,928. An empty payload, as in
    // closing frames, sends nothing here.
    for (std::size_t at = 0; at < payload.size(); at += PAYLOAD_PIECE_BYTES) {
        const std::size_t n = std::min(PAYLOAD_PIECE_BYTES, payload.size() - at);
        out_(std::string_view(reinterpret_cast<const char*>(payload.data()) + at, n));
    }
}

void FrameWriter::file(const std::string& name, std::span<const std::uint8_t> payload) {
    ordered_json header;
    header["kind"] = "file";
    header["name"] = name;
    header["size"] = payload.size();
    header["sha256"] = sha256_hex(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    frame(header_text(header), payload, false);
}

void FrameWriter::complete(const std::string& audio_sha256, std::size_t count) {
    ordered_json header;
    header["kind"] = "complete";
    header["audio_sha256"] = audio_sha256;
    header["count"] = count;
    frame(header_text(header), {}, true);
}

void FrameWriter::error(const std::string& code) {
    ordered_json header;
    header["kind"] = "error";
    header["code"] = code;
    frame(header_text(header), {}, true);
}

// ---- Receiver

Receiver::Receiver(ResultFiles& files, std::string audio_sha256, std::size_t write_chunk_bytes)
    : files_(files), expected_(std::move(audio_sha256)), chunk_(write_chunk_bytes) {
    if (chunk_ < 1 || chunk_ > MAX_WRITE_CHUNK) throw io::FormatError("m08_write_chunk_budget");
}

// current_ holds the digest context as a raw pointer, so a receive abandoned in the middle of a
// file frees it here.
Receiver::~Receiver() {
    if (current_ && current_->digest != nullptr) EVP_MD_CTX_free(current_->digest);
}

void Receiver::write(std::span<const std::uint8_t> chunk) {
    // Counted before buffering, so a chunk that passes the limit is refused whole and none of its
    // bytes reach a file.
    total_ += static_cast<std::int64_t>(chunk.size());
    if (total_ > MAX_STREAM_BYTES) throw io::LimitError("m08_output_budget");
    // Drop what was consumed before appending, so the buffer holds at most
    // one write chunk plus one header.
    if (head_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    while (head_ < buffer_.size() && step()) {
    }
}

// Needs a file in progress and `n` no larger than both the buffered bytes and what the file still
// lacks; step guarantees both.
void Receiver::write_piece(std::size_t n) {
    InProgress& f = *current_;
    const std::span<const std::uint8_t> piece(buffer_.data() + head_, n);
    files_.write(f.file.id, f.written, piece);
    EVP_DigestUpdate(f.digest, piece.data(), piece.size());
    f.written += static_cast<std::int64_t>(n);
    head_ += n;
    if (f.written == f.file.size) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(f.digest, digest, &length);
        EVP_MD_CTX_free(f.digest);
        // Cleared before the hash comparison can throw, otherwise the destructor would free the
        // context a second time.
        f.digest = nullptr;
        // The comparison is of text, and hex writes lowercase, so the header's digest must be
        // lowercase too. On a mismatch the file's bytes are already written, but it is neither
        // sealed nor listed in sealed_.
        if (hex(digest, length) != f.file.sha256) refuse("m08_output_hash");
        files_.seal(f.file.id);
        sealed_.push_back(f.file);
        current_.reset();
    }
}

// One step over the buffer; false when more input is needed.
bool Receiver::step() {
    const std::size_t buffered = buffer_.size() - head_;
    // write calls step only while unread bytes remain, so getting here after the closing frame
    // means something followed it.
    if (complete_) refuse("m08_trailing_output");
    if (current_) {
        const auto remaining = static_cast<std::size_t>(current_->file.size - current_->written);
        // With a large chunk size, small arrivals are gathered first: a 1,500,000-byte file with
        // 1,048,576-byte chunks is written as 1,048,576 and then 451,424. At 65,536 or below,
        // whatever has arrived is written at once.
        if (chunk_ > PAYLOAD_PIECE_BYTES && buffered < std::min(remaining, chunk_)) return false;
        write_piece(std::min({buffered, remaining, chunk_}));
        return true;
    }
    if (!header_length_) {
        if (buffered < 4) return false;
        const std::uint32_t h = read_u32(buffer_.data() + head_);
        if (h < 1 || h > MAX_HEADER_BYTES) refuse("m08_output_header");
        header_length_ = h;
        head_ += 4;
        return true;
    }
    if (buffered < *header_length_) return false;
    const std::string text(reinterpret_cast<const char*>(buffer_.data() + head_), *header_length_);
    head_ += *header_length_;
    header_length_.reset();
    // Text that is not JSON fails as a plain parse failure.
    const json header = json::parse(text);
    if (!header.is_object()) refuse("m08_output_header");
    const json kind = header.value("kind", json());
    if (kind == "error") {
        const json code = header.value("code", json());
        throw io::FormatError(code.is_string() ? code.get<std::string>() : "m08_execution_failed");
    }
    if (kind == "complete") {
        // Missing fields read as null and so fail the comparison. seen_ is filled when a file's
        // header arrives, but no closing header is read while a file is in progress, so a metadata
        // name found there belongs to a sealed file.
        if (header.value("audio_sha256", json()) != json(expected_) ||
            header.value("count", json()) != json(sealed_.size()) || !seen_.contains(std::string(METADATA_NAME))) {
            refuse("m08_incomplete_output");
        }
        complete_ = true;
        return true;
    }
    const json name = header.value("name", json());
    const json size = header.value("size", json());
    const json digest = header.value("sha256", json());
    if (kind != "file" || !name.is_string() || !valid_name(name.get<std::string>()) || sealed_.size() >= MAX_FILES ||
        !(size.is_number_integer() || size.is_number_unsigned()) || !digest.is_string()) {
        refuse("m08_invalid_output");
    }
    // Names are compared case-folded, so "A.wav" after "a.wav" is a duplicate. A name that cannot
    // be folded is refused as well.
    const auto folded = case_folded(name.get<std::string>());
    if (!folded || seen_.contains(*folded)) refuse("m08_invalid_output");
    // An unsigned size above INT64_MAX would not fit the signed type; it becomes -1 and fails the
    // range check below.
    const std::int64_t bytes = size.is_number_unsigned() && size.get<std::uint64_t>() > INT64_MAX
                                   ? -1
                                   : size.get<std::int64_t>();
    if (bytes < 1 || bytes > MAX_FILE_BYTES) refuse("m08_invalid_output");
    seen_.insert(*folded);
    InProgress f;
    f.file.name = name.get<std::string>();
    f.file.size = bytes;
    f.file.sha256 = digest.get<std::string>();
    // The output is reserved before the digest context is created, so a failure to reserve leaves
    // no context to free.
    f.file.id = files_.output(f.file.name, bytes);
    f.digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(f.digest, EVP_sha256(), nullptr);
    current_ = std::move(f);
    return true;
}

void Receiver::finish() {
    // Refuses a stream cut inside a length prefix, a header or a payload, and one that ended
    // between frames without its closing frame.
    if (!complete_ || head_ != buffer_.size() || current_ || header_length_) refuse("m08_incomplete_output");
}

}  // namespace zav_worker::m08_stream
