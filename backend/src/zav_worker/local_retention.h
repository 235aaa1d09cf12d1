#pragma once
// Local retention: keeps the desktop's local file store from growing without
// end.
//
// A user-configurable policy removes this installation's published results
// once they have gone unused for a number of days (sooner once exported), and
// optionally unused input copies; it never touches the user's own folders. It
// also expires the diagnostic folders that desktop forced-alignment runs
// leave behind. LocalRetention wraps one LocalAcousticFiles and runs every
// operation inside that back end's locked section, most inside its
// batch_transaction, so a sweep never races a worker that claims, writes or
// publishes.
//
// The policy and its per-asset bookkeeping live in `.zav-retention.json`
// beside the store's state file (canonical JSON, rewritten whole through
// `.zav-retention.next`), so the store's own state format needs no change.
// An asset gets a record when the policy first observes it, and its age is
// never counted from before that first observation: results that existed
// before the policy saw them get the full grace period.
//
//     LocalRetention retention(files);
//     retention.configure(true, 7);            // keep unused results 7 days
//     Json result = retention.sweep();          // at most once a day
//     Json all = retention.sweep({}, false, true);  // clear the whole cache
//
// The worker's desktop thread runs run_retention(retention, stop), one sweep
// an hour until stopped.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "zav_contracts/wire_model.h"
#include "zav_worker/code_set.h"
#include "zav_worker/mfa/diagnostics.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

using Json = zav_api::Json;
class LocalAcousticFiles;
struct JobIdentity;

inline constexpr double DAY_SECONDS = 86'400;
// Job states in which a job may still read or write assets.
inline constexpr CodeSet<3> ACTIVE_JOB_STATES{{"queued", "running", "cancel_requested"}};
// Operations whose results are never removed, not even by clear-all.
inline constexpr CodeSet<1> PROTECTED_OPERATIONS{{"lip_analysis"}};

inline constexpr std::string_view RETENTION_FILE = ".zav-retention.json";
inline constexpr std::string_view RETENTION_NEXT_FILE = ".zav-retention.next";
inline constexpr std::uintmax_t MAX_RETENTION_FILE_BYTES = 16'000'000;
inline constexpr std::string_view RETENTION_SCHEMA = "zav-retention/1";
inline constexpr std::int64_t DEFAULT_RETENTION_DAYS = 3;
inline constexpr std::int64_t DEFAULT_EXPORTED_CACHE_DAYS = 1;
inline constexpr std::int64_t MIN_RETENTION_DAYS = 1;
inline constexpr std::int64_t MAX_RETENTION_DAYS = 3650;
// Most asset ids in one export receipt.
inline constexpr std::size_t MAX_EXPORT_RECEIPT_IDS = 3004;
// An ordinary sweep does its work at most once per this many seconds.
inline constexpr double SWEEP_INTERVAL_SECONDS = DAY_SECONDS;
// The worker's retention thread sweeps this often.
inline constexpr double RETENTION_THREAD_PERIOD_SECONDS = 3600;
// Age of completed forced-alignment diagnostic folders before they go.
inline constexpr std::int64_t DIAGNOSTIC_DAYS = mfa::DIAGNOSTIC_AGE_DAYS;

// Public codes of this module (zav_api::StorageError with these codes).
inline constexpr std::string_view RETENTION_METADATA_REJECTED = "local_retention_metadata_rejected";  // 503
inline constexpr std::string_view INVALID_RETENTION_POLICY = "invalid_retention_policy";              // 422
inline constexpr std::string_view INVALID_EXPORT_RECEIPT = "invalid_export_receipt";                  // 422
inline constexpr std::string_view CACHE_TASKS_ACTIVE = "local_cache_tasks_active";                    // 409
inline constexpr std::string_view RESULT_CHANGED = "local_result_changed";                            // 409
inline constexpr std::string_view MFA_DIAGNOSTIC_TIME_REJECTED = "mfa_diagnostic_time_rejected";      // 409
inline constexpr std::string_view MFA_DIAGNOSTIC_OWNER_REJECTED = "mfa_diagnostic_owner_rejected";    // 409
// Logged by the worker's retention thread when a sweep failed.
inline constexpr std::string_view RETENTION_RETRY_EVENT = "local_retention_retry_required";

// Bookkeeping of one ready input or result; epoch seconds, finite, above 0.
struct RetentionRecord {
    double first_seen = 0;              // when the policy first saw the asset
    double created_at = 0;              // the asset's creation time (or its first observation)
    double touched_at = 0;              // last known use
    std::optional<double> exported_at;  // time of the last export receipt
};

