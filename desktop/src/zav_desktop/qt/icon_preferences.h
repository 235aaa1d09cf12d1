#pragma once
// The user's choice of application icon and up to eight custom pictures.
//
// The choice lives in icons/preferences.json under the user data root. The
// file is read again for every request, every stored picture is checked
// again (decoded, encoded by the shell, its digest compared with its
// identity), and a change is saved by atomic replacement before the new
// icon is shown: a state whose icon cannot be rendered is never saved, and
// one that cannot be saved is never shown.
//
//   IconPreferences icons(user_root / "icons", configure_app_icon(frontend), window, frontend);
//   icons.apply(icons.read());                         // at start, failures ignored
//   icons.request({{"action", "import"}, {"dataUrl", url}, {"name", "Mine.png"}});
#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/qt/app_icon.h"

namespace zav_desktop {

inline constexpr int MAX_ICONS = 8;
inline constexpr qsizetype MAX_PNG_BYTES = 400'000;
inline constexpr qsizetype MAX_DATA_URL_CHARS = 540'000;
inline constexpr qint64 MAX_PREFERENCE_BYTES = 4'400'000;
inline constexpr int MAX_ICON_NAME_CHARS = 80;
inline constexpr int MAX_DOCK_SIZE_ENTRIES = 128;
inline constexpr int CUSTOM_ICON_SIDE = 256;
inline constexpr std::string_view ICON_PREFERENCE_FILE = "preferences.json";
inline constexpr std::string_view PNG_DATA_URL_PREFIX = "data:image/png;base64,";
inline constexpr std::string_view DEFAULT_ICON_NAME = "自定义图标";
// Built-in identities no longer offered; a stored selection reads as "default".
inline constexpr std::string_view RETIRED_ICONS[] = {"builtin-001", "builtin-002", "builtin-008"};

// Catalogue texts (errors.icons.*).
inline constexpr std::string_view ICON_INVALID_IMAGE = "图标图片无效，请重新导入。";
inline constexpr std::string_view ICON_INVALID_ENCODING = "图标图片编码无效。";
inline constexpr std::string_view ICON_IMAGE_TOO_LARGE = "图标图片过大，请重新导入。";
inline constexpr std::string_view ICON_RESIZE_REQUIRED = "图标需要转换为 256 × 256 像素。";
inline constexpr std::string_view ICON_READ_FAILED = "无法读取图标图片。";
inline constexpr std::string_view ICON_SAVE_FAILED = "无法保存图标图片。";
inline constexpr std::string_view ICON_SETTINGS_TOO_LARGE = "图标设置文件过大，当前使用默认图标。";
inline constexpr std::string_view ICON_SETTINGS_SAVE_FAILED = "图标设置无法保存，原选择保留。";
inline constexpr std::string_view ICON_UNSUPPORTED_REQUEST = "不支持的图标请求。";
inline constexpr std::string_view ICON_SETTINGS_READ_FAILED = "图标设置无法读取，原文件已保留。";
inline constexpr std::string_view ICON_SELECTION_CHANGED = "图标已切换，请调整当前图标的大小。";
inline constexpr std::string_view ICON_INVALID_NAME = "图标名称无效。";
// Fixed texts outside the catalogue.
inline constexpr std::string_view ICON_UNSUPPORTED_ACTION = "不支持的图标操作。";
inline constexpr std::string_view ICON_RESIZE_MACOS_ONLY = "Dock 图标大小仅适用于 macOS 桌面版。";
inline constexpr std::string_view ICON_REPLACED_MISSING = "待裁剪的自定义图标不存在。";
inline constexpr std::string_view ICON_LIMIT_REACHED = "最多保留 8 张自定义图标，请先移除不需要的图标。";
inline constexpr std::string_view ICON_NOT_FOUND = "所选图标不存在。";
inline constexpr std::string_view ICON_BUILTIN_NOT_REMOVABLE = "内置图标不能移除。";

// A refusal of the icon preferences; its text is the reply's error.
class IconError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DecodedIcon {
    QByteArray png;  // the shell's own encoding
    QImage image;
};
// Checks a PNG data URL (size limits and the header's 256 by 256 before
// any decoding) and answers the picture with the shell's PNG bytes.
DecodedIcon decode_icon(const nlohmann::json& data_url);
// "custom-" and the SHA-256 of the bytes in lower-case hexadecimal.
std::string custom_identity(const QByteArray& png);

class IconPreferences {
public:
    using State = nlohmann::ordered_json;

    IconPreferences(std::filesystem::path folder, QIcon default_icon, QWidget* window = nullptr,
                    std::optional<std::filesystem::path> frontend = std::nullopt);

    std::filesystem::path file() const { return file_; }
    // The state answer of the stored file (version 1, "default", no
    // pictures when there is no file).
    State read() const;
    void write(const State& state) const;
    State expose(const State& state) const;
    QIcon icon_for(const State& state) const;
    void apply(const State& state, std::optional<QIcon> icon = std::nullopt) const;
    // One page request; answers the new state answer or throws IconError.
    State request(const nlohmann::json& request) const;

private:
    State stored() const;
    bool builtin(const std::string& id) const;

    std::filesystem::path file_;
    QIcon default_icon_;
    QPointer<QWidget> window_;
    std::optional<std::filesystem::path> frontend_;
    std::map<std::string, BuiltinIcon> catalog_;
    std::set<std::string> builtin_ids_;
};

}  // namespace zav_desktop
