// The test-face tracker and renderer of lip analysis (m05_face.h), on
// OpenCV; part of the image module (image_module.h).
#include "zav_worker/images/test_face.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zav_worker::images {
namespace {

namespace lip = phonetic_core::lip;

// Test-face colours (RGB) and the segmentation ranges that find them again
// after lossy video coding.
const cv::Scalar kBackground(60, 140, 70);
const cv::Scalar kSkin(230, 190, 160);
const cv::Scalar kLip(190, 40, 60);
const cv::Scalar kOpening(30, 10, 20);
const cv::Scalar kSkinLow(180, 140, 110);
const cv::Scalar kSkinHigh(255, 240, 210);
constexpr double kDarkLuma = 60.0;          // the opening is darker than this, the lips brighter
constexpr double kMinFaceFraction = 0.01;   // of the picture's area
constexpr double kMinEllipseFit = 0.85;     // contour area / area of the ellipse of its extents
constexpr double kMaxEllipseFit = 1.10;
constexpr double kRayStep = 0.05;           // px

struct Contour {
    std::vector<cv::Point> points;
    double area = 0.0;
};

std::optional<Contour> largest(const cv::Mat& mask) {
    std::vector<std::vector<cv::Point>> found;
    cv::findContours(mask.clone(), found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    std::optional<Contour> best;
    for (auto& c : found) {
        const double a = cv::contourArea(c);
        if (!best || a > best->area) best = Contour{std::move(c), a};
    }
    return best;
}

cv::Mat filled(const Contour& c, cv::Size size) {
    cv::Mat m = cv::Mat::zeros(size, CV_8U);
    cv::drawContours(m, std::vector<std::vector<cv::Point>>{c.points}, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    return m;
}

// Continuous coordinates: pixel (i, j) covers [i, i + 1) x [j, j + 1).
struct Centre {
    double x, y;
};

Centre centroid(const cv::Mat& mask) {
    const cv::Moments m = cv::moments(mask, true);
    return {m.m10 / m.m00 + 0.5, m.m01 / m.m00 + 0.5};
}

bool inside(const cv::Mat& mask, double x, double y) {
    const int i = static_cast<int>(std::floor(x));
    const int j = static_cast<int>(std::floor(y));
    return i >= 0 && j >= 0 && i < mask.cols && j < mask.rows && mask.at<std::uint8_t>(j, i) != 0;
}

// The last point inside the mask along the ray from `c` at `angle` (radians,
// image coordinates: 0 right, pi/2 down), plus half a step.
lip::Point ray(const cv::Mat& mask, Centre c, double angle) {
    const double dx = std::cos(angle);
    const double dy = std::sin(angle);
    double r = 0.0;
    const double limit = mask.cols + mask.rows;
    while (r < limit && inside(mask, c.x + (r + kRayStep) * dx, c.y + (r + kRayStep) * dy)) r += kRayStep;
    r += kRayStep / 2;
    return {static_cast<float>(c.x + r * dx), static_cast<float>(c.y + r * dy)};
}

// Angles (degrees) of a closed lip polygon of 16 points: the left corner,
// down through the bottom middle (5) to the right corner (10), up through the
// top middle (15).
double lip_angle(int k) {
    if (k <= 10) return 180.0 - 18.0 * k;
    return -18.0 * (k - 10);
}

// Angles of the 36 face-oval points: top (0), right (8), bottom (18), left (28).
double oval_angle(int k) {
    if (k <= 8) return -90.0 + 90.0 * k / 8.0;
    if (k <= 18) return 90.0 * (k - 8) / 10.0;
    if (k <= 28) return 90.0 + 90.0 * (k - 18) / 10.0;
    return 180.0 + 90.0 * (k - 28) / 8.0;
}

constexpr double deg(double d) { return d * std::numbers::pi / 180.0; }


}  // namespace

std::optional<lip::Landmarks> track_test_face(std::span<const std::uint8_t> rgb, int width, int height) {
    if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3) return std::nullopt;
    const cv::Mat image(height, width, CV_8UC3, const_cast<std::uint8_t*>(rgb.data()));
    cv::Mat skin;
    cv::inRange(image, kSkinLow, kSkinHigh, skin);
    const auto face = largest(skin);
    if (!face || face->area < kMinFaceFraction * width * height) return std::nullopt;
    const cv::Rect box = cv::boundingRect(face->points);
    const double fit = face->area / (std::numbers::pi * box.width * box.height / 4.0);
    if (fit < kMinEllipseFit || fit > kMaxEllipseFit) return std::nullopt;
    // Everything further happens inside the face's box (plus a margin).
    const cv::Rect roi = (box + cv::Size(4, 4) - cv::Point(2, 2)) & cv::Rect(0, 0, width, height);
    const cv::Mat sub = image(roi);
    Contour local{face->points, face->area};
    for (cv::Point& p : local.points) p -= roi.tl();
    const cv::Mat face_fill = filled(local, roi.size());

    // Lips and opening: what is inside the face outline but not skin.
    cv::Mat mouth = face_fill & ~skin(roi);
    cv::morphologyEx(mouth, mouth, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    const auto lips = largest(mouth);
    if (!lips || lips->area < 20.0) return std::nullopt;
    const cv::Mat outer = filled(*lips, roi.size());
    const Centre face_c = centroid(face_fill);
    const Centre lip_c = centroid(outer);
    if (lip_c.y < face_c.y) return std::nullopt;  // a mouth above the face's middle is no test face

    cv::Mat luma;
    cv::cvtColor(sub, luma, cv::COLOR_RGB2GRAY);
    cv::Mat dark = (luma < kDarkLuma) & outer;
    const auto opening = largest(dark);
    const bool open = opening && opening->area >= 3.0;

    lip::Landmarks pts(lip::LANDMARK_COUNT);
    for (std::size_t k = 0; k < lip::FACE_OVAL.size(); ++k) {
        pts[static_cast<std::size_t>(lip::FACE_OVAL[k])] = ray(face_fill, face_c, deg(oval_angle(static_cast<int>(k))));
    }
    for (int k = 0; k < 16; ++k) {
        pts[static_cast<std::size_t>(lip::OUTER_LIP_LANDMARKS[static_cast<std::size_t>(k)])] =
            ray(outer, lip_c, deg(lip_angle(k)));
    }
    if (open) {
        const cv::Mat inner = filled(*opening, roi.size());
        const Centre c = centroid(inner);
        for (int k = 0; k < 16; ++k) {
            pts[static_cast<std::size_t>(lip::INNER_LIP_LANDMARKS[static_cast<std::size_t>(k)])] =
                ray(inner, c, deg(lip_angle(k)));
        }
        // The middle of the inner edge: first and last dark row of the centre column.
        const int col = std::clamp(static_cast<int>(std::floor(c.x)), 0, roi.width - 1);
        int top = -1, bottom = -1;
        for (int j = 0; j < roi.height; ++j) {
            if (inner.at<std::uint8_t>(j, col)) {
                if (top < 0) top = j;
                bottom = j;
            }
        }
        const auto x = static_cast<float>(col + 0.5);
        pts[lip::UPPER_INNER_LIP] = {x, static_cast<float>(top)};
        pts[lip::LOWER_INNER_LIP] = {x, static_cast<float>(bottom + 1)};
    } else {
        // Closed: the inner edge is a line through the lips' middle, half their width.
        const lip::Point left = ray(outer, lip_c, deg(180.0));
        const lip::Point right = ray(outer, lip_c, deg(0.0));
        const double half = 0.25 * (right[0] - left[0]);
        for (int k = 0; k < 16; ++k) {
            const double a = deg(lip_angle(k));
            pts[static_cast<std::size_t>(lip::INNER_LIP_LANDMARKS[static_cast<std::size_t>(k)])] = {
                static_cast<float>(lip_c.x + half * std::cos(a)), static_cast<float>(lip_c.y)};
        }
        pts[lip::UPPER_INNER_LIP] = pts[lip::LOWER_INNER_LIP] = {static_cast<float>(lip_c.x),
                                                                 static_cast<float>(lip_c.y)};
    }

    // Every other point from the template: a spiral over the face ellipse.
    static const std::vector<char> special = test_face_drawn_points();
    const double rx = 0.5 * box.width;
    const double ry = 0.5 * box.height;
    for (std::size_t i = 0; i < lip::LANDMARK_COUNT; ++i) {
        if (special[i]) continue;
        const double r = 0.85 * std::sqrt((static_cast<double>(i) + 0.5) / lip::LANDMARK_COUNT);
        const double a = static_cast<double>(i) * 2.399963229728653;
        pts[i] = {static_cast<float>(face_c.x + r * rx * std::cos(a)), static_cast<float>(face_c.y + r * ry * std::sin(a))};
    }
    for (lip::Point& p : pts) {
        p[0] = static_cast<float>((static_cast<double>(p[0]) + roi.x) / width);
        p[1] = static_cast<float>((static_cast<double>(p[1]) + roi.y) / height);
    }
    return pts;
}

void draw_test_face(std::span<std::uint8_t> rgb, int width, int height, const TestFacePose& p) {
    cv::Mat image(height, width, CV_8UC3, rgb.data());
    image.setTo(kBackground);
    cv::ellipse(image, {p.face_cx, p.face_cy}, {p.face_rx, p.face_ry}, 0, 0, 360, kSkin, cv::FILLED, cv::LINE_8);
    cv::ellipse(image, {p.mouth_cx, p.mouth_cy}, {p.outer_w / 2, p.outer_h / 2}, 0, 0, 360, kLip, cv::FILLED,
                cv::LINE_8);
    if (p.inner_h > 0) {
        cv::ellipse(image, {p.mouth_cx, p.mouth_cy}, {p.inner_w / 2, p.inner_h / 2}, 0, 0, 360, kOpening, cv::FILLED,
                    cv::LINE_8);
    }
}

}  // namespace zav_worker::images
