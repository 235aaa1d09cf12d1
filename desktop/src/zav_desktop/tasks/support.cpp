#include "zav_desktop/tasks/support.h"

#include <cctype>
#include <span>
#include <stdexcept>

#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"
#include "zav_desktop/file_provider.h"

namespace zav_desktop::tasks {

namespace {

// A rule of a settings model across fields: its message, the catalogue row
// that words it, and the settings it concerns (the row's {name}).
struct RuleText {
    std::string_view message;
    std::string_view key;
    std::string_view settings;
};

constexpr RuleText EGG_RULES[] = {
    {zav_api::EGG_REAPER_NEEDS_AUDIO_F0, "errors.egg.ruleReaperPolicy", "keep_reaper_f0, f0_policy"},
    {zav_api::EGG_F0_BOUNDS_ORDER, "errors.egg.ruleF0Order", "f0_min_hz, f0_max_hz, f0_policy"},
    {zav_api::EGG_MICRO_PREVIEW_ONLY, "errors.egg.ruleMicroPreview", "mode, micro_center, micro_width_ms"},
    {zav_api::EGG_FILTER_OR_SPECTRAL_RANGE, "errors.egg.ruleFilterRange",
     "highpass_cutoff, lowpass_cutoff, spec_vmin, spec_vmax"},
    {zav_api::EGG_ROI_RANGE, "errors.egg.ruleRoi", "roi_start, roi_end"},
    {zav_api::EGG_BATCH_WHOLE_FILE, "errors.egg.ruleBatchWhole", "mode, roi_start, roi_end, signal_mode"},
    {zav_api::EGG_INVERSE_ROI, "errors.egg.ruleInverseRoi", "mode, roi_start, roi_end"},
    {zav_api::EGG_LP_ORDER_INVERSE_ONLY, "errors.egg.ruleLpOrder", "mode, lp_order"},
};
constexpr RuleText LPC_RULES[] = {
    {zav_api::LPC_RANGES_RULE, "errors.lpc.ruleRanges", "roi_start, roi_end, amp_min_db, amp_max_db"},
    {zav_api::LPC_TIER_RULE, "errors.lpc.ruleTier", "tier_name"},
};
// A single setting the model refuses: {name} the setting, {reason} the
// model's own words for its bound or type.
constexpr std::string_view EGG_SETTING_REFUSED = "errors.egg.settingRefused";
constexpr std::string_view LPC_SETTING_REFUSED = "errors.lpc.settingRefused";
constexpr std::string_view WHOLE_CONFIG = "config";

[[noreturn]] void refuse_shown(std::string_view key, const NativeValues& values) {
    throw native_error(FileAccessError(native_text(nullptr, key, values)), key, values);
}

// The catalogue row of a rule across fields, when `message` is one.
const RuleText* rule_of(std::span<const RuleText> rules, std::string_view message) {
    for (const RuleText& rule : rules) {
        if (rule.message == message) return &rule;
    }
    return nullptr;
}

void check(const Json& config, const zav_api::WireModel& model, std::span<const RuleText> rules,
           std::string_view field_key) {
    try {
        model.validate(zav_api::Json::parse(config.dump()));
    } catch (const zav_api::ValidationError& e) {
        // A rule across fields is raised at the model itself.
        const RuleText* rule = e.location().empty() ? rule_of(rules, e.reason()) : nullptr;
        if (rule != nullptr) refuse_shown(rule->key, {{"name", std::string(rule->settings)}});
        const std::string setting = e.location().empty() ? std::string(WHOLE_CONFIG) : e.location();
        refuse_shown(field_key, {{"name", setting}, {"reason", e.reason()}});
    }
}

}  // namespace

void check_egg_settings(const Json& config) { check(config, zav_api::EggTaskConfig(), EGG_RULES, EGG_SETTING_REFUSED); }

void check_lpc_settings(const Json& config, bool has_textgrid) {
    check(config, zav_api::LpcTaskConfig(), LPC_RULES, LPC_SETTING_REFUSED);
    const auto tier = config.find("tier_name");
    if (!has_textgrid && tier != config.end() && !tier->is_null()) {
        const RuleText* rule = rule_of(LPC_RULES, zav_api::LPC_TIER_RULE);
        refuse_shown(rule->key, {{"name", std::string(rule->settings)}});
    }
}

void refuse(std::string_view key, const NativeValues& values) {
    throw FileAccessError(native_text(nullptr, key, values));
}

void file_grant_expired() { throw FileAccessError(std::string(FILE_GRANT_EXPIRED)); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string text_field(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw std::invalid_argument(std::string("missing ") + key);
    return found->get<std::string>();
}

}  // namespace zav_desktop::tasks
