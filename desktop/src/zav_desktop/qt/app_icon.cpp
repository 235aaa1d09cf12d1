#include "zav_desktop/qt/app_icon.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#endif

namespace zav_desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

std::runtime_error failure(std::string_view text) { return std::runtime_error(std::string(text)); }

QImage canvas(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// `picture` scaled smoothly to fit a square of `span`, centred on a
// transparent canvas of `size` (offsets rounded down).
QImage fitted(const QImage& picture, int size, int span) {
    const QImage scaled = picture.scaled(span, span, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage out = canvas(size);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    painter.end();
    return out;
}

}  // namespace

std::map<std::string, BuiltinIcon> builtin_catalog(const fs::path& frontend) {
    std::map<std::string, BuiltinIcon> entries;
    const fs::path file = frontend / ICON_CATALOG_FILE;
    std::ifstream in(file, std::ios::binary);
    if (!in) return entries;
    std::stringstream text;
    text << in.rdbuf();
    const Json catalog = Json::parse(text.str());
    if (!catalog.is_object() || catalog.value("schema", Json()) != ICON_CATALOG_SCHEMA) {
        throw failure(CATALOG_UNSUPPORTED);
    }
    for (const Json& item : catalog.at("icons")) {
        BuiltinIcon icon;
        icon.id = item.at("id").get<std::string>();
        icon.sheet = item.at("sheet").get<std::string>();
        const Json& rect = item.at("rect");
        icon.rect = QRectF(rect.at(0).get<double>(), rect.at(1).get<double>(), rect.at(2).get<double>(),
                           rect.at(3).get<double>());
        icon.radius = item.at("radius").get<double>();
        entries[icon.id] = icon;
    }
    return entries;
}

QImage builtin_image(const fs::path& frontend, const std::string& id) {
    const auto catalog = builtin_catalog(frontend);
    const auto found = catalog.find(id);
    if (found == catalog.end()) throw failure(BUILTIN_MISSING);
    const BuiltinIcon& icon = found->second;
    const fs::path sheet_name(icon.sheet);
    if (icon.sheet.empty() || sheet_name.filename() != sheet_name || icon.sheet == "." || icon.sheet == ".." ||
        icon.sheet.find('\\') != std::string::npos) {
        throw failure(SHEET_PATH_INVALID);
    }
    const QImage sheet(qpath(frontend / ICON_SHEETS_FOLDER / sheet_name));
    const QRectF r = icon.rect;
    if (sheet.isNull() || r.x() < 0 || r.y() < 0 || r.x() + r.width() > sheet.width() ||
        r.y() + r.height() > sheet.height() || r.width() <= 0 || r.height() <= 0) {
        throw failure(BUILTIN_UNREADABLE);
    }
    const double scale = ICON_CANVAS / std::max(r.width(), r.height());
    const double w = r.width() * scale;
    const double h = r.height() * scale;
    const QRectF target((ICON_CANVAS - w) / 2, (ICON_CANVAS - h) / 2, w, h);
    QImage out = canvas(ICON_CANVAS);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    const double radius = std::min(w, h) * icon.radius;
    clip.addRoundedRect(target, radius, radius);
    painter.setClipPath(clip);
    painter.drawImage(target, sheet, r);
    painter.end();
    return out;
}

std::vector<QImage> icon_images(const QImage& picture) {
    if (picture.isNull()) return {};
    const QImage rgba = picture.convertToFormat(QImage::Format_RGBA8888);
    int left = rgba.width(), top = rgba.height(), right = -1, bottom = -1;
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar* row = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width(); ++x) {
            if (row[x * 4 + 3] >= FOOTPRINT_ALPHA) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) return {};
    const int longer = std::max(right - left + 1, bottom - top + 1);
    const int margin = std::max(1, static_cast<int>(std::nearbyint(longer * FOOTPRINT_MARGIN)));
    left = std::max(0, left - margin);
    top = std::max(0, top - margin);
    right = std::min(rgba.width() - 1, right + margin);
    bottom = std::min(rgba.height() - 1, bottom + margin);
    const QImage crop = rgba.copy(left, top, right - left + 1, bottom - top + 1);
    std::vector<QImage> images;
    for (const int size : ICON_SIZES) {
        const int inset = size < 32 ? 1 : 0;
        images.push_back(fitted(crop, size, size - 2 * inset));
    }
    return images;
}

