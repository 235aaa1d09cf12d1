#pragma once
// Lip measures from the 478 face landmarks of one video frame.
//
// Landmarks are (x, y) pairs in decoded-image pixels (x to the right, y
// downwards) in the face-mesh numbering: 468 mesh points, then 10 iris
// points. The measures come back in their fixed order, which is also the
// column order of the lip result tables.
//
//   phonetic_core::lip::Landmarks pts = ...;          // 478 rows
//   auto m = phonetic_core::lip::extract_lip_metrics(pts);
//   double opening = m.open;                          // NaN when undefined
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace phonetic_core::lip {

inline constexpr std::size_t LANDMARK_COUNT = 478;

using Point = std::array<float, 2>;
using Landmarks = std::vector<Point>;

// Closed polygons: the last point joins the first.
inline constexpr std::array<int, 16> OUTER_LIP_LANDMARKS{61, 146, 91, 181, 84, 17, 314, 405,
                                                         321, 375, 291, 409, 270, 269, 267, 0};
inline constexpr std::array<int, 16> INNER_LIP_LANDMARKS{78, 95, 88, 178, 87, 14, 317, 402,
                                                         318, 324, 308, 415, 310, 311, 312, 13};
inline constexpr std::array<int, 36> FACE_OVAL{10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288,
                                               397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136,
                                               172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};
inline constexpr int LEFT_FACE = 234;
inline constexpr int RIGHT_FACE = 454;
inline constexpr int TOP_FACE = 10;
inline constexpr int BOTTOM_FACE = 152;
// Middle of the inner edge: bottom of the upper lip, top of the lower lip.
inline constexpr int UPPER_INNER_LIP = 13;
inline constexpr int LOWER_INNER_LIP = 14;

inline constexpr std::size_t LIP_METRIC_COUNT = 15;
// The measures' keys in their fixed order.
inline constexpr std::array<std::string_view, LIP_METRIC_COUNT> LIP_METRIC_KEYS{
    "area",   "face_width",  "face_height", "height_px",   "outer_width_px", "inner_width_px", "total_width_px",
    "open_px", "length",     "height",      "outer_width", "inner_width",    "total_width",    "open",
    "circularity"};

// The fifteen measures. Ratios whose divisor is not positive are NaN.
struct LipMetrics {
    double area;            // lip band area / face-oval area
    double face_width;      // px, |x454 - x234|
    double face_height;     // px, |y152 - y10|
    double height_px;       // px, outer polygon's y extent
    double outer_width_px;  // px, outer polygon's x extent
    double inner_width_px;  // px, inner polygon's x extent
    double total_width_px;  // px, outer + inner width
    double open_px;         // px, y14 - y13 (negative when the inner edges cross)
    double length;          // px, outer polygon's perimeter
    double height;          // height_px / face_height
    double outer_width;     // outer_width_px / face_width
    double inner_width;     // inner_width_px / face_width
    double total_width;     // total_width_px / face_width
    double open;            // open_px / face_height
    double circularity;     // 4 pi band area / length^2

    // The values in the order of LIP_METRIC_KEYS.
    std::array<double, LIP_METRIC_COUNT> values() const;
};

// Absolute shoelace area of the closed polygon (n by 2).
double polygon_area(std::span<const std::array<double, 2>> vertices);
// Sum of the edge lengths of the closed polygon.
double polygon_perimeter(std::span<const std::array<double, 2>> vertices);

// The measures of one frame's landmarks (at least 478 rows; only the indices
// above are read). Measures are computed in 64-bit from the 32-bit points.
// std::invalid_argument "invalid_landmarks" for fewer than 478 rows.
LipMetrics extract_lip_metrics(std::span<const Point> landmarks);
// The same function under its second name.
inline LipMetrics lip_extract(std::span<const Point> landmarks) { return extract_lip_metrics(landmarks); }

}  // namespace phonetic_core::lip
