#include "zav_worker/case_fold.h"

// ICU natively. The Windows cross-build of the update helper has no ICU: it
// folds with the system's invariant case mapping (upper, then lower case),
// which merges at least every pair of names that Windows file systems treat
// as one; full folding's expansions (ß and "ss") stay apart there, as they
// do on those file systems.
#if defined(_WIN32) && defined(ZAV_WITHOUT_ICU)
#include <windows.h>
#else
#include "phonetic_core/icu_text.h"
#endif

#include "zav_contracts/json_text.h"

namespace zav_worker {

#if defined(_WIN32) && defined(ZAV_WITHOUT_ICU)
namespace {

std::wstring mapped(const std::wstring& text, DWORD flags) {
    if (text.empty()) return text;
    const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                    nullptr, 0);
    return out;
}

}  // namespace

std::optional<std::string> case_folded(std::string_view utf8) {
    if (!utf8_length(utf8)) return std::nullopt;
    if (utf8.empty()) return std::string();
    const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (wide <= 0) return std::nullopt;
    std::wstring text(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), text.data(), wide);
    const std::wstring folded = mapped(mapped(text, LCMAP_UPPERCASE), LCMAP_LOWERCASE);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, folded.data(), static_cast<int>(folded.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, folded.data(), static_cast<int>(folded.size()), out.data(), size, nullptr, nullptr);
    return out;
}
#else
std::optional<std::string> case_folded(std::string_view utf8) {
    if (!utf8_length(utf8)) return std::nullopt;
    namespace icu_text = phonetic_core::icu_text;
    return icu_text::utf8(icu_text::folded(icu_text::utf16(utf8)));
}
#endif

}  // namespace zav_worker
