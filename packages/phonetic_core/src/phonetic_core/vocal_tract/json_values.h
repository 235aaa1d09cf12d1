#pragma once
// How the settings validators of the vocal tract read numbers out of JSON
// values, and how they refuse.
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
