#pragma once
// The two conversions shared by both REAPER back ends (the native program and
// the library's own tracker): decoded audio -> the tracker's input samples,
// and the native program's EST F0 text -> arrays. Nothing here starts a
// process, writes a file or bounds sizes; that is the adapters' work.
#include <cstdint>
#include <string_view>
#include <vector>

#include "phonetic_core/models/audio.h"

namespace phonetic_core::acoustic {

// Both back ends take one channel of signed 16-bit samples at this rate.
inline constexpr std::int64_t REAPER_SAMPLE_RATE_HZ = 16000;
// Peak magnitude of every input that was averaged, resampled or given in
// floating point.
inline constexpr double REAPER_PCM_PEAK = 32000.0;
// 32-bit integer samples are brought to 16 bits by this divisor.
inline constexpr double REAPER_INT32_DIVISOR = 65536.0;
// The line that closes the header of an EST track.
inline constexpr std::string_view EST_HEADER_END = "EST_Header_End";

// The tracker input of a decoded recording:
// 1. frames x channels arrays are averaged over the channels (in floating
//    point; a one-column array too);
// 2. any rate other than 16 kHz is resampled by the Fourier method over the
//    whole signal to floor(frames * 16000 / rate) samples;
// 3. floating-point data (float input, or after 1 or 2) are scaled to a peak
//    of 32000 (all-zero data stay zero) and truncated towards zero;
// 4. otherwise int32 / 65536 truncated, uint8 as (x - 128) * 256, int16
//    unchanged.
// One-channel 16 kHz integer input thus keeps its level.
std::vector<std::int16_t> reaper_pcm16(const models::AudioInput& audio);

// The rows of an EST F0 track, in row order.
struct EstF0Track {
    std::vector<double> times;         // s
    std::vector<std::int64_t> voiced;  // the flag column, truncated towards zero
    std::vector<double> values;        // Hz
};

// Reads the rows after the first line "EST_Header_End" (lines are stripped of
// surrounding white space, empty lines skipped). A row is time, voiced flag,
// F0, separated by white space; further fields are ignored. Rows with fewer
// than three fields, or whose fields are not numbers (a flag that is not
// finite or does not fit 64 bits included), are skipped. A text without the
// header end gives three empty arrays. Never fails.
EstF0Track parse_est_f0(std::string_view text);

}  // namespace phonetic_core::acoustic
