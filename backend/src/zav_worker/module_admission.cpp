#include "zav_worker/module_admission.h"

#include <algorithm>
#include <cctype>

namespace zav_worker {
namespace {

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

}  // namespace zav_worker
