#include "zav_desktop/native_messages_data.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zav_desktop {
namespace {

bool identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identifier_part(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

// A key is two or three segments of ASCII letters and digits starting with
// a lower-case letter; the start-up stage keys also allow a hyphen.
bool valid_key(std::string_view key) {
    std::size_t segments = 0;
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find('.', start), key.size());
        const std::string_view segment = key.substr(start, end - start);
        if (segment.empty() || !(segment[0] >= 'a' && segment[0] <= 'z')) return false;
        for (char c : segment) {
            if (!identifier_part(c) && c != '-') return false;
            if (c == '_') return false;
        }
        ++segments;
        start = end + 1;
    }
    return segments == 2 || segments == 3;
}

[[noreturn]] void malformed(const std::string& why) {
    throw std::invalid_argument("Malformed native message catalogue: " + why);
}

}  // namespace

std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{' || i + 1 >= text.size() || !identifier_start(text[i + 1])) continue;
        std::size_t end = i + 2;
        while (end < text.size() && identifier_part(text[end])) ++end;
        if (end >= text.size() || text[end] != '}') continue;
        std::string name(text.substr(i + 1, end - i - 1));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        i = end;
    }
    return names;
}

std::optional<std::size_t> locale_index(std::string_view locale) {
    for (std::size_t i = 0; i < SUPPORTED_LOCALES.size(); ++i) {
        if (SUPPORTED_LOCALES[i] == locale) return i;
    }
    return std::nullopt;
}

NativeMessages::NativeMessages(std::string_view json_text) {
    const nlohmann::json document = nlohmann::json::parse(json_text);
    const auto& locales = document.at("locales");
    if (locales.size() != SUPPORTED_LOCALES.size()) malformed("locale list");
    for (std::size_t i = 0; i < SUPPORTED_LOCALES.size(); ++i) {
        if (locales[i] != SUPPORTED_LOCALES[i]) malformed("locale list");
    }
    for (const auto& row : document.at("messages")) {
        if (!row.is_array() || row.size() != 1 + SUPPORTED_LOCALES.size()) malformed("row " + row.dump());
        const std::string key = row[0].get<std::string>();
        if (!valid_key(key)) malformed("key " + key);
        if (!index_.emplace(key, keys_.size()).second) malformed("duplicate key " + key);
        keys_.push_back(key);
        // A text not written yet is null: lookups fall back to zh-CN, then
        // to the key itself.
        std::optional<std::vector<std::string>> names;
        for (std::size_t locale = 0; locale < SUPPORTED_LOCALES.size(); ++locale) {
            const auto& cell = row[1 + locale];
            if (cell.is_null()) {
                texts_[locale].emplace_back();
                continue;
            }
            std::string text = cell.get<std::string>();
            if (text.empty()) malformed("empty text of " + key);
            auto found = placeholders(text);
            std::sort(found.begin(), found.end());
            if (!names) names = found;
            else if (found != *names) malformed("placeholders of " + key);
            texts_[locale].push_back(std::move(text));
        }
    }
    // Precedence: zh-CN, en, ja; within a locale the first key in catalogue
    // order keeps a text shared with a later one.
    for (std::size_t locale = 0; locale < SUPPORTED_LOCALES.size(); ++locale) {
        for (std::size_t row = 0; row < keys_.size(); ++row) {
            if (!keys_[row].starts_with(ERROR_FAMILY_PREFIX)) continue;
            const std::string& text = texts_[locale][row];
            if (!text.empty()) error_index_.emplace(text, row);
        }
    }
    for (std::size_t row = 0; row < keys_.size(); ++row) {
        const std::string& text = texts_[0][row];
        if (!keys_[row].starts_with(ERROR_FAMILY_PREFIX) || !text.ends_with('}')) continue;
        const auto names = placeholders(text);
        if (names.size() != 1) continue;
        const std::string tail = "{" + names[0] + "}";
        const std::string prefix = text.substr(0, text.size() - tail.size());
        if (prefix.empty() || !text.ends_with(tail) || prefix.find(tail) != std::string::npos) continue;
        trailing_.push_back({prefix, names[0], row});
    }
    std::stable_sort(trailing_.begin(), trailing_.end(),
                     [](const TrailingValue& a, const TrailingValue& b) { return a.prefix.size() > b.prefix.size(); });
}

std::optional<std::string_view> NativeMessages::text(std::string_view locale, std::string_view key) const {
    const auto position = locale_index(locale);
    const auto row = index_.find(key);
    if (!position || row == index_.end()) return std::nullopt;
    const std::string& text = texts_[*position][row->second];
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string_view> NativeMessages::error_key(std::string_view text) const {
    const auto found = error_index_.find(text);
    if (found == error_index_.end()) return std::nullopt;
    return keys_[found->second];
}

std::optional<NativeMessages::ErrorDisplay> NativeMessages::error_display(std::string_view text) const {
    if (const auto key = error_key(text)) return ErrorDisplay{*key, {}};
    for (const TrailingValue& t : trailing_) {
        if (text.size() > t.prefix.size() && text.starts_with(t.prefix))
            return ErrorDisplay{keys_[t.row], {{t.name, std::string(text.substr(t.prefix.size()))}}};
    }
    return std::nullopt;
}

const NativeMessages& native_messages() {
    static const NativeMessages catalogue(native_messages_json());
    return catalogue;
}

}  // namespace zav_desktop
