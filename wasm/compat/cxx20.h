// Forced into every browser-build source (-include): what the C++ library
// of Debian's emscripten 3.1.6 lacks of C++20 and the shared code uses.
#pragma once
#ifdef __cplusplus
#include <version>
#ifndef __cpp_lib_bit_cast
#include <type_traits>
namespace std {
template <class To, class From>
    requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>)
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
#ifndef __cpp_lib_smart_ptr_for_overwrite
#include <cstddef>
#include <memory>
#include <type_traits>
namespace std {
template <class T>
    requires is_unbounded_array_v<T>
unique_ptr<T> make_unique_for_overwrite(size_t n) {
    return unique_ptr<T>(new remove_extent_t<T>[n]);
}
template <class T>
    requires(!is_array_v<T>)
unique_ptr<T> make_unique_for_overwrite() {
    return unique_ptr<T>(new T);
}
}  // namespace std
#endif
#ifndef __cpp_lib_to_chars
// Floating-point from_chars (general format) over the C library's strtod,
// which rounds correctly: the longest prefix from_chars itself takes (an
// optional minus, digits with an optional point and exponent, or
// "inf"/"infinity"/"nan"/"nan(...)" in any case), and an out-of-range
// result reported as from_chars reports it (the value left unchanged;
// subnormal results are in range).
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
namespace std {
inline from_chars_result from_chars(const char* first, const char* last, double& value) {
    const char* p = first;
    const bool negative = p < last && *p == '-';
    if (negative) ++p;
    const auto word = [&](const char* w) {
        for (const char* q = p; *w != '\0'; ++q, ++w) {
            if (q == last || (*q | 0x20) != *w) return false;
        }
        return true;
    };
    if (word("inf")) {
        value = negative ? -HUGE_VAL : HUGE_VAL;
        return {p + (word("infinity") ? 8 : 3), errc{}};
    }
    if (word("nan")) {
        const char* end = p + 3;
        if (end < last && *end == '(') {
            const char* q = end + 1;
            while (q < last && (((*q | 0x20) >= 'a' && (*q | 0x20) <= 'z') || (*q >= '0' && *q <= '9') || *q == '_')) ++q;
            if (q < last && *q == ')') end = q + 1;
        }
        value = negative ? -NAN : NAN;
        return {end, errc{}};
    }
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t mantissa = 0;
    while (p < last && is_digit(*p)) ++p, ++mantissa;
    if (p < last && *p == '.') {
        ++p;
        while (p < last && is_digit(*p)) ++p, ++mantissa;
    }
    if (mantissa == 0) return {first, errc::invalid_argument};
    const char* end = p;
    if (p < last && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        if (q < last && (*q == '+' || *q == '-')) ++q;
        const char* exponent = q;
        while (q < last && is_digit(*q)) ++q;
        if (q > exponent) end = q;
    }
    const std::string text(first, end);
    errno = 0;
    const double parsed = std::strtod(text.c_str(), nullptr);
    if (errno == ERANGE && (parsed == 0 || std::isinf(parsed))) return {end, errc::result_out_of_range};
    value = parsed;
    return {end, errc{}};
}
}  // namespace std
#endif
#endif
