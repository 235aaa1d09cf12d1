#include "zav_worker/mfa/attempts.h"

#include <algorithm>

#include "zav_contracts/storage_models.h"

namespace zav_worker::mfa {
namespace {

constexpr std::size_t UUID_CHARS = 36;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool is_lower_uuid(std::string_view text) {
    const std::optional<std::string> canonical = zav_api::canonical_uuid(text);
    return canonical && *canonical == text;
}

}  // namespace

std::optional<AttemptName> parse_attempt_name(std::string_view name) {
    if (name.size() < UUID_CHARS + 1 || !is_lower_uuid(name.substr(0, UUID_CHARS)) || name[UUID_CHARS] != '-') {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(UUID_CHARS + 1);
    const std::size_t hyphen = rest.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const std::string_view generation = rest.substr(0, hyphen);
    const std::string_view token = rest.substr(hyphen + 1);
    if (generation.empty() || generation.size() > ATTEMPT_GENERATION_DIGITS ||
        !std::all_of(generation.begin(), generation.end(), digit) ||
        (generation.size() > 1 && generation.front() == '0')) {
        return std::nullopt;
    }
    if (token.size() != ATTEMPT_TOKEN_DIGITS || !std::all_of(token.begin(), token.end(), lower_hex)) {
        return std::nullopt;
    }
    AttemptName out{std::string(name.substr(0, UUID_CHARS)), 0};
    for (char c : generation) out.generation = out.generation * 10 + (c - '0');
    return out;
}

}  // namespace zav_worker::mfa
