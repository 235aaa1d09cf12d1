/*
 * Gives routes their view of a request and builds their replies. The request target is split once
 * into views, while headers and query parameters are searched on each lookup. A body travels from
 * the connection through `read_piece` into `buffer_all`, which stores it whole; the JSON getters
 * parse only that stored copy, so buffering has to come first. Parsing checks encoding and nesting
 * before it builds a value, and takes long Base64 strings around the parser. `PendingWork` lets a
 * coroutine on the loop wait for work that ends on the thread pool.
 */
#include "zav_api/http/message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/string.hpp>

#include "zav_contracts/json_text.h"

namespace zav_api::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// Gives -1 for a character that is no hex digit, which `percent_decode` takes as a broken escape;
// 'b' gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The deepest nesting of the text's arrays and objects, counted outside
// strings, stopping once it passes `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    // The text `[{"a":"[["}]` has depth 2, as the brackets inside the string do not count.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so that `\"` does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // At this point the result is `limit` + 1, enough for the caller's comparison without
            // scanning the rest.
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer without an opener is ignored, which keeps the unsigned count from wrapping;
            // the parser rejects such text later.
            --depth;
        }
    }
    return deepest;
}

}  // namespace

void Response::set_header(std::string_view name, std::string_view value) {
    // Names match in any case, so setting "etag" also removes "ETag"; the new line goes to the end
    // of the list.
    std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
    headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

Response Response::json(int status, const Json& value) {
    Response r;
    r.status = status;
    r.body = zav_worker::write_json(value, zav_worker::COMPACT_JSON);
    return r;
}

Response Response::detail(int status, std::string_view code) {
    Json body = Json::object();
    body["detail"] = code;
    return json(status, body);
}

Response Response::bytes(std::string bytes) {
    Response r;
    r.content_type = BYTES_MEDIA_TYPE;
    r.body = std::move(bytes);
    return r;
}

Response Response::streamed(int status, std::uint64_t length, BodyStream stream) {
    Response r;
    r.status = status;
    r.content_type = BYTES_MEDIA_TYPE;
    r.stream = std::move(stream);
    r.stream_length = length;
    return r;
}

// Works on bytes: "%41" gives 4 * 16 + 1 = 65, an "A". The result may hold NUL or bytes that are
// not UTF-8, as neither is checked here.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // Both digits must lie inside the text: in "a%4" the sign is at 1, and 1 + 2 reaches
            // the size of 3.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

// Long strings of Base64 text (the pictures of feedback bodies) are lifted
// out of the text before it is parsed and put back afterwards: the parser
// takes a string's characters one at a time, which over megabytes of Base64
// is most of a body's parse. A lifted string stands in the text as a short
// string that begins with NUL, which no parsed string of a body can begin
// with unless the body spells NUL as an escape, and then nothing is lifted.
constexpr std::size_t LIFTED_STRING_MIN = 4096;

constexpr std::array<bool, 256> BASE64_CHARACTERS = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) {
        // The cast keeps the index within 0 to 255 where plain `char` is signed.
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool base64_char(unsigned char c) { return BASE64_CHARACTERS[c]; }

// The text with its long Base64 values replaced, and the lifted strings in
// order; an empty list when nothing was lifted (the text is then not copied).
std::pair<std::string, std::vector<std::string_view>> lift_long_strings(std::string_view text) {
    std::pair<std::string, std::vector<std::string_view>> out;
    // The search covers the whole text and may also hit an escaped backslash followed by "u0000";
    // that only forgoes the shortcut, and the text is parsed as it stands.
    if (text.size() < LIFTED_STRING_MIN || text.find("\\u0000") != std::string_view::npos) return out;
    // Everything before this position is already in the new text or has been lifted out.
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && base64_char(static_cast<unsigned char>(text[end]))) ++end;
        if (end < text.size() && text[end] == '"' && end - i - 1 >= LIFTED_STRING_MIN) {
            std::size_t next = end + 1;
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' ||
                                          text[next] == '\r')) {
                ++next;
            }
            // A member's name stays in place.
            if (next >= text.size() || text[next] != ':') {
                out.first.append(text.substr(copied, i - copied));
                out.first += "\"\\u0000" + std::to_string(out.second.size()) + "\"";
                // A view into `text`, which therefore has to outlive the call to `put_back`.
                out.second.push_back(text.substr(i + 1, end - i - 1));
                copied = end + 1;
            }
            i = end + 1;
            continue;
        }
        // Any other string: to its closing quote, over escapes.
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        i = end + 1;
    }
    if (!out.second.empty()) out.first.append(text.substr(std::min(copied, text.size())));
    return out;
}

