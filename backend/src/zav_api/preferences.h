#pragma once
// Module preferences of the server deployment: each account keeps the
// settings of the application (APP) and of each module (M01 to M18) in
// zav_accounts.module_preferences, so that the web front end finds them again
// on any device. Only the listed keys are accepted, every value is bounded,
// partial changes are merged key by key into the stored settings, and a
// change computed from a stale copy is refused by its revision.
//
//   GET   /api/v1/preferences            session   PreferencesView
//   PATCH /api/v1/preferences/{module}   mutation  PreferencePatch -> PreferenceView
//
// The routes belong to the account, not to a web workspace: they work
// without one and touch no files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_api/http/router.h"
#include "zav_contracts/wire_model.h"

namespace zav_worker::db {
class PgConnection;
}

namespace zav_api {

class AccountContext;

inline constexpr std::size_t SETTINGS_MAX_DEPTH = 7;
inline constexpr std::size_t SETTINGS_MAX_ARRAY_ITEMS = 2'048;
inline constexpr std::size_t SETTINGS_MAX_TEXT_CHARS = 8'192;
inline constexpr std::size_t SETTINGS_MAX_KEY_CHARS = 96;
inline constexpr std::size_t SETTINGS_MAX_BYTES = 120'000;
inline constexpr std::int64_t MAX_EXPECTED_REVISION = 9'007'199'254'740'991;

// The module ids, in the order replies list them.
const std::vector<std::string>& module_ids();
// The top-level keys of a module (the reply's allowed_fields), or null.
const std::vector<std::string>* module_fields(std::string_view module);
// {module: [keys]} for every module, in order.
Json allowed_fields();

// The check of a vocal-tract perturbation value (null, or an object of
// jitter, shimmer and seed): its failure text, or nothing when it passes.
// The vocal-tract engine's `validate_perturbation` is the check unless one
// is set here.
using PerturbationCheck = std::function<std::optional<std::string>(const Json&)>;
void set_perturbation_check(PerturbationCheck check);

// A refused value: `detail` is the reply's detail (422).
class SettingsRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The values if they pass every rule, else SettingsRefused.
Json validate_values(std::string_view module, const Json& values);
// `changes` merged into `stored`: objects member by member, anything else
// (arrays, texts, null) replaced whole; no key is removed.
Json merge_values(const Json& stored, const Json& changes);

// {module, revision, values, updated_at} of each stored row of the account,
// ordered by module id.
std::vector<Json> list_preferences(zav_worker::db::PgConnection& conn, const std::string& owner);
// Validates, checks the revision under the account's row lock, merges,
// validates again and writes: the row written. 401 authentication_required
// for an inactive account, 409 settings_revision_conflict, 422 refusals.
Json patch_preferences(zav_worker::db::PgConnection& conn, const std::string& owner, const std::string& module,
                       std::int64_t expected_revision, const Json& changes);

const WireModel& PreferencePatch();
const WireModel& PreferenceView();
const WireModel& PreferencesView();

void create_preferences_router(http::Router& router, const AccountContext& accounts);

}  // namespace zav_api
