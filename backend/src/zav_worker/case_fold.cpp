#include "zav_worker/case_fold.h"

#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include "zav_contracts/json_text.h"

namespace zav_worker {

std::optional<std::string> case_folded(std::string_view utf8) {
    if (!utf8_length(utf8)) return std::nullopt;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace zav_worker