// Walks the parsed value and swaps each placeholder for a copy of its lifted string. The recursion
// is bounded because `parse_body_text` has already refused text nested deeper than the limit.
template <typename Value>
void put_back(Value& value, const std::vector<std::string_view>& lifted) {
    if (value.is_string()) {
        const auto& text = value.template get_ref<const std::string&>();
        if (!text.empty() && text.front() == '\0') {
            std::size_t index = 0;
            // Reads the index after the leading NUL, before the assignment below replaces the
            // string that `text` refers to.
            std::from_chars(text.data() + 1, text.data() + text.size(), index);
            value = std::string(lifted.at(index));
        }
    } else if (value.is_structured()) {
        for (auto& item : value) put_back(item, lifted);
    }
}

template <typename Value>
std::optional<Value> parse_body_text(std::string_view text) {
    if (text.empty() || !zav_worker::utf8_length(text)) return std::nullopt;
    // Comes before the parse, so that deeply nested text is refused without building a value from
    // it.
    if (nesting_depth(text, MAX_REQUEST_JSON_DEPTH) > MAX_REQUEST_JSON_DEPTH) return std::nullopt;
    const auto [skeleton, lifted] = lift_long_strings(text);
    // With nothing lifted the skeleton is empty, so the original text is parsed.
    const std::string_view parsed = lifted.empty() ? text : std::string_view(skeleton);
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
    Value value = Value::parse(parsed.begin(), parsed.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    if (!lifted.empty()) put_back(value, lifted);
    return value;
}

}  // namespace

std::optional<Json> parse_request_json(std::string_view text) { return parse_body_text<Json>(text); }

std::optional<nlohmann::json> parse_unordered_request_json(std::string_view text) {
    return parse_body_text<nlohmann::json>(text);
}

// Uses the timer as a signal, not a clock: it is set to a time that never comes, and `finish`
// wakes the waiter by cancelling it. The cancellation therefore arrives as an error, which is
// ignored.
asio::awaitable<void> PendingWork::wait() {
    // Cancelling wakes only a wait that has already begun, so work that ended earlier has to be
    // seen here or the route would sleep forever.
    if (!done_) {
        timer_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (failure_) std::rethrow_exception(failure_);
}

// Has to run on the loop, as `done_` and `failure_` have no lock; `start_blocking` posts it there
// from the pool.
void PendingWork::finish(std::exception_ptr failure) {
    done_ = true;
    failure_ = std::move(failure);
    timer_.cancel();
}

// `path_` and `query_` are views into `head`, which is held by reference and must outlive the
// request. "/a?b=1" splits into "/a" and "b=1"; without a "?" the query stays empty.
Request::Request(const Head& head, BodySource* body, asio::thread_pool* pool)
    : head_(head), body_(body), pool_(pool) {
    const std::string_view target(head_.target().data(), head_.target().size());
    const auto mark = target.find('?');
    path_ = target.substr(0, mark);
    if (mark != std::string_view::npos) query_ = target.substr(mark + 1);
}

std::string_view Request::method_text() const {
    const auto text = head_.method_string();
    return {text.data(), text.size()};
}

// Repeated headers stay separate, which lets `declared_length` and `check_json_type` turn down
// duplicates. The views point into the head.
std::vector<std::string_view> Request::header_values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& field : head_) {
        const auto key = field.name_string();
        if (same_name({key.data(), key.size()}, name)) {
            values.emplace_back(field.value().data(), field.value().size());
        }
    }
    return values;
}

