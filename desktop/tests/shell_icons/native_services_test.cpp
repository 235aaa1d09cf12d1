// The window's small native services: the camera and microphone gate (with
// its clock, question and engine answers replaced), the colour dialog's
// captions and answer, the rendered icon sizes and the Windows icon file.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QtEndian>

#include <fstream>

#include "shell_icons/support.h"
#include "zav_desktop/qt/app_icon.h"
#include "zav_desktop/qt/color_picker.h"
#include "zav_desktop/qt/media_permission.h"
#include "zav_desktop/qt/presentation.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Feature = QWebEnginePage::Feature;
using Policy = QWebEnginePage::PermissionPolicy;

const QUrl PAGE("cvnapp://app");

struct Gate {
    Gate() : gate(nullptr, [](std::string_view key) { return QString::fromUtf8(key.data(), key.size()); }) {
        gate.now = [this] { return clock; };
        gate.ask = [this](const QString& title, const QString&) {
            questions.push_back(title.toStdString());
            return yes;
        };
        gate.answer = [this](const QUrl&, Feature feature, Policy policy) { answers.emplace_back(feature, policy); };
    }
    Json request(Feature feature, const QUrl& origin = PAGE) {
        gate.requested(origin, feature);
        return gate.events().back();
    }
    MediaPermission gate;
    MediaPermission::Clock::time_point clock{std::chrono::seconds(1000)};
    std::vector<std::string> questions;
    std::vector<std::pair<Feature, Policy>> answers;
    bool yes = true;
};

TEST(MediaPermission, UnarmedAndLateRequestsAreDeniedWithoutAQuestion) {
    testing::application();
    Gate g;
    Json event = g.request(QWebEnginePage::MediaVideoCapture);
    EXPECT_EQ(event["decision"], "denied_gate");
    EXPECT_EQ(event["armed"], false);
    EXPECT_EQ(event["type"], "MediaVideoCapture");
    EXPECT_EQ(event["origin"], "cvnapp://app");

    EXPECT_EQ(g.gate.status(), event);
    g.gate.arm("capture");
    // Arming resets what the engine was told about the earlier request.
    ASSERT_FALSE(g.answers.empty());
    EXPECT_EQ(g.answers.back(), std::pair(Feature::MediaVideoCapture, Policy::PermissionUnknown));
    EXPECT_EQ(g.gate.status(), (Json{{"decision", "not_requested"}}));
    g.clock += std::chrono::seconds(31);
    event = g.request(QWebEnginePage::MediaVideoCapture);
    EXPECT_EQ(event["decision"], "denied_gate");
    EXPECT_EQ(event["armed"], false);
    EXPECT_TRUE(g.questions.empty());
    EXPECT_EQ(g.answers.back(), std::pair(Feature::MediaVideoCapture, Policy::PermissionDeniedByUser));
}

TEST(MediaPermission, OneArmingAdmitsOneQuestionOfAnAllowedKind) {
    testing::application();
    Gate g;
    g.gate.arm("devices");
    g.clock += std::chrono::seconds(29);
    EXPECT_EQ(g.request(QWebEnginePage::MediaVideoCapture)["decision"], "denied_gate");
    EXPECT_EQ(g.request(QWebEnginePage::MediaAudioCapture, QUrl("https://example.org"))["decision"], "denied_gate");
    EXPECT_EQ(g.request(QWebEnginePage::Geolocation)["decision"], "denied_gate");
    EXPECT_TRUE(g.questions.empty());
    const Json asked = g.request(QWebEnginePage::MediaAudioCapture);
    EXPECT_EQ(asked["decision"], "granted");
    EXPECT_EQ(asked["armed"], true);
    EXPECT_EQ(g.questions, std::vector<std::string>{"permission.devicesTitle"});
    EXPECT_EQ(g.answers.back(), std::pair(Feature::MediaAudioCapture, Policy::PermissionGrantedByUser));
    EXPECT_EQ(g.request(QWebEnginePage::MediaAudioCapture)["decision"], "denied_gate");

    g.gate.arm("capture");
    g.yes = false;
    EXPECT_EQ(g.request(QWebEnginePage::MediaAudioVideoCapture)["decision"], "denied_user");
    EXPECT_EQ(g.questions.back(), "permission.captureTitle");

    EXPECT_THROW(g.gate.arm("screen"), std::invalid_argument);
    try {
        g.gate.arm("");
    } catch (const std::invalid_argument& refusal) {
        EXPECT_EQ(std::string(refusal.what()), MEDIA_PURPOSE_UNSUPPORTED);
    }
    for (int i = 0; i < 25; ++i) g.request(i % 2 ? QWebEnginePage::Notifications : QWebEnginePage::MediaAudioCapture);
    EXPECT_EQ(g.gate.events().size(), 20u);
    EXPECT_EQ(g.gate.events().front()["type"], "Notifications");  // request 5 of 0..24
}

