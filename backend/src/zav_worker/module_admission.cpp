#include "zav_worker/module_admission.h"

#include <algorithm>
#include <cctype>

#include "zav_contracts/protocol_version.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {
namespace {

// The state every admitted job starts in.
constexpr std::string_view QUEUED = "queued";

// A request hash as stored: PostgreSQL's fixed-width column pads it.
std::string trimmed(std::string text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

}  // namespace

std::optional<Json> admitted_before(JobStore& store, db::Transaction& tx, const AdmissionKey& key,
                                    std::int64_t active_limit) {
    const auto known = tx.execute("SELECT * FROM {jobs} WHERE owner_id = ? AND idempotency_key = ?",
                                  {key.owner, key.idempotency_key})
                           .first();
    if (known) {
        if (trimmed(known->get<std::string>("request_hash")) != key.request_hash) {
            throw JobError("idempotency_conflict");
        }
        return public_view(*known);
    }
    store.check_project(tx, key.owner, key.project);
    if (store.capacity_used(tx, key.owner) >= active_limit) throw JobError("job_limit_reached");
    store.check_web_queue(tx, key.owner);
    return std::nullopt;
}

Json queue_module_job(JobStore& store, AcousticResourcesPort& port, db::Transaction& tx, const AdmissionKey& key,
                      const std::optional<std::string>& retry_of, const ResolvedInputs& inputs, double now,
                      const QueuedJob& job) {
    Json job_config = Json::object();
    job_config["inputs"] = input_ids_json(inputs);
    if (job.config_members.is_object()) {
        for (const auto& [name, value] : job.config_members.items()) job_config[name] = value;
    } else {
        job_config["analysis"] = job.analysis;
    }
    job_config["max_output_bytes"] = job.max_output_bytes;

    Json snapshot = Json::object();
    snapshot["operation"] = job.operation;
    if (!job.schema_version.empty()) snapshot["schema_version"] = job.schema_version;
    snapshot["project_id"] = key.project;
    snapshot["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    snapshot["core_version"] = core_version();
    snapshot["adapter_version"] = adapter_version();
    snapshot["source_ids"] = job.source_ids;
    snapshot["input_refs"] = job.input_refs;
    snapshot["input_assets"] = input_assets_json(inputs);
    snapshot["config"] = std::move(job_config);
    if (job.request.is_object()) snapshot["request"] = job.request;
    if (job.snapshot_members.is_object()) {
        for (const auto& [name, value] : job.snapshot_members.items()) snapshot[name] = value;
    }

    ResolvedInputs distinct;
    for (const ResolvedInput& input : inputs) {
        const bool known = std::any_of(distinct.begin(), distinct.end(),
                                       [&](const ResolvedInput& seen) { return seen.id == input.id; });
        if (!known) distinct.push_back(input);
    }

    NewJob row;
    row.id = random_uuid();
    row.owner = key.owner;
    row.project = key.project;
    row.idempotency_key = key.idempotency_key;
    row.request_hash = key.request_hash;
    row.snapshot = canonical(snapshot);
    row.deadline = now + job.run_seconds;
    const db::Row inserted = store.insert_job(tx, row, QUEUED, now, [&] {
        port.link_batch_inputs(tx, row.id, Json{{"owner_id", key.owner}, {"project_id", key.project}}, distinct, now);
    });
    return public_view(inserted);
}

}  // namespace zav_worker
