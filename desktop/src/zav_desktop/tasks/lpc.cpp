// The LPC family: the spectrum of one selection of a WAV recording, chosen by
// hand or by an interval of its TextGrid, computed as one job; the LPC jobs of
// this workspace; and the check that the figure's fonts resolve.
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using tasks::Json;
using tasks::lower;
using tasks::refuse;
using tasks::text_field;

namespace {

constexpr std::string_view LPC_OPERATION = "lpc_analysis";
constexpr std::string_view WAV_ENDING = ".wav";
constexpr std::string_view TEXTGRID_ENDING = ".textgrid";

// The name of a granted file, refused with `refusal` (naming the file) unless
// it ends with `ending` in any letter case.
std::string checked_name(FileProvider& provider, const std::string& file_id, std::string_view ending,
                         std::string_view refusal) {
    provider.validate(file_id);
    const auto entry = provider.find_entry(file_id);
    if (!entry) tasks::file_grant_expired();
    if (!lower(entry->name).ends_with(ending)) refuse(refusal, NativeValues{{"name", entry->name}});
    return entry->name;
}

// The granted file copied whole into the local store under `role`.
Json registered(FileProvider& provider, LocalService& service, const std::string& file_id, const std::string& name,
                std::string_view role) {
    auto [bytes, digest] = provider.read(file_id);
    return service.import_input(bytes, name, std::string(role));
}

}  // namespace

Json TaskBridge::op_lpc(const Json& envelope) {
    const std::string audio_id = text_field(envelope, "id");
    const std::string key = text_field(envelope, "key");
    const auto grid = envelope.find("textgrid");
    const bool has_grid = grid != envelope.end() && !grid->is_null();
    // Both names are checked before anything is copied.
    const std::string audio_name = checked_name(provider_, audio_id, WAV_ENDING, LPC_WAV_REQUIRED);
    const std::string grid_id = has_grid ? text_field(envelope, "textgrid") : std::string();
    const std::string grid_name =
        has_grid ? checked_name(provider_, grid_id, TEXTGRID_ENDING, LPC_TEXTGRID_REQUIRED) : std::string();
    tasks::check_lpc_settings(envelope.value("config", Json()), has_grid);
    const Json audio = registered(provider_, service_, audio_id, audio_name, "audio");
    const Json textgrid = has_grid ? registered(provider_, service_, grid_id, grid_name, "textgrid") : Json(nullptr);
    return service_.request("/api/v1/jobs/lpc/create", "POST",
                            Json{{"project_id", PROJECT},
                                 {"idempotency_key", key},
                                 {"audio", audio},
                                 {"textgrid", textgrid},
                                 {"config", envelope.value("config", Json())}});
}

Json TaskBridge::op_lpc_jobs(const Json&) { return jobs_of(LPC_OPERATION); }

Json TaskBridge::op_lpc_fonts(const Json& envelope) {
    return service_.request("/api/v1/jobs/lpc/fonts", "POST", envelope.value("font", Json()));
}

}  // namespace zav_desktop
