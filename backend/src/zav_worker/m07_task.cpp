/*
 * Turns one phonation request into a queued job, or into an exception that says why not. submit
 * first settles what needs no database: the body's form, the host and, when chosen, the REAPER
 * program. The rest runs inside one batch_transaction, where an earlier admission under the same
 * key is answered first, then the recordings and the optional analysis snapshot are resolved, and
 * queue_module_job stores the result. readmit takes the same path, so a retry meets the same
 * checks as a new request.
 */
#include "zav_worker/m07_task.h"

#include <algorithm>
#include <set>

#include "zav_contracts/json_text.h"
#include "zav_contracts/m07_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/m06_executor.h"
#include "zav_worker/module_admission.h"
#include "zav_worker/native/capabilities.h"
#include "zav_worker/prepared_bundle32.h"

namespace zav_worker::m07_task {

using namespace http_status;

namespace {

[[noreturn]] void refuse(std::string_view code, int status) { throw JobError(std::string(code), status); }

// The earlier job's snapshot file as an input reference, after the checks
// that tie that job to this request.
Json earlier_analysis(JobStore& store, db::Transaction& tx, const std::string& owner, const std::string& project,
                      const Json& request) {
    // The caller must have seen a non-null analysis_job_id, since get<std::string> throws on null.
    const std::string id = request.at("analysis_job_id").get<std::string>();
    const std::optional<db::Row> row = store.find_job(tx, id, owner);
    if (!row) refuse(ANALYSIS_UNAVAILABLE, CONFLICT);
    const Json view = public_view(*row);
    // A job of another project or one that has not succeeded gets the same code as a missing job,
    // so the answer does not tell these cases apart.
    if (view.value("project_id", Json()) != Json(project) || view.value("state", Json()) != "succeeded")
        refuse(ANALYSIS_UNAVAILABLE, CONFLICT);
    const Json snapshot = snapshot_of(*row);
    const Json stored = snapshot.value("request", Json::object());
    // Compared as canonical texts: the stored request comes back with its keys sorted.
    const auto same = [&](const char* key) {
        // A key absent from the stored request counts as a difference; contains comes first
        // because at would throw.
        return stored.contains(key) && canonical_json(stored.at(key)) == canonical_json(request.at(key));
    };
    // Only analyze and apply jobs leave a snapshot, so a generate job is refused here. The order
    // of the tests matters: stored.value throws on anything but an object, so is_object has to
    // come before it.
    if (snapshot.value("operation", Json()) != OPERATION || !stored.is_object() ||
        (stored.value("action", Json()) != "analyze" && stored.value("action", Json()) != "apply") ||
        !same("source") || !same("target") || !same("analysis"))
        refuse(ANALYSIS_STALE, CONFLICT);
    const Json manifest = view.value("result_manifest", Json());
    // The manifest is const, and operator[] on a const Json must not be given a missing key, hence
    // contains first. A manifest without a usable snapshot entry falls through to the refusal
    // below.
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_array())
        for (const Json& file : manifest["files"])
            if (file.value("name", Json()) == SNAPSHOT_NAME && file.contains("id") && file.contains("sha256"))
                return Json{{"asset_id", file["id"]}, {"sha256", file["sha256"]}};
    refuse(ANALYSIS_UNAVAILABLE, CONFLICT);
}

// Sends a single reference through the port's batch check, then overwrites the role of the result.
// The two names differ on purpose: both recordings are asked for as "audio" but stored as "source"
// and "target".
ResolvedInput resolve_one(AcousticResourcesPort& port, db::Transaction& tx, const std::string& owner,
                          const std::string& project, std::string_view port_role, const Json& reference,
                          std::string_view role, double now) {
    Json refs = Json::object();
    refs[std::string(port_role)] = reference;
    ResolvedInputs resolved = port.validate_batch_input(tx, owner, project, refs, now);
    // front() needs at least one element, and more than one would leave it open which file was
    // meant.
    if (resolved.size() != 1) refuse("input_unavailable", CONFLICT);
    ResolvedInput input = resolved.front();
    input.role = std::string(role);
    return input;
}

}  // namespace

Json source_ids() { return Json::array({METHOD_SOURCE, CONTINUUM_SOURCE, PRAAT_SOURCE, REAPER_SOURCE}); }

