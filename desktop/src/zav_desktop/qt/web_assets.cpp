#include "zav_desktop/qt/web_assets.h"

#include <QBuffer>
#include <QMimeDatabase>
#include <QRunnable>
#include <QThreadPool>
#include <QUrlQuery>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlScheme>

#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>

namespace zav_desktop {

namespace fs = std::filesystem;

namespace {

constexpr char INDEX[] = "index.html";
constexpr char FEEDBACK_MANAGER[] = "feedback-manager.html";
constexpr char CHANNEL_TAG[] = "<script src=\"qrc:///qtwebchannel/qwebchannel.js\"></script>";
constexpr char HEAD_TAG[] = "<head>";
constexpr char OCTET_STREAM[] = "application/octet-stream";

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool is_atlas_file(const QString& rest) {
    for (const std::string_view name : ATLAS_FILES) {
        if (rest == q(name)) return true;
    }
    return false;
}

QThreadPool& read_pool() {
    // One pool for every window of the process; its destructor waits for
    // the reads still running.
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(READ_POOL_THREADS);
        return true;
    }();
    (void)configured;
    return pool;
}

AssetSignal& asset_signal() {
    // Lives as long as the process: pool threads may still hold completions
    // when the last window goes.
    static AssetSignal* signal = new AssetSignal;
    return *signal;
}

std::atomic<quint64> next_handler{1};

}  // namespace

void register_scheme() {
    QWebEngineUrlScheme scheme(QByteArray(SCHEME.data(), static_cast<qsizetype>(SCHEME.size())));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
    // Qt 6.4 has no separate fetch flag; a CORS-enabled scheme is reachable
    // by fetch.
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool permitted_url(const QString& text, const QString& service_url, const QString& method) {
    const QUrl url(text);
    const QString scheme = url.scheme();
    if (scheme == q(SCHEME) && url.host() == q(APP_HOST)) return true;
    if (text == q(WEB_CHANNEL_SCRIPT)) return true;
    if (scheme == "data" || scheme == "blob") return true;
    const QUrl service(service_url);
    if (scheme == "http" && service.isValid() && !service.host().isEmpty() && url.host() == service.host() &&
        url.port() == service.port() && url.path().startsWith("/api/v1/")) {
        return true;
    }
    if (method != "GET" || scheme != "https") return false;
    const bool maker = url.host() == q(MAKER_HOST) && url.port() == -1 && url.userInfo().isEmpty();
    if (maker && !url.hasQuery() && !url.hasFragment() && url.path().startsWith(q(ATLAS_PATH_PREFIX)) &&
        is_atlas_file(url.path().mid(static_cast<qsizetype>(ATLAS_PATH_PREFIX.size())))) {
        return true;
    }
    return text == "https://" + q(MAKER_HOST) + q(ANNOUNCEMENT_PATH);
}

std::optional<fs::path> geolinguistics_directory(const fs::path& frontend, const fs::path& executable,
                                                 bool packaged) {
    std::vector<fs::path> candidates;
    if (!packaged) candidates.push_back(frontend.parent_path().parent_path() / "local-data" / "geolinguistics");
    candidates.push_back(frontend / "geolinguistics");
    // The outer application: the nearest ".app" bundle holding Contents/MacOS
    // above the executable, else the executable itself.
    fs::path outer = executable;
    for (fs::path at = executable.parent_path(); at.has_relative_path(); at = at.parent_path()) {
        if (at.filename() == "MacOS" && at.parent_path().filename() == "Contents" &&
            at.parent_path().parent_path().extension() == ".app") {
            outer = at.parent_path().parent_path();
            break;
        }
    }
    candidates.push_back(outer.parent_path() / "geolinguistics-data");
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (fs::is_directory(candidate, error)) return candidate;
    }
    return std::nullopt;
}

QByteArray media_type(const QString& name) {
    const QString lower = name.toLower();
    if (lower.endsWith(".js") || lower.endsWith(".mjs")) return "text/javascript";
    if (lower.endsWith(".css")) return "text/css";
    if (lower.endsWith(".svg")) return "image/svg+xml";
    // The in-browser host's modules: WebAssembly compiles only from this type.
    if (lower.endsWith(".wasm")) return "application/wasm";
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault()) return OCTET_STREAM;
    return type.name().toLatin1();
}

