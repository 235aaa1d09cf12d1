#pragma once
// The acoustic batch service: ordered batches of 1 to 1000 recordings for
// acoustic analysis or TextGrid segmentation, turned into ordinary jobs one
// item at a time.
//
// A batch is recorded durably and idempotently (owner and idempotency key,
// over the digest of the frozen request; batch_policy.h), with one item per
// recording and a frozen common snapshot. Only the first item's job is queued
// at submission; the job of the next item is created by an advance that finds
// the previous one ended. The job store calls advance() inside every claim
// transaction, so the next job appears in the same transaction that sees the
// previous one finished, a batch never occupies more than one worker, and its
// items run in the order given. The job store's states stay the only
// execution states: a batch adds ordering, the frozen request and a summary.
//
//     SQLiteJobStore store(path);
//     LocalAcousticFiles files(store, root);          // attaches itself as store.files()
//     AcousticBatches batches(store, files);          // attaches itself as store.batches()
//     Json view = batches.submit("local", request);   // a BatchView; the first item is queued
//     store.claim(worker_id);                         // runs item jobs; each claim advances
//     batches.get("local", view["id"]);               // the summary as it now stands
//
// Every operation but list() runs inside the port's batch_transaction (its
// storage locks, then the job store's write transaction); list() reads in a
// read transaction of the store.
//
// An item's job is keyed "m01-<batch id>-<ordinal>-<attempt>" and its
// snapshot holds operation, project_id, retry_of, core_version,
// adapter_version, source_ids, batch_id, batch_index, batch_sha256,
// input_refs (the item's frozen references), input_assets (resolved when the
// job is created), layer and config {inputs, analysis, max_output_bytes
// [, bounded_bundle]}. A bounded item (an extended analysis, or an input
// continuing an m01-bundle/2 parent result, resolved with a "parent_table")
// gets the larger output budget and deadline and runs on the streaming path.
// An item whose inputs no longer resolve gets a job that is failed from its
// creation (input_unavailable), as does one whose snapshot would pass
// BATCH_SNAPSHOT_MAX_BYTES (snapshot_too_large, with the snapshot emptied);
// the batch goes on with the next item.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_worker/batch_policy.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/store.h"

namespace zav_worker {

// The common snapshot of a batch and each item job's snapshot take at most
// this many UTF-8 bytes of canonical JSON.
inline constexpr std::size_t BATCH_SNAPSHOT_MAX_BYTES = 16'384;
// Deadlines of item jobs, seconds after their creation (re-based at the claim).
inline constexpr double ITEM_RUN_SECONDS = 300;
inline constexpr double BOUNDED_ITEM_RUN_SECONDS = 21'600;
// Output budgets of one item job.
inline constexpr std::int64_t ITEM_OUTPUT_BYTES = 192'000'000;
inline constexpr std::int64_t BOUNDED_ITEM_OUTPUT_BYTES = 6'000'000'000;
// The sources every item job cites.
inline constexpr std::array<std::string_view, 2> ITEM_SOURCE_IDS{"SRC-PRAAT", "SRC-REAPER"};
// The resolved-input role of the parameter table of an m01-bundle/2 parent.
inline constexpr std::string_view PARENT_TABLE_ROLE = "parent_table";
// Succeeded analyses a parent lookup examines at most.
inline constexpr std::int64_t PARENT_SCAN_LIMIT = 1000;

class AcousticBatches final : public BatchService {
public:
    static constexpr std::array<std::string_view, 2> OPERATIONS = zav_api::BATCH_OPERATIONS;

    // Reads acoustic_batch_version in a read transaction of the store
    // (db::SchemaVersionError "M01 schema version mismatch" unless it holds
    // exactly the one row 1), then attaches itself as the store's batches.
    // Both objects must outlive this one.
    AcousticBatches(JobStore& store, AcousticResourcesPort& port);
    // Detaches itself from the store when still attached.
    ~AcousticBatches() override;
    AcousticBatches(const AcousticBatches&) = delete;
    AcousticBatches& operator=(const AcousticBatches&) = delete;

    // The table of a short name: "batches" gives acoustic_batches, any other
    // name acoustic_batch_<name>; on PostgreSQL in the job schema.
    std::string table(std::string_view short_name) const;

    // Admits a BatchRequest (zav_api::ValidationError when it breaks the
    // model) and answers its BatchView. The same owner and key answer the same
    // batch, or idempotency_conflict 409 for another request. Also
    // m01_runtime_not_admitted 422 (an extended analysis on PostgreSQL),
    // project_not_found 404, job_limit_reached 409, account_queue_full /
    // server_queue_full 429, snapshot_too_large 413, and the port's input
    // resolution errors unchanged.
    Json submit(const std::string& owner, const Json& request);
    // Advances every open batch once, oldest first, inside the caller's
    // write transaction (the store calls it in every claim).
    void advance(db::Transaction& tx, double now) override;
    // Recovery, one advance of the batch, then its view; batch_not_found 404.
    Json get(const std::string& owner, const std::string& batch_id);
    // Marks the batch cancel-requested and applies the cancel rule to its
    // queued or running item job, then advances it (closing it when nothing
    // runs); a closed batch answers its view unchanged. batch_not_found 404.
    Json cancel(const std::string& owner, const std::string& batch_id);
    // The views of the owner's BATCH_LIST_MAX newest batches of the project.
    Json list(const std::string& owner, const std::string& project_id);
    // The newest succeeded analysis of the owner's project whose audio has
    // this digest and whose result file (".zav.json"; with `table`
    // ".zav.sqlite", ".zav.sqlite3" or ".xlsx") is still usable: {asset_id,
    // sha256}, plus name with `table`. Null when there is none, and at once
    // with `table` on SQLite.
    Json parent_result(const std::string& owner, const std::string& project_id, const std::string& audio_sha256,
                       bool table = false);
    // Retries a failed, interrupted or cancelled item job under a new key;
    // answers the new job's public view. job_not_retryable,
    // idempotency_conflict, job_limit_reached, job_not_current, batch_busy
    // (all 409), and the port's input resolution errors unchanged.
    Json retry(const std::string& owner, const std::string& job_id, const std::string& key) override;

private:
    struct Progress;
    std::optional<db::Row> owned_batch(db::Transaction& tx, const std::string& owner, const std::string& batch_id);
    // Recovery, then the owner's batch; batch_not_found 404.
    db::Row recovered_batch(db::Transaction& tx, const std::string& owner, const std::string& batch_id, double now);
    db::Row batch_row(db::Transaction& tx, const std::string& batch_id);
    // Progress of every open batch, or of the one batch named.
    std::map<std::string, Progress> progress(db::Transaction& tx, const std::optional<std::string>& batch_id);
    // One advance of one batch row (a closed batch is left alone).
    void advance_batch(db::Transaction& tx, const db::Row& batch, double now);
    void step(db::Transaction& tx, const db::Row& batch, const Progress& progress, double now);
    void start_item(db::Transaction& tx, const db::Row& batch, std::int64_t ordinal, double now);
    Json view(db::Transaction& tx, const db::Row& batch);
    Json audio_names(db::Transaction& tx, const db::Row& batch, const Json& common);
    std::optional<Json> usable_parent(db::Transaction& tx, const std::string& owner, const std::string& project_id,
                                      const db::Row& job, const std::string& audio_sha256, bool table, double now);

    JobStore& store_;
    AcousticResourcesPort& port_;
};

}  // namespace zav_worker
