// The parameter family: the window of a parameter bundle (streamed to the
// service once), the table of any other parameter file, or the parameters
// of a finished analysis read where the local store keeps them, with the
// service's refusals turned into the page's texts.
#include <algorithm>
#include <iterator>
#include <optional>

#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using tasks::Json;
using tasks::lower;
using tasks::refuse;
using tasks::text_field;

namespace {

// The page's text for an error reply of the service, by its `detail`.
template <std::size_t N>
[[noreturn]] void refuse_detail(const ServiceHttpError& failure,
                                const std::pair<std::string_view, std::string_view> (&keys)[N],
                                std::string_view fallback) {
    const Json body = Json::parse(failure.body(), nullptr, false);
    const Json detail = body.is_object() ? body.value("detail", Json()) : Json();
    if (detail.is_string()) {
        for (const auto& [code, key] : keys) {
            if (detail.get<std::string>() == code) refuse(key);
        }
    }
    refuse(fallback);
}

// Analyses whose published parameter database the page may view in place.
constexpr std::string_view VIEWABLE_OPERATIONS[] = {"acoustic_analysis"};
constexpr std::string_view JOB_TABLE_ENDING = ".zav.sqlite";
// The window of a stored result, by the service's `detail`: a result the
// store does not hold (any more) is not available, which the page tells
// apart from a window that failed.
constexpr std::pair<std::string_view, std::string_view> JOB_WINDOW_TEXTS[] = {
    {"input_unavailable", RESULT_NOT_READY},
    {"output_not_committed", RESULT_NOT_READY},
    {"preview_busy", "errors.parameters.previewBusy"},
    {"parameter_read_timeout", "errors.parameters.indexTimeout"},
    {"parameter_input_budget", "errors.parameters.readBudget"},
    {"invalid_parameter_table", "errors.parameters.unsupportedStructure"},
    {"parameter_read_failed", "errors.parameters.reopen"},
};

}  // namespace

Json TaskBridge::op_job_parameters(const Json& envelope) {
    const std::string job_id = lower_uuid(text_field(envelope, "job"));
    const Json view = envelope.value("view", Json());
    const Json job = service_.get("/api/v1/jobs/" + job_id);
    if (job.value("state", std::string()) != "succeeded" ||
        !tasks::one_of(job.value("operation", std::string()), VIEWABLE_OPERATIONS)) {
        refuse(RESULT_NOT_READY);
    }
    std::optional<std::string> table_id;
    const Json manifest = job.value("result_manifest", Json());
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& file : manifest["files"]) {
            const Json name = file.value("name", Json());
            const Json id = file.value("id", Json());
            if (name.is_string() && id.is_string() && lower(name.get<std::string>()).ends_with(JOB_TABLE_ENDING)) {
                table_id = id.get<std::string>();
            }
        }
    }
    if (!table_id) refuse(RESULT_FILE_INVALID);
    try {
        return service_.request("/api/v1/jobs/local-parameter-window", "POST",
                                Json{{"asset_id", lower_uuid(*table_id)}, {"view", view}});
    } catch (const ServiceHttpError& failure) {
        refuse_detail(failure, JOB_WINDOW_TEXTS, PARAMETER_WINDOW_FAILED);
    }
}

Json TaskBridge::op_parameters(const Json& envelope) {
    const std::string file_id = text_field(envelope, "id");
    const Json view = envelope.value("view", Json());
    const auto entry = provider_.find_entry(file_id);
    const std::string folded = entry ? lower(entry->name) : std::string();
    const bool bundle = entry && std::any_of(std::begin(PARAMETER_BUNDLE_ENDINGS), std::end(PARAMETER_BUNDLE_ENDINGS),
                                             [&](std::string_view ending) { return folded.ends_with(ending); });
    if (bundle) {
        const Json reference = stream_input(file_id, "parameter_bundle");
        try {
            return service_.request("/api/v1/jobs/local-parameter-window", "POST",
                                    Json{{"asset_id", reference.at("asset_id")}, {"view", view}});
        } catch (const ServiceHttpError& failure) {
            refuse_detail(failure, PARAMETER_WINDOW_TEXTS, PARAMETER_WINDOW_FAILED);
        }
    }
    auto [bytes, digest] = provider_.read(file_id);
    const auto named = provider_.find_entry(file_id);
    Json table;
    try {
        table = service_.parameters(bytes, named ? named->name : std::string());
    } catch (const ServiceHttpError& failure) {
        refuse_detail(failure, PARAMETER_TABLE_TEXTS, PARAMETER_TABLE_FAILED);
    }
    // The table must be of the bytes this read sent, not of another copy.
    const Json echoed = table.is_object() ? table.value("sha256", Json()) : Json();
    if (!echoed.is_string() || echoed.get<std::string>() != digest) refuse(PARAMETER_DIGEST_MISMATCH);
    return table;
}

}  // namespace zav_desktop