AssetOutcome read_asset(const fs::path& folder, const QString& name) {
    AssetOutcome outcome;
    try {
        const fs::path root = fs::canonical(folder);
        const fs::path resolved = fs::canonical(root / fs::path(name.toStdString()));
        const fs::path relative = resolved.lexically_relative(root);
        if (relative.empty() || *relative.begin() == ".." || !fs::is_regular_file(resolved)) {
            outcome.error = QWebEngineUrlRequestJob::UrlNotFound;
            return outcome;
        }
        std::ifstream in(resolved, std::ios::binary);
        if (!in) {
            outcome.error = QWebEngineUrlRequestJob::UrlNotFound;
            return outcome;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read");
        outcome.bytes = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
        if (name == INDEX || name == FEEDBACK_MANAGER) {
            outcome.bytes.replace(HEAD_TAG, QByteArray(HEAD_TAG) + CHANNEL_TAG);
        }
        outcome.type = media_type(QString::fromStdString(resolved.filename().string()));
    } catch (const std::system_error&) {
        outcome = {};
        outcome.error = QWebEngineUrlRequestJob::UrlNotFound;
    } catch (const std::exception&) {
        outcome = {};
        outcome.error = QWebEngineUrlRequestJob::RequestFailed;
    }
    return outcome;
}

std::optional<FigureFontRequest> figure_font_request(const QString& name, const QUrl& url) {
    if (!name.startsWith(q(FIGURE_FONTS_PREFIX))) return std::nullopt;
    const QStringList parts = name.split('/');
    if (parts.size() != 3) return std::nullopt;
    const QString& role = parts[1];
    const QString& digest = parts[2];
    if (role != "zh" && role != "latin" && role != "ipa") return std::nullopt;
    if (digest.size() != 64) return std::nullopt;
    for (const QChar c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    const QUrlQuery query(url);
    const QString family = query.queryItemValue("family", QUrl::FullyDecoded);
    if (role != "ipa" && family.isEmpty()) return std::nullopt;
    return FigureFontRequest{role.toStdString(), digest.toStdString(), family.toStdString()};
}

Assets::Assets(const fs::path& frontend, QObject* parent, std::optional<fs::path> atlas,
               ShellServices::FigureFontReader fonts)
    : QWebEngineUrlSchemeHandler(parent),
      frontend_(fs::absolute(frontend)),
      atlas_(std::move(atlas)),
      fonts_(fonts),
      handler_(next_handler++) {
    std::error_code error;
    if (const auto resolved = fs::canonical(frontend_, error); !error) frontend_ = resolved;
    if (atlas_) {
        if (const auto resolved = fs::canonical(*atlas_, error); !error) atlas_ = resolved;
    }
    connect(&asset_signal(), &AssetSignal::finished, this, &Assets::complete, Qt::QueuedConnection);
}

Assets::~Assets() {
    for (auto& pending : pending_) pending.cancelled->storeRelease(1);
    pending_.clear();
}

void Assets::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != q(APP_HOST) || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString name = url.path(QUrl::FullyDecoded);
    while (name.startsWith('/')) name.remove(0, 1);
    if (name.isEmpty()) name = INDEX;
    if (name.contains('\\') || name.contains(':') || name.split('/').contains("..")) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    std::optional<FigureFontRequest> font;
    if (name.startsWith(q(FIGURE_FONTS_PREFIX))) {
        font = figure_font_request(name, url);
        if (!font || !fonts_) {
            job->fail(font ? QWebEngineUrlRequestJob::RequestDenied : QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
    }
    const quint64 sequence = next_++;
    auto cancelled = std::make_shared<QAtomicInt>(0);
    pending_.insert(sequence, Pending{job, cancelled});
    connect(job, &QObject::destroyed, this, [this, sequence, cancelled] {
        cancelled->storeRelease(1);
        pending_.remove(sequence);
    });
    const quint64 handler = handler_;
    if (font) {
        // A font file is read, and its digest checked, by the session's
        // reader; the page's text never reaches a path.
        const ShellServices::FigureFontReader reader = fonts_;
        read_pool().start(QRunnable::create([reader, request = *font, cancelled, handler, sequence] {
            if (cancelled->loadAcquire()) return;
            AssetOutcome outcome;
            try {
                if (auto bytes = reader(request.role, request.family, request.sha256)) {
                    outcome.bytes = QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()));
                    outcome.type = OCTET_STREAM;
                } else {
                    outcome.error = QWebEngineUrlRequestJob::UrlNotFound;
                }
            } catch (const std::exception&) {
                outcome = {};
                outcome.error = QWebEngineUrlRequestJob::RequestFailed;
            }
            if (cancelled->loadAcquire()) return;
            emit asset_signal().finished(handler, sequence, static_cast<int>(outcome.error), outcome.type,
                                         outcome.bytes);
        }));
        return;
    }
    fs::path folder = frontend_;
    if (name.startsWith(q(ATLAS_PREFIX)) && atlas_) {
        const QString rest = name.mid(static_cast<qsizetype>(ATLAS_PREFIX.size()));
        if (!is_atlas_file(rest)) {
            pending_.remove(sequence);
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        name = rest;
        folder = *atlas_;
    }
    read_pool().start(QRunnable::create([folder, name, cancelled, handler, sequence] {
        if (cancelled->loadAcquire()) return;
        AssetOutcome outcome = read_asset(folder, name);
        if (cancelled->loadAcquire()) return;
        emit asset_signal().finished(handler, sequence, static_cast<int>(outcome.error), outcome.type,
                                     outcome.bytes);
    }));
}

void Assets::complete(quint64 handler, quint64 sequence, int error, QByteArray type, QByteArray bytes) {
    if (handler != handler_) return;
    const auto found = pending_.find(sequence);
    if (found == pending_.end()) return;
    const Pending pending = found.value();
    pending_.erase(found);
    if (pending.cancelled->loadAcquire() || !pending.job) return;
    QWebEngineUrlRequestJob* job = pending.job.data();
    disconnect(job, &QObject::destroyed, this, nullptr);
    if (error != QWebEngineUrlRequestJob::NoError) {
        job->fail(static_cast<QWebEngineUrlRequestJob::Error>(error));
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(type, buffer);
}

LocalOnly::LocalOnly(QString service_url, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), service_url_(std::move(service_url)) {}

void LocalOnly::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const QString url = info.requestUrl().toString(QUrl::FullyEncoded);
    const QString method = QString::fromLatin1(info.requestMethod());
    if (!permitted_url(url, service_url_, method)) info.block(true);
}

}  // namespace zav_desktop
