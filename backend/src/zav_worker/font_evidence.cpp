// The font evidence of job figures, from the font check of whichever font
// lookup this build has (fontconfig natively, the page's font folder in the
// browser).
#include "zav_contracts/font_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/fonts.h"

namespace zav_worker {

using Json = nlohmann::ordered_json;

bool role_falls_back(const Json& snapshot, std::string_view role) {
    if (snapshot.at("fallback_policy").get<std::string>() == "portable") return true;
    static const Json defaults = zav_api::FigureFontSnapshot().validate(Json::object());
    const std::string key(role);
    return snapshot.at(key) == defaults.at(key);
}

Json resolve_fonts(const Json& snapshot_in, std::string_view ipa_file) {
    const Json snapshot = zav_api::FigureFontSnapshot().validate(snapshot_in);
    const Json checked = check_fonts(snapshot, ipa_file);
    if (!checked.at("available").get<bool>()) throw AcousticFailure(FONT_UNAVAILABLE);
    Json evidence = Json::object();
    evidence["schema_version"] = FONT_EVIDENCE_SCHEMA;
    evidence["size_px"] = snapshot.at("size_px");
    for (const Json& item : checked.at("fonts")) {
        Json role = Json::object();
        role["requested"] = item.at("requested");
        role["family"] = item.at("family");
        role["sha256"] = item.at("sha256");
        evidence[item.at("role").get<std::string>()] = std::move(role);
    }
    return evidence;
}

}  // namespace zav_worker
