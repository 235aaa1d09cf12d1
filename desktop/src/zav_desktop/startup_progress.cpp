#include "zav_desktop/startup_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/native_messages_data.h"
#include "zav_desktop/startup_cache.h"
#include "zav_worker/io/base64.h"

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

// ---- icon and palette ----------------------------------------------------------------

namespace {

std::string hex_rgb(double r, double g, double b) {
    const auto channel = [](double v) { return static_cast<int>(std::clamp(std::round(v * 255.0), 0.0, 255.0)); };
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", channel(r), channel(g), channel(b));
    return text;
}

std::string hsv_hex(double h, double s, double v) {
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

bool upper_hex6(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto text = value.get<std::string>();
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::optional<StartupChoice> custom_choice(const nlohmann::json& preferences, const std::string& id) {
    const auto list = preferences.find("custom");
    if (list == preferences.end() || !list->is_array() || list->size() > MAX_CUSTOM_ICONS) return std::nullopt;
    for (const auto& entry : *list) {
        if (!entry.is_object() || entry.value("id", nlohmann::json()) != id) continue;
        const auto url = entry.value("dataUrl", nlohmann::json());
        constexpr std::string_view PREFIX = "data:image/png;base64,";
        if (!url.is_string() || url.get<std::string>().size() > MAX_ICON_DATA_URL_CHARACTERS ||
            !url.get<std::string>().starts_with(PREFIX)) {
            return std::nullopt;
        }
        const auto bytes = zav_worker::io::base64_decode_strict(std::string_view(url.get<std::string>()).substr(PREFIX.size()));
        if (!bytes || bytes->size() < MIN_CUSTOM_PNG_BYTES || bytes->size() > MAX_CUSTOM_PNG_BYTES) return std::nullopt;
        const std::string png(bytes->begin(), bytes->end());
        static constexpr unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (std::memcmp(png.data(), SIGNATURE, 8) != 0) return std::nullopt;
        const auto big_endian = [&png](std::size_t at) {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png[at + i]);
            return value;
        };
        if (big_endian(16) != 256 || big_endian(20) != 256) return std::nullopt;
        if (id != "custom-" + zav_worker::sha256_hex(png)) return std::nullopt;
        StartupChoice choice;
        choice.id = id;
        choice.png = png;
        choice.palette.reset();
        return choice;
    }
    return std::nullopt;
}

std::optional<StartupChoice> catalogue_choice(const std::filesystem::path& assets_root, const std::string& id) {
    const std::filesystem::path folder = assets_root / STARTUP_ICONS_FOLDER;
    const auto text = read_small_file(folder / "catalog.json", 1'000'000);
    if (!text) return std::nullopt;
    const auto catalogue = zav_worker::read_json(*text, false);
    if (!catalogue.is_object() || catalogue.value("schema", nlohmann::json()) != STARTUP_ICONS_SCHEMA) return std::nullopt;
    const auto icons = catalogue.value("icons", nlohmann::json());
    if (!icons.is_object() || !icons.contains(id) || !icons[id].is_object()) return std::nullopt;
    const auto& row = icons[id];
    const auto colours = row.value("palette", nlohmann::json());
    static constexpr const char* KEYS[] = {"surface", "border", "line", "track", "accent", "accentLight"};
    if (!colours.is_object() || colours.size() != 6) return std::nullopt;
    for (const char* key : KEYS) {
        if (!colours.contains(key) || !upper_hex6(colours[key])) return std::nullopt;
    }
    const auto file = row.value("file", nlohmann::json());
    if (!file.is_string()) return std::nullopt;
    const std::string name = file.get<std::string>();
    if (name.empty() || !name.ends_with(".ico") || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name == "." || name == ".." || name.starts_with(".")) {
        return std::nullopt;
    }
    const std::filesystem::path icon = folder / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(icon, error)) ||
        std::filesystem::file_size(icon, error) > MAX_CATALOGUE_ICON_BYTES || error) {
        return std::nullopt;
    }
    StartupChoice choice;
    choice.id = id;
    choice.icon_file = icon;
    const auto colour = [&colours](const char* key) { return colours[key].get<std::string>(); };
    choice.palette = Palette{colour("surface"), colour("border"), colour("line"),
                             colour("track"),   colour("accent"), colour("accentLight")};
    return choice;
}

}  // namespace

Palette default_palette() { return {"FFF9E8", "E8DCB8", "E7DDBE", "EEE5CA", "306B9C", "91C1DD"}; }

Palette neutral_palette() { return {"F7F8FA", "D9DFE6", "DEE3E9", "E8ECF0", "425C75", "A3B7CA"}; }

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
        if (hue < 0) hue += 1.0;
        const int bucket = static_cast<int>(std::lround(hue * 36)) % 36;
        if (first_seen[bucket] < 0) first_seen[bucket] = order++;
        ++counts[bucket];
    }
    int best = -1;
    for (int bucket = 0; bucket < 36; ++bucket) {
        if (counts[bucket] == 0) continue;
        if (best < 0 || counts[bucket] > counts[best] ||
            (counts[bucket] == counts[best] && first_seen[bucket] < first_seen[best])) {
            best = bucket;
        }
    }
    return best < 0 ? neutral_palette() : palette_from_hue(best / 36.0);
}

std::uint32_t palette_rgb(std::string_view hex) { return static_cast<std::uint32_t>(std::stoul(std::string(hex), nullptr, 16)); }

StartupChoice startup_choice(const std::filesystem::path& preferences, const std::filesystem::path& assets_root) {
    try {
        const auto text = read_small_file(preferences, MAX_ICON_PREFERENCES_BYTES);
        if (!text) return {};
        const auto value = zav_worker::read_json(*text, false);
        if (!value.is_object() || value.value("version", nlohmann::json()) != 1) return {};
        const auto selected = value.value("selected", nlohmann::json());
        if (!selected.is_string()) return {};
        const std::string id = selected.get<std::string>();
        if (id == "default" || id == "builtin-002") return {};
        const auto chosen = id.starts_with("custom-") ? custom_choice(value, id) : catalogue_choice(assets_root, id);
        return chosen ? *chosen : StartupChoice{};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace zav_desktop
