#pragma once
// The preparation card's state and geometry, shared by every drawer of the
// card (the Windows GDI card and the Linux Qt card): what it says and where
// its bar is, in 96-DPI units on the 620 x 312 card.
//
//   CardState s = card_state("verify-host", 3, 4, locale);   // label, 75 %, known
//   BarBox bar = bar_box(s, animation_position(t, allowed)); // {36, 411}
#include <cstdint>
#include <filesystem>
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
// The same with the label already resolved: percent is the whole part of
// 100 * done / total within 0 to 100 when total > 0 (known), else 0.
CardState card_progress(std::string_view stage, std::string label, std::uint64_t done, std::uint64_t total);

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

// ---- icon and palette ----------------------------------------------------------------

// The card's six colours as six upper-case hexadecimal digits (RRGGBB).
struct Palette {
    std::string surface;
    std::string border;
    std::string line;
    std::string track;
    std::string accent;
    std::string accent_light;
    bool operator==(const Palette&) const = default;
};
Palette default_palette();
// For an icon without colour.
Palette neutral_palette();
// The six colours of one hue (0 to 1).
Palette palette_from_hue(double hue);
// The palette of an icon's colour bitmap, pixels as 0xAARRGGBB row by row:
// the fullest of 36 hue buckets among the pixels with alpha >= 64,
// saturation >= 0.2 and value >= 0.05 (the first met wins a tie); neutral
// without such a pixel, default for a size outside 1 to 256.
Palette palette_from_pixels(const std::uint32_t* pixels, int width, int height);
// "RRGGBB" as 0xRRGGBB.
std::uint32_t palette_rgb(std::string_view hex);

inline constexpr std::uintmax_t MAX_ICON_PREFERENCES_BYTES = 4'400'000;
inline constexpr std::size_t MAX_CUSTOM_ICONS = 8;
inline constexpr std::size_t MAX_ICON_DATA_URL_CHARACTERS = 540'000;
inline constexpr std::size_t MIN_CUSTOM_PNG_BYTES = 24;
inline constexpr std::size_t MAX_CUSTOM_PNG_BYTES = 400'000;
inline constexpr std::uintmax_t MAX_CATALOGUE_ICON_BYTES = 50'000;
inline constexpr std::string_view STARTUP_ICONS_SCHEMA = "zav-startup-icons/1";
inline constexpr std::string_view STARTUP_ICONS_FOLDER = "startup-icons";

// The icon the card shows and its palette, from the shell's icon preference.
struct StartupChoice {
    std::string id = "default";            // "default", "custom-<sha256>" or a catalogue id
    std::string png;                       // a custom icon's PNG bytes
    std::filesystem::path icon_file;       // a catalogue icon's .ico file
    // Nothing for a custom icon: derived from its pixels once loaded.
    std::optional<Palette> palette = default_palette();
};
// Reads `preferences` (icons/preferences.json under the user data root) and,
// for a catalogue id, `assets_root`/startup-icons/catalog.json; anything
// wrong gives the default icon and palette.
StartupChoice startup_choice(const std::filesystem::path& preferences, const std::filesystem::path& assets_root);

}  // namespace zav_desktop
