#pragma once
// CRC-32 (ISO 3309, the check of ZIP members and PNG chunks) over bytes fed
// in pieces of any size. Plain code with no zlib, so the browser build
// shares it.
//
//   std::uint32_t crc = crc32(first_block);
//   crc = crc32_update(crc, second_block);   // the CRC of both, in order
#include <cstdint>
#include <span>
#include <string_view>

namespace phonetic_core {

// The CRC of bytes fed after those whose CRC is `crc` (0 for none).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

inline std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
    return crc32_update(crc, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

inline std::uint32_t crc32(std::string_view bytes) { return crc32_update(0, bytes); }

}  // namespace phonetic_core
