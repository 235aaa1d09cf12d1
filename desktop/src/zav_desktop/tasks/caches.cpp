// The settings' cache operations: the current cache location, the former
// cache locations and cleaning one of them after the user confirmed it.
#include "zav_desktop/legacy_cache.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using Json = nlohmann::json;

namespace {

inline constexpr std::string_view UNSUPPORTED_CLEAN_REQUEST = "不支持的缓存清理请求。";

template <typename F>
Json as_file_access(F&& action) {
    try {
        return action();
    } catch (const FileAccessError&) {
        throw;
    } catch (const std::exception& failure) {
        throw FileAccessError(failure.what());
    }
}

}  // namespace

Json TaskBridge::op_cache_location(const Json&) {
    return as_file_access([] { return Json::parse(cache_location().dump()); });
}

Json TaskBridge::op_cache_candidates(const Json&) {
    return as_file_access([] { return Json::parse(inspect_candidates().dump()); });
}

Json TaskBridge::op_clean_cache_candidate(const Json& envelope) {
    for (const auto& [key, value] : envelope.items()) {
        if (key != "id" && key != "confirmed" && key != "op") throw FileAccessError(std::string(UNSUPPORTED_CLEAN_REQUEST));
    }
    if (!envelope.contains("id") || !envelope["id"].is_string() || !envelope.contains("confirmed")) {
        throw FileAccessError(std::string(UNSUPPORTED_CLEAN_REQUEST));
    }
    return as_file_access([&] {
        return Json::parse(clean_candidate(envelope["id"].get<std::string>(), envelope["confirmed"]).dump());
    });
}

}  // namespace zav_desktop
