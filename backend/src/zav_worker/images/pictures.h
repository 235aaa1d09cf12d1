#pragma once
// The image module's pictures: the mesh animation's drawing, the
// spectrogram-to-audio child's decoding and PNG files, the feedback
// admission's re-encoding (see image_module.h for each).
#include "zav_worker/image_module.h"

namespace zav_worker::images {

void draw_lines(BgrCanvas canvas, const std::vector<std::pair<PixelPoint, PixelPoint>>& lines,
                const std::array<double, 3>& colour);
void draw_outline(BgrCanvas canvas, const std::vector<PixelPoint>& ring, const std::array<double, 3>& colour,
                  int thickness);
GreyPicture decode_grey(std::span<const std::uint8_t> raw);
std::optional<std::vector<std::uint8_t>> encode_grey_png(const std::uint8_t* grey, int rows, int cols);
std::optional<EncodedPicture> reencode(std::string_view bytes, std::uint32_t width, std::uint32_t height,
                                       const std::optional<TransparentColour>& transparent, int jpeg_quality);

}  // namespace zav_worker::images
