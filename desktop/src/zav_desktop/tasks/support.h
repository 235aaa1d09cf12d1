#pragma once
// What the task operations' files share: refusals with catalogue texts and
// the envelope's fields.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_access.h"
#include "zav_desktop/native_i18n.h"

namespace zav_desktop::tasks {

using Json = nlohmann::json;

// Refuses with the zh-CN text of the catalogue key `key` (a FileAccessError,
// whose text the page shows).
[[noreturn]] void refuse(std::string_view key, const NativeValues& values = {});

// Refuses the page's EGG or LPC settings, before any file is sent, when the
// service's own model would refuse them: the refusal names the setting and
// the rule in the catalogue's words (its zh-CN text, and the display the page
// shows in its locale), where the service could only answer a bare
// "invalid_request". Nothing happens for settings the model accepts.
void check_egg_settings(const Json& config);
void check_lpc_settings(const Json& config, bool has_textgrid);

// Refuses a file id whose grant has gone.
[[noreturn]] void file_grant_expired();

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// ASCII letters in lower case.
std::string lower(std::string_view text);

// The string member `key` of an envelope (std::invalid_argument otherwise).
std::string text_field(const Json& object, const char* key);

}  // namespace zav_desktop::tasks