QString key_text(std::string_view key) { return "<" + QString::fromUtf8(key.data(), key.size()) + ">"; }

TEST(ColorPicker, InitialColourAndCaptions) {
    testing::application();
    const struct {
        const char* given;
        const char* start;
    } cases[] = {{"red", "#657b35"}, {"#12345", "#657b35"}, {"#12345g", "#657b35"}, {"#1A2B3C", "#1a2b3c"}, {"", "#657b35"}};
    for (const auto& c : cases) EXPECT_EQ(initial_color(c.given).name(), c.start) << c.given;

    std::unique_ptr<QColorDialog> dialog(color_dialog(nullptr, "#1A2B3C", key_text));
    EXPECT_EQ(dialog->windowTitle(), "<color.title>");
    QStringList shown;
    for (QLabel* label : dialog->findChildren<QLabel*>()) shown << label->text();
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) shown << button->text();
    for (const ColorCaption& item : COLOR_CAPTIONS) {
        EXPECT_TRUE(shown.contains(key_text(item.key))) << item.key;
        EXPECT_FALSE(shown.contains(QString::fromUtf8(item.caption.data(), item.caption.size()))) << item.caption;
    }
}

TEST(ColorPicker, AnswersTheChosenColourInLowerCaseOrNothing) {
    testing::application();
    // Choose "#1a2b3c" in the dialog as a user would, then accept it.
    QTimer::singleShot(100, [] {
        auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->setCurrentColor(QColor("#1a2b3c"));
        dialog->accept();
    });
    EXPECT_EQ(pick_color(nullptr, "#ffffff", key_text), std::optional<QString>("#1a2b3c"));
    // Accepted unchanged, an upper-case start comes back in lower case.
    QTimer::singleShot(100, [] { qobject_cast<QColorDialog*>(QApplication::activeModalWidget())->accept(); });
    EXPECT_EQ(pick_color(nullptr, "#ABCDEF", key_text), std::optional<QString>("#abcdef"));
    QTimer::singleShot(100, [] { qobject_cast<QColorDialog*>(QApplication::activeModalWidget())->reject(); });
    EXPECT_EQ(pick_color(nullptr, "#ABCDEF", key_text), std::nullopt);
}

