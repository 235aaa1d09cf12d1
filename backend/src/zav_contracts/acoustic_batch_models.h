#pragma once
// The requests and views of acoustic batches, the managed result files and
// result manifest of acoustic jobs, and the frame that every module's result
// manifest shares.
//
// A batch request names 1 to BATCH_MAX_INPUTS recordings (BatchInputs: the
// roles of AcousticInputs plus an optional parameter source) and one common
// operation, configuration and tier:
//
//   Json request = BatchRequest().validate(body);   // zav_api::ValidationError with the rule texts below
//
// A module manifest is {policy_version, kind, complete, operation,
// core_version, files}: `kind`, `complete` and `operation` each have one
// value, which is also their default, so the job-resources port builds one
// from the policy version, the file entries and the core version alone.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// ---- Batch requests and views

inline constexpr std::string_view BATCH_SCHEMA_VERSION = "m01-batch/1";
inline constexpr std::array<std::string_view, 2> BATCH_OPERATIONS{"acoustic_analysis", "textgrid_segment"};
inline constexpr std::int64_t BATCH_MAX_INPUTS = 1000;
inline constexpr std::size_t BATCH_LAYER_MAX_CHARS = 180;
// Views in one BatchList.
inline constexpr std::size_t BATCH_LIST_MAX = 100;
// The reference roles of one batch input, in declaration order.
inline constexpr std::array<std::string_view, 5> BATCH_INPUT_ROLES{"audio", "textgrid", "lip", "parent_result",
                                                                   "legacy_result"};

// AcousticInputs (audio required; textgrid and lip optional) plus
// parent_result and legacy_result (each a reference or null, default null).
// Rules: those of AcousticInputs, then "Choose one parameter source" when
// both parameter sources are given.
const WireModel& BatchInputs();
// schema_version ("m01-batch/1"), operation, project_id, idempotency_key,
// inputs (1..BATCH_MAX_INPUTS), config (AcousticConfigSnapshot or null),
// layer (1..180 characters or null). Rules, in order: "Duplicate batch
// audio"; "Duplicate input roles"; "Analysis requires explicit config, not
// cutting tier or parent result"; "Segmentation requires an explicit tier and
// TextGrid for every selected audio".
const WireModel& BatchRequest();
// id, project_id, operation, created_at, updated_at, cancel_requested,
// request_sha256, audio_names (1..BATCH_MAX_INPUTS texts), summary
// (AcousticBatchSummary).
const WireModel& BatchView();
// batches: at most BATCH_LIST_MAX BatchViews.
const WireModel& BatchList();

// ---- Managed result files and manifests

inline constexpr std::size_t MANAGED_NAME_MAX_CHARS = 255;
inline constexpr std::int64_t MANAGED_FILE_MAX_BYTES = 64'000'000;
inline constexpr std::int64_t BUNDLE_FILE_MAX_BYTES = 4'000'000'000;

// id, name (at most 255 characters), kind ("result"), size_bytes
// (1..64,000,000), sha256, expires_at (epoch seconds or null; required).
const WireModel& AcousticManagedFile();
// The same with size_bytes up to 4,000,000,000 (bundle manifests only).
const WireModel& AcousticBundleFile();

inline constexpr std::size_t ACOUSTIC_TASK_MAX_FILES = 3001;
inline constexpr std::int64_t LEGACY_RESULT_BUDGET_BYTES = 64'000'000;
inline constexpr std::int64_t BUNDLE_RESULT_BUDGET_BYTES = 5'000'000'000;
inline constexpr std::array<std::string_view, 3> ANALYSIS_RESULT_NAMES{"result.zav.json", "result.zav.sqlite",
                                                                       "result.xlsx"};

// The manifest of acoustic_analysis and textgrid_segment jobs (kind
// "managed_acoustic_files"). Rules, in order: "Duplicate output"; "Analysis
// requires both parameter formats and its versioned result"; "Result budget
// exceeded".
const WireModel& AcousticTaskManifest();

// A managed-file model named `name` whose sizes run from 1 to max_bytes.
WireModel managed_file_model(std::string name, std::int64_t max_bytes, std::vector<WireModel::Rule> rules = {});

struct ManagedManifestSpec {
    std::string name;
    std::string kind;
    std::string operation;
    const WireModel* file = nullptr;
    std::size_t min_files = 1;
    std::size_t max_files = 1;
    std::vector<Field> leading = {};   // fields right after policy_version
    std::vector<Field> trailing = {};  // fields after files
    std::vector<WireModel::Rule> rules = {};
};
// A module's result manifest on the shared frame.
WireModel managed_manifest(ManagedManifestSpec spec);

// Helpers for manifest rules, over a dump's `files`.
std::vector<std::string> file_names(const Json& manifest);
bool distinct_file_ids(const Json& manifest);
bool distinct_file_names(const Json& manifest);
std::int64_t total_file_bytes(const Json& manifest);
// Whether the names, sorted, equal `expected`, sorted.
bool same_name_set(std::vector<std::string> names, std::span<const std::string_view> expected);

}  // namespace zav_api
