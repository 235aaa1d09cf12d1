#pragma once
// Face tracking for lip analysis, and the program's own test faces.
//
// `FaceTracker` is what the lip analysis asks of a face-mesh tracker: one
// RGB frame in, at most one face of 478 landmarks out, normalised to the
// image size (x / width, y / height), in tracking (video) mode. The face-mesh
// runtime the analysis was designed around is not part of this build;
// `SyntheticFaceTracker` stands in for it. It really tracks, but only faces
// drawn in the program's test-face style (`draw_test_face`: a flat-colour
// face oval with an outer lip and a dark mouth opening): it segments the
// face, lips and opening by colour, follows their contours and places the
// program's own 478-point template on them. Any other picture gives no
// face. It names itself SYNTHETIC_TRACKER_BACKEND in results.
//
//   SyntheticFaceTracker tracker;
//   auto face = tracker.track(rgb, width, height);   // std::nullopt: no face
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/lip/metrics.h"
#include "zav_worker/image_module.h"

namespace zav_worker {

inline constexpr double FACE_MIN_DETECTION_CONFIDENCE = 0.5;
inline constexpr double FACE_MIN_TRACKING_CONFIDENCE = 0.5;
inline constexpr int FACE_MAX_FACES = 1;
inline constexpr std::string_view SYNTHETIC_TRACKER_BACKEND = "zav-synthetic-face/1";
inline constexpr std::string_view SYNTHETIC_TRACKER_VERSION = "1";

class FaceTracker {
public:
    virtual ~FaceTracker() = default;
    // The first face's 478 landmarks normalised to the image size, or nothing.
    // `rgb` holds width * height * 3 bytes, rows top to bottom.
    virtual std::optional<phonetic_core::lip::Landmarks> track(std::span<const std::uint8_t> rgb, int width,
                                                               int height) = 0;
    // The mesh's undirected edges (tesselation and contours together), from
    // which the landmark filter takes its neighbour lists.
    virtual std::vector<std::pair<int, int>> connections() const = 0;
    // The name and version written as the results' `backend`.
    virtual std::string backend() const = 0;
};

class SyntheticFaceTracker : public FaceTracker {
public:
    std::optional<phonetic_core::lip::Landmarks> track(std::span<const std::uint8_t> rgb, int width,
                                                       int height) override;
    std::vector<std::pair<int, int>> connections() const override;
    std::string backend() const override { return std::string(SYNTHETIC_TRACKER_BACKEND); }
};

// The mouth opening of the parametric test speaker at time t (seconds),
// from 0 (closed) to 1: syllables at a rate that rises from 1.5 to 4.5 per
// second over each 4 s cycle.
double test_face_opening(double t);
// The pose at time t in a picture of width x height.
TestFacePose test_face_pose(double t, int width, int height);
// Draws the pose into an RGB picture (width * height * 3 bytes), background
// included, without anti-aliasing.
void draw_test_face(std::span<std::uint8_t> rgb, int width, int height, const TestFacePose& pose);

}  // namespace zav_worker
