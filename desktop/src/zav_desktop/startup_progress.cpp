#include "zav_desktop/startup_progress.h"

#include <algorithm>
#include <cmath>

#include "zav_desktop/native_messages_data.h"

namespace zav_desktop {

std::optional<int> stage_step(std::string_view stage) {
    if (stage == "verify-science" || stage == "science") return 1;
    if (stage == "verify-host" || stage == "host") return 2;
    if (stage == "verify-apps" || stage == "apps") return 3;
    return std::nullopt;
}

std::string stage_key(std::string_view stage) {
    const std::string key = "startup." + std::string(stage);
    // Only stage names have labels: the card's other texts are not stages.
    static constexpr std::string_view NOT_STAGES[] = {"title", "subtitle", "body", "footer", "failureTitle",
                                                      "failureBody", "integrityOrAccessFailure", "preparing"};
    const bool reserved = std::find(std::begin(NOT_STAGES), std::end(NOT_STAGES), stage) != std::end(NOT_STAGES);
    return !reserved && native_messages().has_key(key) ? key : "startup.preparing";
}

CardState card_state(std::string_view stage, std::uint64_t done, std::uint64_t total, const NativeLocale& locale) {
    CardState state;
    state.stage = std::string(stage);
    state.label = locale.text(stage_key(stage));
    state.known = total > 0;
    if (state.known) {
        const double percent = std::trunc(100.0 * static_cast<double>(done) / static_cast<double>(total));
        state.percent = static_cast<int>(std::clamp(percent, 0.0, 100.0));
    }
    return state;
}

std::string percent_text(const CardState& state) {
    return state.known ? std::to_string(state.percent) + "%" : std::string(UNKNOWN_PERCENT);
}

std::string step_text(std::string_view stage) {
    const auto step = stage_step(stage);
    return step ? std::to_string(*step) + " / 3" : std::string();
}

double animation_position(double seconds, bool animation_allowed) {
    if (!animation_allowed) return 0.5;
    const double phase = std::fmod(std::max(0.0, seconds), ANIMATION_PERIOD_SECONDS) / ANIMATION_PERIOD_SECONDS;
    return phase < 0.5 ? phase * 2.0 : 2.0 - phase * 2.0;
}

BarBox bar_box(const CardState& state, double position) {
    if (state.known) return {BAR_LEFT, BAR_WIDTH * state.percent / 100.0};
    return {BAR_LEFT + MOVING_BAR_TRAVEL * std::clamp(position, 0.0, 1.0), MOVING_BAR_WIDTH};
}

int scaled(double value, int dpi) { return static_cast<int>(std::nearbyint(value * dpi / 96.0)); }

}  // namespace zav_desktop
