#pragma once
// The interface languages of the web front end.
#include <array>
#include <string_view>

namespace zav_api {

inline constexpr std::array<std::string_view, 3> SUPPORTED_UI_LOCALES{"zh-CN", "en", "ja"};

}  // namespace zav_api
