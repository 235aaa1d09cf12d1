#pragma once
// The deterministic rules of acoustic batches, as pure functions: no
// database, file or computation. Both sides of the batch service (SQLite on
// the desktop, PostgreSQL on the server) apply exactly these rules:
//
//   freeze_request   the frozen text and digest of a BatchRequest (what
//                    idempotency compares and the batch row stores)
//   summarize        the AcousticBatchSummary of a batch's items: counts,
//                    and whether the batch is closed and complete
//   check_capacity   whether an owner may take on more inputs
//   child_snapshot   the request of one item at one attempt
//   next_item        which item starts next, if any
//
//   FrozenBatch frozen = freeze_request(body);              // std::invalid_argument on a bad request
//   check_capacity(active_jobs, 0, inputs);                 // "job_limit_reached" beyond the limit
//   Json summary = summarize(batch_id, items, cancel_requested);
//   if (auto index = next_item(summary, cancel_requested)) { ... start item *index ... }
//
// Failures are std::invalid_argument with the texts below (a request that
// breaks the wire model raises zav_api::ValidationError, itself one).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/wire_model.h"
#include "zav_worker/code_set.h"

namespace zav_worker {

using Json = zav_api::Json;

// The frozen request may take at most this many UTF-8 bytes.
inline constexpr std::size_t FROZEN_BATCH_MAX_BYTES = 4'000'000;
// Attempts of one item run from 0 to this (a retry raises it by one).
inline constexpr std::int64_t MAX_ITEM_ATTEMPT = 99;

// Item states in which the item's job holds or awaits a worker.
inline constexpr CodeSet<3> ACTIVE_ITEM_STATES{{"queued", "running", "cancel_requested"}};
// The states a summary counts, in this order.
inline constexpr std::array<std::string_view, 8> SUMMARY_STATES = zav_api::BATCH_STATES;
inline constexpr std::string_view NOT_STARTED = "not_started";

inline constexpr std::string_view BATCH_SNAPSHOT_BUDGET_EXCEEDED = "Batch snapshot budget exceeded";
inline constexpr std::string_view INVALID_CAPACITY_COUNTS = "Invalid capacity counts";
inline constexpr std::string_view JOB_LIMIT_REACHED = "job_limit_reached";
inline constexpr std::string_view INVALID_ITEM_ATTEMPT = "Invalid batch item attempt";
inline constexpr std::string_view INVALID_ITEM_INDEX = "Invalid batch item index";

// The frozen text of a request and the SHA-256 of its UTF-8 bytes (64
// lower-case hex digits). Immutable once made.
class FrozenBatch {
public:
    FrozenBatch(std::string serialized, std::string sha256)
        : serialized_(std::move(serialized)), sha256_(std::move(sha256)) {}
    const std::string& serialized() const { return serialized_; }
    const std::string& sha256() const { return sha256_; }

private:
    std::string serialized_;
    std::string sha256_;
};

// Validates `request` as a BatchRequest and writes its normal form without
// the idempotency key as canonical JSON (sorted keys, no blanks, UTF-8, every
// optional field present, null when absent). Two requests that differ only
// in key order or idempotency key freeze alike. Over FROZEN_BATCH_MAX_BYTES:
// BATCH_SNAPSHOT_BUDGET_EXCEEDED.
FrozenBatch freeze_request(const Json& request);

// The AcousticBatchSummary of a batch: each item is validated as an
// AcousticBatchItem and kept in the given order. The batch is active while an
// item is in ACTIVE_ITEM_STATES; closed when not active and either a cancel
// was requested or no item is "not_started"; complete when closed and every
// item succeeded.
Json summarize(std::string_view batch_id, const Json& items, bool cancel_requested = false);

// Refuses INVALID_CAPACITY_COUNTS unless the three counts are whole JSON
// numbers (not truth values) and not negative, and JOB_LIMIT_REACHED when
// `incoming` lies outside 1..BATCH_MAX_INPUTS (the inputs of one batch) or
// the three add up to more than ACTIVE_JOB_LIMIT (an owner's active jobs plus
// unstarted batch items, store.h).
void check_capacity(const Json& existing, const Json& pending, const Json& incoming);

// The request of item `index` at `attempt`: operation, project_id, inputs
// (that item's input), config, layer, batch_sha256 and idempotency_key
// "m01-<batch id>-<index>-<attempt>". INVALID_ITEM_ATTEMPT unless the attempt
// is a whole number from 0 to MAX_ITEM_ATTEMPT; INVALID_ITEM_INDEX unless the
// index is a whole number naming one of the frozen inputs.
Json child_snapshot(const FrozenBatch& frozen, const Json& index, std::string_view batch_id, const Json& attempt = 0);

// The idempotency key of an item's job: "m01-<batch id>-<index>-<attempt>".
std::string item_job_key(std::string_view batch_id, std::int64_t index, std::int64_t attempt);

// The index of the item to start next: nothing when a cancel was requested,
// the summary is closed or an item is active; else the first "not_started"
// item, if any.
std::optional<std::size_t> next_item(const Json& summary, bool cancel_requested = false);

}  // namespace zav_worker
