#pragma once
// The image module's test-face work (see zav_worker/m05_face.h for what the
// tracker finds and how the face is drawn).
#include <cstdint>
#include <optional>
#include <span>

#include "phonetic_core/lip/metrics.h"
#include "zav_worker/image_module.h"

namespace zav_worker::images {

std::optional<phonetic_core::lip::Landmarks> track_test_face(std::span<const std::uint8_t> rgb, int width, int height);
void draw_test_face(std::span<std::uint8_t> rgb, int width, int height, const TestFacePose& pose);

}  // namespace zav_worker::images
