#pragma once
// The application icon, rendered from its artwork.
//
// Built-in icons come from the front end's build: app-icons/catalog.json
// names, per identity, a rectangle of a sheet in app-icons/sheets and the
// corner radius it is clipped to. Every icon is rendered at the same seven
// sizes with a normalised footprint (the opaque part, with a thin margin,
// fills each size), so that the title row, the task bar and a packaged
// Windows icon file look alike.
//
//   QIcon icon = configure_app_icon(frontend);            // at start
//   write_windows_icon(frontend, "corvane.ico");           // packaging
#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zav_desktop {

inline constexpr std::array<int, 7> ICON_SIZES = {16, 24, 32, 48, 64, 128, 256};
inline constexpr int ICON_CANVAS = 256;
inline constexpr int MACOS_BUILTIN_PERCENT = 82;
inline constexpr int DOCK_MIN_PERCENT = 60;
inline constexpr int DOCK_MAX_PERCENT = 100;
// Alpha (of 255) from which a pixel belongs to the icon's footprint.
inline constexpr int FOOTPRINT_ALPHA = 32;
// Margin around the footprint, as a share of its longer side.
inline constexpr double FOOTPRINT_MARGIN = 0.003;
inline constexpr std::string_view ICON_CATALOG_SCHEMA = "zav-app-icons/1";
inline constexpr std::string_view ICON_CATALOG_FILE = "app-icons/catalog.json";
inline constexpr std::string_view ICON_SHEETS_FOLDER = "app-icons/sheets";
// Windows groups the shell's windows in the task bar under this identity.
inline constexpr std::string_view TASKBAR_IDENTITY = "Corvane.Desktop.3";

inline constexpr std::string_view BUILTIN_MISSING = "内置图标不存在。";
inline constexpr std::string_view BUILTIN_UNREADABLE = "内置图标素材无法读取。";
inline constexpr std::string_view DOCK_SIZE_RANGE = "Dock 图标大小应为 60%–100%。";
inline constexpr std::string_view SHEET_PATH_INVALID = "Invalid icon sheet path";
inline constexpr std::string_view CATALOG_UNSUPPORTED = "Unsupported application icon catalog";
inline constexpr std::string_view ICON_UNAVAILABLE = "Application icon is unavailable";
inline constexpr std::string_view ICON_ENCODE_FAILED = "Unable to encode application icon";

struct BuiltinIcon {
    std::string id;
    std::string sheet;
    QRectF rect;
    double radius = 0.0;
};

// The catalogue's entries by identity; empty when the file is missing.
// Refuses a catalogue of another schema, and text that is no JSON.
std::map<std::string, BuiltinIcon> builtin_catalog(const std::filesystem::path& frontend);
// The built-in artwork of `id` on a transparent 256 by 256 canvas.
QImage builtin_image(const std::filesystem::path& frontend, const std::string& id = "default");
// The seven rendered sizes (Windows and Linux); empty when the picture is
// empty or has no pixel of the footprint.
std::vector<QImage> icon_images(const QImage& picture);
// The seven sizes on a Dock canvas: the artwork spans `percent` of each.
std::vector<QImage> macos_icon_images(const QImage& picture, int percent = MACOS_BUILTIN_PERCENT, bool builtin = true);
QIcon icon_from(const std::vector<QImage>& images);
// The initial icon: the built-in "default", else the first k2-*.png of the
// build's assets; installed as the application's icon when not empty.
QIcon configure_app_icon(const std::filesystem::path& frontend);
// The bytes of a Windows icon file holding `images` as PNG entries.
QByteArray windows_icon_bytes(const std::vector<QImage>& images);
// Writes a Windows icon file from the build's default icon (a folder) or
// from a picture file.
void write_windows_icon(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace zav_desktop
