#pragma once
// Diagnostic folders of desktop forced-alignment runs.
//
// Each run of the aligner works in an attempt folder "<registry>/attempts/
// <job uuid>-<generation>-<32 hex>" and leaves it behind for diagnosis. The
// executor registers the folder when it starts and completes it when the run
// ends; local retention keeps the records in its policy file (`mfa_attempts`,
// by attempt name) and removes completed folders of finished jobs after
// DIAGNOSTIC_AGE_SECONDS.
//
// A registered folder carries an ownership marker binding it to this store
// (instance id), the job, the generation and the folder's own identity
// (device and inode), so a folder that was replaced, moved or linked is never
// removed: only the folder that was registered goes, its marker last.
//
// These functions change the `attempts` object only; the caller saves the
// policy (and runs them inside the store's locked section).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "zav_contracts/wire_model.h"
#include "zav_worker/code_set.h"

namespace zav_worker::mfa {

using Json = zav_api::Json;

inline constexpr std::string_view ATTEMPTS_FOLDER = "attempts";
inline constexpr std::string_view ATTEMPT_MARKER = ".zav-mfa-attempt.json";
inline constexpr std::string_view ATTEMPT_MARKER_SCHEMA = "zav-mfa-attempt/1";
// The marker is a short canonical object; anything larger is not ours.
inline constexpr std::uintmax_t MAX_ATTEMPT_MARKER_BYTES = 65'536;
inline constexpr std::int64_t DIAGNOSTIC_AGE_DAYS = 7;
inline constexpr double DIAGNOSTIC_AGE_SECONDS = 604'800;
// Job states after which a diagnostic folder is no longer needed.
inline constexpr CodeSet<4> FINISHED_JOB_STATES{{"succeeded", "failed", "cancelled", "interrupted"}};

// Refusals (zav_api::StorageError, 409).
inline constexpr std::string_view DIAGNOSTIC_PATH_REJECTED = "mfa_diagnostic_path_rejected";
inline constexpr std::string_view DIAGNOSTIC_DUPLICATE = "mfa_diagnostic_duplicate";
inline constexpr std::string_view DIAGNOSTIC_UNREGISTERED = "mfa_diagnostic_unregistered";
inline constexpr std::string_view DIAGNOSTIC_IDENTITY_REJECTED = "mfa_diagnostic_identity_rejected";
// Recorded as last_failure when a folder could not be removed.
inline constexpr std::string_view DIAGNOSTIC_REMOVE_FAILED = "mfa_diagnostic_remove_failed";

// Registers `folder` for the job's generation: it must be an existing folder
// (no links) lying directly in a folder named "attempts", its name an
// attempt name of that job and generation (mfa_diagnostic_path_rejected),
// not registered yet (mfa_diagnostic_duplicate). Writes the ownership marker
// exclusively and adds the record. `instance_id` is the store's.
void register_attempt(const std::filesystem::path& folder, const std::string& job_id, std::int64_t generation,
                      const std::string& instance_id, Json& attempts, double now);

// Marks a registered folder finished: registered for that job and
// generation (mfa_diagnostic_unregistered) and still the owned folder
// (mfa_diagnostic_path_rejected / mfa_diagnostic_identity_rejected). Records
// the tree's size and, the first time, completed_at.
void complete_attempt(const std::filesystem::path& folder, const std::string& job_id, std::int64_t generation,
                      const std::string& instance_id, Json& attempts, double now);

// Removes every still owned folder whose job is in a finished state or no
// longer exists, completed or not, and whose latest of first_seen,
// created_at and completed_at lies DIAGNOSTIC_AGE_SECONDS or more before
// `now`. `job_states` maps job ids to their states. Answers diagnostic_count
// and diagnostic_bytes (removed now), diagnostic_failed_count (could not be
// removed; last_failure recorded), diagnostic_protected_count (old enough
// but its job still active) and diagnostic_days.
Json sweep_attempts(const std::string& instance_id, Json& attempts,
                    const std::map<std::string, std::string>& job_states, double now);

}  // namespace zav_worker::mfa
