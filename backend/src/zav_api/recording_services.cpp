#include "zav_api/recording_services.h"

#include "zav_api/recording_project.h"
#include "zav_worker/spectrogram_preview.h"
#include "zav_worker/recording_jobs.h"

namespace zav_api {

Json ServerRecording::current(const std::string& owner, const std::string& project) {
    return recording_project::current(storage_, owner, project);
}

Json ServerRecording::commit(const std::string& owner, const std::string& project, const std::string& asset,
                             const std::optional<std::string>& expected) {
    return recording_project::commit(storage_, owner, project, asset, expected);
}

Json ServerRecording::submit(const std::string& owner, const Json& request) {
    return zav_worker::recording_jobs::submit(jobs_, owner, request);
}

Json ServerRecording::render(std::string_view, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    throw zav_worker::PreviewError(std::string(zav_worker::recording_jobs::UNAVAILABLE),
                                   zav_worker::http_status::UNAVAILABLE);
}

}  // namespace zav_api
