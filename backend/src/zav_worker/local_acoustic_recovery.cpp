// Results and recovery of the desktop's local file store (local_acoustic_files.h).
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_acoustic_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "phonetic_core/models/audio_bounds.h"
#include "zav_contracts/storage_models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/wav_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

using namespace local_files;

namespace {

using namespace http_status;

namespace fs = std::filesystem;

// Job states under which an output may still become (or already is) visible.
constexpr CodeSet<3> OUTPUT_KEEPING_STATES{{"running", "queued", "succeeded"}};

}  // namespace

// ---- Results and recovery --------------------------------------------------------

std::vector<std::uint8_t> LocalAcousticFiles::read_result(const std::string& owner, const std::string& asset_id,
                                                          std::int64_t offset, std::int64_t size) {
    // The range is checked before any state is touched. The upper limit on size also bounds the
    // buffer that read_at allocates up front; a size of 0 or of MAX_PIECE_BYTES + 1 is refused.
    if (owner != LOCAL_OWNER || offset < 0 || size < 1 || size > MAX_PIECE_BYTES) refuse("invalid_read", FORBIDDEN);
    return batch_transaction([&](db::Transaction& tx) {
        Json& assets = state_["assets"];
        const auto found = assets.find(asset_id);
        if (found == assets.end()) refuse("input_unavailable", GONE);
        Json& record = *found;
        // Readability is checked before the touch below, so a refused read does not extend the
        // record's retention time.
        _readable(tx, record);
        const double now = tx.now();
        const auto touched_at = record.find("retention_touched_at");
        // A missing or non-numeric time counts as 0.0, which makes the record look long untouched,
        // so the branch below stores a proper number.
        const double touched = touched_at != record.end() && touched_at->is_number() ? touched_at->get<double>() : 0.0;
        // The state is saved at most once per TOUCH_REFRESH_SECONDS for an asset, so a result
        // fetched in many small pieces does not rewrite it for each piece.
        if (now - touched >= TOUCH_REFRESH_SECONDS) {
            record["retention_touched_at"] = now;
            _save(state_);
        }
        // The answer may be shorter than asked: for a file of 100 bytes, offset 90 and size 20
        // give 10 bytes, and an offset at or past the end gives none.
        return read_at(_path(asset_id), offset, size);
    });
}

// Runs inside the caller's transaction and returns nothing: coming back without an exception is
// the success signal.
void LocalAcousticFiles::check_result(db::Transaction& tx, const std::string& owner, const std::string& asset_id,
                                      const std::string& sha256, std::int64_t size_bytes) {
    locked([&](Json& state) {
        if (owner != LOCAL_OWNER) refuse("input_unavailable", GONE);
        Json& assets = state["assets"];
        const auto found = assets.find(asset_id);
        if (found == assets.end()) refuse("input_unavailable", GONE);
        _readable(tx, *found);
        // The digests are compared as JSON values, so a record whose sha256 is missing or null
        // differs from every string and is refused. A missing size_bytes counts as 0.
        if (found->value("sha256", Json()) != Json(sha256) || count_of(*found, "size_bytes") != size_bytes) {
            refuse("input_unavailable", GONE);
        }
    });
}

// Holds the lock from the check of the record to the end of the read. check_result enters locked
// again from within, so locked has to allow nesting on one thread.
std::vector<std::uint8_t> LocalAcousticFiles::read_result_file(db::Transaction& tx, const std::string& owner,
                                                               const std::string& asset_id, const std::string& sha256,
                                                               std::int64_t size_bytes, std::int64_t limit) {
    return locked([&](Json&) {
        check_result(tx, owner, asset_id, sha256, size_bytes);
        // Tested before the read, so a result above the caller's limit is never loaded into
        // memory.
        if (size_bytes > limit) refuse("input_unavailable", GONE);
        std::vector<std::uint8_t> bytes = read_at(_path(asset_id), 0, size_bytes);
        // read_at reports a truncated file by a short result, not an error: 60 bytes for a
        // recorded 100 are refused here. The digest is taken over the very bytes that are
        // returned, not over an earlier read of the file.
        if (static_cast<std::int64_t>(bytes.size()) != size_bytes ||
            sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) != sha256) {
            refuse("input_unavailable", GONE);
        }
        return bytes;
    });
}

