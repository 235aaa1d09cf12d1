/*
 * Reads a child's request from a stream of header lines and payload bytes, checks header members,
 * and writes the child's output. line, exact and at_end all draw on lines_, so calls must follow
 * the order of the input. Malformed headers and short payloads raise std::invalid_argument,
 * failures to open or close the output std::system_error.
 */
#include "zav_worker/child_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zav_worker {

void write_child_output(const std::string& path, std::string_view bytes) {
    // Without O_CREAT or O_TRUNC the path must already exist, and opening it does not clear
    // earlier content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "output open");
    try {
        for (std::size_t at = 0; at < bytes.size(); at += CHILD_WRITE_BLOCK_BYTES) {
            native::write_all(fd, bytes.substr(at, CHILD_WRITE_BLOCK_BYTES));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    // EINTR is accepted and close is not repeated, since the descriptor may already be released.
    if (::close(fd) != 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "output close");
}

nlohmann::ordered_json parse_header(std::string_view line) {
    nlohmann::ordered_json header = nlohmann::ordered_json::parse(line, nullptr, false);
    if (header.is_discarded() || !header.is_object()) throw std::invalid_argument("header is not a JSON object");
    return header;
}

std::int64_t header_whole(const nlohmann::ordered_json& header, std::string_view key, std::int64_t low,
                          std::int64_t high) {
    const auto found = header.find(key);
    // A number written as 10.0 is refused here, as is true. Both bounds are inclusive: with low 1
    // and high 10, 10 passes and 11 is out of range.
    if (found == header.end() || !found->is_number_integer()) {
        throw std::invalid_argument("header member " + std::string(key) + " is not a whole number");
    }
    const std::int64_t value = found->get<std::int64_t>();
    if (value < low || value > high) throw std::invalid_argument("header member " + std::string(key) + " out of range");
    return value;
}

HeaderLine ChildRequest::line(std::size_t max_bytes) {
    native::LineRead read = lines_.read_line(max_bytes);
    HeaderLine out;
    out.ended = read.kind == native::LineRead::Kind::end;
    out.terminated = !read.text.empty() && read.text.back() == '\n';
    out.text = std::move(read.text);
    return out;
}

std::string ChildRequest::exact(std::size_t n) {
    std::string out = lines_.read_exact(n);
    if (out.size() != n) throw std::invalid_argument("input ended before its payload");
    return out;
}

// Tests by reading, so it belongs after the last payload.
bool ChildRequest::at_end() {
    const native::LineRead r = lines_.read_line(1);
    return r.text.empty();
}

}  // namespace zav_worker
