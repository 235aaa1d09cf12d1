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
//
// Removal takes only a tree that proves to be the registered folder: at its
// registered place under the current component root, with the registered
// device and inode, an intact marker naming this store, job and generation,
// and neither links nor hard-linked files inside. Items go deepest first and
// the marker last; a folder whose final removal fails gets its marker back.
#include <cstddef>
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
inline constexpr std::uintmax_t MAX_ATTEMPT_MARKER_BYTES = 4'096;
// Most items (folders and files, the folder itself included) of a tree that
// retention measures or removes.
inline constexpr std::size_t MAX_ATTEMPT_TREE_ITEMS = 200'000;
inline constexpr std::int64_t DIAGNOSTIC_AGE_DAYS = 7;
inline constexpr double DIAGNOSTIC_AGE_SECONDS = 604'800;
// Job states after which a diagnostic folder is no longer needed.
inline constexpr CodeSet<4> FINISHED_JOB_STATES{{"succeeded", "failed", "cancelled", "interrupted"}};

// Refusals (zav_api::StorageError, 409).
inline constexpr std::string_view DIAGNOSTIC_PATH_REJECTED = "mfa_diagnostic_path_rejected";
inline constexpr std::string_view DIAGNOSTIC_DUPLICATE = "mfa_diagnostic_duplicate";
inline constexpr std::string_view DIAGNOSTIC_UNREGISTERED = "mfa_diagnostic_unregistered";
inline constexpr std::string_view DIAGNOSTIC_IDENTITY_REJECTED = "mfa_diagnostic_identity_rejected";
inline constexpr std::string_view DIAGNOSTIC_TREE_REJECTED = "mfa_diagnostic_tree_rejected";
inline constexpr std::string_view DIAGNOSTIC_REGISTRY_CHANGED = "mfa_diagnostic_registry_changed";
// Recorded as last_failure when a folder could not be removed.
inline constexpr std::string_view DIAGNOSTIC_REMOVE_FAILED = "mfa_diagnostic_remove_failed";

// Registers `folder` for the job's generation: it must be an existing folder
// (no links) lying directly in the folder "attempts" of the aligner
// component root `component_root`, its name an attempt name of that job and
// generation (mfa_diagnostic_path_rejected), not registered yet
// (mfa_diagnostic_duplicate). Writes the ownership marker exclusively and
// adds the record. `instance_id` is the store's.
void register_attempt(const std::filesystem::path& folder, const std::string& job_id, std::int64_t generation,
                      const std::string& instance_id, Json& attempts, double now,
                      const std::filesystem::path& component_root);

// Marks a registered folder finished: registered for that job and
// generation (mfa_diagnostic_unregistered), still the owned folder at its
// place under the current `component_root` (mfa_diagnostic_registry_changed,
// mfa_diagnostic_path_rejected, mfa_diagnostic_identity_rejected) and a
// plain tree (mfa_diagnostic_tree_rejected). Records the tree's size and,
// the first time, completed_at.
void complete_attempt(const std::filesystem::path& folder, const std::string& job_id, std::int64_t generation,
                      const std::string& instance_id, Json& attempts, double now,
                      const std::filesystem::path& component_root);

// Removes every owned folder that was marked completed, whose job is stored
// in a finished state and whose latest of first_seen, created_at and
// completed_at lies DIAGNOSTIC_AGE_SECONDS or more before `now`; every other
// record not yet removed is protected (a folder never completed, or whose job
// row is gone, stays for ever). `job_states` maps job ids to their states.
// Answers diagnostic_count and diagnostic_bytes (removed now),
// diagnostic_failed_count (could not be removed; last_failure recorded),
// diagnostic_protected_count and diagnostic_days.
Json sweep_attempts(const std::string& instance_id, Json& attempts,
                    const std::map<std::string, std::string>& job_states, double now,
                    const std::filesystem::path& component_root);

// The bytes of the regular files in `folder`'s tree, walked without
// following links: a link, a special file, a file with more than one hard
// link or more than `max_items` items (folders and files, the folder itself
// included) refuse the tree (mfa_diagnostic_tree_rejected).
std::int64_t attempt_tree_bytes(const std::filesystem::path& folder, std::size_t max_items = MAX_ATTEMPT_TREE_ITEMS);

}  // namespace zav_worker::mfa
