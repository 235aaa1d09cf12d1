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

namespace zav_api {
class WireModel;
}

namespace zav_api::http {

// What the API description says of a route beyond its method and path.
struct RouteInfo {
    // Empty: derived from the method and the path ("get_api_v1_jobs_job_id").
    std::string operation_id{};
    // The model of a successful reply, or none.
    const WireModel* reply = nullptr;
    // Left out of the API description (the description's own route).
    bool hidden = false;
};

using Route = std::function<asio::awaitable<Response>(Request&)>;

class Router {
public:
    void add(beast::http::verb method, std::string_view pattern, Route route, RouteInfo info = {});

    struct Match {
        const Route* route = nullptr;  // null when nothing matched
        bool path_known = false;       // some route has this path under another method
        std::map<std::string, std::string, std::less<>> params;
    };
    Match match(beast::http::verb method, std::string_view path) const;

    // "METHOD pattern" of every route, in order.
    std::vector<std::string> table() const;

    // Every route as the API description lists it, in order.
    struct Described {
        beast::http::verb method;
        std::string pattern;
        std::vector<std::string> path_params;  // the "{name}" segments, in order
        RouteInfo info;                         // operation_id always filled in
    };
    std::vector<Described> describe() const;

private:
    struct Entry {
        beast::http::verb method;
        std::string pattern;
        std::vector<std::string> segments;
        Route route;
        RouteInfo info;
    };
    std::vector<Entry> entries_;
};

// The segments of a path between its slashes ("/a/b/" gives "a", "b", "").
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace zav_api::http
