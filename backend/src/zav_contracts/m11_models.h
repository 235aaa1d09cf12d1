#pragma once
// Forced-alignment job wire models: the request with its corpus items and
// settings, and the result manifest.
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view M11_PROVENANCE_NAME = "m11-provenance.json";
inline constexpr std::string_view TEXTGRID_SUFFIX = ".TextGrid";
inline constexpr std::string_view M11_SCHEMA_VERSION = "m11/1";
inline constexpr std::int64_t M11_MAX_BEAM = 10'000;
inline constexpr std::int64_t M11_MAX_RETRY_BEAM = 40'000;
inline constexpr std::int64_t M11_DEFAULT_BEAM = 100;
inline constexpr std::int64_t M11_DEFAULT_RETRY_BEAM = 400;
inline constexpr std::size_t M11_MAX_CORPUS_ITEMS = 100;
inline constexpr std::size_t M11_MAX_NAME_CHARS = 240;
inline constexpr std::size_t M11_MAX_ID_CHARS = 80;

// beam 1-10,000 (100) and retry_beam 1-40,000 (400); a retry_beam not above
// beam becomes 4 x beam.
const WireModel& M11Config();
// name (1-240 characters), audio and transcript (asset references) and
// transcript_format ".lab" (default), ".txt" or ".TextGrid".
const WireModel& M11CorpusItem();
// schema_version "m11/1", project_id, idempotency_key, runtime_id and
// model_id (1-80 letters, digits, "_", "-"), an optional dictionary asset,
// corpus (1-100 items) and config.
const WireModel& M11Request();

// The desktop's component operations: action ("check", "import",
// "install_zip", "install_folder", "download"), optional host paths runtime,
// model, dictionary, archive, manifest (at most 4,096 characters) and
// trusted_manifest_sha256 (64 lower-case hexadecimal digits).
const WireModel& LocalM11ComponentRequest();

// The manifest of mfa_alignment jobs (kind "managed_m11_files", 2 to 102
// files). Rule "m11_incomplete_output": the names differ and include
// "m11-provenance.json" and at least one name ending in ".TextGrid".
const WireModel& M11Manifest();

}  // namespace zav_api
