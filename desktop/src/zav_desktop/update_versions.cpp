/*
 * Parses version text into a SemVer and orders two of them. normalize_version trims the text,
 * rewrites the historic notation, then cuts off the build part and the pre-release part before it
 * checks the three core numbers. compare_versions relies on what that parsing guarantees: three
 * core entries, and numbers without leading zeros. Numbers stay digit strings throughout, so their
 * size cannot overflow anything. Text that does not fit is refused with an UpdateError.
 */
#include "zav_desktop/update_versions.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "zav_contracts/json_text.h"

namespace zav_desktop {

using json = nlohmann::json;

namespace {

[[noreturn]] void fail(std::string_view code, std::string_view message) {
    throw UpdateError(std::string(code), std::string(message));
}

constexpr std::string_view M_VERSION_FORMAT = VERSION_FORMAT_TEXT;
constexpr std::string_view M_SEMVER = VERSION_SEMVER_TEXT;
constexpr std::string_view M_LEADING_ZERO = VERSION_LEADING_ZERO_TEXT;

// Text whose length cannot be determined counts as SIZE_MAX, so the length limit in
// normalize_version refuses it.
std::size_t characters(std::string_view text) { return zav_worker::utf8_length(text).value_or(SIZE_MAX); }

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool leading_zero(std::string_view number) { return number.size() > 1 && number[0] == '0'; }

// Without leading zeros the longer number is the larger, so "9" comes before "10"; at equal
// length, text order is numeric order.
int compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Leading, trailing and doubled separators give empty parts, which the callers' checks refuse:
// "1.2." yields "1", "2" and "". The parts are views, so `text` must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool identifier(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}

}  // namespace

SemVer normalize_version(const json& value) {
    if (!value.is_string()) fail("VERSION_INVALID", M_VERSION_FORMAT);
    return normalize_version(std::string_view(value.get_ref<const std::string&>()));
}

SemVer normalize_version(std::string_view raw) {
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (characters(raw) > MAX_VERSION_CHARACTERS) fail("VERSION_INVALID", M_VERSION_FORMAT);
    std::string_view text = raw;
    // Python's str.strip(): blanks of every kind around the text.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Only one lower-case v is dropped; "vv1.2.3" keeps its second v and fails the digit check of
    // the core.
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::string normal(text);
    // The historic notation 1.2.3a1 / 1.2.3b2 / 1.2.3rc3.
    {
        const auto parts = split(text, '.');
        if (parts.size() == 3 && all_digits(parts[0]) && all_digits(parts[1])) {
            const std::string_view last = parts[2];
            std::size_t digits = 0;
            while (digits < last.size() && std::isdigit(static_cast<unsigned char>(last[digits]))) ++digits;
            const std::string_view rest = last.substr(digits);
            // The tag must directly follow the digits, so "1.2.3-rc1" is left alone. "1.2.3alpha1"
            // matches the tag a, but "lpha1" is no number, so it stays unchanged and the core
            // check refuses it.
            for (const auto& [tag, word] : {std::pair{"rc", "rc"}, std::pair{"a", "alpha"}, std::pair{"b", "beta"}}) {
                const std::string_view t(tag);
                if (digits > 0 && rest.size() > t.size() && rest.substr(0, t.size()) == t) {
                    const std::string_view number = rest.substr(t.size());
                    // "1.2.3rc3" splits into "1", "2" and "3rc3" and becomes "1.2.3-rc.3". The
                    // parts view `text` rather than `normal`, so assigning to `normal` does not
                    // disturb them.
                    if (all_digits(number) && !leading_zero(number)) {
                        normal = std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(last.substr(0, digits)) +
                                 "-" + word + "." + std::string(number);
                    }
                    break;
                }
            }
        }
    }
    // From here on the pieces are views into `normal`, which must not change until parsing is
    // done.
    std::string_view rest = normal;
    std::string_view build;
    // The build part goes first because it may contain a dash: "1.2.3+a-b" has no pre-release. It
    // is checked, but survives only inside `value`.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        for (const auto part : split(build, '.')) {
            if (!identifier(part)) fail("VERSION_INVALID", M_SEMVER);
        }
    }
    std::string_view pre_text;
    bool has_pre = false;
    // Only the first dash separates, so "1.0.0-a-b" has the single pre-release part "a-b".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre_text = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    SemVer version;
    const auto core = split(rest, '.');
    if (core.size() != 3) fail("VERSION_INVALID", M_SEMVER);
    for (const auto part : core) {
        if (!all_digits(part) || leading_zero(part)) fail("VERSION_INVALID", M_SEMVER);
        version.core.emplace_back(part);
    }
    if (has_pre) {
        // The leading zero is only noted here, so a malformed part later in the text is reported
        // first, with the general message.
        bool zero = false;
        for (const auto part : split(pre_text, '.')) {
            if (!identifier(part)) fail("VERSION_INVALID", M_SEMVER);
            if (all_digits(part) && leading_zero(part)) zero = true;
            version.pre.emplace_back(part);
        }
        if (zero) fail("VERSION_INVALID", M_LEADING_ZERO);
    }
    version.value = normal;
    return version;
}

// The build part takes no part in the order, so 0 does not mean that both texts are the same. Both
// values need three core entries, as normalize_version returns them.
int compare_versions(const SemVer& a, const SemVer& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (const int c = compare_numbers(a.core[i], b.core[i]); c != 0) return c;
    }
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return 0;
        // A version without a pre-release ranks above one with it: 1.0.0 is newer than 1.0.0-rc.1.
        return a.pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const bool an = all_digits(a.pre[i]);
        const bool bn = all_digits(b.pre[i]);
        int c = 0;
        if (an && bn) {
            c = compare_numbers(a.pre[i], b.pre[i]);
        } else if (an != bn) {
            // Numeric parts rank below textual ones, so 1.0.0-1 comes before 1.0.0-alpha.
            c = an ? -1 : 1;
        } else {
            // Plain character order, in which upper case sorts before lower case: "RC" comes
            // before "alpha".
            c = a.pre[i] < b.pre[i] ? -1 : (a.pre[i] > b.pre[i] ? 1 : 0);
        }
        if (c != 0) return c;
    }
    // All shared parts are equal here, so the version with more parts is the newer: 1.0.0-alpha
    // comes before 1.0.0-alpha.1.
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace zav_desktop
