#pragma once
// A local store whose state file cannot be read at all: a text that is not
// JSON, nested past the reader's depth bound, holding a number no double
// can hold, or not an object with a whole `version` and an `assets` object.
// Such a file would stop every start of the store, so the first locked
// section of a starting process (LocalAcousticFiles' constructor) keeps it
// under a new name beside it and starts again from what the job database
// and the asset files still prove:
//
//   - an input named by a job's snapshot whose file is there with the size
//     the snapshot gives;
//   - a result listed by a succeeded job's manifest whose file is there with
//     the size the manifest gives.
//
// Their digests are confirmed at their next use (or by recovery), as for any
// record whose file identity is not known. Nothing is deleted: the refused
// file stays beside the new one, and asset files that nothing proves stay on
// disk untouched. The rebuilt state names the kept file under
// SET_ASIDE_MEMBER, so whichever process rebuilt it, the local service can
// tell the window at its start.
//
//   const std::string kept = keep_refused_state(root, wall_clock_seconds);
//   Json state = rebuilt_local_state(tx, root, {kept});
//   // written through the next file by the caller
//   for (const auto& name : set_aside_state_files(files)) ...   // still beside the store
//
// A state of another whole `version` is not set aside: it belongs to another
// release of the program and is refused as before (local_schema_mismatch).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_contracts/wire_model.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/store.h"

namespace zav_worker {

class LocalAcousticFiles;

// The state's member listing the refused files kept beside it.
inline constexpr std::string_view SET_ASIDE_MEMBER = "set_aside";
// A kept file is named "<state file>" + this + UTC time "YYYYMMDDTHHMMSSZ",
// with "-2", "-3"... when that name is taken.
inline constexpr std::string_view SET_ASIDE_INFIX = ".refused-";
inline constexpr int MAX_SET_ASIDE_NAME_TRIES = 100;

// Raised by the state loader for a text the store cannot read at all (the
// public code is the one any other unusable state file gets).
class UnreadableLocalState : public JobError {
public:
    UnreadableLocalState() : JobError("local_schema_mismatch", 503) {}
};

// Whether a parsed state text can be used at all: parsed, an object, a whole
// `version`, no number that is not finite anywhere, and for the current
// version an object `assets`. A state of another version counts as readable
// (the loader refuses it as such).
bool readable_local_state(const nlohmann::json& parsed);

// Keeps the state file of `root` under a new name beside it (a second link,
// made without replacing anything, and the folder synced); the caller then
// replaces the state file itself. `now` is epoch seconds. Answers the name.
std::string keep_refused_state(const std::filesystem::path& root, double now);

// A state of the current version rebuilt from the job rows and the asset
// files (see above), listing `set_aside`. The instance id is the one the
// retention policy beside the store was written for, when that file names a
// valid one, else a new one.
zav_api::Json rebuilt_local_state(db::Transaction& tx, const std::filesystem::path& root,
                                  const std::vector<std::string>& set_aside);

// The files the store's state lists as set aside that are still beside it.
std::vector<std::string> set_aside_state_files(LocalAcousticFiles& files);

}  // namespace zav_worker
