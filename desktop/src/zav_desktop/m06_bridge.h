#pragma once
// The native side of the page's Klatt synthesis: the page's complete
// parameter table and, for extraction, a granted WAV file registered as
// inputs of the local task service, and the synthesis job submitted under
// the fixed local project. No science runs here and nothing is written
// locally.
//
//   M06Bridge bridge(task_bridge, provider, service);
//   Json table = bridge.invoke({{"op", "m06_parameters"}, {"text", csv}});          // {asset_id, sha256}
//   Json audio = bridge.invoke({{"op", "m06_source"}, {"id", file_id}});            // {asset_id, sha256}
//   Json job = bridge.invoke({{"op", "m06_create"}, {"body", request}});            // the job's view
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {

class TaskBridge;

inline constexpr std::size_t M06_MAX_PARAMETER_BYTES = 2'000'000;
inline constexpr std::size_t M06_MAX_SOURCE_BYTES = 8'000'000;
inline constexpr std::string_view M06_PARAMETERS_NAME = "m06-parameters.csv";

inline constexpr std::string_view M06_PARAMETER_SIZE = "errors.m06.parameterSize";
inline constexpr std::string_view M06_UNAVAILABLE = "errors.acousticSynthesis.unavailableOperation";
inline constexpr std::string_view M06_WAV_SIZE = "errors.acousticSynthesis.wavSizeLimit";
inline constexpr std::string_view M06_SOURCE_CHANGED = "errors.acousticSynthesis.sourceChanged";
inline constexpr std::string_view M06_PROJECT_MISMATCH = "errors.speedPitch.projectMismatch";

class M06Bridge {
public:
    M06Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service);

    // Dispatches one envelope whose `op` begins with "m06_".
    nlohmann::json invoke(const nlohmann::json& envelope);

private:
    nlohmann::json parameters(const nlohmann::json& envelope);
    nlohmann::json source(const nlohmann::json& envelope);
    nlohmann::json create(const nlohmann::json& envelope);

    TaskBridge& tasks_;
    FileProvider& provider_;
    LocalService& service_;
};

}  // namespace zav_desktop
