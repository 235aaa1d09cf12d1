#pragma once
// How the vocal tract's validators read numbers out of JSON values, and how
// they refuse. `as_whole` and `as_number` keep truth values, whole numbers
// and fractional numbers apart, as the wire formats do: true is no number,
// 1.0 is no whole number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract::detail {

[[noreturn]] inline void refuse(const std::string& text) { throw std::invalid_argument(text); }

// A number that is not a truth value.
inline std::optional<double> strict_number(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// Numbers, truth values and numeric text convert; anything else does not.
inline std::optional<double> loose_number(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        const auto first = s.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return std::nullopt;
        char* end = nullptr;
        const double x = std::strtod(s.c_str() + first, &end);
        if (end == s.c_str() + first) return std::nullopt;
        while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
        if (*end != '\0') return std::nullopt;
        return x;
    }
    return std::nullopt;
}

}  // namespace phonetic_core::vocal_tract::detail

namespace phonetic_core::vocal_tract {

// A whole number given as one (not a truth value, not 1.0).
inline std::optional<std::int64_t> as_whole(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// A finite whole or fractional number (not a truth value, not text).
inline std::optional<double> as_number(const nlohmann::json& v) {
    if (!v.is_number()) return std::nullopt;
    const double x = v.get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

}  // namespace phonetic_core::vocal_tract
