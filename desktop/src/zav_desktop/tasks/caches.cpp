// The settings' cache operations: the current cache location, the former
// cache locations, opening either in the file manager and cleaning a former
// one after the user confirmed it.
#include "zav_desktop/cache_location.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/legacy_cache.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

#include <algorithm>
#include <initializer_list>

namespace zav_desktop {

using Json = nlohmann::json;

namespace {

inline constexpr std::string_view UNSUPPORTED_CLEAN_REQUEST = "不支持的缓存清理请求。";

// Members other than `op` and the given ones are refused.
void only_members(const Json& envelope, std::initializer_list<std::string_view> names, std::string_view refusal) {
    for (const auto& item : envelope.items()) {
        if (item.key() == "op") continue;
        if (std::find(names.begin(), names.end(), item.key()) == names.end()) throw FileAccessError(std::string(refusal));
    }
}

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

Json TaskBridge::op_open_cache_directory(const Json& envelope) {
    only_members(envelope, {"purpose"}, UNSUPPORTED_REQUEST);
    const Json purpose = envelope.value("purpose", Json("current"));
    if (purpose != "current" && purpose != "legacy") throw FileAccessError(std::string(UNSUPPORTED_REQUEST));
    return as_file_access(
        [&] { return Json::parse(open_cache_directory(purpose == "legacy", open_in_file_manager).dump()); });
}

Json TaskBridge::op_open_cache_candidate(const Json& envelope) {
    only_members(envelope, {"id"}, UNSUPPORTED_REQUEST);
    if (!envelope.contains("id") || !envelope["id"].is_string()) throw FileAccessError(std::string(UNSUPPORTED_REQUEST));
    return as_file_access(
        [&] { return Json::parse(open_candidate(envelope["id"].get<std::string>(), open_in_file_manager).dump()); });
}

}  // namespace zav_desktop
