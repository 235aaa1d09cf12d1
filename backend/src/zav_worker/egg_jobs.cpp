/*
 * Turns a validated EGG request into a queued job row and answers its public view. submit computes
 * the request's digest first, then inside one transaction looks for an earlier job, resolves the
 * audio, builds the snapshot and inserts the job with its input link. Retries enter through
 * readmit and take the same path, with retry_of making their digest differ. Server and desktop
 * part ways on the input check, the output budget, the bundle revision and the deadline.
 */
#include "zav_worker/egg_jobs.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "zav_contracts/egg_models.h"
#include "zav_worker/job_resources.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/module_admission.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::egg_jobs {
namespace {

using namespace http_status;

constexpr std::string_view QUEUED = "queued";
constexpr std::string_view AUDIO_ROLE = "audio";

// Everything admission asks of the job-resources port, in one place: its
// transaction, the resolution and layout of the audio input, and the link of
// the new job to it.
class AdmissionPort {
public:
    // Throwing here means that a store without the port is refused before a transaction starts.
    explicit AdmissionPort(JobStore& store) : port_(store.acoustic_files()) {
        if (port_ == nullptr) throw JobError("task_service_unavailable", UNAVAILABLE);
    }

    template <class Body>
    Json transaction(Body&& body) {
        return port_->batch_transaction(std::forward<Body>(body));
    }

    // The source record of the request's audio reference (input_unavailable
    // and the port's other refusals pass through).
    ResolvedInputs audio(db::Transaction& tx, const std::string& owner, const std::string& project,
                         const Json& reference, double now) {
        ResolvedInputs resolved =
            port_->validate_batch_input(tx, owner, project, Json{{std::string(AUDIO_ROLE), reference}}, now);
        // The later steps take inputs.front() as the audio, so anything but exactly one input in
        // that role stops here.
        if (resolved.size() != 1 || resolved.front().role != AUDIO_ROLE) {
            throw JobError("input_unavailable", CONFLICT);
        }
        return resolved;
    }

    std::optional<io::WavFileInfo> layout(const ResolvedInput& input) { return port_->audio_layout(input); }

    void link(db::Transaction& tx, const std::string& job_id, const std::string& owner, const std::string& project,
              const ResolvedInputs& inputs, double now) {
        port_->link_batch_inputs(tx, job_id, Json{{"owner_id", owner}, {"project_id", project}}, inputs, now);
    }

private:
    AcousticResourcesPort* port_;
};

// The server hands the child the recording's bytes; refuse now what the
// child would refuse after the queue.
void check_bytes_source(const ResolvedInput& audio, const std::optional<io::WavFileInfo>& layout) {
    // Without a readable layout only the byte size is judged. Otherwise the tighter of frames and
    // seconds decides: at 44,100 Hz the 120 s come first, at 5,292,000 frames; at 96,000 Hz the
    // frame limit does, at 60 s.
    bool fits = audio.size_bytes <= BYTES_SOURCE_MAX_BYTES;
    if (fits && layout && layout->sample_rate_hz > 0) {
        fits = layout->frames <= BYTES_SOURCE_MAX_FRAMES &&
               static_cast<double>(layout->frames) / static_cast<double>(layout->sample_rate_hz) <=
                   BYTES_SOURCE_MAX_SECONDS;
    }
    if (!fits) throw CodedError(std::string(INPUT_BUDGET), UNPROCESSABLE, std::string(NEEDS_DESKTOP));
}

Json source_ids(const Json& config) {
    Json ids = Json::array({PENDING_SOURCE, PRAAT_SOURCE});
    if (config.at("keep_reaper_f0") == true && config.at("mode") != "inverse") ids.push_back(REAPER_SOURCE);
    return ids;
}

}  // namespace

Json request_payload(const Json& request, const std::optional<std::string>& retry_of) {
    Json view = zav_api::EggRequest().validate(request);
    view.erase("idempotency_key");
    view["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    Json& config = view["config"];
    if (config.at("mode") != "preview") {
        config.erase("micro_center");
        config.erase("micro_width_ms");
    }
    // The two settings go only as a pair. With REAPER on, or another policy, both stay and count
    // in the digest.
    if (config.at("f0_policy") == zav_api::EGG_F0_LEGACY && config.at("keep_reaper_f0") == false) {
        config.erase("f0_policy");
        config.erase("keep_reaper_f0");
    }
    for (const char* bound : {"f0_min_hz", "f0_max_hz"}) {
        if (config.at(bound).is_null()) config.erase(bound);
    }
    return view;
}

std::string request_digest(const Json& request, const std::optional<std::string>& retry_of) {
    // Canonical JSON makes the digest independent of the order in which the request's keys
    // arrived.
    return sha256_hex(canonical_json(request_payload(request, retry_of)));
}

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    const Json request = zav_api::EggRequest().validate(body);
    AdmissionPort port(store);
    const std::string digest = request_digest(request, retry_of);
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const Json& config = request.at("config");
    const bool server = store.postgres();

    return port.transaction([&](db::Transaction& tx) -> Json {
        // The lookup comes before the audio is resolved, so repeating an admitted request gets its
        // job back even when the recording can no longer be had.
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;

        const double now = tx.now();
        const ResolvedInputs inputs = port.audio(tx, owner, project, request.at("audio"), now);
        if (server) check_bytes_source(inputs.front(), port.layout(inputs.front()));

        Json job_config = Json::object();
        job_config["inputs"] = input_ids_json(inputs);
        // The whole config is stored, including the settings request_payload leaves out of the
        // digest.
        job_config["analysis"] = config;
        // On the desktop a source of 50,000,000 bytes gets a budget of 370,000,000; on the server
        // the size of the source plays no part.
        job_config["max_output_bytes"] =
            server ? SERVER_OUTPUT_BYTES : inputs.front().size_bytes + LOCAL_OUTPUT_MARGIN_BYTES;
        if (!server) job_config["egg_bundle_revision"] = BUNDLE_REVISION;

        Json snapshot = Json::object();
        snapshot["operation"] = OPERATION;
        snapshot["schema_version"] = zav_api::EGG_SCHEMA_VERSION;
        snapshot["project_id"] = project;
        snapshot["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
        snapshot["core_version"] = core_version();
        snapshot["adapter_version"] = adapter_version();
        snapshot["source_ids"] = source_ids(config);
        snapshot["input_refs"] = Json{{std::string(AUDIO_ROLE), request.at("audio")}};
        snapshot["input_assets"] = input_assets_json(inputs);
        snapshot["config"] = std::move(job_config);

        NewJob job;
        job.id = random_uuid();
        job.owner = owner;
        job.project = project;
        job.idempotency_key = key;
        job.request_hash = digest;
        job.snapshot = canonical(snapshot);
        job.deadline = now + (server ? SERVER_RUN_SECONDS : LOCAL_RUN_SECONDS);
        // The link is passed as a callback, so it is made within insert_job and in the same
        // transaction as the row.
        const db::Row row = store.insert_job(tx, job, QUEUED, now, [&] { port.link(tx, job.id, owner, project, inputs, now); });
        return public_view(row);
    });
}

Json readmit(JobStore& store, const Readmission& call) {
    return submit(store, call.owner, call.request, call.retry_of);
}

}  // namespace zav_worker::egg_jobs
