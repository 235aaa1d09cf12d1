#include "phonetic_core/transcription/mfa_name_codec.h"

namespace phonetic_core::transcription {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2) || (n == 4 && c > 0xf4)) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        const auto c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
        if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90)) {
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

std::string encode_text(std::string_view text, std::string_view prefix) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(prefix);
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

std::string decode_text(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::string(text);
    const std::string_view rest = text.substr(prefix.size());
    if (rest.size() % 2 != 0) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        const int high = hex_value(rest[i]);
        const int low = hex_value(rest[i + 1]);
        if (high < 0 || low < 0) return std::string(text);
        out += static_cast<char>(high * 16 + low);
    }
    if (!valid_utf8(out)) return std::string(text);
    return out;
}

std::pair<std::string, std::string> split_name_and_suffix(std::string_view name) {
    std::size_t lead = 0;
    while (lead < name.size() && name[lead] == '.') ++lead;
    const std::size_t dot = name.find('.', lead);
    if (dot == std::string_view::npos || name.ends_with('.')) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string encode_fs_name(std::string_view name) {
    const auto [stem, suffix] = split_name_and_suffix(name);
    return encode_text(stem) + suffix;
}

std::string decode_fs_name(std::string_view name) {
    const auto [stem, suffix] = split_name_and_suffix(name);
    return decode_text(stem) + suffix;
}

}  // namespace phonetic_core::transcription