bool capability(const JobStore& store) {
    if (native::platform_name() != "linux") return false;
    const native::LinuxCapabilities linux_ops = native::linux_capabilities(store);
    return std::find(linux_ops.ready.begin(), linux_ops.ready.end(), OPERATION) != linux_ops.ready.end();
}

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    const Json request = zav_api::M07Request().validate(body);
    // Comes after validation, so a malformed body gets its ValidationError even on a host that
    // cannot run the job.
    if (!capability(store)) refuse(PLATFORM_UNVERIFIED, UNAVAILABLE);
    AcousticResourcesPort* found = store.acoustic_files();
    if (found == nullptr) refuse("task_service_unavailable", UNAVAILABLE);
    AcousticResourcesPort& port = *found;
    // REAPER is looked for only when the request selects it; other requests are admitted on hosts
    // without the program.
    if (request.at("analysis").at("f0_backend") == zav_api::M07_REAPER_BACKEND) {
        try {
            m06_executor::checked_reaper(port.reaper_binary(), REAPER_UNAVAILABLE);
        } catch (const BundleError&) {
            refuse(REAPER_UNAVAILABLE, UNAVAILABLE);
        }
    }
    Json payload = request;
    // The digest stands for what is asked, not for the key it is asked under, so the key is taken
    // out before hashing. retry_of goes in, which gives a retry another digest than the same
    // request sent fresh.
    payload.erase("idempotency_key");
    payload["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    const std::string digest = sha256_hex(canonical_json(payload));
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    const std::string action = request.at("action").get<std::string>();
    const std::int64_t steps = request.at("generation").at("step_count").get<std::int64_t>();

    return port.batch_transaction([&](db::Transaction& tx) -> Json {
        // Must stay ahead of the input checks: a repeated request then gets its first answer even
        // when its files would no longer resolve.
        if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, ACTIVE_JOB_LIMIT)) return *earlier;
        // Read once, so that every input check and the queued job go by the same time.
        const double now = tx.now();
        ResolvedInputs inputs;
        for (const char* role : {"source", "target"}) {
            ResolvedInput input = resolve_one(port, tx, owner, project, "audio", request.at(role), role, now);
            // The ending is compared in lower case, so "TAKE.WAV" passes. The unsigned char
            // parameter is needed because tolower is undefined for negative values.
            std::string lower = input.name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // A file of exactly 8,000,000 bytes still passes. A name without the ending is refused
            // with the same code as a file that is too large.
            if (input.size_bytes > INPUT_BUDGET_BYTES || !lower.ends_with(".wav"))
                refuse(INPUT_BUDGET, PAYLOAD_TOO_LARGE);
            inputs.push_back(std::move(input));
        }
        Json input_refs = Json{{"source", request.at("source")}, {"target", request.at("target")}};
        if (!request.at("analysis_job_id").is_null()) {
            const Json reference = earlier_analysis(store, tx, owner, project, request);
            input_refs["analysis"] = reference;
            inputs.push_back(resolve_one(port, tx, owner, project, ANALYSIS_ROLE, reference, "analysis", now));
        }
        // Keeps the first-seen order, which the set alone would lose: inputs A, A, S give [A, S],
        // while inputs itself keeps all three with their roles.
        Json distinct = Json::array();
        std::set<std::string> seen;
        for (const ResolvedInput& input : inputs)
            if (seen.insert(input.id).second) distinct.push_back(input.id);
        Json estimate = Json::object();
        estimate["groups"] = 1;
        estimate["steps"] = action == "generate" ? steps : 0;
        estimate["max_samples_per_input"] = MAX_SAMPLES_PER_INPUT;
        // With a step_count of 5 this is 110,250 * 5 * 4 + 4,096 = 2,209,096. It uses the
        // requested step_count for every action, unlike "steps" above, which is 0 unless the
        // action is generate.
        estimate["max_pcm_bytes"] = MAX_SAMPLES_PER_INPUT * steps * 4 + 4096;
        estimate["process_bytes"] = PROCESS_BYTES;
        Json members = Json::object();
        members["inputs"] = distinct;
        members["analysis"] = payload;
        members["estimate"] = estimate;
        Json stored_request = payload;
        return queue_module_job(store, port, tx, {owner, project, key, digest}, retry_of, inputs, now,
                                {.operation = OPERATION,
                                 .schema_version = zav_api::M07_SCHEMA_VERSION,
                                 .source_ids = source_ids(),
                                 .input_refs = input_refs,
                                 .analysis = nullptr,
                                 .max_output_bytes = OUTPUT_BUDGET_BYTES,
                                 .run_seconds = RUN_SECONDS,
                                 .config_members = members,
                                 .request = stored_request});
    });
}

Json readmit(JobStore& store, const Readmission& call) { return submit(store, call.owner, call.request, call.retry_of); }

}  // namespace zav_worker::m07_task
