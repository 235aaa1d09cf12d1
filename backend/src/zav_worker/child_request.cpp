#include "zav_worker/child_request.h"

#include <stdexcept>

namespace zav_worker {

nlohmann::ordered_json parse_header(std::string_view line) {
    nlohmann::ordered_json header = nlohmann::ordered_json::parse(line, nullptr, false);
    if (header.is_discarded() || !header.is_object()) throw std::invalid_argument("header is not a JSON object");
    return header;
}

std::int64_t header_whole(const nlohmann::ordered_json& header, std::string_view key, std::int64_t low,
                          std::int64_t high) {
    const auto found = header.find(key);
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

bool ChildRequest::at_end() {
    const native::LineRead r = lines_.read_line(1);
    return r.text.empty();
}

}  // namespace zav_worker
