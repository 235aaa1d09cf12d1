// What every feature module's admission does first, inside its own
// transaction: the idempotency lookup and the checks of project, capacity and
// web queue that the acoustic admission makes too.
//
//     return port.transaction([&](db::Transaction& tx) -> Json {
//         if (auto earlier = admitted_before(store, tx, {owner, project, key, digest}, LIMIT)) return *earlier;
//         ...
//     });
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zav_worker/job_resources.h"
#include "zav_worker/store.h"

namespace zav_worker {

struct AdmissionKey {
    const std::string& owner;
    const std::string& project;
    const std::string& idempotency_key;
    const std::string& request_hash;
};

// The public view of the job an earlier request under the same key made
// (JobError idempotency_conflict when that request asked for something
// else); otherwise nothing, once the project is the owner's, fewer than
// `active_limit` of the owner's jobs are active and the web queue has room.
std::optional<Json> admitted_before(JobStore& store, db::Transaction& tx, const AdmissionKey& key,
                                    std::int64_t active_limit);

// What a module job's snapshot records beside its inputs.
struct QueuedJob {
    std::string_view operation;
    std::string_view schema_version;  // empty: the snapshot names none
    Json source_ids;
    Json input_refs;
    Json analysis;
    std::int64_t max_output_bytes = 0;
    double run_seconds = 0;
    // When an object: the members the job's config holds between "inputs"
    // and "max_output_bytes" in place of "analysis".
    Json config_members = nullptr;
    // When an object: the stored request (the snapshot's "request"), which
    // the store's retry hands back to the module's admission.
    Json request = nullptr;
    // When an object: further members of the snapshot, after "config".
    Json snapshot_members = nullptr;
};

// Inserts the queued job of an admitted request inside `tx`, its distinct
// inputs linked to it (an asset given in two roles is linked once), and
// answers its public view.
Json queue_module_job(JobStore& store, AcousticResourcesPort& port, db::Transaction& tx, const AdmissionKey& key,
                      const std::optional<std::string>& retry_of, const ResolvedInputs& inputs, double now,
                      const QueuedJob& job);

}  // namespace zav_worker
