#pragma once
// The feature modules' job routes below /api/v1/jobs, kept as one table of
// data: for each route its method, path, operation id, caller check,
// where it exists, whether the body's project is checked, how large its
// body may be and whether it takes the process-wide preview slot. The
// request boundary reads its body bounds here and the API description its
// operation ids; mount_module_routes() puts a gate in front of every
// mounted row that runs, in this order:
//
//   1. the caller check: identity() for reads, mutation() for changes
//      (job_routes.h);
//   2. availability: a row that does not exist in this service's mode
//      answers its fixed refusal (404 recording_server_unavailable,
//      404 unavailable, ...);
//   3. for a JSON body: the parsed body, and the project check with the
//      body's project_id where the row asks for it;
//   4. the row's own handler.
//
// A module whose admission is not part of this build stays in
// PENDING_MODULE_ROUTES: listed with the same facts, not mounted, so its
// path answers 404 not_found until the module mounts it.
//
// Raw bodies (the live recording preview, the legacy lip conversion) pass
// the boundary unread and are bounded by their routes as the bytes arrive.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "zav_api/http/message.h"
#include "zav_api/http/router.h"
#include "zav_api/job_routes.h"

namespace zav_api {

enum class CallerCheck { read, change };
// Where a row exists: server mode with the web-workspace service, local
// mode, or both (the admission then decides what may run where).
enum class Availability { server_with_workspaces, local, both };
enum class BodyKind { no_body, json, raw };
// When a row holds the preview slot: never, from before its body is read to
// the end, after its body is read (for the computation only), or inside the
// module's own service.
enum class SlotUse { no_slot, before_body, after_body, in_service };
// What a local row needs of the job store besides local mode.
enum class LocalPort { store, job_resources, batch_service };

struct ModuleRoute {
    std::string_view method;
    std::string_view path;  // below JOBS_PREFIX
    std::string_view operation_id;
    std::string_view module;  // "M03", ...; "spec2wav" for the spectrogram-to-audio rows
    CallerCheck check;
    Availability where;
    // The refusal where the row does not exist.
    int unavailable_status;
    std::string_view unavailable_code;
    bool project_check;
    BodyKind body;
    // JSON: the boundary's bound; raw: the route's own bound; none: 0.
    std::uint64_t body_bound;
    SlotUse slot;
    LocalPort port = LocalPort::store;
};

inline constexpr std::uint64_t MODULE_JSON_BOUND = 16'384;
// The aligner's corpus (100 files) and the pitch result lists (256 ids and
// names) exceed the default JSON bound.
inline constexpr std::uint64_t MODULE_LARGE_JSON_BOUND = 131'072;
inline constexpr std::uint64_t SPECTROGRAM_AUDIO_JSON_BOUND = 1'000'000;
inline constexpr std::uint64_t M08_CREATE_JSON_BOUND = 8'000'000;
inline constexpr std::uint64_t M05_BLOCK_JSON_BOUND = 350'000;
inline constexpr std::uint64_t LIVE_PREVIEW_MAX_BYTES = 8'000'000;
inline constexpr std::uint64_t LEGACY_LIP_MAX_BYTES = 18'000'008;
// A lip conversion holds the preview slot while its body arrives; a client
// slower than this gets 503 legacy_conversion_timeout and the slot back.
inline constexpr std::chrono::milliseconds LEGACY_LIP_READ_DEADLINE{30'000};
inline constexpr std::int64_t LIVE_PREVIEW_MAX_CHANNEL = 7;
inline constexpr std::int64_t LIVE_PREVIEW_WIDTH = 320;

inline constexpr std::string_view RECORDING_UNAVAILABLE = "recording_server_unavailable";

namespace module_rows {
using enum CallerCheck;
using enum Availability;
using enum BodyKind;
using enum SlotUse;
using enum LocalPort;
inline constexpr int NOT_FOUND = 404;
inline constexpr int CONFLICT = 409;
inline constexpr int FORBIDDEN = 403;
// Rows that exist in both modes never answer a refusal of their own.
inline constexpr int NONE = 0;

inline constexpr std::array<ModuleRoute, 32> MOUNTED{{
    {"GET", "/m16/project", "read_recording_project", "M16", read, server_with_workspaces, NOT_FOUND,
     RECORDING_UNAVAILABLE, false, no_body, 0, no_slot},
    // Its handler checks the project once it has read the body's ids.
    {"POST", "/m16/project", "save_recording_project", "M16", change, server_with_workspaces, NOT_FOUND,
     RECORDING_UNAVAILABLE, false, json, MODULE_JSON_BOUND, no_slot},
    {"POST", "/m16/create", "create_recording_processing_job", "M16", change, server_with_workspaces, NOT_FOUND,
     RECORDING_UNAVAILABLE, true, json, MODULE_JSON_BOUND, no_slot},
    {"POST", "/m16/live-preview", "recording_live_spectrogram", "M16", change, server_with_workspaces, NOT_FOUND,
     RECORDING_UNAVAILABLE, false, raw, LIVE_PREVIEW_MAX_BYTES, after_body},
    {"POST", "/lpc/create", "create_lpc_job", "M04", change, both, NONE, "", true, json, MODULE_JSON_BOUND,
     no_slot},
    {"POST", "/lpc/fonts", "check_lpc_export_fonts", "M04", change, both, NONE, "", false, json, MODULE_JSON_BOUND,
     no_slot},
    {"POST", "/egg/create", "create_egg_job", "M03", change, both, NONE, "", true, json, MODULE_JSON_BOUND,
     no_slot},
    {"POST", "/egg/fonts", "check_egg_export_fonts", "M03", change, both, NONE, "", false, json, MODULE_JSON_BOUND,
     no_slot},
    {"POST", "/spec2wav/preview", "preview_spec2wav_source", "spec2wav", change, both, NONE, "", true, json,
     SPECTROGRAM_AUDIO_JSON_BOUND, in_service},
    {"POST", "/spec2wav/create", "create_spec2wav_job", "spec2wav", change, both, NONE, "", true, json,
     SPECTROGRAM_AUDIO_JSON_BOUND, no_slot},
    // The vocoder component of this computer: no body, no path from the caller.
    {"GET", "/spec2wav/vocoder", "local_vocoder_status", "spec2wav", read, local, NOT_FOUND, "unavailable", false,
     no_body, 0, no_slot},
    {"POST", "/spec2wav/vocoder/download", "download_local_vocoder", "spec2wav", change, local, NOT_FOUND,
     "unavailable", false, no_body, 0, no_slot},
    {"POST", "/m14/create", "create_phonology_job", "M14", change, both, NONE, "", true, json, MODULE_JSON_BOUND,
     no_slot},
    {"POST", "/m06/create", "create_speech_synthesis_job", "M06", change, both, NONE, "", true, json,
     MODULE_JSON_BOUND, no_slot},
    {"POST", "/m07/create", "create_phonation_synthesis_job", "M07", change, both, NONE, "", true, json,
     MODULE_JSON_BOUND, no_slot},
    {"POST", "/local-lip-conversion", "convert_local_legacy_lip", "M05", change, local, NOT_FOUND, "unavailable",
     false, raw, LEGACY_LIP_MAX_BYTES, before_body, batch_service},
    // The edited curve (up to 200,000 values) exceeds the default bound.
    {"POST", "/m08/create", "create_m08_job", "M08", change, both, NONE, "", true, json, M08_CREATE_JSON_BOUND,
     no_slot},
    // 256 ids and names exceed the default bound.
    {"GET", "/m08/list/{project_id}", "list_m08_results", "M08", read, both, NONE, "", false, no_body, 0,
     no_slot},
    {"POST", "/m08/history", "m08_history", "M08", change, both, NONE, "", true, json, MODULE_LARGE_JSON_BOUND,
     no_slot},
    {"POST", "/m08/save", "save_m08_result", "M08", change, both, NONE, "", true, json, MODULE_LARGE_JSON_BOUND,
     no_slot},
    {"POST", "/m08/remove", "remove_m08_results", "M08", change, both, NONE, "", true, json,
     MODULE_LARGE_JSON_BOUND, no_slot},
    {"POST", "/m08/rename", "rename_m08_results", "M08", change, both, NONE, "", true, json,
     MODULE_LARGE_JSON_BOUND, no_slot},
    {"GET", "/m11/catalog", "mfa_component_catalog", "M11", read, both, NONE, "", false, no_body, 0, no_slot},
    // A corpus of 100 files exceeds the default bound.
    {"POST", "/m11/create", "create_mfa_alignment_job", "M11", change, local, FORBIDDEN, "m11_web_disabled", false,
     json, MODULE_LARGE_JSON_BOUND, no_slot},
    {"POST", "/m11/component", "manage_local_mfa_component", "M11", change, local, NOT_FOUND, "unavailable", false,
     json, MODULE_JSON_BOUND, no_slot},
    {"GET", "/m05/catalog", "lip_catalog", "M05", read, both, NONE, "", false, no_body, 0, no_slot},
    {"POST", "/m05/create", "create_lip_job", "M05", change, both, NONE, "", true, json, MODULE_JSON_BOUND,
     no_slot},
    {"POST", "/m05/{key}/repeat", "render_lip_animation", "M05", change, both, NONE, "", false, json,
     MODULE_JSON_BOUND, no_slot},
    {"POST", "/m05/uploads", "begin_local_lip_video", "M05", change, local, CONFLICT, "m05_local_only", false, json,
     MODULE_JSON_BOUND, no_slot, job_resources},
    {"PUT", "/m05/uploads/{key}", "write_local_lip_video", "M05", change, local, CONFLICT, "m05_local_only", false,
     json, M05_BLOCK_JSON_BOUND, no_slot, job_resources},
    {"POST", "/m05/uploads/{key}/finalize", "finalize_local_lip_video", "M05", change, local, CONFLICT,
     "m05_local_only", false, no_body, 0, no_slot, job_resources},
    {"POST", "/m05/uploads/{key}/abort", "abort_local_lip_video", "M05", change, local, CONFLICT, "m05_local_only",
     false, no_body, 0, no_slot, job_resources},
}};

inline constexpr std::array<ModuleRoute, 0> PENDING{{
}};
}  // namespace module_rows

// The mounted rows, in mounting order, and the rows whose modules are still
// to come.
inline constexpr const auto& MODULE_ROUTES = module_rows::MOUNTED;
inline constexpr const auto& PENDING_MODULE_ROUTES = module_rows::PENDING;

// The row (mounted or pending) of a request to the full `path` (with
// JOBS_PREFIX) under `method` ("POST", ...); a "{name}" segment matches any
// one segment. Nothing when no row has it.
const ModuleRoute* find_module_route(std::string_view method, std::string_view path);

// The services the recording rows call, given by the server's recording
// subsystem (ServerRecording, recording_services.h). Without them a
// recording row in server mode with workspaces answers 503
// recording_server_unavailable (what the recording job submission answers
// without its port).
class RecordingServices {
public:
    virtual ~RecordingServices() = default;
    // The current project snapshot's asset view, or null.
    virtual Json current(const std::string& owner, const std::string& project) = 0;
    virtual Json commit(const std::string& owner, const std::string& project, const std::string& asset,
                        const std::optional<std::string>& expected) = 0;
    virtual Json submit(const std::string& owner, const Json& request) = 0;
    // The display of samples start..end of `channel` at `width` columns.
    virtual Json render(std::string_view wav, std::int64_t start, std::int64_t end, std::int64_t channel,
                        std::int64_t width) = 0;
};

struct ModuleRouterContext {
    JobRouterContext jobs;
    // Server mode with the web-workspace service.
    bool workspaces = false;
    RecordingServices* recording = nullptr;
    std::chrono::milliseconds legacy_lip_read_deadline = LEGACY_LIP_READ_DEADLINE;
};

// What the gate hands a row's handler: the caller and, for a JSON row, the
// parsed body (null otherwise).
struct ModuleCall {
    const ModuleRouterContext& context;
    const JobCaller& caller;
    http::Request& request;
    const Json& body;
};
using ModuleHandler = std::function<asio::awaitable<http::Response>(ModuleCall)>;

// `handler` behind the gate of `row` (which must outlive the route).
http::Route gated_module_route(const ModuleRoute& row, const ModuleRouterContext& context, ModuleHandler handler);

// Whether `row` exists in the service described by `context`.
bool module_route_available(const ModuleRoute& row, const ModuleRouterContext& context);

// Mounts every row of MODULE_ROUTES, each behind its gate, with its
// operation id in the API description.
void mount_module_routes(http::Router& router, const ModuleRouterContext& context);

}  // namespace zav_api
