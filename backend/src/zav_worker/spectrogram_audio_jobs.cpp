/*
 * Takes a spectrogram-to-audio request from validation to a queued job, in one or two
 * transactions. submit checks the host first, then, for a large snapshot, stores the strokes
 * between a first transaction that may answer or refuse and a second one that queues. The digest
 * for the second is worked out only after storing, because the drawing reference is part of it.
 * readmit takes the same path with a drawing reference that may already exist.
 */
#include "zav_worker/spectrogram_audio_jobs.h"

#include <algorithm>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_contracts/spectrogram_audio_job_models.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/module_admission.h"
#include "zav_worker/native/capabilities.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/vocoder_components.h"
#include "zav_worker/spectrogram_audio_drawing.h"

namespace zav_worker::spectrogram_audio_jobs {
namespace {

using namespace http_status;


AcousticResourcesPort& port_of(JobStore& store) {
    AcousticResourcesPort* port = store.acoustic_files();
    if (port == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    return *port;
}

// Platforms other than Linux pass unchecked. On Linux the operation must be among the ready ones,
// and the component check depends on the configuration: "neural_pipeline" needs both ready and
// pipeline_ready even when vocoder is "none", another algorithm with a vocoder needs ready alone,
// and another algorithm with "none" skips the check.
void check_linux_host(const JobStore& store, const Json& config) {
    if (native::platform_name() != "linux") return;
    const native::LinuxCapabilities caps = native::linux_capabilities(store);
    if (std::find(caps.ready.begin(), caps.ready.end(), OPERATION) == caps.ready.end())
        throw JobError("m09_runtime_unavailable", UNAVAILABLE);
    // The neural road runs only on an installed component (on Linux the
    // project's stand-in, see vocoder_catalog); the pipeline needs its
    // pipeline release.
    const bool neural = config.at("algorithm") == "neural_pipeline";
    if (neural || config.at("vocoder") != "none") {
        const nlohmann::ordered_json status = vocoder_components::VocoderComponents().status();
        if (status["ready"] != true || (neural && status["pipeline_ready"] != true))
            throw JobError("m09_vocoder_missing", UNAVAILABLE);
    }
}

Json source_ids(const Json& config) {
    Json ids = Json::array({spectrogram_audio_child::SOURCE_METHOD, spectrogram_audio_child::SOURCE_ARRAYS,
                            spectrogram_audio_child::SOURCE_NUMERICS, spectrogram_audio_child::SOURCE_IMAGES,
                            spectrogram_audio_child::SOURCE_AUDIO_FILES});
    if (config.at("vocoder") == "bigvgan" || config.at("algorithm") == "neural_pipeline")
        ids.push_back(spectrogram_audio_child::SOURCE_VOCODER);
    return ids;
}

}  // namespace

// Erasing the idempotency key makes two requests that differ only in their key hash alike, so a
// digest compares content alone. The config in the payload keeps its full stroke list even when
// drawing_ref is given; only the job's own snapshot is emptied, in submit.
Json request_payload(const Json& request, const std::optional<std::string>& retry_of,
                     const std::optional<Json>& drawing_ref) {
    Json view = zav_api::Spec2WavRequest().validate(request);
    view.erase("idempotency_key");
    view["config"] = zav_api::spectrogram_audio_config_snapshot(view["config"]);
    view["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    if (drawing_ref) view["drawing_ref"] = *drawing_ref;
    return view;
}

std::string request_digest(const Json& request, const std::optional<std::string>& retry_of,
                           const std::optional<Json>& drawing_ref) {
    return sha256_hex(canonical_json(request_payload(request, retry_of, drawing_ref)));
}

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of,
            const std::optional<Json>& drawing_ref_in) {
    const Json request = zav_api::Spec2WavRequest().validate(body);
    AcousticResourcesPort& port = port_of(store);
    const Json& config = request.at("config");
    check_linux_host(store, config);
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const std::string role = config.at("mode") == "audio_draw" ? "audio" : "image";
    std::optional<Json> drawing_ref = drawing_ref_in;
    // A JSON null counts as no reference. Otherwise the payload would carry a null drawing_ref,
    // and a bulky stroke list would skip the storing step below.
    if (drawing_ref && drawing_ref->is_null()) drawing_ref.reset();

    Json snapshot_config = zav_api::spectrogram_audio_config_snapshot(config);
    // The limit is on the whole snapshot, not on the strokes alone: 8000 bytes stay inline, 8001
    // move the strokes out. A reference given by the caller skips this block.
    if (!drawing_ref && canonical_json(snapshot_config).size() > INLINE_SNAPSHOT_BYTES) {
        // An earlier job under this key answers before anything is stored.
        const std::string digest = request_digest(request, retry_of);
        const std::optional<Json> earlier = port.batch_transaction([&](db::Transaction& tx) -> std::optional<Json> {
            if (auto job = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return job;
            // The resolved inputs are dropped here; the call is made for its refusals, so that an
            // unusable source fails before the drawing is written.
            port.validate_batch_input(tx, owner, project, Json{{role, request.at("image")}}, tx.now());
            return std::nullopt;
        });
        if (earlier) return *earlier;
        drawing_ref = spectrogram_audio_drawing::persist(store, owner, project, snapshot_config.at("strokes"));
    }
    const Json payload = request_payload(request, retry_of, drawing_ref);
    const std::string digest = sha256_hex(canonical_json(payload));
    Json input_refs = Json{{role, request.at("image")}};
    if (drawing_ref) {
        input_refs[std::string(spectrogram_audio_drawing::ROLE)] = *drawing_ref;
        // Only the job's analysis loses its strokes. The payload above was built from the request,
        // so the digest still covers them.
        snapshot_config["strokes"] = Json::array();
    }

    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        // Asked inside the queuing transaction too, since a job under the same key may have been
        // admitted after the first transaction ended, or that transaction may have been skipped.
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;
        const double now = tx.now();
        const ResolvedInputs inputs = port.validate_batch_input(tx, owner, project, input_refs, now);
        // Each reference must resolve, with the source in front: an audio job with a drawing needs
        // two inputs, the first of role "audio". input_refs holds at least the source, so an empty
        // result fails the size test before front() is called.
        if (inputs.size() != input_refs.size() || inputs.front().role != role)
            throw JobError("input_unavailable", CONFLICT);

        return queue_module_job(store, port, tx, {owner, project, key, digest}, retry_of, inputs, now,
                                {.operation = OPERATION,
                                 .schema_version = "",
                                 .source_ids = source_ids(config),
                                 .input_refs = input_refs,
                                 .analysis = snapshot_config,
                                 .max_output_bytes = OUTPUT_BUDGET_BYTES,
                                 .run_seconds = RUN_SECONDS});
    });
}

Json readmit(JobStore& store, const Readmission& call) {
    std::optional<Json> drawing;
    if (!call.drawing.is_null()) drawing = call.drawing;
    return submit(store, call.owner, call.request, call.retry_of, drawing);
}

}  // namespace zav_worker::spectrogram_audio_jobs
