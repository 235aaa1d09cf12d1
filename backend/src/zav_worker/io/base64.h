#pragma once
// Base64 (RFC 4648, standard alphabet, padded) without a crypto library, for
// code that also runs in the browser build.
//
//   std::string text = io::base64_encode(bytes);
//   auto back = io::base64_decode_strict(text);  // std::nullopt unless canonical
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker::io {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: only the alphabet, a length that is a multiple of four,
// at most two '=' and only at the end, and zero bits after the last byte
// (so each byte string has exactly one accepted text). No white space.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace zav_worker::io
