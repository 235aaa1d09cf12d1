#pragma once
// Lip-audio offset estimate: the lip opening track is slid against the
// audio's loudness envelope on a 5 ms grid and the shift with the highest
// correlation is kept. A suggestion only; it claims no synchronisation.
//
// Sign: a lip event at time t matches the sound at t + offset, so a positive
// offset means the lips lead the sound.
//
//   double off = estimate_lip_audio_offset_seconds(x, fs, lip_t, lip_open);
#include <span>
#include <vector>

namespace phonetic_core::lip {

inline constexpr double OFFSET_SEARCH_RANGE_S = 2.0;
inline constexpr double OFFSET_GRID_STEP_S = 0.005;
inline constexpr double OFFSET_ENVELOPE_WINDOW_S = 0.01;
inline constexpr std::size_t OFFSET_MIN_POINTS = 100;
inline constexpr std::size_t OFFSET_MIN_SAMPLES = 8;
inline constexpr double OFFSET_MIN_SPAN_S = 1.0;
// Another peak of the correlation counts as a rival of the best one when it
// reaches this share of the best score and lies at least this far from it.
inline constexpr double OFFSET_RIVAL_SCORE_SHARE = 0.9;
inline constexpr double OFFSET_RIVAL_MIN_DISTANCE_S = 0.1;

// Offset in seconds (a multiple of 5 ms within +-range), 0.0 when no
// estimate can be made (too few samples or lip values, a window of 1 s or
// less, fewer than 100 grid points, no candidate with 100 valid points).
// Missing lip values are NaN and never interpolated across.
double estimate_lip_audio_offset_seconds(std::span<const float> audio, double sample_rate,
                                         std::span<const double> lip_times, std::span<const double> lip_values,
                                         double search_range_s = OFFSET_SEARCH_RANGE_S);

struct OffsetPeak {
    double offset_seconds;
    double score;  // correlation of the standardised tracks
};

struct OffsetEstimate {
    bool estimated = false;      // false: the no-estimate cases above, offset 0.0
    double offset_seconds = 0.0;  // the highest peak (as estimate_lip_audio_offset_seconds)
    double score = 0.0;
    // The other peaks within the search range that come near the best one
    // (a periodic opening correlates almost equally a whole period away);
    // highest first. Non-empty: the estimate is ambiguous.
    std::vector<OffsetPeak> rivals;
};

// The same estimate with its score and its rival peaks.
OffsetEstimate estimate_lip_audio_offset(std::span<const float> audio, double sample_rate,
                                         std::span<const double> lip_times, std::span<const double> lip_values,
                                         double search_range_s = OFFSET_SEARCH_RANGE_S);

}  // namespace phonetic_core::lip
