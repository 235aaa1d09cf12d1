#include "zav_worker/m05_face.h"

#include <cmath>
#include <numbers>

#include "zav_worker/image_module.h"

namespace zav_worker {
namespace {

namespace lip = phonetic_core::lip;

}  // namespace

// The pixel work is OpenCV's, in the image module.
std::optional<lip::Landmarks> SyntheticFaceTracker::track(std::span<const std::uint8_t> rgb, int width, int height) {
    return image_functions().track_test_face(rgb, width, height);
}

std::vector<std::pair<int, int>> SyntheticFaceTracker::connections() const {
    std::vector<std::pair<int, int>> edges;
    auto loop = [&](const auto& ring) {
        for (std::size_t k = 0; k < ring.size(); ++k) edges.emplace_back(ring[k], ring[(k + 1) % ring.size()]);
    };
    loop(lip::OUTER_LIP_LANDMARKS);
    loop(lip::INNER_LIP_LANDMARKS);
    loop(lip::FACE_OVAL);
    static const std::vector<char> special = test_face_drawn_points();
    int previous = -1;
    for (int i = 0; i < static_cast<int>(lip::LANDMARK_COUNT); ++i) {
        if (special[static_cast<std::size_t>(i)]) continue;
        if (previous >= 0) edges.emplace_back(previous, i);
        previous = i;
    }
    return edges;
}

double test_face_opening(double t) {
    // Syllables whose rate rises from 1.5 to 4.5 per second over each 4 s
    // cycle (12 whole syllables, so the cycle joins smoothly): any half
    // second of the track resembles no other part within +-2 s, which lets a
    // correlation find the one true alignment.
    constexpr double cycle = 4.0;
    const double tau = t - cycle * std::floor(t / cycle);
    const double phase = 2.0 * std::numbers::pi * (1.5 * tau + 0.375 * tau * tau);
    return 0.5 - 0.5 * std::cos(phase);
}

TestFacePose test_face_pose(double t, int width, int height) {
    const double open = test_face_opening(t);
    TestFacePose p{};
    p.face_cx = width / 2;
    p.face_cy = height / 2;
    p.face_rx = static_cast<int>(std::lround(0.2 * width));
    p.face_ry = static_cast<int>(std::lround(0.37 * height));
    p.mouth_cx = p.face_cx;
    p.mouth_cy = p.face_cy + p.face_ry / 2;
    const double scale = p.face_rx / 128.0;
    p.outer_w = 2 * static_cast<int>(std::lround(scale * (50 + 10 * open)));
    p.outer_h = 2 * static_cast<int>(std::lround(scale * (18 + 20 * open)));
    const int inner_b = static_cast<int>(std::lround(scale * 16 * open));
    p.inner_h = inner_b >= 1 ? 2 * inner_b : 0;
    p.inner_w = p.inner_h ? 2 * static_cast<int>(std::lround(scale * (30 + 6 * open))) : 0;
    return p;
}

void draw_test_face(std::span<std::uint8_t> rgb, int width, int height, const TestFacePose& pose) {
    image_functions().draw_test_face(rgb, width, height, pose);
}

}  // namespace zav_worker
