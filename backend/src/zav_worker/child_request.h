#pragma once
// The request a child of this executable reads: one JSON header line, then
// payloads whose byte counts the header names.
//
//   ChildRequest request(STDIN_FILENO);
//   const HeaderLine line = request.line(8192);
//   Json header = parse_header(line.text);                      // a JSON object
//   const std::int64_t size = header_whole(header, "size", 1, 64'000'000);
//   const std::string wav = request.exact(static_cast<std::size_t>(size));
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_worker/native/descriptors.h"

namespace zav_worker {

// The block size of a child's answer on its output channel.
inline constexpr std::size_t CHILD_WRITE_BLOCK_BYTES = 65'536;

// Writes a child's whole answer to the output channel at `path` (opened
// for writing, never created), block by block; std::system_error when the
// channel cannot be opened, written or closed.
void write_child_output(const std::string& path, std::string_view bytes);

struct HeaderLine {
    bool ended = false;      // the input ended before a line feed (or at once)
    bool terminated = false;  // the text ends with its line feed
    std::string text;         // what was read, the line feed included
};

// A header line parsed as a JSON object; std::invalid_argument otherwise.
nlohmann::ordered_json parse_header(std::string_view line);

// The header member `key`: a JSON whole number (not a truth value, not
// written with a fraction) from `low` to `high`; std::invalid_argument
// when it is missing or out of range.
std::int64_t header_whole(const nlohmann::ordered_json& header, std::string_view key, std::int64_t low,
                          std::int64_t high);

class ChildRequest {
public:
    // Reads from `fd`, which the caller keeps open.
    explicit ChildRequest(int fd) : lines_(fd) {}

    // The next line of at most `max_bytes` bytes (its line feed included;
    // without one within them, the first `max_bytes` bytes).
    HeaderLine line(std::size_t max_bytes);
    // Exactly `n` further bytes; std::invalid_argument when the input ends first.
    std::string exact(std::size_t n);
    // Whether the input has ended (reads at most one more byte to know).
    bool at_end();

private:
    native::LineReader lines_;
};

}  // namespace zav_worker
