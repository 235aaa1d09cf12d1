#pragma once
// The versioned storage policy of the private file store: quotas, retention
// and which job results keep an expiry of their own.
#include <array>
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// The version assumed where a record carries none.
inline constexpr std::int64_t LEGACY_POLICY_VERSION = 1;
// The current version; the only one under which the store writes.
inline constexpr std::int64_t POLICY_VERSION = 2;
// Per-owner quota of version 1, where a ledger or record is of version 1.
inline constexpr std::int64_t LEGACY_QUOTA_BYTES = 5'000'000'000;
// Asset retention of version 1 (7 days).
inline constexpr std::int64_t LEGACY_RETENTION_SECONDS = 604'800;
// Per-owner quota of version 2; also the largest declared upload and the
// upper bound of a file job's output budget.
inline constexpr std::int64_t QUOTA_BYTES = 1'000'000'000;
// Retention of a finished asset under version 2 (3 days).
inline constexpr std::int64_t RETENTION_SECONDS = 259'200;
// Lifetime of an open upload and of a temporary asset (1 day).
inline constexpr std::int64_t TEMP_SECONDS = 86'400;

// Operations whose results keep an expiry of their own instead of following
// their inputs.
inline constexpr std::array<std::string_view, 10> INDEPENDENT_RESULT_OPERATIONS{
    "egg_analysis",        "lpc_analysis",        "mfa_alignment",        "storage_check",
    "speech_synthesis",    "acoustic_analysis",   "pitch_manipulation",   "phonation_synthesis",
    "phonology_induction", "spectrogram_to_audio",
};

// The wire type of a policy version: the whole number 1 or 2.
Type PolicyVersion();

// Whether a job's results expire on their own (now + RETENTION_SECONDS)
// rather than with their inputs: false for a byte-copy save of a pitch result
// (a `pitch_manipulation` snapshot with a true `saved_copy`, or with a
// `source_ref` or `copy_result` key); otherwise whether the snapshot's
// `operation` is one of INDEPENDENT_RESULT_OPERATIONS.
bool independent_result_expiry(const Json& snapshot);

// The retention of a policy version: 604,800 s for 1, 259,200 s for 2; any
// other version throws std::invalid_argument("Unknown storage policy version").
std::int64_t retention_seconds(std::int64_t policy_version);

}  // namespace zav_api
