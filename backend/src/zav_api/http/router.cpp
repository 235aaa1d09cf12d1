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

namespace {

bool is_parameter(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "get" and the path's words joined by "_": GET /api/v1/jobs/{job_id} gives
// "get_api_v1_jobs_job_id".
std::string derived_operation_id(beast::http::verb method, const std::vector<std::string>& segments) {
    const auto verb = beast::http::to_string(method);
    std::string id;
    for (const char c : verb) id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    for (const std::string& segment : segments) {
        if (segment.empty()) continue;
        id.push_back('_');
        for (const char c : segment) {
            const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (word) id.push_back(c);
            else if (c != '{' && c != '}') id.push_back('_');
        }
    }
    return id;
}

}  // namespace

void Router::add(beast::http::verb method, std::string_view pattern, Route route, RouteInfo info) {
    Entry entry{method, std::string(pattern), {}, std::move(route), std::move(info)};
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
            if (is_parameter(want)) {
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

std::vector<Router::Described> Router::describe() const {
    std::vector<Described> routes;
    for (const auto& entry : entries_) {
        Described described{entry.method, entry.pattern, {}, entry.info};
        for (const std::string& segment : entry.segments) {
            if (is_parameter(segment)) described.path_params.push_back(segment.substr(1, segment.size() - 2));
        }
        if (described.info.operation_id.empty()) {
            described.info.operation_id = derived_operation_id(entry.method, entry.segments);
        }
        routes.push_back(std::move(described));
    }
    return routes;
}

}  // namespace zav_api::http
