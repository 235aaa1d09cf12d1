#include "zav_api/email_address.h"

#include "zav_worker/case_fold.h"

namespace zav_api {

namespace {

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool local_char(char c) {
    static constexpr std::string_view EXTRA = ".-`!#$%&'*+/=?^_{|}~";
    return alnum(c) || EXTRA.find(c) != std::string_view::npos;
}

bool valid_label(std::string_view label) {
    if (label.empty() || !alnum(label.front()) || !alnum(label.back())) return false;
    for (char c : label) {
        if (!alnum(c) && c != '-') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> normalize_email(std::string_view text) {
    const std::size_t chars = code_points(text);
    if (chars < EMAIL_MIN_CHARS || chars > EMAIL_MAX_CHARS) return std::nullopt;
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    // Full case folding first, so that no later rule sees an upper-case
    // letter; whatever is not ASCII afterwards is refused below.
    const auto folded = zav_worker::case_folded(text);
    if (!folded) return std::nullopt;
    const std::string& address = *folded;
    const auto at = address.find('@');
    if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return std::nullopt;
    const std::string_view local(address.data(), at);
    const std::string_view domain(address.data() + at + 1, address.size() - at - 1);
    if (local.empty() || local.size() > EMAIL_LOCAL_MAX_CHARS || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos) {
        return std::nullopt;
    }
    for (char c : local) {
        if (!local_char(c)) return std::nullopt;
    }
    std::size_t labels = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = domain.find('.', start);
        if (!valid_label(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return std::nullopt;
        }
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels < 2) return std::nullopt;
    return address;
}

}  // namespace zav_api
