/*
 * Answers the questions that depend on the storage policy: which version numbers are valid, how
 * long each keeps an asset, and whether a job's results expire by themselves. Malformed snapshots
 * count as not independent; an unknown version throws.
 */
#include "zav_contracts/storage_policy.h"

#include <algorithm>
#include <stdexcept>

namespace zav_api {
namespace {

// Python's truth value of a JSON value, as a snapshot flag is read.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_null()) return false;
    // Texts, lists and objects are true when they hold something, so the text "0" is true.
    return !value.empty();
}

}  // namespace

Type PolicyVersion() { return wire::literal({LEGACY_POLICY_VERSION, POLICY_VERSION}); }

bool independent_result_expiry(const Json& snapshot) {
    if (!snapshot.is_object()) {
        return false;
    }
    const auto operation = snapshot.find("operation");
    if (operation == snapshot.end() || !operation->is_string()) {
        return false;
    }
    const auto& name = operation->get_ref<const std::string&>();
    // This operation is itself in the independent list, so its exceptions must be tested first.
    // saved_copy counts by value, the other two keys by mere presence, even when null.
    if (name == "pitch_manipulation") {
        const auto saved = snapshot.find("saved_copy");
        if ((saved != snapshot.end() && truthy(*saved)) || snapshot.contains("source_ref") ||
            snapshot.contains("copy_result")) {
            return false;
        }
    }
    return std::find(INDEPENDENT_RESULT_OPERATIONS.begin(), INDEPENDENT_RESULT_OPERATIONS.end(), name) !=
           INDEPENDENT_RESULT_OPERATIONS.end();
}

std::int64_t retention_seconds(std::int64_t policy_version) {
    if (policy_version == LEGACY_POLICY_VERSION) return LEGACY_RETENTION_SECONDS;
    if (policy_version == POLICY_VERSION) return RETENTION_SECONDS;
    throw std::invalid_argument("Unknown storage policy version");
}

}  // namespace zav_api
