// The parameter family: the window of a parameter bundle (streamed to the
// service once) or the table of any other parameter file, with the
// service's refusals turned into the page's texts.
#include <algorithm>
#include <iterator>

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

}  // namespace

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
    try {
        return service_.parameters(bytes, named ? named->name : std::string());
    } catch (const ServiceHttpError& failure) {
        refuse_detail(failure, PARAMETER_TABLE_TEXTS, PARAMETER_TABLE_FAILED);
    }
}

}  // namespace zav_desktop
