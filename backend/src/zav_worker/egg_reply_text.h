#pragma once
// The text of the interactive EGG preview's replies, written by the child
// and read by the host, without walking the long base64 payloads (the
// selection's audio, about 2.6 MB for 10 s at 48 kHz, and the spectrogram
// PNG) character by character.
//
//   std::string text = write_reply(reply);   // == reply.dump(-1, ' ', true, replace)
//   Json back = read_reply(text);            // == Json::parse(text)
//
// Both give exactly what the plain call gives: a string is passed over only
// when its characters are printable ASCII other than the quote and the
// backslash, which JSON writes and reads as themselves; everything else
// goes through nlohmann.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker::egg_reply_text {

using Json = nlohmann::ordered_json;

// Strings at least this long are passed over whole.
inline constexpr std::size_t LONG_STRING_CHARS = 4096;

// The compact ASCII text of `reply` (non-ASCII escaped, invalid UTF-8
// replaced), the same bytes as reply.dump(-1, ' ', true, replace).
std::string write_reply(const Json& reply);

// Json::parse(text), with the same failures.
Json read_reply(std::string_view text);

}  // namespace zav_worker::egg_reply_text
