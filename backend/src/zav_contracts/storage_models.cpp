/*
 * Declares the request and answer models of file storage, with the two text types they build on.
 * Uuid and DisplayName both check a text and replace it with its normal form, so code behind
 * validation sees one spelling only. Request models list their limits field by field, while answer
 * models pass Extra::ignore, so a wider internal record can be validated into its public part.
 */
#include "zav_contracts/storage_models.h"

#include <algorithm>
#include <cctype>

#include "zav_contracts/name_rules.h"
#include "zav_contracts/storage_policy.h"

namespace zav_api {

using namespace wire;

namespace {

// The cast matters because isxdigit is undefined for negative values, which a plain char can have
// for bytes above 127.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
    // At most one wrapping is removed. A braced UUID behind the "urn:uuid:" prefix keeps its
    // braces, is then 38 characters long and is refused by the length test. The prefix itself must
    // be lower case.
    if (text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing hyphen at one of the four places and a hyphen anywhere else.
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    // Past this point there are exactly 32 hex digits, which the fixed cuts below rely on. The
    // version and variant digits are not examined.
    if (!std::all_of(digits.begin(), digits.end(), is_hex)) {
        return std::nullopt;
    }
    std::transform(digits.begin(), digits.end(), digits.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

Type Uuid() {
    // The refinement runs after the text check, so the value is known to be a string when it is
    // read by reference.
    static const Type type = text().refine(
        [](Json& value) {
            const auto canonical = canonical_uuid(value.get_ref<const std::string&>());
            if (!canonical) throw RuleViolation("Input should be a valid UUID");
            value = *canonical;
        },
        "A UUID, written in lower-case hyphenated form.");
    return type;
}

Type DisplayName() {
    // The length limits count the text as given, before trimming: 180 characters plus a trailing
    // space are refused.
    static const Type type = text().min_chars(1).max_chars(DISPLAY_NAME_MAX_CHARS).refine(
        [](Json& value) {
            const auto& name = value.get_ref<const std::string&>();
            // The untrimmed name is searched, so a forbidden character in the surrounding white
            // space refuses the name instead of being trimmed off.
            const bool forbidden = !clean_name(name) || std::any_of(name.begin(), name.end(), [](char c) {
                return c == '/' || c == '\\' || c == ':';
            });
            const std::string_view trimmed = strip_spaces(name);
            if (forbidden || trimmed.empty()) throw RuleViolation("Invalid display filename");
            // The trimmed view points into the value's own string, so a separate string is made
            // before the value is overwritten.
            value = std::string(trimmed);
        },
        "Trimmed; no slash, backslash or colon, and nothing the name rule refuses (controls, format and "
        "invisible characters, line and paragraph separators).");
    return type;
}

const WireModel& UploadInput() {
    // The key pattern must match the whole text. An expected_bytes of null or left out means that
    // no size was declared.
    static const WireModel model(
        "UploadInput",
        {
            {"project_id", Uuid()},
            {"name", DisplayName()},
            {"expected_bytes", whole().at_least(0).at_most(QUOTA_BYTES).nullable(), nullptr},
            {"idempotency_key",
             text().min_chars(UPLOAD_KEY_MIN_CHARS).max_chars(UPLOAD_KEY_MAX_CHARS).pattern("[A-Za-z0-9_-]+")},
        });
    return model;
}

const WireModel& FinalizeInput() {
    // Upper-case hex digits are refused, not converted, unlike in Uuid.
    static const WireModel model("FinalizeInput", {{"sha256", text().pattern("[0-9a-f]{64}").nullable(), nullptr}});
    return model;
}

const WireModel& AssetView() {
    // A record without policy_version reads as version 1. Fields that are nullable but have no
    // default, such as sha256 and error_code, must still be present, as null if need be.
    static const WireModel model("AssetView",
                                 {
                                     {"policy_version", PolicyVersion(), LEGACY_POLICY_VERSION},
                                     {"id", Uuid()},
                                     {"project_id", Uuid()},
                                     {"name", text()},
                                     {"kind", literal(ASSET_KINDS)},
                                     {"state", literal(ASSET_STATES)},
                                     {"size_bytes", whole()},
                                     {"reserved_bytes", whole()},
                                     {"expected_bytes", whole().nullable()},
                                     {"sha256", text().nullable()},
                                     {"created_at", fractional()},
                                     {"expires_at", fractional()},
                                     {"error_code", text().nullable()},
                                 },
                                 {}, WireModel::Extra::ignore);
    return model;
}

const WireModel& AssetList() {
    static const WireModel model("AssetList", {{"assets", list_of(wire::nested(AssetView()))}}, {},
                                 WireModel::Extra::ignore);
    return model;
}

const WireModel& StorageUsage() {
    // The first six fields have defaults, so a record lacking them still validates, as version 1
    // with 7 days of retention; the byte counts and the last two flags are required.
    static const WireModel model("StorageUsage",
                                 {
                                     {"server_space_low", truth().nullable(), nullptr},
                                     {"upload_limit_bytes", whole().nullable(), nullptr},
                                     {"workspace_policy_version", literal({1}).nullable(), nullptr},
                                     {"policy_version", PolicyVersion(), LEGACY_POLICY_VERSION},
                                     {"retention_seconds", whole(), LEGACY_RETENTION_SECONDS},
                                     {"over_quota", truth(), false},
                                     {"quota_bytes", whole()},
                                     {"used_bytes", whole()},
                                     {"reserved_bytes", whole()},
                                     {"available_bytes", whole()},
                                     {"frozen", truth()},
                                     {"ready", truth()},
                                 },
                                 {}, WireModel::Extra::ignore);
    return model;
}

const WireModel& DeleteImpact() {
    static const WireModel model("DeleteImpact", {{"active_jobs", list_of(text())}}, {}, WireModel::Extra::ignore);
    return model;
}

}  // namespace zav_api
