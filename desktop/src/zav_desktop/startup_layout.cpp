// The preparation card's geometry and palette: pure arithmetic, shared by
// the card's drawers on every system (the Windows card builds this file on
// its own).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "zav_desktop/startup_progress.h"

namespace zav_desktop {

// Both names of a pair give the same step, so passing from "verify-host" to "host" leaves the
// counter at "2 / 3".
std::optional<int> stage_step(std::string_view stage) {
    if (stage == "verify-science" || stage == "science") return 1;
    if (stage == "verify-host" || stage == "host") return 2;
    if (stage == "verify-apps" || stage == "apps") return 3;
    return std::nullopt;
}

CardState card_progress(std::string_view stage, std::string label, std::uint64_t done, std::uint64_t total) {
    CardState state;
    state.stage = std::string(stage);
    state.label = std::move(label);
    state.known = total > 0;
    if (state.known) {
        // The product is taken in double, so a large done cannot wrap as an integer product would.
        // Truncation keeps 199 of 200 at 99 instead of rounding it up to 100, and the clamp holds
        // a done above total at 100.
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
    // The midpoint puts the moving bar at 36 + 224 = 260 in bar_box, which centres its 100 units
    // on the 620-wide card.
    if (!animation_allowed) return 0.5;
    const double phase = std::fmod(std::max(0.0, seconds), ANIMATION_PERIOD_SECONDS) / ANIMATION_PERIOD_SECONDS;
    // The position rises in the first half of the period and falls in the second: 0.6 s is phase
    // 0.25 and gives 0.5, 1.2 s gives 1, and 1.8 s gives 0.5 again.
    return phase < 0.5 ? phase * 2.0 : 2.0 - phase * 2.0;
}

BarBox bar_box(const CardState& state, double position) {
    if (state.known) return {BAR_LEFT, BAR_WIDTH * state.percent / 100.0};
    // Travel plus moving width equals the full bar, so at position 1 the bar spans 484 to 584 and
    // ends where a bar at 100 % ends.
    return {BAR_LEFT + MOVING_BAR_TRAVEL * std::clamp(position, 0.0, 1.0), MOVING_BAR_WIDTH};
}

// In the default rounding mode a tie goes to the even neighbour: at 144 DPI, 1 unit is 1.5 and
// gives 2, while 3 units are 4.5 and give 4.
int scaled(double value, int dpi) { return static_cast<int>(std::nearbyint(value * dpi / 96.0)); }

// ---- palette ----------------------------------------------------------------------

namespace {

std::string hex_rgb(double r, double g, double b) {
    // The clamp keeps a channel within two hex digits, so six digits and the terminator fit the
    // buffer below.
    const auto channel = [](double v) { return static_cast<int>(std::clamp(std::round(v * 255.0), 0.0, 255.0)); };
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", channel(r), channel(g), channel(b));
    return text;
}

std::string hsv_hex(double h, double s, double v) {
    // The whole part of sector picks one of six hue ranges and the fraction f blends inside it. A
    // hue of exactly 1 wraps to 0.
    const double sector = std::fmod(h, 1.0) * 6.0;
    const int i = static_cast<int>(std::floor(sector)) % 6;
    const double f = sector - std::floor(sector);
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (i) {
        case 0: return hex_rgb(v, t, p);
        case 1: return hex_rgb(q, v, p);
        case 2: return hex_rgb(p, v, t);
        case 3: return hex_rgb(p, q, v);
        case 4: return hex_rgb(t, p, v);
        default: return hex_rgb(v, p, q);
    }
}

}  // namespace

Palette default_palette() { return {"FFF9E8", "E8DCB8", "E7DDBE", "EEE5CA", "306B9C", "91C1DD"}; }

Palette neutral_palette() { return {"F7F8FA", "D9DFE6", "DEE3E9", "E8ECF0", "425C75", "A3B7CA"}; }

// Saturation and value are fixed for each colour; the hue alone varies. Hue 0.5 falls in sector 3
// with f = 0, so the surface is "E6FCFC".
Palette palette_from_hue(double hue) {
    return {hsv_hex(hue, 0.09, 0.99), hsv_hex(hue, 0.19, 0.86), hsv_hex(hue, 0.13, 0.89),
            hsv_hex(hue, 0.13, 0.93), hsv_hex(hue, 0.7, 0.48),  hsv_hex(hue, 0.33, 0.85)};
}

Palette palette_from_pixels(const std::uint32_t* pixels, int width, int height) {
    if (pixels == nullptr || width < 1 || height < 1 || width > 256 || height > 256) return default_palette();
    int counts[36] = {};
    int first_seen[36];
    std::fill(std::begin(first_seen), std::end(first_seen), -1);
    int order = 0;
    for (int i = 0; i < width * height; ++i) {
        const std::uint32_t pixel = pixels[i];
        if ((pixel >> 24) < 64) continue;
        const double r = ((pixel >> 16) & 0xFF) / 255.0, g = ((pixel >> 8) & 0xFF) / 255.0, b = (pixel & 0xFF) / 255.0;
        const double high = std::max({r, g, b}), low = std::min({r, g, b});
        const double value = high;
        const double saturation = high > 0 ? (high - low) / high : 0;
        // Besides dropping greys and near-blacks, this guarantees that span is above zero for the
        // divisions below.
        if (saturation < 0.2 || value < 0.05) continue;
        const double span = high - low;
        double hue = 0;
        if (high == r) {
            hue = std::fmod((g - b) / span, 6.0);
        } else if (high == g) {
            hue = (b - r) / span + 2;
        } else {
            hue = (r - g) / span + 4;
        }
        hue /= 6.0;
        // Reds that lean towards blue come out negative and are moved to the top end of the
        // circle.
        if (hue < 0) hue += 1.0;
        // Buckets are centred on multiples of 1/36, and the modulo joins a rounded 36 to bucket 0.
        // Pure blue has hue 4 / 6, and 0.667 * 36 gives bucket 24.
        const int bucket = static_cast<int>(std::lround(hue * 36)) % 36;
        if (first_seen[bucket] < 0) first_seen[bucket] = order++;
        ++counts[bucket];
    }
    int best = -1;
    for (int bucket = 0; bucket < 36; ++bucket) {
        if (counts[bucket] == 0) continue;
        // The loop runs in hue order, not pixel order, so a tie has to be settled by first_seen.
        if (best < 0 || counts[bucket] > counts[best] ||
            (counts[bucket] == counts[best] && first_seen[bucket] < first_seen[best])) {
            best = bucket;
        }
    }
    return best < 0 ? neutral_palette() : palette_from_hue(best / 36.0);
}

// std::stoul throws when the text does not start with a number, so callers must pass real hex
// digits.
std::uint32_t palette_rgb(std::string_view hex) { return static_cast<std::uint32_t>(std::stoul(std::string(hex), nullptr, 16)); }

}  // namespace zav_desktop
