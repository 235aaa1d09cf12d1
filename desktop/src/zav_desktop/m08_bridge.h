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
// "rename") whose body must name this workspace's project; `m08_export`
// writes one finished WAV result into a granted output folder, never over
// another file. Refusals are FileAccessError with the catalogue's texts.
//
// The bridge follows the copies it exported in this window: a later remove
// or rename of their result through `m08_call` is carried over to them, and
// a copy changed outside (another file there, or other bytes) stops every
// such call before the service is asked.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_access.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {

class TaskBridge;

// Catalogue keys of the refusals.
inline constexpr std::string_view M08_UNAVAILABLE = "errors.speedPitch.operationUnavailable";
inline constexpr std::string_view M08_PROJECT_MISMATCH = "errors.speedPitch.projectMismatch";
inline constexpr std::string_view M08_SOURCE_CHANGED = "errors.speedPitch.sourceChanged";
inline constexpr std::string_view M08_RESULT_UNAVAILABLE = "errors.m08.resultUnavailable";
inline constexpr std::string_view M08_EXTERNALLY_MODIFIED = "errors.speedPitch.externallyModified";
inline constexpr std::string_view M08_OUTPUT_GRANT_REQUIRED = "errors.speedPitch.outputGrantRequired";
inline constexpr std::string_view M08_RESULT_INCOMPLETE = "errors.speedPitch.resultIncomplete";
inline constexpr std::string_view M08_RESULT_NAME_INVALID = "errors.speedPitch.resultNameInvalid";
inline constexpr std::string_view M08_NUMBER_UNAVAILABLE = "errors.speedPitch.resultNumberUnavailable";
inline constexpr std::string_view M08_FILENAME_INVALID = "errors.speedPitch.filenameInvalid";
inline constexpr std::string_view M08_FILENAME_CONFLICT = "errors.speedPitch.filenameConflict";
inline constexpr std::string_view M08_COPY_FAILED = "errors.speedPitch.exportCopyFailed";
inline constexpr std::string_view M08_FILENAME_EXISTS = "errors.speedPitch.resultFilenameExists";

// Export names: at most this many characters; a sequence number 1 to 256
// before a direct export's name; tries before giving up on a free name; a
// direct export's renamed stem stays within this many characters with its
// " (n).wav" suffix; a renamed copy's new name at most this many.
inline constexpr std::size_t M08_MAX_EXPORT_NAME_CHARS = 184;
inline constexpr int M08_MAX_SEQUENCE = 256;
inline constexpr int M08_EXPORT_TRIES = 10'000;
inline constexpr std::size_t M08_DIRECT_NAME_CHARS = 180;
inline constexpr std::size_t M08_MAX_RENAME_CHARS = 180;

class M08Bridge {
public:
    M08Bridge(TaskBridge& bridge, FileProvider& provider, LocalService& service);
    M08Bridge(const M08Bridge&) = delete;
    M08Bridge& operator=(const M08Bridge&) = delete;

    // Runs one "m08_" envelope; any other `op` is refused as M08_UNAVAILABLE.
    nlohmann::json invoke(const nlohmann::json& envelope);

private:
    // One local copy exported in this window.
    struct ExportRecord {
        std::filesystem::path path;
        std::string requested_name;   // before any numbering
        std::string sequence_prefix;  // "" or "<1..256>_"
        std::string directory;        // the output grant
        Identity identity;            // of the copy when written
        std::string sha256;           // of the result, which the copy keeps
    };

    nlohmann::json source(const nlohmann::json& envelope);
    nlohmann::json call(const nlohmann::json& envelope);
    nlohmann::json export_result(const nlohmann::json& envelope);
    // The copy must still be in its granted folder, unlinked, the same file
    // with the result's bytes (M08_EXTERNALLY_MODIFIED otherwise).
    void verify(const ExportRecord& record);

    TaskBridge& bridge_;
    FileProvider& provider_;
    LocalService& service_;
    // Result id -> the copies exported in this window.
    std::map<std::string, std::vector<ExportRecord>> exports_;
};

}  // namespace zav_desktop
