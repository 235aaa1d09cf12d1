// Fuzzes the HTTP Range header parser: the first eight bytes give the
// asset's size, the rest is the header. An accepted range always lies inside
// the asset and is not empty.
#include <cstring>
#include <optional>
#include <string_view>

#include "zav_contracts/quota.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    // Sizes up to 2^62: the whole range of real assets and then some.
    const auto asset = static_cast<std::int64_t>(raw >> 2);
    const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
    try {
        const zav_api::ContentRange range = zav_api::content_range(header, asset);
        if (range.start < 0 || range.start >= range.end || range.end > asset) __builtin_trap();
    } catch (const zav_api::StorageError&) {
    }
    return 0;
}
