#include "zav_api/http/query_values.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zav_api::http {

namespace {

HttpError invalid_request() { return HttpError(422, "invalid_request"); }

}  // namespace

std::int64_t whole_query(const Request& request, std::string_view name, std::int64_t low, std::int64_t high,
                         std::optional<std::int64_t> fallback) {
    const auto text = request.query(name);
    if (!text) {
        if (fallback) return *fallback;
        throw invalid_request();
    }
    const char* begin = text->data();
    const char* end = begin + text->size();
    if (begin != end && *begin == '+') ++begin;
    std::int64_t value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    if (begin == end || ec != std::errc() || stop != end || value < low || value > high) throw invalid_request();
    return value;
}

double number_query(const Request& request, std::string_view name, double bound, bool above) {
    const auto text = request.query(name);
    if (!text || text->empty()) throw invalid_request();
    const char* begin = text->data();
    const char* end = begin + text->size();
    if (*begin == '+') ++begin;
    double value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    if (begin == end || ec != std::errc() || stop != end || !std::isfinite(value)) throw invalid_request();
    if (above ? !(value > bound) : !(value >= bound)) throw invalid_request();
    return value;
}

}  // namespace zav_api::http
