#include "zav_worker/egg_reply_text.h"

#include <cstring>
#include <utility>
#include <vector>

namespace zav_worker::egg_reply_text {

namespace {

std::string plain_dump(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

// Characters that JSON writes and reads as themselves.
bool plain(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

bool long_plain(const Json& j) {
    if (!j.is_string()) return false;
    const auto& s = j.get_ref<const Json::string_t&>();
    return s.size() >= LONG_STRING_CHARS && plain(s);
}

void write(const Json& j, std::string& out) {
    if (long_plain(j)) {
        out += '"';
        out += j.get_ref<const Json::string_t&>();
        out += '"';
        return;
    }
    if (j.is_object() && !j.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : j.items()) {
            if (!first) out += ',';
            first = false;
            out += plain_dump(Json(key));
            out += ':';
            write(value, out);
        }
        out += '}';
        return;
    }
    if (j.is_array() && !j.empty()) {
        // Arrays of numbers are written whole by nlohmann; only arrays that
        // hold a long string are taken apart.
        bool any = false;
        for (const Json& v : j) any = any || long_plain(v) || v.is_object() || v.is_array();
        if (any) {
            out += '[';
            bool first = true;
            for (const Json& v : j) {
                if (!first) out += ',';
                first = false;
                write(v, out);
            }
            out += ']';
            return;
        }
    }
    out += plain_dump(j);
}

// A placeholder's text in the reduced document: a NUL character (which a
// reply never holds unescaped, and whose escape the fast road refuses to
// meet) and the payload's number.
constexpr std::string_view MARK = "\\u0000";

void restore(Json& j, std::vector<std::string>& payloads, std::size_t& restored) {
    if (j.is_string()) {
        auto& s = j.get_ref<Json::string_t&>();
        if (s.empty() || s.front() != '\0') return;
        const std::size_t k = std::stoul(s.substr(1));
        s = std::move(payloads.at(k));
        ++restored;
    } else if (j.is_structured()) {
        for (Json& v : j) restore(v, payloads, restored);
    }
}

}  // namespace

std::string write_reply(const Json& reply) {
    std::string out;
    write(reply, out);
    return out;
}

Json read_reply(std::string_view text) {
    // A text that already holds the placeholder's escape takes the plain road.
    if (text.find(MARK) != std::string_view::npos) return Json::parse(text);
    std::string reduced;
    std::vector<std::string> payloads;
    std::size_t copied = 0;  // text before this is in `reduced`
    std::size_t scan = 0;    // outside any string
    while (true) {
        // Outside strings a quote always opens one.
        const std::size_t open = text.find('"', scan);
        if (open == std::string_view::npos) break;
        std::size_t close = open + 1;
        bool escaped = false;
        while (true) {
            const std::size_t next = text.find_first_of("\"\\", close);
            if (next == std::string_view::npos) return Json::parse(text);  // unterminated: the parser's failure
            if (text[next] == '"') {
                close = next;
                break;
            }
            escaped = true;
            close = next + 2;
        }
        scan = close + 1;
        const std::string_view body = text.substr(open + 1, close - open - 1);
        if (escaped || body.size() < LONG_STRING_CHARS || !plain(body)) continue;
        // Only a value, never a key.
        std::size_t after = scan;
        while (after < text.size() &&
               (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r')) {
            ++after;
        }
        if (after < text.size() && text[after] == ':') continue;
        reduced.append(text.substr(copied, open - copied));
        reduced += '"';
        reduced += MARK;
        reduced += std::to_string(payloads.size());
        reduced += '"';
        payloads.emplace_back(body);
        copied = scan;
    }
    if (payloads.empty()) return Json::parse(text);
    reduced.append(text.substr(copied));
    Json value = Json::parse(reduced);
    std::size_t restored = 0;
    restore(value, payloads, restored);
    if (restored != payloads.size()) return Json::parse(text);
    return value;
}

}  // namespace zav_worker::egg_reply_text
