#pragma once
// The desktop transport of pitch manipulation: the task bridge hands every
// envelope whose `op` begins with "m08_" to its one M08Bridge.
//
//   M08Bridge m08(tasks, provider, service);
//   Json source = m08.invoke({{"op", "m08_source"}, {"id", file_id}});      // {asset_id, sha256}
//   Json job = m08.invoke({{"op", "m08_call"}, {"action", "create"},
//                          {"body", {{"project_id", PROJECT}, {"idempotency_key", "k1"},
//                                    {"audio", source}, {"config", {{"action", "preview"}}}}}});
//
// `m08_source` registers a granted recording with the local service (its
// bytes checked against the page's `sha256` when given); `m08_call` forwards
// one managed-result call ("list", "create", "save", "history", "remove",
// "rename") whose body must name this workspace's project. Refusals are
// FileAccessError with the catalogue's texts.
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {

class TaskBridge;

// Catalogue keys of the refusals.
inline constexpr std::string_view M08_UNAVAILABLE = "errors.speedPitch.operationUnavailable";
inline constexpr std::string_view M08_PROJECT_MISMATCH = "errors.speedPitch.projectMismatch";
inline constexpr std::string_view M08_SOURCE_CHANGED = "errors.speedPitch.sourceChanged";
inline constexpr std::string_view M08_RESULT_UNAVAILABLE = "errors.m08.resultUnavailable";

class M08Bridge {
public:
    M08Bridge(TaskBridge& bridge, FileProvider& provider, LocalService& service);
    M08Bridge(const M08Bridge&) = delete;
    M08Bridge& operator=(const M08Bridge&) = delete;

    // Runs one "m08_" envelope; any other `op` is refused as M08_UNAVAILABLE.
    nlohmann::json invoke(const nlohmann::json& envelope);

private:
    nlohmann::json source(const nlohmann::json& envelope);
    nlohmann::json call(const nlohmann::json& envelope);

    TaskBridge& bridge_;
    FileProvider& provider_;
    LocalService& service_;
};

}  // namespace zav_desktop
