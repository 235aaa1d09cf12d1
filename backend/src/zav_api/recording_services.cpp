/*
 * Forwards the recording calls to the functions that do the work: project snapshots go with the
 * held file store, job submissions with the held job store, and previews need neither. Nothing is
 * checked or cached on the way, so results and exceptions reach the caller as they are.
 */
#include "zav_api/recording_services.h"

#include "zav_api/recording_project.h"
#include "zav_worker/recording_jobs.h"
#include "zav_worker/recording_preview.h"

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

Json ServerRecording::render(std::string_view wav, std::int64_t start, std::int64_t end, std::int64_t channel,
                             std::int64_t width) {
    // Views the characters as bytes without a copy, so `wav` must stay valid throughout the call.
    return zav_worker::recording_preview::render(
        std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()), start, end, channel, width);
}

}  // namespace zav_api
