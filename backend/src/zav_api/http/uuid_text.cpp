/*
 * Turns an id typed in one of several notations into one canonical spelling, peeling off an
 * optional prefix and braces, collecting 32 characters, then checking and lower-casing them.
 */
#include "zav_api/http/uuid_text.h"

#include <algorithm>
#include <cctype>

namespace zav_api {

namespace {
constexpr std::size_t UUID_HEX_DIGITS = 32;
}

std::optional<std::string> normalize_uuid(std::string_view text) {
    constexpr std::string_view URN = "urn:uuid:";
    // Only the input side is lower-cased, so "URN:UUID:" matches too. The prefix goes before the
    // braces, so "urn:uuid:{...}" is read but "{urn:uuid:...}" is not.
    if (text.size() >= URN.size() && std::equal(URN.begin(), URN.end(), text.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        text.remove_prefix(URN.size());
    }
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    std::string hex;
    if (text.size() == UUID_HEX_DIGITS + 4) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing dash at 8, 13, 18 or 23 and a dash anywhere else.
            if (dash_place != (text[i] == '-')) return std::nullopt;
            if (!dash_place) hex.push_back(text[i]);
        }
    } else if (text.size() == UUID_HEX_DIGITS) {
        hex = text;
    } else {
        return std::nullopt;
    }
    for (char& c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace zav_api
