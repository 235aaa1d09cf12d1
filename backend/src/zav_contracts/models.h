#pragma once
// The shared wire scalars and the generic job contracts.
//
// Every model here is a zav_api::WireModel (wire_model.h): validate() takes a
// parsed JSON value and returns its dump (every field, defaults filled, in
// declaration order) or throws ValidationError carrying the rule messages
// quoted below; json_schema() describes it for the API description. Models are
// built on first use and live for the whole program.
//
//   Json request = JobInput().validate(body);          // {"project_id", "idempotency_key", "operation", "config"}
//   std::string hash_input = zav_worker::canonical_json(request);
//
// The result manifests of the other job families (EGG, LPC, synthesis, pitch,
// spectrogram, alignment, phonology, acoustic) live in their own modules and
// join JobView's manifest union here.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// ---- Shared scalars

// The largest whole number a double holds exactly (2^53 - 1).
inline constexpr std::int64_t MAX_SAFE_COUNT = 9'007'199'254'740'991;
inline constexpr std::size_t IDEMPOTENCY_KEY_MIN_CHARS = 8;
inline constexpr std::size_t IDEMPOTENCY_KEY_MAX_CHARS = 80;

// A whole number from 0 to MAX_SAFE_COUNT.
Type SafeCount();
// A whole number from 1 to MAX_SAFE_COUNT.
Type Rate();
// A text of at least one character.
Type Text();
// A SHA-256 hex digest: exactly 64 characters 0-9a-f.
Type Hash();
// A lower-case hyphenated 8-4-4-4-12 hexadecimal UUID (any version).
Type Identifier();
// 8 to 80 ASCII letters, digits, underscores or hyphens.
Type IdempotencyKey();

// ---- Display contracts of one recording

inline constexpr std::array<std::string_view, 3> AUDIO_ORIGINS{"file", "recording", "generated"};
inline constexpr std::array<std::string_view, 4> TRACK_VALIDITIES{"valid", "unvoiced", "missing", "failed"};

// sample_rate_hz, channels, channel_roles, sample_count, origin.
// Rule: "channel_roles must describe every channel".
const WireModel& Audio();
// The half-open frame interval [start_sample, end_sample) at sample_rate_hz.
// Rule: "start_sample must not exceed end_sample" (empty selections are valid).
const WireModel& Selection();
// One parameter track. Rules, in order: "times, values, validity and reason
// must have equal lengths"; "times_s must be strictly increasing"; "valid
// samples require a finite value and null reason"; "invalid samples require
// null value and a reason".
const WireModel& Track();
// audio, selection, tracks. Rules: "selection must use the original audio
// sample rate"; "selection exceeds audio frame count".
const WireModel& Viewport();

// ---- Service answers

inline constexpr std::array<std::string_view, 4> SERVICE_STAGES{"P02", "P05", "P06", "P07"};

// api_version, app_version, core_version, mode ("local" or "server"), status "ok".
const WireModel& Health();
// api_version, stage, algorithms, task_operations, storage_operations, limitations.
const WireModel& Capabilities();

// ---- Jobs

inline constexpr std::array<std::string_view, 7> JOB_STATES{
    "queued", "running", "cancel_requested", "cancelled", "failed", "interrupted", "succeeded"};
inline constexpr std::array<std::string_view, 16> JOB_OPERATIONS{
    "pipeline_check",      "storage_check",       "archive_zip",        "extract_zip",
    "acoustic_analysis",   "textgrid_segment",    "spectrogram_to_audio", "egg_analysis",
    "lpc_analysis",        "pitch_manipulation",  "phonology_induction", "speech_synthesis",
    "phonation_synthesis", "mfa_alignment",       "lip_analysis",       "recording_audio",
};
inline constexpr std::array<std::string_view, 3> FILE_JOB_OPERATIONS{"storage_check", "archive_zip", "extract_zip"};

// One of JOB_STATES.
Type State();

// Bounds of the pipeline check and the file jobs.
inline constexpr std::int64_t PROBE_MAX_SAMPLE_COUNT = 4096;  // also the default
inline constexpr std::int64_t PROBE_MAX_SEED = 255;
inline constexpr std::size_t FILE_JOB_MAX_INPUTS = 16;
inline constexpr std::int64_t DEFAULT_MAX_OUTPUT_BYTES = 16'777'216;
inline constexpr std::int64_t MAX_PROBE_BYTES = 33'554'432;
inline constexpr std::int64_t DEFAULT_PROBE_BYTES = 16'384;
inline constexpr std::int64_t MAX_PROBE_FILES = 4;
inline constexpr std::int64_t DEFAULT_PROBE_FILES = 2;
inline constexpr std::size_t FILE_MANIFEST_MAX_FILES = 16;

// sample_count (1..4096, default 4096), seed (0..255, default 0).
const WireModel& ProbeConfig();
// The request of a pipeline check: project_id, idempotency_key, operation
// ("pipeline_check"), config (ProbeConfig).
const WireModel& JobInput();
// idempotency_key only.
const WireModel& RetryInput();
// inputs (at most 16 ids), max_output_bytes (1..QUOTA_BYTES), probe_bytes, probe_files.
const WireModel& FileConfig();
// The request of the file jobs. Rules, in order: "Duplicate input";
// "Archive requires inputs"; "Extraction requires one ZIP".
const WireModel& FileJobInput();

// One published file of a file job: id, name, kind ("result" or "archive"),
// size_bytes (0..LEGACY_QUOTA_BYTES), sha256, expires_at.
const WireModel& ResultFile();
// The manifest of the file jobs (kind "managed_files", 1 to 16 files).
const WireModel& FileManifest();
// The manifest of a pipeline check (kind "pipeline_check_metadata").
const WireModel& JobManifest();

// The public view of one job; result_manifest is null or exactly one of
// job_manifests(), told apart by `kind`.
const WireModel& JobView();
const WireModel& JobList();
const WireModel& JobEvent();
const WireModel& JobEvents();

// The twelve manifests a job may finish with: JobManifest, FileManifest,
// AcousticTaskManifest, SpectrogramAudioManifest, EggManifest, LpcManifest,
// M08Manifest, M14Manifest, M06Manifest, M07Manifest, M11Manifest,
// M05Manifest. Their `kind` values all differ.
const std::vector<const WireModel*>& job_manifests();

// One field, `manifest`, chosen by `kind` among job_manifests() and the
// manifests registered below: it publishes one shared schema of every
// manifest in the API description; no route answers with it.
const WireModel& ResultManifestEnvelope();
// Adds a manifest that no job records but the API description publishes
// (the acoustic file manifest registers itself here). Its `kind` must be a
// literal no other manifest uses (std::logic_error otherwise); registering the
// same model twice is harmless.
void register_envelope_manifest(const WireModel& manifest);

}  // namespace zav_api