std::vector<QImage> macos_icon_images(const QImage& picture, int percent, bool builtin) {
    if (percent < DOCK_MIN_PERCENT || percent > DOCK_MAX_PERCENT) throw failure(DOCK_SIZE_RANGE);
    QImage source = picture;
    if (builtin) {
        const auto normalised = icon_images(picture);
        source = normalised.empty() ? QImage() : normalised.back();
    }
    if (source.isNull()) return {};
    std::vector<QImage> images;
    for (const int size : ICON_SIZES) {
        const int span = std::max(1, static_cast<int>(std::nearbyint(size * percent / 100.0)));
        images.push_back(fitted(source, size, span));
    }
    return images;
}

QIcon icon_from(const std::vector<QImage>& images) {
    QIcon icon;
    for (const QImage& image : images) icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

namespace {

QImage initial_artwork(const fs::path& frontend) {
    if (!builtin_catalog(frontend).empty()) return builtin_image(frontend, "default");
    const QDir assets(qpath(frontend / "assets"));
    const QStringList names = assets.entryList({"k2-*.png"}, QDir::Files, QDir::Name);
    if (names.isEmpty()) return {};
    return QImage(assets.filePath(names.first()));
}

}  // namespace

QIcon configure_app_icon(const fs::path& frontend) {
    const QImage artwork = initial_artwork(frontend);
#ifdef Q_OS_MACOS
    const QIcon icon = icon_from(macos_icon_images(artwork, MACOS_BUILTIN_PERCENT, true));
#else
    const QIcon icon = icon_from(icon_images(artwork));
#endif
    if (qApp != nullptr && !icon.isNull()) QApplication::setWindowIcon(icon);
#ifdef Q_OS_WIN
    SetCurrentProcessExplicitAppUserModelID(QString::fromUtf8(TASKBAR_IDENTITY.data(), TASKBAR_IDENTITY.size())
                                                .toStdWString()
                                                .c_str());
#endif
    return icon;
}

QByteArray windows_icon_bytes(const std::vector<QImage>& images) {
    std::vector<QByteArray> payloads;
    for (const QImage& image : images) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || png.isEmpty()) throw failure(ICON_ENCODE_FAILED);
        payloads.push_back(png);
    }
    QByteArray out;
    auto put16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    auto put32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    put16(0);
    put16(1);
    put16(static_cast<quint16>(images.size()));
    quint32 offset = static_cast<quint32>(6 + 16 * images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        out.append(static_cast<char>(images[i].width() % 256));
        out.append(static_cast<char>(images[i].height() % 256));
        out.append('\0');  // colour count
        out.append('\0');  // reserved
        put16(1);          // planes
        put16(32);         // bits per pixel
        put32(static_cast<quint32>(payloads[i].size()));
        put32(offset);
        offset += static_cast<quint32>(payloads[i].size());
    }
    for (const QByteArray& png : payloads) out.append(png);
    return out;
}

void write_windows_icon(const fs::path& source, const fs::path& destination) {
    const QImage picture = fs::is_directory(source) ? builtin_image(source, "default") : QImage(qpath(source));
    const auto images = icon_images(picture);
    if (images.empty()) throw failure(ICON_UNAVAILABLE);
    const QByteArray bytes = windows_icon_bytes(images);
    QSaveFile file(qpath(destination));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error("Unable to write " + destination.string());
    }
}

}  // namespace zav_desktop
