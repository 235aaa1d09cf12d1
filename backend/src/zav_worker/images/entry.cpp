// The image module's entry: its table of functions (image_module.h).
#include "zav_worker/image_module.h"
#include "zav_worker/images/capture.h"
#include "zav_worker/images/pictures.h"
#include "zav_worker/images/test_face.h"

extern "C" __attribute__((visibility("default"))) const zav_worker::ImageFunctions* zav_images_functions() {
    namespace images = zav_worker::images;
    static const zav_worker::ImageFunctions table{
        .layout = zav_worker::IMAGE_MODULE_LAYOUT,
        .track_test_face = images::track_test_face,
        .draw_test_face = images::draw_test_face,
        .draw_lines = images::draw_lines,
        .draw_outline = images::draw_outline,
        .decode_grey = images::decode_grey,
        .encode_grey_png = images::encode_grey_png,
        .reencode = images::reencode,
        .open_camera = images::open_camera,
        .open_video_file = images::open_video_file,
    };
    return &table;
}
