#pragma once
// The image module's video capture: a camera or a video file through
// OpenCV's capture class (see image_module.h).
#include "zav_worker/image_module.h"

namespace zav_worker::images {

CaptureOpening open_camera(int index, int width, int height, double fps);
CaptureOpening open_video_file(const std::string& path);

}  // namespace zav_worker::images
