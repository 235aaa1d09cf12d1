/*
 * Checks stored asset records against what a request claims about them and works out how long
 * results may live. resolve_inputs validates the request, looks up each reference and returns
 * snapshots; output_expiry later reads the expires_at of such snapshots. choose_named_association
 * stands apart and searches a list the caller supplies. The functions keep no state between calls,
 * and the current time and deployment are passed in.
 */
#include "zav_contracts/acoustic_boundary.h"

#include <algorithm>
#include <cctype>

#include "zav_contracts/acoustic_models.h"

namespace zav_api {

namespace {

// Marked noreturn, so code after a call may rely on the refused case being gone.
[[noreturn]] void refuse(const char* code) { throw AcousticBoundaryError(code); }

// Case folding of the ASCII letters; other characters compare as written.
std::string folded(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can give.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

Json resolve_inputs(const Json& request, const std::string& owner, const AssetLookup& lookup, double now,
                    Deployment deployment) {
    const Json valid = AcousticRequest().validate(request);
    const std::string project = valid["project_id"].get<std::string>();
    Json snapshots = Json::array();
    for (std::string_view role : ACOUSTIC_INPUT_ROLES) {
        const Json& ref = valid["inputs"][std::string(role)];
        // Optional roles that were not given leave no entry, so the result can be shorter than the
        // role list.
        if (ref.is_null()) continue;
        const std::string id = ref["asset_id"].get<std::string>();
        const auto asset = lookup(id);
        // A missing asset, another owner's or project's asset and an unready one share one code,
        // so the caller cannot tell which it was.
        if (!asset || asset->owner_id != owner || asset->project_id != project || asset->state != "ready") {
            refuse("asset_unavailable");
        }
        // An expiry equal to now counts as expired, and so does a missing one. The snapshot below
        // dereferences expires_at on the server relying on this check.
        if (deployment == Deployment::server && !(asset->expires_at && *asset->expires_at > now)) {
            refuse("input_expired");
        }
        if (asset->sha256 != ref["sha256"]) refuse("input_changed");
        if (asset->role != role) refuse("input_kind_mismatch");
        Json snapshot = Json::object();
        snapshot["asset_id"] = id;
        snapshot["sha256"] = asset->sha256;
        snapshot["role"] = role;
        snapshot["expires_at"] =
            deployment == Deployment::server ? Json(*asset->expires_at) : Json(nullptr);
        snapshots.push_back(AcousticInputSnapshot().validate(snapshot));
    }
    return snapshots;
}

std::optional<TrustedAcousticAsset> choose_named_association(std::span<const TrustedAcousticAsset> assets,
                                                             const std::string& owner, const std::string& project_id,
                                                             const std::string& role, const std::string& name) {
    const std::string wanted = folded(name);
    std::optional<TrustedAcousticAsset> found;
    for (const TrustedAcousticAsset& asset : assets) {
        if (asset.owner_id != owner || asset.project_id != project_id || asset.role != role ||
            asset.state != "ready" || folded(asset.name) != wanted) {
            continue;
        }
        // The scan goes on after the first match just to find a second one; it throws there
        // instead of picking by list order.
        if (found) refuse("ambiguous_association");
        found = asset;
    }
    return found;
}

std::optional<double> output_expiry(std::span<const Json> inputs, double completed_at, Deployment deployment,
                                    bool segmentation) {
    if (deployment == Deployment::desktop) return std::nullopt;
    if (inputs.empty()) refuse("input_expired");
    // With completed_at 1,000 the result is 260,200; for a segmentation whose input expires at
    // 5,000 it is 5,000.
    double expiry = completed_at + OUTPUT_RETENTION_SECONDS;
    for (const Json& input : inputs) {
        const Json& expires = input.at("expires_at");
        // Checked for analyses too, although their expiry does not depend on it. A null expiry, as
        // desktop snapshots carry, is refused on the server.
        if (!expires.is_number() || !(expires.get<double>() > completed_at)) refuse("input_expired");
        if (segmentation) expiry = std::min(expiry, expires.get<double>());
    }
    return expiry;
}

}  // namespace zav_api
