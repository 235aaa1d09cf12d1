#pragma once
// Wire contracts of acoustic analysis (module M01): the analysis
// configuration every request and job snapshot carries (and whose digest
// every result records), the reference to a stored input that every module's
// request uses, the one-file request and its input snapshots, the published
// one-file result manifest and the batch summary.
//
// Every model is a WireModel (wire_model.h): undeclared keys, coercions and
// non-finite numbers are refused, and a dump holds every field in declaration
// order with defaults filled in. The extended block (streaming analyses) and
// the parameter-window request live in acoustic_extended.h.
//
//   Json config = AcousticConfigSnapshot().validate(body["config"]);
//   std::string digest = config_digest(config);   // 64 lower-case hex
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view SCHEMA_VERSION = "m01/1";
// Rows of one result table, and its cells (rows + 1 times columns).
inline constexpr std::int64_t MAX_ROWS = 100'000;
inline constexpr std::int64_t MAX_CELLS = 200'000;
// Largest number of keys of a selection (the whole catalogue).
inline constexpr std::size_t MAX_SELECTION_KEYS = 80;
// Output keys beside the catalogue: the strength-of-excitation columns.
inline constexpr std::array<std::string_view, 2> SOE_KEYS{"SOE_pF0", "SOE_rF0"};
// A code: a lower-case letter and up to 79 lower-case letters, digits or "_".
inline constexpr std::string_view CODE_PATTERN = "[a-z][a-z0-9_]{0,79}";

// One of the 80 keys of the parameter catalogue.
Type ParameterKey();
// A parameter key, "SOE_pF0" or "SOE_rF0".
Type OutputKey();
// A number of at least 0 (seconds).
Type TimeSeconds();
// A public code (CODE_PATTERN).
Type Code();

// ---- Configuration

// silence_threshold, energy_window_ms, frameshift_ms, windowsize_ms,
// smooth_win_size, lip_smooth_win_size, only_voiced, n_periods,
// num_formants, max_formant, min_f0 (default 30), max_f0 (default 800),
// reaper_hilbert, reaper_no_highpass. Rule: "min_f0 must be below max_f0".
const WireModel& AcousticSettings();

inline constexpr std::array<std::string_view, 2> SELECTION_MODES{"catalog", "legacy_service"};
// mode ("catalog" or "legacy_service") and keys (default: all 80 in
// catalogue order). Rules, in order: "Duplicate parameter key"; "Empty
// catalog selection"; "Legacy service mode requires explicit empty keys".
const WireModel& AcousticSelection();

inline constexpr std::array<std::string_view, 4> REAPER_POLICIES{"native_required", "native_then_python",
                                                                 "python_only", "disabled"};
// reaper (default "native_then_python") and wm_f0 ("irapt_then_praat").
const WireModel& AcousticBackendPolicy();

// settings, selection, backend_policy and extended (an AcousticExtended or
// null, default null). A null `extended` is left out of the dump, so a
// configuration without it serialises, and hashes, as one written before the
// key existed.
const WireModel& AcousticConfigSnapshot();

// The SHA-256 (64 lower-case hex) of the snapshot's canonical JSON (sorted
// keys, "," and ":", UTF-8). The snapshot is validated first, so defaults
// and the omission of a null `extended` hold. Throws ValidationError.
std::string config_digest(const Json& snapshot);

// ---- Inputs and requests

// asset_id (Identifier), sha256 (Hash): the input reference of every module's request.
const WireModel& AcousticAssetRef();

inline constexpr std::array<std::string_view, 3> ACOUSTIC_INPUT_ROLES{"audio", "textgrid", "lip"};
// audio (required), textgrid and lip (each a reference or null, default
// null). Rule: "One resource cannot have multiple input roles".
const WireModel& AcousticInputs();
// schema_version, operation ("acoustic_analysis"), project_id,
// idempotency_key, inputs, config.
const WireModel& AcousticRequest();
// asset_id, sha256, role (audio, textgrid or lip), expires_at (a time or
// null; required).
const WireModel& AcousticInputSnapshot();

// ---- The one-file result manifest

inline constexpr std::int64_t RESULT_FILE_MAX_BYTES = 5'000'000'000;
// Retention of a server result by policy version, and the quota of version 2.
inline constexpr double POLICY_1_RETENTION_SECONDS = 604'800;
inline constexpr double POLICY_2_RETENTION_SECONDS = 259'200;
inline constexpr std::int64_t POLICY_2_RESULT_QUOTA_BYTES = 1'000'000'000;

// asset_id, format ("xlsx" or "sqlite"), size_bytes (1..5,000,000,000),
// sha256, expires_at (a time or null; required).
const WireModel& AcousticResultFile();

// The decoded audio of a one-file analysis: its rate, channels, and samples
// (frames times channels).
inline constexpr std::int64_t MAX_DECODED_RATE_HZ = 384'000;
inline constexpr std::int64_t MAX_DECODED_CHANNELS = 8;
inline constexpr std::int64_t MAX_DECODED_SAMPLES = 2'000'000;

// sample_rate_hz (1..384,000), channels (1..8), sample_count (0..2,000,000
// frames per channel), sample_dtype. Rule: "Decoded sample budget exceeded".
const WireModel& AcousticDecodedAudio();
// stage ("reaper" or "wm_f0"), actual, reason (a code or null),
// resource_sha256 (Hash or null). Rules, in order: "Backend does not
// implement this stage"; "Only actual native execution carries a binary
// hash"; "Missing backend reason".
const WireModel& AcousticBackendObservation();
// The provenance of one result document. Rules, in order: "Invalid input
// roles"; "Duplicate input ID"; "Configuration digest mismatch"; "Duplicate
// source ID"; "Ambiguous backend observations"; "Observed backend violates
// requested policy".
const WireModel& AcousticMetadata();

// kind "acoustic_file": published in the API description, written by no job.
// Rules, in order: "Complete file requires distinct XLSX and SQLite";
// "Outputs cannot replace inputs"; "Paired output lifetime mismatch"; "Local
// result has no server expiry"; "Server result exceeds its storage policy
// retention limit"; "Server result exceeds storage quota"; "Input was not
// live at completion".
const WireModel& AcousticFileManifest();

// ---- Batch summaries

inline constexpr std::array<std::string_view, 8> BATCH_STATES{
    "not_started", "queued", "running", "cancel_requested", "succeeded", "failed", "cancelled", "interrupted"};
inline constexpr std::int64_t MAX_BATCH_ITEMS = 10'000;

// progress, index (0..9999), audio_asset_id, job_id (required, null only
// when "not_started"), state, error_code. Rules: "Only not_started has no
// child job"; "Unexpected error code".
const WireModel& AcousticBatchItem();
// One count (0..10,000) per batch state, in the order of BATCH_STATES.
const WireModel& AcousticBatchCounts();
// kind "acoustic_batch", schema_version, batch_id, total, closed, complete,
// counts, items. Rules, in order: "Batch items must cover the whole ordered
// list"; "Duplicate child job"; "Batch count mismatch"; "Closed batch still
// has active jobs"; "Batch complete must mean all files succeeded".
const WireModel& AcousticBatchSummary();

// The acoustic models the API description publishes as shared schemas, in
// order: AcousticRequest, AcousticResult (once the result document's models
// register it), AcousticFileManifest, AcousticBatchSummary.
std::vector<const WireModel*> acoustic_schemas();
// Adds the result document's model (acoustic result module) to acoustic_schemas().
void register_acoustic_result(const WireModel& result);

}  // namespace zav_api
