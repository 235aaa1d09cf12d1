/*
 * Routes a task envelope from the page to the code that runs it. invoke reads the `op`, hands
 * certain prefixes with the whole envelope to their own bridges, and looks the rest up in a static
 * table of member functions, which it calls on this object. An `op` found in neither place is
 * refused. The closing flag is separate from this path: it is shared state behind a mutex, set by
 * close and read through closing.
 */
#include "zav_desktop/task_bridge.h"

#include <algorithm>

#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using Json = nlohmann::json;

// The table has static storage, so the returned span stays valid after the call. A new handler
// needs a row here as well as its declaration, or invoke will refuse its `op`.
std::span<const TaskBridge::Operation> TaskBridge::operations() {
    static constexpr Operation TABLE[] = {
        // tasks/files.cpp
        {"file_list", &TaskBridge::op_file_list},
        {"file_read", &TaskBridge::op_file_read},
        {"file_textgrid", &TaskBridge::op_file_textgrid},
        {"file_probe", &TaskBridge::op_file_probe},
        // tasks/jobs.cpp
        {"list", &TaskBridge::op_list},
        {"get", &TaskBridge::op_get},
        {"cancel", &TaskBridge::op_cancel},
        {"job", &TaskBridge::op_job},
        {"retry", &TaskBridge::op_retry},
        {"cancel_job", &TaskBridge::op_cancel_job},
        {"capabilities", &TaskBridge::op_capabilities},
        // tasks/inputs.cpp
        {"submit", &TaskBridge::op_submit},
        {"parent", &TaskBridge::op_parent},
        {"convert_lip", &TaskBridge::op_convert_lip},
        // tasks/results.cpp
        {"result", &TaskBridge::op_result},
        // tasks/egg.cpp
        {"egg", &TaskBridge::op_egg},
        {"egg_jobs", &TaskBridge::op_egg_jobs},
        {"egg_fonts", &TaskBridge::op_egg_fonts},
        // tasks/egg_preview.cpp
        {"egg_preview_open", &TaskBridge::op_egg_preview_open},
        {"egg_preview_update", &TaskBridge::op_egg_preview_update},
        {"egg_preview_close", &TaskBridge::op_egg_preview_close},
        // tasks/lpc.cpp
        {"lpc", &TaskBridge::op_lpc},
        {"lpc_jobs", &TaskBridge::op_lpc_jobs},
        {"lpc_fonts", &TaskBridge::op_lpc_fonts},
        // tasks/spectrogram_audio.cpp
        {"reconstruction_preview", &TaskBridge::op_reconstruction_preview},
        {"reconstruct", &TaskBridge::op_reconstruct},
        {"picture_copy", &TaskBridge::op_picture_copy},
        {"reconstructions", &TaskBridge::op_reconstructions},
        {"m09_python_check", &TaskBridge::op_m09_python_check},
        {"m09_vocoder_status", &TaskBridge::op_m09_vocoder_status},
        {"m09_vocoder_download", &TaskBridge::op_m09_vocoder_download},
        {"m09_vocoder_install", &TaskBridge::op_m09_vocoder_install},
        // tasks/save.cpp
        {"save", &TaskBridge::op_save},
        {"save_job", &TaskBridge::op_save_job},
        {"save_plan", &TaskBridge::op_save_plan},
        // tasks/parameters.cpp
        {"parameters", &TaskBridge::op_parameters},
        {"job_parameters", &TaskBridge::op_job_parameters},
        // tasks/research.cpp
        {"research_audio", &TaskBridge::op_research_audio},
        {"research_scan", &TaskBridge::op_research_scan},
        {"local_storage_status", &TaskBridge::op_local_storage_status},
        {"local_storage_policy", &TaskBridge::op_local_storage_policy},
        {"local_storage_cleanup", &TaskBridge::op_local_storage_cleanup},
        // tasks/caches.cpp
        {"cache_location", &TaskBridge::op_cache_location},
        {"cache_candidates", &TaskBridge::op_cache_candidates},
        {"clean_cache_candidate", &TaskBridge::op_clean_cache_candidate},
        {"open_cache_directory", &TaskBridge::op_open_cache_directory},
        {"open_cache_candidate", &TaskBridge::op_open_cache_candidate},
    };
    return TABLE;
}

// The other bridges that need them take provider_ and service_ from their default initialisers in
// the class. Members are initialised in declaration order, so the two references must stay
// declared above the bridges.
TaskBridge::TaskBridge(FileProvider& provider, LocalService& service)
    : provider_(provider), service_(service), m08_(*this, provider, service) {}

// This only raises the flag: it waits for no running operation, and nothing here lowers the flag
// again.
void TaskBridge::close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
}

bool TaskBridge::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

Json TaskBridge::invoke(const Json& envelope) {
    // The value is first fetched as JSON to test its type, because asking for a string directly
    // would throw on {"op": 5}. A missing or non-string `op` becomes empty, matches no prefix or
    // row, and is refused like an unknown one.
    const std::string op = envelope.value("op", Json("")).is_string() ? envelope.value("op", std::string()) : "";
    // Prefixes are tested before the table, so a table row starting with one of them would not be
    // reached. The "m09_" operations have no prefix test here and are ordinary rows.
    if (op.starts_with("m08_")) return m08_.invoke(envelope);
    if (op.starts_with("m11_")) return m11_.invoke(envelope);
    if (op.starts_with("m14_")) return m14_.invoke(envelope);
    if (op.starts_with("annotation_")) return annotation_.invoke(envelope);
    if (op.starts_with("m06_")) return m06_.invoke(envelope);
    if (op.starts_with("m05_")) return m05_.invoke(envelope);
    if (op.starts_with("m07_")) return m07_.invoke(envelope);
    const auto table = operations();
    const auto found = std::find_if(table.begin(), table.end(), [&](const Operation& row) { return row.op == op; });
    // The next line dereferences found, so it relies on refuse not returning.
    if (found == table.end()) tasks::refuse(UNSUPPORTED_TASK);
    return (this->*found->run)(envelope);
}

}  // namespace zav_desktop
