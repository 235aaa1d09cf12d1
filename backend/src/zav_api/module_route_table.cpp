// The lookup in the module route table, apart from the routes' handlers, so
// that the request boundary (and the HTTP fuzz target) can find a row's
// bounds without the worker the handlers call.
#include <string_view>

#include "zav_api/http/router.h"
#include "zav_api/module_routes.h"

namespace zav_api {

namespace {

bool segments_match(std::string_view pattern, std::string_view path) {
    const auto want = http::path_segments(pattern);
    const auto have = http::path_segments(path);
    if (want.size() != have.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const bool parameter = want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}';
        if (!parameter && want[i] != have[i]) return false;
    }
    return true;
}

}  // namespace

const ModuleRoute* find_module_route(std::string_view method, std::string_view path) {
    if (!path.starts_with(JOBS_PREFIX)) return nullptr;
    const std::string_view tail = path.substr(JOBS_PREFIX.size());
    for (const auto* rows : {MODULE_ROUTES.data(), PENDING_MODULE_ROUTES.data()}) {
        const std::size_t count = rows == MODULE_ROUTES.data() ? MODULE_ROUTES.size() : PENDING_MODULE_ROUTES.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (rows[i].method == method && segments_match(rows[i].path, tail)) return &rows[i];
        }
    }
    return nullptr;
}

}  // namespace zav_api
