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

}  // namespace zav_worker