// The content of the policy file.
struct RetentionPolicy {
    std::string instance_id;  // the store's instance id
    bool enabled = true;
    std::int64_t days = DEFAULT_RETENTION_DAYS;
    std::int64_t exported_cache_days = DEFAULT_EXPORTED_CACHE_DAYS;
    bool clean_unused_inputs = false;
    double last_sweep = 0;
    std::map<std::string, RetentionRecord> records;  // by asset id
    // Diagnostic attempt records by attempt folder name, each validated.
    Json mfa_attempts = Json::object();
    Json last_result = nullptr;  // the last sweep's result, or null
};

// The policy as the file holds it (before canonical encoding).
Json retention_policy_json(const RetentionPolicy& policy);
// Reads a policy object; any breach of its rules is StorageError
// local_retention_metadata_rejected (503). `instance_id` is the store's.
RetentionPolicy parse_retention_policy(const Json& value, std::string_view instance_id);
// The policy of the store rooted at `root`: the defaults when the file is
// absent. A linked path, a file that is not regular, has several links or
// is too large, or fails validation: local_retention_metadata_rejected. A
// text that is not JSON fails with the parser's error.
RetentionPolicy load_retention_policy(const std::filesystem::path& root, std::string_view instance_id);
// Writes the policy's canonical text through the next file and a rename.
// Too large, or a next file that is not a regular single-link file:
// local_retention_metadata_rejected.
void save_retention_policy(const std::filesystem::path& root, const RetentionPolicy& policy);

// A stored time counts only when it is a finite number above 0 and not later
// than `now`; anything else reads as `now`.
double clamp_time(const Json& stored, double now);
double clamp_time(double stored, double now);

// The current wall-clock time in epoch seconds.
double wall_clock();

class LocalRetention {
public:
    explicit LocalRetention(LocalAcousticFiles& files) : files_(files) {}

    LocalAcousticFiles& files() const { return files_; }

    // schema, enabled, days, clean_unused_inputs, exported_cache_days,
    // result_bytes, input_bytes, result_count, diagnostic_days,
    // diagnostic_count, diagnostic_bytes, last_result. Observes first and
    // saves the policy only when that changed it.
    Json status(std::optional<double> now = std::nullopt);
    // Stores the policy's four fields and answers status(). Truth values and
    // whole numbers from 1 to 3650 only (a truth value is no number, 3.0 no
    // whole number), else invalid_retention_policy (422).
    Json configure(const Json& enabled, const Json& days, const Json& exported_cache_days = DEFAULT_EXPORTED_CACHE_DAYS,
                   const Json& clean_unused_inputs = false);
    // Records an export of the given results (UUID texts): answers
    // {"acknowledged": n}. An empty list, more than 3004 ids, a repeated or
    // malformed id, or an id that is no result: invalid_export_receipt (422);
    // an unknown id: input_unavailable (404); an unpublished or changed
    // result: the store's visibility errors. Nothing is recorded unless all
    // pass.
    Json exported(const Json& asset_ids, std::optional<double> now = std::nullopt);
    // One sweep (see the .cpp for the rules). Without `force` it runs at most
    // once per SWEEP_INTERVAL_SECONDS; a disabled policy skips it unless
    // `all_cache` (clear-all: every unprotected result regardless of age,
    // refused with local_cache_tasks_active 409 while a job is active).
    Json sweep(std::optional<double> now = std::nullopt, bool force = false, bool all_cache = false);

    // Records a diagnostic folder of a running desktop forced alignment
    // (mfa/diagnostics.h). Only the job's running worker may register
    // (the store's fence); the job must be an "mfa_alignment" with the
    // execution route "desktop-local", else mfa_diagnostic_owner_rejected
    // (409). `now` must be finite and above 0, else
    // mfa_diagnostic_time_rejected (409).
    void register_mfa_attempt(const std::filesystem::path& folder, const JobIdentity& job, double now);
    // Marks a registered folder finished (no fence: the run has ended).
    void complete_mfa_attempt(const std::filesystem::path& folder, const JobIdentity& job, double now);

private:
    LocalAcousticFiles& files_;
};

// The body of the worker's retention thread: sweeps, logs
// RETENTION_RETRY_EVENT to standard error when a sweep fails, sweeps the
// streaming executor's working folders (sweep_stream_folders), then waits
// RETENTION_THREAD_PERIOD_SECONDS on `stop`; returns once `stop` is set. The
// first sweep runs at once.
void run_retention(LocalRetention& retention, const StopEvent& stop);

// The desktop worker's retention thread over `files`, running run_retention
// from construction on. The destructor sets `stop` and joins the thread,
// which ends at once unless a sweep is under way (that sweep finishes
// first; it never outlives its locked section).
class RetentionThread {
public:
    RetentionThread(LocalAcousticFiles& files, StopEvent& stop);
    ~RetentionThread();
    RetentionThread(const RetentionThread&) = delete;
    RetentionThread& operator=(const RetentionThread&) = delete;

private:
    LocalRetention retention_;
    StopEvent& stop_;
    std::thread thread_;
};

}  // namespace zav_worker