std::optional<std::uint64_t> Request::declared_length() const {
    const auto values = header_values("Content-Length");
    if (values.size() != 1) return std::nullopt;
    std::uint64_t length = 0;
    const auto text = values.front();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The number must fill the whole value: "12x" stops early, while "+5", an empty value and one
    // too large for 64 bits set `ec`.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

// For "a=1&b&a=2", "a" gives "1" and "b", having no "=", gives an empty string. Names are compared
// after decoding, so "%61=1" also matches "a".
std::optional<std::string> Request::query(std::string_view name) const {
    std::string_view rest = query_;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        const auto key = percent_decode(pair.substr(0, eq));
        // A name with a broken escape is passed over, but a broken value in the first match ends
        // the search with nothing, as if the parameter were absent.
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string();
        return percent_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
    // Lets an unknown name return a reference that stays valid; callers cannot tell it from a
    // parameter that is empty.
    static const std::string empty;
    const auto it = params_.find(name);
    return it == params_.end() ? empty : it->second;
}

// `max_bytes` must be above zero, since an empty buffer can never yield a piece. A read of 0 bytes
// is not taken as the end by itself: `finished` is asked again first.
asio::awaitable<std::optional<std::string>> Request::read_piece(std::size_t max_bytes) {
    if (body_ == nullptr) co_return std::nullopt;
    std::string piece(max_bytes, '\0');
    for (;;) {
        if (body_->finished()) co_return std::nullopt;
        const std::size_t n = co_await body_->read_some(piece.data(), piece.size());
        if (n > 0) {
            piece.resize(n);
            co_return piece;
        }
    }
}

asio::awaitable<std::string> Request::read_all(std::uint64_t limit, std::string_view code) {
    co_await buffer_all(limit, code);
    // Returns a copy, because the buffered body stays in place for the JSON getters.
    co_return *buffered_;
}

asio::awaitable<void> Request::buffer_all(std::uint64_t limit, std::string_view code) {
    // A body buffered earlier is kept as it is, and `limit` is not applied to it.
    if (buffered_) co_return;
    const auto declared = declared_length();
    if (declared && *declared > limit) throw HttpError(413, std::string(code));
    std::string body;
    // A declared length (already within the limit) is taken in one allocation.
    if (declared) body.reserve(static_cast<std::size_t>(*declared));
    while (auto piece = co_await read_piece(BUFFERED_READ_BYTES)) {
        // Counts the bytes that really arrive, as a chunked body declares no length. The check
        // precedes the append, so the kept body never exceeds `limit`.
        if (body.size() + piece->size() > limit) throw HttpError(413, std::string(code));
        body += *piece;
    }
    // Set only once the whole body is in; after a failure it stays unset and the pieces read so
    // far are gone. A request without a body ends up with an empty string, which the JSON getters
    // refuse.
    buffered_ = std::move(body);
}

Json Request::json_body() const {
    // Also ensures that `buffered_` holds a value, which the next line dereferences.
    check_json_type();
    auto value = parse_request_json(*buffered_);
    if (!value) throw HttpError(422, "invalid_request");
    return std::move(*value);
}

nlohmann::json Request::unordered_json_body() const {
    check_json_type();
    auto value = parse_unordered_request_json(*buffered_);
    if (!value) throw HttpError(422, "invalid_request");
    return std::move(*value);
}

// A missing Content-Type is accepted, more than one is not. "Application/JSON ; charset=utf-8" is
// cut at ";", lowercased and trimmed to "application/json"; "application/problem+json" passes too,
// while "text/json" is refused.
void Request::check_json_type() const {
    const auto types = header_values("Content-Type");
    if (types.size() > 1) throw HttpError(422, "invalid_request");
    if (types.size() == 1) {
        std::string media(types.front().substr(0, types.front().find(';')));
        std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
        while (!media.empty() && media.back() == ' ') media.pop_back();
        const bool json = media == "application/json" ||
                          (media.starts_with("application/") && media.ends_with("+json"));
        if (!json) throw HttpError(422, "invalid_request");
    }
    if (!buffered_) throw HttpError(422, "invalid_request");
}

}  // namespace zav_api::http