// A front-end build folder with one sheet and a catalogue.
struct Build {
    testing::TempDir dir;
    explicit Build(const std::string& sheet = "sheet.png", double x = 0) {
        fs::create_directories(dir.path / "app-icons/sheets");
        QImage image(512, 256, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.fillRect(0, 0, 256, 256, QColor("#336699"));
        painter.fillRect(256, 64, 128, 128, QColor("#993333"));
        painter.end();
        image.save(QString::fromStdString((dir.path / "app-icons/sheets/sheet.png").string()));
        Json icons = Json::array();
        icons.push_back({{"id", "default"}, {"sheet", sheet}, {"rect", {x, 0, 256, 256}}, {"radius", 0.2}});
        icons.push_back({{"id", "builtin-003"}, {"sheet", "sheet.png"}, {"rect", {256, 64, 128, 128}}, {"radius", 0}});
        const Json catalog = {{"schema", "zav-app-icons/1"}, {"icons", icons}};
        std::ofstream(dir.path / "app-icons/catalog.json") << catalog.dump();
    }
};

TEST(AppIcon, BuiltinsRenderAtSevenSizesWithANormalisedFootprint) {
    testing::application();
    Build build;
    const QImage artwork = builtin_image(build.dir.path, "default");
    ASSERT_EQ(artwork.size(), QSize(256, 256));
    EXPECT_EQ(qAlpha(artwork.pixel(0, 0)), 0);  // clipped corner
    EXPECT_EQ(artwork.pixelColor(128, 128), QColor("#336699"));
    const QImage small = builtin_image(build.dir.path, "builtin-003");
    EXPECT_EQ(small.pixelColor(2, 2), QColor("#993333"));  // scaled to fill the canvas

    // A small opaque square in a corner of a transparent picture fills each size.
    QImage corner(256, 256, QImage::Format_ARGB32);
    corner.fill(Qt::transparent);
    QPainter(&corner).fillRect(10, 10, 40, 40, Qt::red);
    const auto images = icon_images(corner);
    ASSERT_EQ(images.size(), ICON_SIZES.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = ICON_SIZES[i];
        EXPECT_EQ(images[i].size(), QSize(size, size));
        EXPECT_GT(qAlpha(images[i].pixel(size / 2, size / 2)), 250) << size;
    }
    EXPECT_EQ(qAlpha(images[0].pixel(0, 0)), 0);  // the inset of small sizes
    // The footprint's thin margin (1 of 42 pixels) stays transparent.
    EXPECT_GT(qAlpha(images.back().pixel(12, 12)), 200);
    EXPECT_EQ(qAlpha(images.back().pixel(1, 1)), 0);
    QImage faint(256, 256, QImage::Format_ARGB32);
    faint.fill(QColor(255, 0, 0, 31));
    EXPECT_TRUE(icon_images(faint).empty());
    EXPECT_TRUE(icon_images(QImage()).empty());

    EXPECT_THROW(builtin_image(build.dir.path, "builtin-999"), std::runtime_error);
    Build outside("sheet.png", 300);
    EXPECT_STREQ([&] { try { builtin_image(outside.dir.path); } catch (const std::exception& e) { return std::string(e.what()); } return std::string(); }().c_str(),
                 std::string(BUILTIN_UNREADABLE).c_str());
    Build escaping("../sheet.png");
    EXPECT_STREQ([&] { try { builtin_image(escaping.dir.path); } catch (const std::exception& e) { return std::string(e.what()); } return std::string(); }().c_str(),
                 std::string(SHEET_PATH_INVALID).c_str());
}

TEST(AppIcon, WindowsIconFileLayout) {
    testing::application();
    Build build;
    const fs::path ico = build.dir.path / "out.ico";
    write_windows_icon(build.dir.path, ico);
    std::ifstream in(ico, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](std::size_t at) { return qFromLittleEndian<quint16>(bytes.data() + at); };
    auto u32 = [&](std::size_t at) { return qFromLittleEndian<quint32>(bytes.data() + at); };
    ASSERT_GE(bytes.size(), 118u);
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    EXPECT_EQ(u16(4), 7);
    std::size_t expected_offset = 118;
    for (std::size_t i = 0; i < 7; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const int size = ICON_SIZES[i];
        EXPECT_EQ(static_cast<unsigned char>(bytes[entry]), size % 256);
        EXPECT_EQ(static_cast<unsigned char>(bytes[entry + 1]), size % 256);
        EXPECT_EQ(u16(entry + 4), 1);
        EXPECT_EQ(u16(entry + 6), 32);
        const quint32 length = u32(entry + 8);
        const quint32 offset = u32(entry + 12);
        EXPECT_EQ(offset, expected_offset);
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(reinterpret_cast<const uchar*>(bytes.data() + offset), static_cast<int>(length), "PNG"));
        EXPECT_EQ(decoded.size(), QSize(size, size));
        expected_offset += length;
    }
    EXPECT_EQ(expected_offset, bytes.size());
    EXPECT_THROW(write_windows_icon(build.dir.path / "missing.png", build.dir.path / "x.ico"), std::runtime_error);
}

TEST(FirstMaximizePicture, VisibleContentOnTheSampleGrid) {
    testing::application();
    EXPECT_FALSE(picture_visible(QImage()));
    QImage frame(240, 160, QImage::Format_RGB32);
    frame.fill(QColor(11, 11, 11));
    EXPECT_FALSE(picture_visible(frame));
    // The grid samples every 10th column and row: 24 x 16 = 384 samples.
    // Lighting whole sampled rows: 1 row = 24 samples (1/16 > 1/20) passes.
    for (int x = 0; x < 240; ++x) frame.setPixelColor(x, 0, QColor(0, 0, 12));
    EXPECT_TRUE(picture_visible(frame));
    // 19 samples of 384 (under a twentieth) fail; 20 pass (20 * 20 > 384).
    frame.fill(Qt::black);
    for (int i = 0; i < 19; ++i) frame.setPixelColor(i * 10, 0, Qt::white);
    EXPECT_FALSE(picture_visible(frame));
    frame.setPixelColor(190, 0, Qt::white);
    EXPECT_TRUE(picture_visible(frame));
    // Bright pixels between the grid's points are not seen.
    frame.fill(Qt::black);
    for (int y = 1; y < 160; y += 10) {
        for (int x = 1; x < 240; x += 10) frame.setPixelColor(x, y, Qt::white);
    }
    EXPECT_FALSE(picture_visible(frame));
    EXPECT_EQ(expected_page_size(QSize(1000, 800), 1.25), QSize(800, 640));
    EXPECT_EQ(expected_page_size(QSize(1001, 801), 2.0), QSize(500, 400));  // 500.5 to even
}

}  // namespace
}  // namespace zav_desktop
