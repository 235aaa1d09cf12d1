#include "phonetic_core/lip/stabilizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace phonetic_core::lip {
namespace {

double smoothing_alpha(double cutoff_hz, double dt) {
    const double tau = 1.0 / (2.0 * std::numbers::pi * std::max(cutoff_hz, 0.000001));
    return dt / (tau + dt);
}

bool finite_row(const Point& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }

}  // namespace

NeighborLists mesh_neighbors(const std::vector<std::pair<int, int>>& connections, std::size_t count) {
    NeighborLists lists(count);
    const auto n = static_cast<long long>(count);
    for (const auto& edge : connections) {
        const long long a = edge.first;
        const long long b = edge.second;
        if (a < 0 || b < 0 || a >= n || b >= n) continue;
        lists[static_cast<std::size_t>(a)].push_back(static_cast<int>(b));
        lists[static_cast<std::size_t>(b)].push_back(static_cast<int>(a));
    }
    for (auto& list : lists) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return lists;
}

LandmarkStabilizer::LandmarkStabilizer(double min_cutoff_hz, double beta, double d_cutoff_hz,
                                       std::optional<NeighborLists> neighbor_indices)
    : min_cutoff_hz_(min_cutoff_hz), beta_(beta), d_cutoff_hz_(d_cutoff_hz), neighbors_(std::move(neighbor_indices)) {}

void LandmarkStabilizer::reset() {
    estimate_.clear();
    rate_.clear();
    previous_.clear();
    previous_time_.reset();
}

void LandmarkStabilizer::set_neighbors(std::optional<NeighborLists> neighbor_indices) {
    neighbors_ = std::move(neighbor_indices);
}

Landmarks LandmarkStabilizer::filter(const Landmarks& points, double timestamp) {
    const std::size_t n = points.size();
    std::vector<char> valid(n);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        valid[i] = finite_row(points[i]) ? 1 : 0;
        any = any || valid[i];
    }
    if (!any) return points;

    if (!previous_time_ || estimate_.size() != n) {
        estimate_ = points;
        previous_ = points;
        rate_.assign(n, Point{0.0F, 0.0F});
        previous_time_ = timestamp;
        return points;
    }
    double dt = timestamp - *previous_time_;
    if (!(dt > 0.0)) return estimate_;
    dt = std::min(dt, STABILIZER_MAX_DT_S);

    for (std::size_t i = 0; i < n; ++i) {
        if (valid[i] && !finite_row(estimate_[i])) {
            estimate_[i] = points[i];
            previous_[i] = points[i];
            rate_[i] = {0.0F, 0.0F};
        }
    }

    const double a_d = smoothing_alpha(d_cutoff_hz_, dt);
    Landmarks rate(n, Point{0.0F, 0.0F});
    std::vector<float> speed(n, 0.0F);
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        for (int k = 0; k < 2; ++k) {
            double raw = 0.0;
            if (finite_row(previous_[i])) raw = (static_cast<double>(points[i][k]) - previous_[i][k]) / dt;
            rate[i][k] = static_cast<float>(a_d * raw + (1.0 - a_d) * static_cast<double>(rate_[i][k]));
        }
        speed[i] = static_cast<float>(std::hypot(static_cast<double>(rate[i][0]), static_cast<double>(rate[i][1])));
    }

    if (neighbors_ && neighbors_->size() == n) {
        std::vector<float> averaged = speed;
        for (std::size_t i = 0; i < n; ++i) {
            double sum = speed[i];
            std::size_t used = 0;
            for (int j : (*neighbors_)[i]) {
                if (j < 0 || static_cast<std::size_t>(j) >= n || !valid[static_cast<std::size_t>(j)]) continue;
                sum += speed[static_cast<std::size_t>(j)];
                ++used;
            }
            if (used > 0) averaged[i] = static_cast<float>(sum / static_cast<double>(1 + used));
        }
        speed = std::move(averaged);
    }

    double lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        lo_x = std::min(lo_x, static_cast<double>(estimate_[i][0]));
        hi_x = std::max(hi_x, static_cast<double>(estimate_[i][0]));
        lo_y = std::min(lo_y, static_cast<double>(estimate_[i][1]));
        hi_y = std::max(hi_y, static_cast<double>(estimate_[i][1]));
    }
    const double scale = std::hypot(hi_x - lo_x, hi_y - lo_y);
    const double floor = STABILIZER_SPEED_FLOOR * scale;
    const double lower = STABILIZER_GATE_LOW * scale;
    const double upper = STABILIZER_GATE_HIGH * scale;
    const double gate_span = std::max(upper - lower, 0.000001);

    Landmarks next = estimate_;
    for (std::size_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        const double s = std::max(static_cast<double>(speed[i]) - floor, 0.0);
        const double gain = smoothing_alpha(min_cutoff_hz_ + beta_ * s, dt);
        const double rx = static_cast<double>(points[i][0]) - estimate_[i][0];
        const double ry = static_cast<double>(points[i][1]) - estimate_[i][1];
        double length = std::hypot(rx, ry);
        if (!std::isfinite(length)) length = 0.0;
        const double gate = std::clamp((length - lower) / gate_span, 0.0, 1.0);
        const double g = std::max(gain, gate);
        next[i] = {static_cast<float>(estimate_[i][0] + g * rx), static_cast<float>(estimate_[i][1] + g * ry)};
    }
    estimate_ = next;
    rate_ = std::move(rate);
    previous_ = points;
    previous_time_ = timestamp;
    return next;
}

}  // namespace phonetic_core::lip
