#pragma once
// The preparation card's state and geometry, shared by every drawer of the
// card (the Windows GDI card and the Linux Qt card): what it says and where
// its bar is, in 96-DPI units on the 620 x 312 card.
//
//   CardState s = card_state("verify-host", 3, 4, locale);   // label, 75 %, known
//   BarBox bar = bar_box(s, animation_position(t, allowed)); // {36, 411}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_desktop/native_i18n.h"

namespace zav_desktop {

inline constexpr int CARD_WIDTH = 620;
inline constexpr int CARD_HEIGHT = 312;
inline constexpr int CARD_TICK_MS = 40;
inline constexpr double BAR_LEFT = 36;
inline constexpr double BAR_WIDTH = 548;
inline constexpr double MOVING_BAR_WIDTH = 100;
inline constexpr double MOVING_BAR_TRAVEL = 448;
inline constexpr double ANIMATION_PERIOD_SECONDS = 2.4;
inline constexpr std::string_view UNKNOWN_PERCENT = "…";

struct CardState {
    std::string stage;
    std::string label;
    int percent = 0;
    bool known = false;
    bool operator==(const CardState&) const = default;
};

// The step (1 to 3) of the six stages that show one.
std::optional<int> stage_step(std::string_view stage);
// The catalogue key of a stage's label: "startup.<stage>" when the catalogue
// has it, else "startup.preparing".
std::string stage_key(std::string_view stage);
CardState card_state(std::string_view stage, std::uint64_t done, std::uint64_t total, const NativeLocale& locale);

// "75%" when known, else "…".
std::string percent_text(const CardState& state);
// "2 / 3" for stages with a step, else "".
std::string step_text(std::string_view stage);

// Position of the moving bar (0 to 1): a triangle wave over 2.4 s, or 0.5
// when the system does not animate.
double animation_position(double seconds, bool animation_allowed);

struct BarBox {
    double x = BAR_LEFT;
    double width = 0;  // 0: nothing drawn
};
BarBox bar_box(const CardState& state, double position);

// A 96-DPI measure at `dpi`: round(value * dpi / 96).
int scaled(double value, int dpi);

}  // namespace zav_desktop
