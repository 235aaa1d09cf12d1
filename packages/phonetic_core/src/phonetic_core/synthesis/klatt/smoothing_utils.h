#pragma once
// Moving-average smoothing of a track that leaves chosen time regions as
// they were (the track is smoothed whole, then every point inside a region,
// ends included, gets its own value back).
//
//   auto y = smooth_excluding_regions(track, times, {{0.3, 0.5}}, 5);
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace phonetic_core::synthesis::klatt {

// Edge modes of the moving average beyond the track's ends: "nearest"
// repeats the end values, "reflect" mirrors about the outer edge (d c b a |
// a b c d), "constant" reads zeros, "wrap" continues from the other end.
std::vector<double> smooth_excluding_regions(std::span<const double> data, std::span<const double> t_grid,
                                             const std::vector<std::pair<double, double>>& exclude_regions,
                                             int smooth_size, std::string_view mode = "nearest");

}  // namespace phonetic_core::synthesis::klatt
