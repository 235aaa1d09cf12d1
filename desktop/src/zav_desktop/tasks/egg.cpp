// The EGG family: a stereo recording (EGG and audio in one WAV) streamed to
// the service and analysed as one job, the EGG jobs of this workspace, and
// the check that the figures' fonts resolve.
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using tasks::Json;
using tasks::lower;
using tasks::refuse;
using tasks::text_field;

namespace {

constexpr std::string_view EGG_OPERATION = "egg_analysis";
constexpr std::string_view WAV_ENDING = ".wav";

}  // namespace

Json TaskBridge::op_egg(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    const std::string key = text_field(envelope, "key");
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) tasks::file_grant_expired();
    const NativeValues named{{"name", entry->name}};
    if (!lower(entry->name).ends_with(WAV_ENDING)) refuse(EGG_WAV_REQUIRED, named);
    // The channel count is read from the chunk headers before any sample is
    // sent: a mono file would only fail once the job runs.
    const Json facts = probe(file_id);
    if (facts["problem"].is_object()) throw FileAccessError(facts["problem"]["text"].get<std::string>());
    if (facts["channels"] != 2) refuse(EGG_STEREO_REQUIRED, named);
    tasks::check_egg_settings(envelope.value("config", Json()));
    const Json audio = stream_input(file_id, "audio");
    return service_.request("/api/v1/jobs/egg/create", "POST",
                            Json{{"project_id", PROJECT},
                                 {"idempotency_key", key},
                                 {"audio", audio},
                                 {"config", envelope.value("config", Json())}});
}

Json TaskBridge::op_egg_jobs(const Json&) { return jobs_of(EGG_OPERATION); }

Json TaskBridge::op_egg_fonts(const Json& envelope) {
    return service_.request("/api/v1/jobs/egg/fonts", "POST", envelope.value("font", Json()));
}

}  // namespace zav_desktop
