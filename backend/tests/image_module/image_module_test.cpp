// The image module: OpenCV is mapped only by a process that draws or decodes
// a picture, and the module beside the executable serves the table the
// program calls.
#include "zav_worker/image_module.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "support/programs.h"
#include "support/worker_mappings.h"
#include "zav_worker/cli.h"
#include "zav_worker/m05_face.h"

using namespace zav_worker;

namespace {

// A test face drawn with the table and found again by the table's tracker:
// the face's extent in normalised units (right minus left of its oval).
double tracked_face_width(const ImageFunctions& images) {
    constexpr int width = 320, height = 240;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    images.draw_test_face(rgb, width, height, test_face_pose(0.5, width, height));
    const auto face = images.track_test_face(rgb, width, height);
    if (!face) return 0.0;
    namespace lip = phonetic_core::lip;
    return (*face)[static_cast<std::size_t>(lip::FACE_OVAL[8])][0] - (*face)[static_cast<std::size_t>(lip::FACE_OVAL[28])][0];
}

}  // namespace

TEST(ImageModule, AWorkerProcessMapsNoOpenCvLibrary) {
    const std::string maps = test_support::ready_worker_mappings();
    EXPECT_EQ(maps.find("libopencv"), std::string::npos);
    EXPECT_EQ(maps.find(IMAGE_MODULE_NAME), std::string::npos);
}

TEST(ImageModule, TheModuleBesideTheProgramServesTheTableTheProgramUses) {
    const std::string path = std::string(ZAV_BINARY_DIR) + "/" + IMAGE_MODULE_NAME;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using Entry = const ImageFunctions* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, IMAGE_ENTRY_SYMBOL));
    ASSERT_NE(entry, nullptr);
    const ImageFunctions& module = *entry();
    EXPECT_EQ(module.layout, IMAGE_MODULE_LAYOUT);
    // The module's drawing and tracking agree with the table linked here;
    // the face oval spans 0.4 of the picture's width.
    const double from_module = tracked_face_width(module);
    EXPECT_NEAR(from_module, 0.4, 0.02);
    EXPECT_EQ(from_module, tracked_face_width(image_functions()));
}
