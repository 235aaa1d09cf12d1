// Case folding in the browser build, which has no ICU: the C library's
// Unicode case tables, character by character (lower case of the upper
// case). This is Unicode's simple folding: a character whose full folding
// is several characters (such as "ß" to "ss") keeps its simple form, so
// "Straße" and "STRASSE" do not fold alike here. The browser uses folding
// only to compare result file names within one bundle.
#include <cwctype>

#include "zav_contracts/json_text.h"
#include "zav_worker/case_fold.h"

namespace zav_worker {

std::optional<std::string> case_folded(std::string_view utf8) {
    if (!utf8_length(utf8)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        const auto folded = static_cast<char32_t>(std::towlower(std::towupper(static_cast<wint_t>(cp))));
        if (folded < 0x80) {
            out.push_back(static_cast<char>(folded));
        } else if (folded < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (folded >> 6)));
            out.push_back(static_cast<char>(0x80 | (folded & 0x3F)));
        } else if (folded < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (folded >> 12)));
            out.push_back(static_cast<char>(0x80 | ((folded >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (folded & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (folded >> 18)));
            out.push_back(static_cast<char>(0x80 | ((folded >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((folded >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (folded & 0x3F)));
        }
    }
    return out;
}

}  // namespace zav_worker
