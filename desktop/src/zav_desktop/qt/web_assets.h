#pragma once
// The window's private scheme cvnapp://app/ and the filter that keeps the
// page off the network.
//
//   register_scheme();                                   // before QApplication
//   auto* assets = new Assets(dist, profile, geolinguistics_directory(dist, exe, false));
//   profile->installUrlSchemeHandler("cvnapp", assets);
//   profile->setUrlRequestInterceptor(new LocalOnly(service_url, profile));
//
// Assets serves the front-end folder: GET only, host "app" only, no ".."
// component, backslash or colon, nothing that resolves outside the folder.
// Files are read on a small shared pool and answered on the GUI thread;
// a request whose page went away is dropped without a reply.
#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zav_desktop/shell_interface.h"

namespace zav_desktop {

inline constexpr std::string_view SCHEME = "cvnapp";
inline constexpr std::string_view APP_HOST = "app";
inline constexpr std::string_view WEB_CHANNEL_SCRIPT = "qrc:///qtwebchannel/qwebchannel.js";
// The maker's web host, from which the page may load the atlas data and the
// announcement feed.
inline constexpr std::string_view MAKER_HOST = "corvane.app";
inline constexpr std::string_view ATLAS_PATH_PREFIX = "/app/geolinguistics/";
inline constexpr std::string_view ANNOUNCEMENT_PATH = "/announcements/v1.json";
inline constexpr std::string_view ATLAS_PREFIX = "geolinguistics/";
// The figure fonts of the in-browser host: figure-fonts/<role>/<sha256>?family=<name>
// answers the font file the native lookup serves for that role and family,
// only when its SHA-256 is the one named (ShellServices::figure_font_reader).
inline constexpr std::string_view FIGURE_FONTS_PREFIX = "figure-fonts/";
inline constexpr int READ_POOL_THREADS = 4;
inline constexpr std::string_view ATLAS_FILES[] = {
    "data-manifest.json", "catalog.json",       "sites.json",          "observations.json",
    "classification.json", "map-index.json",    "paper.json",          "main.f64",
    "type-0-0.f64",        "type-0-1.f64",      "type-1-0.f64",        "type-1-1.f64",
    "maps/world.json",     "maps/territory.json", "maps/province.json", "maps/city.json",
    "maps/district.json"};

// Registers the scheme; once per process, before the application object.
void register_scheme();

// Whether the page may make this request.
bool permitted_url(const QString& url, const QString& service_url, const QString& method = QStringLiteral("GET"));

// The atlas data folder, or nothing.
std::optional<std::filesystem::path> geolinguistics_directory(const std::filesystem::path& frontend,
                                                             const std::filesystem::path& executable, bool packaged);

// The media type of a served file by its name.
QByteArray media_type(const QString& name);

// The outcome of one read.
struct AssetOutcome {
    QWebEngineUrlRequestJob::Error error = QWebEngineUrlRequestJob::NoError;
    QByteArray type;
    QByteArray bytes;
};

// Reads `name` (already checked) from `folder`: the file must resolve inside
// the folder and be a regular file. index.html and feedback-manager.html get
// the web-channel script after every "<head>".
AssetOutcome read_asset(const std::filesystem::path& folder, const QString& name);

// A figure-font request: the role ("zh", "latin" or "ipa"), the SHA-256 (64
// lower-case hex digits) and the family of the query. `name` is the decoded
// path without its leading slashes; nothing for any other shape.
struct FigureFontRequest {
    std::string role;
    std::string sha256;
    std::string family;
};
std::optional<FigureFontRequest> figure_font_request(const QString& name, const QUrl& url);

// Carries finished reads to the GUI thread: one object for the whole
// process, so a read never races a handler's destruction; each handler takes
// the completions addressed to it.
class AssetSignal : public QObject {
    Q_OBJECT
signals:
    void finished(quint64 handler, quint64 sequence, int error, QByteArray type, QByteArray bytes);
};

class Assets : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    Assets(const std::filesystem::path& frontend, QObject* parent,
           std::optional<std::filesystem::path> atlas = std::nullopt,
           ShellServices::FigureFontReader fonts = nullptr);
    ~Assets() override;
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private slots:
    void complete(quint64 handler, quint64 sequence, int error, QByteArray type, QByteArray bytes);

private:
    struct Pending {
        QPointer<QWebEngineUrlRequestJob> job;
        std::shared_ptr<QAtomicInt> cancelled;
    };
    std::filesystem::path frontend_;
    std::optional<std::filesystem::path> atlas_;
    ShellServices::FigureFontReader fonts_;
    quint64 handler_;
    quint64 next_ = 1;
    QHash<quint64, Pending> pending_;
};

class LocalOnly : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    LocalOnly(QString service_url, QObject* parent);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QString service_url_;
};

}  // namespace zav_desktop
