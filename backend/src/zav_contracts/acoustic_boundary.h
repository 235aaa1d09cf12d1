#pragma once
// Host-side rules over trusted asset records that no route or executor
// calls: turning a request's references into input snapshots, choosing the
// one asset associated with a recording by name, and the expiry of outputs.
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// Server results live this long after completion.
inline constexpr double OUTPUT_RETENTION_SECONDS = 259'200;

// What the host knows of one stored asset.
struct TrustedAcousticAsset {
    std::string asset_id;
    std::string owner_id;
    std::string project_id;
    std::string sha256;
    std::string role;
    std::string name;
    std::string state;
    std::optional<double> expires_at;  // epoch seconds; none on the desktop
};

// A refused asset; code() is asset_unavailable, input_expired,
// input_changed, input_kind_mismatch or ambiguous_association.
class AcousticBoundaryError : public std::invalid_argument {
public:
    explicit AcousticBoundaryError(const std::string& code) : std::invalid_argument(code), code_(code) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

enum class Deployment { desktop, server };

// The asset of an id, or nothing.
using AssetLookup = std::function<std::optional<TrustedAcousticAsset>(const std::string& asset_id)>;

// The input snapshots (AcousticInputSnapshot dumps, roles audio, textgrid,
// lip in that order) of a validated AcousticRequest's references. Refuses an
// asset that is missing, another owner's or project's, or not "ready"
// (asset_unavailable); on the server one without a future expiry
// (input_expired); one with another digest (input_changed) or role
// (input_kind_mismatch). Desktop snapshots carry no expiry.
Json resolve_inputs(const Json& request, const std::string& owner, const AssetLookup& lookup, double now,
                    Deployment deployment);

// The one ready asset of the owner, project and role whose name equals
// `name` under case folding; nothing when there is none, and
// ambiguous_association when there are several.
std::optional<TrustedAcousticAsset> choose_named_association(std::span<const TrustedAcousticAsset> assets,
                                                             const std::string& owner, const std::string& project_id,
                                                             const std::string& role, const std::string& name);

// The expiry of outputs completed at `completed_at`: none on the desktop; on
// the server completion + OUTPUT_RETENTION_SECONDS, for a segmentation the
// earlier of that and the inputs' expiry. The server refuses an empty input
// list and an input not live at completion (input_expired).
std::optional<double> output_expiry(std::span<const Json> inputs, double completed_at, Deployment deployment,
                                    bool segmentation);

}  // namespace zav_api
