#pragma once
// The Windows preparation card: plain Win32 and GDI on a thread of its own,
// so that it shows before anything is unpacked and needs neither Qt nor an
// image or font library. Its geometry, texts and palette come from the same
// layout as the Linux card (startup_progress.h); the launcher resolves the
// catalogue texts before it creates the card.
//
//   PreparationWindow card(texts, palette, icon);
//   card.update("science", 3, 4);   // the first update shows it
//   ...
//   card.close();                   // waits up to 3 s for the card's thread
#ifdef _WIN32
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "zav_desktop/startup_progress.h"

namespace zav_desktop {

inline constexpr std::string_view CARD_CLOSE_FAILED = "准备提示窗未能正常关闭。";
inline constexpr std::string_view CARD_PAINT_FAILED = "启动提示窗未能完成绘制。";
inline constexpr std::string_view CARD_ICON_UNREADABLE = "应用图标未能读取。";
inline constexpr double CARD_CLOSE_WAIT_SECONDS = 3.0;
inline constexpr std::string_view CARD_CLASS_PREFIX = "ZAVPreparation-";

struct CardTexts {
    std::string title;     // startup.title
    std::string subtitle;  // startup.subtitle
    std::string body;      // startup.body
    std::string footer;    // startup.footer
    std::string face;      // "Times New Roman", "Yu Gothic UI" or "KaiTi"
    // The label of a stage in the user's language.
    std::function<std::string(std::string_view stage)> label;
};

class PreparationWindow {
public:
    // `icon`: an .ico file; nothing uses the program's icon resource 1.
    // `dpi` is for an owned offscreen preview only (96, 120, 144, 192, 240).
    PreparationWindow(CardTexts texts, Palette palette, std::optional<std::filesystem::path> icon = std::nullopt,
                      bool offscreen = false, std::optional<int> dpi = std::nullopt);
    ~PreparationWindow();
    PreparationWindow(const PreparationWindow&) = delete;
    PreparationWindow& operator=(const PreparationWindow&) = delete;

    // Sets the state; the first call starts the card's thread (never while
    // ZAV_OWNED_BOOTSTRAP_LOG is set: a quiet start shows nothing).
    void update(std::string_view stage, std::uint64_t done, std::uint64_t total);
    // Stops the card and waits up to CARD_CLOSE_WAIT_SECONDS for its thread:
    // CARD_CLOSE_FAILED when it is still running, CARD_PAINT_FAILED when it
    // recorded a failure.
    void close();

    // The window class of this card (ZAVPreparation-<hex>).
    const std::string& class_name() const { return class_name_; }
    CardState state() const;
    // The DPI in use once shown.
    int dpi() const;
    bool shown() const { return started_; }

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::string class_name_;
    bool started_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace zav_desktop
#endif
