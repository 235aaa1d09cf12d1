#include "zav_api/http/router.h"

namespace zav_api::http {

std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

void Router::add(beast::http::verb method, std::string_view pattern, Route route) {
    Entry entry{method, std::string(pattern), {}, std::move(route)};
    for (auto segment : path_segments(pattern)) entry.segments.emplace_back(segment);
    entries_.push_back(std::move(entry));
}

Router::Match Router::match(beast::http::verb method, std::string_view path) const {
    Match result;
    const auto segments = path_segments(path);
    for (const auto& entry : entries_) {
        if (entry.segments.size() != segments.size()) continue;
        std::map<std::string, std::string, std::less<>> params;
        bool fits = true;
        for (std::size_t i = 0; i < segments.size() && fits; ++i) {
            const std::string& want = entry.segments[i];
            if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
                params.emplace(want.substr(1, want.size() - 2), std::string(segments[i]));
            } else {
                fits = want == segments[i];
            }
        }
        if (!fits) continue;
        if (entry.method != method) {
            result.path_known = true;
            continue;
        }
        result.route = &entry.route;
        result.params = std::move(params);
        return result;
    }
    return result;
}

std::vector<std::string> Router::table() const {
    std::vector<std::string> rows;
    for (const auto& entry : entries_) {
        const auto name = beast::http::to_string(entry.method);
        rows.push_back(std::string(name.data(), name.size()) + " " + entry.pattern);
    }
    return rows;
}

}  // namespace zav_api::http
