// Fuzzes the reader of EST F0 tracks (the REAPER track format): it never
// fails, and its three columns always have one entry per row.
#include <string_view>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto track =
        phonetic_core::acoustic::parse_est_f0(std::string_view(reinterpret_cast<const char*>(data), size));
    if (track.times.size() != track.voiced.size() || track.times.size() != track.values.size()) __builtin_trap();
    return 0;
}
