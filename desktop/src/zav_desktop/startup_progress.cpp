/*
 * Turns a stage and its counters into the card's state, and the saved icon preference into an icon
 * with its palette. startup_choice reads the preference file and hands the selected id either to
 * custom_choice, which takes the image from the preferences themselves, or to catalogue_choice,
 * which looks it up in the assets folder. Both return nothing at the first check that fails, and
 * startup_choice turns that into the default choice. The order of the checks matters, because
 * later steps read values whose type or size an earlier one has established.
 */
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

std::string stage_key(std::string_view stage) {
    const std::string key = "startup." + std::string(stage);
    // Only stage names have labels: the card's other texts are not stages.
    static constexpr std::string_view NOT_STAGES[] = {"title", "subtitle", "body", "footer", "failureTitle",
                                                      "failureBody", "integrityOrAccessFailure", "preparing"};
    const bool reserved = std::find(std::begin(NOT_STAGES), std::end(NOT_STAGES), stage) != std::end(NOT_STAGES);
    // A reserved name or one without a catalogue entry falls back to the general label, so the
    // caller always gets a key to look up.
    return !reserved && native_messages().has_key(key) ? key : "startup.preparing";
}

CardState card_state(std::string_view stage, std::uint64_t done, std::uint64_t total, const NativeLocale& locale) {
    return card_progress(stage, locale.text(stage_key(stage)), done, total);
}

// ---- icon and palette ----------------------------------------------------------------

namespace {

bool upper_hex6(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto text = value.get<std::string>();
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::optional<StartupChoice> custom_choice(const nlohmann::json& preferences, const std::string& id) {
    const auto list = preferences.find("custom");
    // The count is checked before any entry is looked at, so a list that is too long rejects even
    // a valid selected icon.
    if (list == preferences.end() || !list->is_array() || list->size() > MAX_CUSTOM_ICONS) return std::nullopt;
    for (const auto& entry : *list) {
        // A missing id reads as null, which equals no string, so such an entry is skipped. The
        // first entry with the id decides: if it fails a check below, later ones are not tried.
        if (!entry.is_object() || entry.value("id", nlohmann::json()) != id) continue;
        const auto url = entry.value("dataUrl", nlohmann::json());
        constexpr std::string_view PREFIX = "data:image/png;base64,";
        // The type test must come first, since get<std::string>() throws on a value of another
        // type.
        if (!url.is_string() || url.get<std::string>().size() > MAX_ICON_DATA_URL_CHARACTERS ||
            !url.get<std::string>().starts_with(PREFIX)) {
            return std::nullopt;
        }
        const auto bytes = zav_worker::io::base64_decode_strict(std::string_view(url.get<std::string>()).substr(PREFIX.size()));
        // The lower bound of 24 bytes also covers the fixed reads below: the 8-byte signature and
        // the two sizes at offsets 16 to 23.
        if (!bytes || bytes->size() < MIN_CUSTOM_PNG_BYTES || bytes->size() > MAX_CUSTOM_PNG_BYTES) return std::nullopt;
        const std::string png(bytes->begin(), bytes->end());
        static constexpr unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (std::memcmp(png.data(), SIGNATURE, 8) != 0) return std::nullopt;
        const auto big_endian = [&png](std::size_t at) {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png[at + i]);
            return value;
        };
        // In a PNG the signature, chunk length and chunk type take 16 bytes, so the width starts
        // at 16 and the height at 20. Both are big-endian: bytes 00 00 01 00 give 256.
        if (big_endian(16) != 256 || big_endian(20) != 256) return std::nullopt;
        // The id carries the digest of the decoded bytes, so an image changed under the same id is
        // refused.
        if (id != "custom-" + zav_worker::sha256_hex(png)) return std::nullopt;
        StartupChoice choice;
        choice.id = id;
        choice.png = png;
        // The member starts as the default palette; clearing it tells the caller to derive one
        // from the pixels.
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
    // Exactly six members, with all six keys found below, leaves no room for an unknown key.
    if (!colours.is_object() || colours.size() != 6) return std::nullopt;
    for (const char* key : KEYS) {
        // The contains test must come first: operator[] on a const object requires the key to
        // exist.
        if (!colours.contains(key) || !upper_hex6(colours[key])) return std::nullopt;
    }
    const auto file = row.value("file", nlohmann::json());
    if (!file.is_string()) return std::nullopt;
    const std::string name = file.get<std::string>();
    // The name must be a plain file name, without separators or a leading dot, so that joining it
    // to the folder cannot lead elsewhere.
    if (name.empty() || !name.ends_with(".ico") || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name == "." || name == ".." || name.starts_with(".")) {
        return std::nullopt;
    }
    const std::filesystem::path icon = folder / name;
    std::error_code error;
    // symlink_status does not follow links, so a link to an icon is refused as not being a regular
    // file. The size is queried only after that test, and error is read last so that it reports
    // the size query.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(icon, error)) ||
        std::filesystem::file_size(icon, error) > MAX_CATALOGUE_ICON_BYTES || error) {
        return std::nullopt;
    }
    StartupChoice choice;
    choice.id = id;
    choice.icon_file = icon;
    const auto colour = [&colours](const char* key) { return colours[key].get<std::string>(); };
    // The values are positional and must follow the field order of Palette.
    choice.palette = Palette{colour("surface"), colour("border"), colour("line"),
                             colour("track"),   colour("accent"), colour("accentLight")};
    return choice;
}

}  // namespace

StartupChoice startup_choice(const std::filesystem::path& preferences, const std::filesystem::path& assets_root) {
    try {
        const auto text = read_small_file(preferences, MAX_ICON_PREFERENCES_BYTES);
        if (!text) return {};
        const auto value = zav_worker::read_json(*text, false);
        if (!value.is_object() || value.value("version", nlohmann::json()) != 1) return {};
        const auto selected = value.value("selected", nlohmann::json());
        if (!selected.is_string()) return {};
        const std::string id = selected.get<std::string>();
        // These two ids need no lookup: the default choice is returned without opening the
        // catalogue.
        if (id == "default" || id == "builtin-002") return {};
        // The prefix alone selects the source, so a custom id that fails its checks is not looked
        // for in the catalogue.
        const auto chosen = id.starts_with("custom-") ? custom_choice(value, id) : catalogue_choice(assets_root, id);
        return chosen ? *chosen : StartupChoice{};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace zav_desktop
