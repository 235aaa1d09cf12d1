#pragma once
// The service's route table: method and path pattern to a route. A pattern
// is a path whose segments are fixed words or "{name}" (any one segment,
// handed to the route as a path parameter). Routes are matched in the order
// they were added, so a fixed word added before a "{name}" in the same place
// is never taken for a parameter.
//
//     Router router;
//     router.add(verb::get, "/api/v1/jobs/local-storage", status_route);
//     router.add(verb::get, "/api/v1/jobs/{job_id}", get_job);
//     auto match = router.match(verb::get, "/api/v1/jobs/4b1e...");
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zav_api/http/message.h"

namespace zav_api::http {

using Route = std::function<asio::awaitable<Response>(Request&)>;

class Router {
public:
    void add(beast::http::verb method, std::string_view pattern, Route route);

    struct Match {
        const Route* route = nullptr;  // null when nothing matched
        bool path_known = false;       // some route has this path under another method
        std::map<std::string, std::string, std::less<>> params;
    };
    Match match(beast::http::verb method, std::string_view path) const;

    // "METHOD pattern" of every route, in order.
    std::vector<std::string> table() const;

private:
    struct Entry {
        beast::http::verb method;
        std::string pattern;
        std::vector<std::string> segments;
        Route route;
    };
    std::vector<Entry> entries_;
};

// The segments of a path between its slashes ("/a/b/" gives "a", "b", "").
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace zav_api::http