// Runs the body in a transaction and deletes the assets it names only after that transaction has
// returned. If the body throws, no asset is deleted. The result lists the ids whose deletion
// failed, so the caller can tell them from the rest.
std::vector<std::string> LocalAcousticFiles::commit_then_delete(
    const std::string& owner, const std::function<std::vector<std::string>(db::Transaction&)>& body) {
    if (owner != LOCAL_OWNER) refuse("input_unavailable", GONE);
    return locked([&](Json&) {
        std::vector<std::string> doomed;
        run_batch_transaction([&](db::Transaction& tx) { doomed = body(tx); });
        std::vector<std::string> failed;
        for (const std::string& id : doomed) {
            // An unknown id is skipped and not reported as failed. The test also keeps the
            // non-const operator[] below from inserting a null record under that id.
            if (!state_["assets"].contains(id)) continue;
            // Each deletion has its own handler: the transaction is already over, so one failure
            // must not stop the remaining ids.
            try {
                if (text_of(state_["assets"][id], "state") != ASSET_DELETED) _delete(id);
            } catch (const std::exception&) {
                failed.push_back(id);
            }
        }
        return failed;
    });
}

void LocalAcousticFiles::recover() {
    // Clears the rehash allowance on every way out of recover, exceptions included, so that it
    // applies to this pass only.
    struct Allowance {
        std::optional<std::int64_t>& left;
        ~Allowance() { left.reset(); }
    } allowance{rehash_allowance_};
    rehash_allowance_ = RECOVERY_REHASH_BYTES;
    // A ready record whose file changed is kept as it is (unreadable) for
    // inspection and reported; recovery carries on with the other records.
    const auto kept_if_changed = [&](db::Transaction& tx, const std::string& id) {
        try {
            _readable(tx, _asset(id));
        } catch (const JobError& e) {
            // Any other refusal is not a sign of a changed file, so it leaves the loop and ends
            // the recovery.
            if (e.code() != "input_unavailable" && e.code() != "local_path_rejected") throw;
            std::fprintf(stderr, "local_result_quarantined asset=%s\n", id.c_str());
        }
    };
    batch_transaction([&](db::Transaction& tx) {
        // Comes first, so the job rows looked up below already reflect the recovery of expired
        // steps.
        steps_.recover_expired(tx, tx.now());
        // The ids are copied out first, so that the loop below can call _delete without standing
        // on an iterator into the assets.
        std::vector<std::string> ids;
        for (const auto& [id, record] : state_["assets"].items()) {
            if (text_of(record, "state") != ASSET_DELETED) ids.push_back(id);
        }
        for (const std::string& id : ids) {
            const Json& record = _asset(id);
            const std::string state = text_of(record, "state");
            // A record left in the deleting state has its deletion taken up again, whatever its
            // job says.
            if (state == ASSET_DELETING || oversized_.contains(id)) {
                _delete(id);
                continue;
            }
            // Without a job there is no row to consult, so the record's own state decides: one
            // that is not ready is deleted, a ready one is checked and kept.
            if (!has_job(record)) {
                if (state != ASSET_READY) {
                    _delete(id);
                } else {
                    kept_if_changed(tx, id);
                }
                continue;
            }
            const auto row = steps_.find_job(tx, record["job_id"].get<std::string>());
            // The output must belong to the job's present generation: a record of generation 1 is
            // deleted once the row says 2, even if that job is running.
            if (!row || row->get<std::int64_t>("generation") != count_of(record, "generation") ||
                !OUTPUT_KEEPING_STATES.contains(row->get<std::string>("state"))) {
                _delete(id);
                continue;
            }
            // A queued or running job may still finish its output, so the record stays as it is,
            // without a readability check.
            if (row->get<std::string>("state") != "succeeded") continue;
            try {
                _readable(tx, record);
            } catch (const JobError& e) {
                if (state == ASSET_READY && (e.code() == "input_unavailable" || e.code() == "local_path_rejected")) {
                    // A published result whose file changed: kept as it is
                    // (unreadable) for inspection; the other records go on.
                    std::fprintf(stderr, "local_result_quarantined asset=%s\n", id.c_str());
                    continue;
                }
                // Not ready, or not listed by its succeeded job: it can never
                // become visible.
                _delete(id);
            }
        }
    });
}

}  // namespace zav_worker
