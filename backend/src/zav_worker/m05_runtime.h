#pragma once
// The face tracker's runtime lock: which tracker and video libraries a lip
// analysis may run on, and the digests of the tracker's data files.
//
// The lock, `legacy-runtime.json` in the tracker's resource folder
// (`resources/m05` beside the executable, or the folder ZAV_M05_RESOURCES
// names), is a JSON object
//   {"versions": {"<package>": "<exact version>", ...},
//    "models": {"<path below the resource folder>": "<sha256>", ...}}
// The build writes it for the tracker actually built in
// (write_tracker_resources), together with `metric-spec.json`, the mesh
// neighbour lists of that tracker, whose digest the lock pins.
//
//   const auto folder = tracker_resource_folder();
//   ojson hashes = verify_tracker_runtime(folder);   // M05Failure on a mismatch
#include <cstddef>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_worker/m05_face.h"

namespace zav_worker {

inline constexpr std::string_view M05_RUNTIME_LOCK = "legacy-runtime.json";
inline constexpr std::string_view M05_METRIC_SPEC = "metric-spec.json";
inline constexpr std::string_view SYNTHETIC_TRACKER_PACKAGE = "zav-synthetic-face";
inline constexpr const char* M05_RESOURCES_VARIABLE = "ZAV_M05_RESOURCES";
inline constexpr std::size_t M05_RUNTIME_LOCK_MAX_BYTES = 65'536;
inline constexpr std::size_t M05_RUNTIME_MAX_MODELS = 64;

// The folder ZAV_M05_RESOURCES names, else `resources/m05` beside this
// executable.
std::filesystem::path tracker_resource_folder();

// The installed versions of the packages the analysis runs on, by package
// name: the stand-in tracker and the FFmpeg libraries as loaded.
nlohmann::ordered_json installed_video_runtime();

// Checks the lock in `folder`: every pinned package must be installed at
// exactly its version ("legacy_runtime_version_mismatch", also for a lock
// that is missing, unreadable, over M05_RUNTIME_LOCK_MAX_BYTES or not of the
// form above, or that does not pin the tracker), and every model file, a
// plain relative path below `folder` reached without links, must have its
// digest ("legacy_model_hash_mismatch"). Answers the model digests.
nlohmann::ordered_json verify_tracker_runtime(const std::filesystem::path& folder);

// Writes metric-spec.json (the neighbour lists of `tracker`'s mesh) and the
// lock pinning installed_video_runtime() and that file's digest into
// `folder`, which must exist.
void write_tracker_resources(const std::filesystem::path& folder, const FaceTracker& tracker);

}  // namespace zav_worker
