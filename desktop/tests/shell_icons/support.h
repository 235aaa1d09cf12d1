#pragma once
// One QApplication for the window-side tests (off screen unless a display
// is chosen), and a temporary folder per test.
#include <QApplication>
#include <QBuffer>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace zav_desktop::testing {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "zav-shell-test";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: tearing Qt down among the process's exit handlers
    // crashes in its OpenGL thread storage.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device seed;
        path = std::filesystem::temp_directory_path() / ("zav-shell-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline QByteArray png_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

inline std::string data_url(const QByteArray& bytes) {
    return "data:image/png;base64," + bytes.toBase64().toStdString();
}

// A 256 by 256 opaque picture whose colour depends on `seed`.
inline QImage picture(int seed, int width = 256, int height = 256) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor::fromHsv((seed * 37) % 360, 200, 200));
    for (int y = 0; y < height; y += 8) image.setPixelColor(seed % width, y, Qt::black);
    return image;
}

}  // namespace zav_desktop::testing
