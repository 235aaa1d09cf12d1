#pragma once
// The native side of the page's phonology operations: a table registered
// with the local task service, phonology jobs created under the fixed local
// project, and the three documents of a finished export saved into a
// granted output folder as one verified set that never overwrites anything.
//
//   M14Bridge bridge(task_bridge, provider, service);
//   bridge.invoke({{"op", "m14_import"}, {"base64", ...}, {"name", "表.xlsx"}});   // {asset_id, sha256, name}
//   bridge.invoke({{"op", "m14_create"}, {"body", request}});                        // the job's view
//   bridge.invoke({{"op", "m14_save"}, {"job", id}, {"directory", grant}});          // {count 3, saved}
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {

class TaskBridge;

// The Base64 length of 2,000,000 bytes.
inline constexpr std::size_t M14_MAX_BASE64_CHARS = 2'666'668;
inline constexpr std::string_view M14_OPERATION = "phonology_induction";

inline constexpr std::string_view M14_UNAVAILABLE = "errors.phonology.operationUnavailable";
inline constexpr std::string_view M14_FILE_TOO_LARGE = "errors.phonology.fileSizeLimit";
inline constexpr std::string_view M14_PROJECT_MISMATCH = "errors.speedPitch.projectMismatch";
inline constexpr std::string_view M14_SELECT_OUTPUT = "errors.lips.selectOutputDirectory";
inline constexpr std::string_view M14_RESULT_UNAVAILABLE = "errors.phonology.resultUnavailable";
inline constexpr std::string_view M14_INCOMPLETE = "errors.phonology.threeResultsIncomplete";
inline constexpr std::string_view M14_OUTPUT_CONFLICT = "errors.phonology.outputConflict";
inline constexpr std::string_view M14_SAVE_VERIFY_FAILED = "errors.phonology.saveVerifyFailed";

// Strict standard Base64 (padding required where due); nothing on a
// character outside the alphabet.
std::optional<std::string> decode_base64_strict(std::string_view text);

class M14Bridge {
public:
    M14Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service);

    // Dispatches one envelope whose `op` begins with "m14_".
    nlohmann::json invoke(const nlohmann::json& envelope);
    // Saves the three documents of a succeeded export job into the granted
    // output folder `directory`.
    nlohmann::json save(const std::string& job_id, const std::string& directory);

private:
    nlohmann::json import_table(const nlohmann::json& envelope);
    nlohmann::json create(const nlohmann::json& envelope);

    TaskBridge& tasks_;
    FileProvider& provider_;
    LocalService& service_;
};

}  // namespace zav_desktop
