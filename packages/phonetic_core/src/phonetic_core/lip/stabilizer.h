#pragma once
// Landmark smoothing over time: an adaptive One Euro filter per point with a
// speed floor, neighbour-averaged speeds and a pass-through gate for large
// motion.
//
// A face at rest is smoothed by `min_cutoff_hz` (1 Hz is strong smoothing, a
// value near the frame rate is nearly raw); a point whose measurement is more
// than about 1 to 2.4 % of the face diagonal away from its estimate is
// followed at once.
//
//   LandmarkStabilizer f(15.0);
//   f.set_neighbors(mesh_neighbors(edges));
//   Landmarks smooth = f.filter(raw, t_s);   // once per frame, t strictly increasing
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "phonetic_core/lip/metrics.h"

namespace phonetic_core::lip {

inline constexpr double STABILIZER_MIN_CUTOFF_HZ = 15.0;
inline constexpr double STABILIZER_BETA = 0.08;
inline constexpr double STABILIZER_D_CUTOFF_HZ = 1.0;
inline constexpr double STABILIZER_MAX_DT_S = 0.25;
// Speed floor and gate thresholds, as fractions of the face scale (the
// diagonal of the estimate's extent).
inline constexpr double STABILIZER_SPEED_FLOOR = 0.11;  // per second
inline constexpr double STABILIZER_GATE_LOW = 0.01;
inline constexpr double STABILIZER_GATE_HIGH = 0.024;

using NeighborLists = std::vector<std::vector<int>>;

// For each of `count` points the sorted distinct neighbours along the
// undirected edges; an edge with an end outside 0..count-1 is ignored.
NeighborLists mesh_neighbors(const std::vector<std::pair<int, int>>& connections,
                             std::size_t count = LANDMARK_COUNT);

class LandmarkStabilizer {
public:
    explicit LandmarkStabilizer(double min_cutoff_hz = STABILIZER_MIN_CUTOFF_HZ, double beta = STABILIZER_BETA,
                                double d_cutoff_hz = STABILIZER_D_CUTOFF_HZ,
                                std::optional<NeighborLists> neighbor_indices = std::nullopt);

    // The filtered points (n by 2) for one frame at `timestamp` seconds. Rows
    // with a non-finite value are allowed and keep their previous estimate.
    Landmarks filter(const Landmarks& points, double timestamp);
    // Forgets all state: the next frame is taken as it is.
    void reset();
    void set_neighbors(std::optional<NeighborLists> neighbor_indices);

    double min_cutoff_hz() const { return min_cutoff_hz_; }

private:
    double min_cutoff_hz_;
    double beta_;
    double d_cutoff_hz_;
    std::optional<NeighborLists> neighbors_;
    // Per-point state; empty after construction or reset.
    Landmarks estimate_;
    Landmarks rate_;
    Landmarks previous_;
    std::optional<double> previous_time_;
};

}  // namespace phonetic_core::lip
