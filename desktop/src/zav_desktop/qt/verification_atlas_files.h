#pragma once
// The atlas check's readers of the files the page downloads, on Qt's XML
// and image codecs: the exported SVG as a document of paths, circles, clip
// paths, panels and texts; the exported PNG decoded (after its header has
// been read and bounded); the scaled previews the check keeps; and copies of
// exports kept in the run folder with their size and SHA-256.
//
//   const SvgDocument svg = read_svg(scratch / "4-map.svg");
//   const QImage png = load_png(scratch / "5-map.png");
//   save_scaled(png, fitted_into(png.width(), png.height(), 1600), run / "export-four-maps-preview.png");
#include <QImage>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_desktop/verification_atlas_exports.h"

namespace zav_desktop::atlas {

// ExportError when the file is missing, over MAX_EXPORT_BYTES, not XML or
// nested deeper than MAX_SVG_DEPTH.
SvgDocument read_svg(const std::filesystem::path& file);
// The texts of an exported SVG (text elements in the SVG namespace).
SvgTexts svg_texts(const std::filesystem::path& file);

// The PNG's header (read_png_info) and its pixels; ExportError when it
// does not decode or a side exceeds MAX_PNG_SIDE.
PngInfo png_file_info(const std::filesystem::path& file);
QImage load_png(const std::filesystem::path& file);
// Smoothly scaled to `size` and written as PNG through a temporary sibling;
// ExportError when it cannot be written.
void save_scaled(const QImage& image, const std::array<std::uint32_t, 2>& size, const std::filesystem::path& target);

// Copies `source` into `folder` as `stem` plus the source's own suffix;
// answers {path, bytes, sha256}.
nlohmann::ordered_json retain_export(const std::filesystem::path& source, const std::filesystem::path& folder,
                                     const std::string& stem);

}  // namespace zav_desktop::atlas
