#include "phonetic_core/lip/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace phonetic_core::lip {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <std::size_t N>
std::array<std::array<double, 2>, N> gather(std::span<const Point> pts, const std::array<int, N>& idx) {
    std::array<std::array<double, 2>, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const Point& p = pts[static_cast<std::size_t>(idx[i])];
        out[i] = {static_cast<double>(p[0]), static_cast<double>(p[1])};
    }
    return out;
}

template <std::size_t N>
double extent(const std::array<std::array<double, 2>, N>& poly, std::size_t axis) {
    double lo = poly[0][axis];
    double hi = poly[0][axis];
    for (const auto& p : poly) {
        lo = std::min(lo, p[axis]);
        hi = std::max(hi, p[axis]);
    }
    return hi - lo;
}

double ratio(double value, double divisor) { return divisor > 0.0 ? value / divisor : kNaN; }

}  // namespace

std::array<double, LIP_METRIC_COUNT> LipMetrics::values() const {
    return {area,        face_width,  face_height, height_px,   outer_width_px, inner_width_px, total_width_px, open_px,
            length,      height,      outer_width, inner_width, total_width,    open,           circularity};
}

double polygon_area(std::span<const std::array<double, 2>> v) {
    const std::size_t n = v.size();
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& prev = v[(i + n - 1) % n];
        sum += v[i][0] * prev[1] - v[i][1] * prev[0];
    }
    return 0.5 * std::abs(sum);
}

double polygon_perimeter(std::span<const std::array<double, 2>> v) {
    const std::size_t n = v.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& next = v[(i + 1) % n];
        sum += std::hypot(next[0] - v[i][0], next[1] - v[i][1]);
    }
    return sum;
}

LipMetrics extract_lip_metrics(std::span<const Point> pts) {
    if (pts.size() < LANDMARK_COUNT) throw std::invalid_argument("invalid_landmarks");
    const auto outer = gather(pts, OUTER_LIP_LANDMARKS);
    const auto inner = gather(pts, INNER_LIP_LANDMARKS);
    const auto oval = gather(pts, FACE_OVAL);
    auto at = [&](int i, int axis) { return static_cast<double>(pts[static_cast<std::size_t>(i)][axis]); };

    LipMetrics m{};
    const double band = polygon_area(outer) - polygon_area(inner);
    const double face_area = polygon_area(oval);
    m.area = face_area > 0.0 ? band / face_area : kNaN;
    m.face_width = std::abs(at(RIGHT_FACE, 0) - at(LEFT_FACE, 0));
    m.face_height = std::abs(at(BOTTOM_FACE, 1) - at(TOP_FACE, 1));
    m.height_px = extent(outer, 1);
    m.outer_width_px = extent(outer, 0);
    m.inner_width_px = extent(inner, 0);
    m.total_width_px = m.outer_width_px + m.inner_width_px;
    m.open_px = at(LOWER_INNER_LIP, 1) - at(UPPER_INNER_LIP, 1);
    m.length = polygon_perimeter(outer);
    m.height = ratio(m.height_px, m.face_height);
    m.outer_width = ratio(m.outer_width_px, m.face_width);
    m.inner_width = ratio(m.inner_width_px, m.face_width);
    m.total_width = ratio(m.total_width_px, m.face_width);
    m.open = ratio(m.open_px, m.face_height);
    m.circularity = m.length > 0.0 ? 4.0 * std::numbers::pi * band / (m.length * m.length) : kNaN;
    return m;
}

}  // namespace phonetic_core::lip
