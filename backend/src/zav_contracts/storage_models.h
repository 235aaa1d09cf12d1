#pragma once
// Wire models of the storage routes.
//
// The two request models (UploadInput, FinalizeInput) refuse undeclared
// fields; the answer records (AssetView, AssetList, StorageUsage,
// DeleteImpact) drop them.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::size_t DISPLAY_NAME_MAX_CHARS = 180;
inline constexpr std::size_t UPLOAD_KEY_MIN_CHARS = 16;
inline constexpr std::size_t UPLOAD_KEY_MAX_CHARS = 128;
inline constexpr std::array<std::string_view, 4> ASSET_KINDS{"input", "result", "archive", "temporary"};
inline constexpr std::array<std::string_view, 5> ASSET_STATES{"uploading", "ready", "deleting", "delete_failed",
                                                              "deleted"};

// A UUID in any of its usual spellings (hyphenated, 32 digits, braced or
// "urn:uuid:", any letter case), dumped in the canonical lower-case
// hyphenated form.
Type Uuid();

// A display name: 1 to 180 characters; refused ("Invalid display filename")
// when it holds "/", "\", ":" or anything the name rule refuses
// (name_rules.h), or is empty once the surrounding white space is trimmed;
// dumped trimmed.
Type DisplayName();

// The canonical lower-case text of a UUID spelling, or nothing.
std::optional<std::string> canonical_uuid(std::string_view text);

// project_id (Uuid), name (DisplayName), expected_bytes (0..QUOTA_BYTES or
// null, default null), idempotency_key (16 to 128 of A-Z, a-z, 0-9, "_", "-").
const WireModel& UploadInput();
// sha256: 64 lower-case hex digits or null (default null).
const WireModel& FinalizeInput();
// The public record of one asset.
const WireModel& AssetView();
const WireModel& AssetList();
const WireModel& StorageUsage();
const WireModel& DeleteImpact();

}  // namespace zav_api
