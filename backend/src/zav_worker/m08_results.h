#pragma once
// The rules of pitch manipulation result management that do not touch the
// stores: display names, duplicate ids, the checks of a rename and the
// numbering of a saved copy's name.
//
//   m08_results::check_ids(body["ids"]);                          // m08_duplicate_id
//   m08_results::check_rename(ids, names, taken);                 // before any change
//   std::string name = m08_results::copy_name("v", 0.3, 0.8, taken);   // v_0.30_0.80_modified_3.wav
//
// Failures are JobError with the codes and statuses of result management:
// m08_duplicate_id 422, m08_name_conflict 409, m08_invalid_name 422,
// m08_one_result_required 422.
//
// The operations on the stores (listing, history, manage, save_copy) run
// each under the storage lock of the job-resources port together with one
// job-store transaction, and work on the job rows' result manifests only:
// display names live in `aliases`, removed ids in `deleted`. A removal
// commits the manifests first and deletes the files afterwards, still under
// the lock, so that a rolled-back change never leaves a manifest naming a
// deleted file; files that could not be deleted then are deleted by the
// next removal in the project.
//
//   Json jobs = m08_results::listing(store, owner, project, std::nullopt);
//   Json view = m08_results::save_copy(store, owner, manage_body);      // a queued copy job
//   Json gone = m08_results::manage(store, owner, manage_body, "remove");   // {removed, failed}
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/store.h"

namespace zav_worker::m08_results {

inline constexpr std::size_t MAX_RESULT_NAME_CHARS = 180;

// The display name of a manifest file: its alias when the manifest has one,
// else its stored name.
std::string display_name(const Json& manifest, const Json& file);

// Whether the manifest lists the file's id among its removed results.
bool removed(const Json& manifest, const std::string& id);

// Repeated ids fail with m08_duplicate_id.
void check_ids(const std::vector<std::string>& ids);

// Exactly one id for a saved copy (m08_one_result_required).
void check_one(const std::vector<std::string>& ids);

// A new result name: 1 to 180 characters, not beginning with ".", ending in
// ".wav" without regard to case, no character below U+0020 and none of
// / \ : < > " | ? *.
bool valid_name(std::string_view name);

// The checks of a rename before any change, in order: as many names as ids
// and the names distinct without regard to case (m08_name_conflict); each
// name valid (m08_invalid_name); no new name among `taken`, the case-folded
// display names of the other files (m08_name_conflict).
void check_rename(const std::vector<std::string>& ids, const std::vector<std::string>& names,
                  const std::set<std::string>& taken);

// The name of a new saved copy: "<stem>_<start>_<end>_modified_<n>.wav"
// with n one more than the largest number that a taken name (compared
// without regard to case) carries after that prefix.
std::string copy_name(std::string_view stem, double start, double end, const std::vector<std::string>& taken);

// A name folded for comparison without regard to case.
std::string folded(std::string_view name);

// ---- Operations on the stores (input_unavailable 410 for unreadable files,
// task_service_unavailable 503 without a job-resources port).

// The job entries of the owner's pitch jobs in `project` (preview jobs
// left out), in creation order, optionally only those of one source
// ({asset_id, sha256}): id, source_id, source_sha256, source_name, config,
// state, results (the result descriptors), error. A job whose results
// cannot be read is listed with no results.
Json listing(JobStore& store, const std::string& owner, const std::string& project,
             const std::optional<Json>& source);
// The result descriptors of one source (an M08Source body), flattened in
// job order.
Json history(JobStore& store, const std::string& owner, const Json& body);
// `action` "remove" ({removed, failed}) or "rename" ({renamed}) of an
// M08Manage body.
Json manage(JobStore& store, const std::string& owner, const Json& body, std::string_view action);
// A saved copy of the one result of an M08Manage body: the public view of
// the new queued job. A selectable file that its job's result metadata does
// not describe (a preview's "m08-preview.wav") is m08_result_not_found,
// and nothing is written.
Json save_copy(JobStore& store, const std::string& owner, const Json& body);

}  // namespace zav_worker::m08_results
