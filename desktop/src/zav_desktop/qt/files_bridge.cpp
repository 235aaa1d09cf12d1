/*
 * Serves the page's native calls: quick ones answer by return value, long ones through a signal
 * carrying the caller's id. A long request is checked, takes a slot of its kind without waiting,
 * shows any file dialog on the window's thread and then runs on a thread of its own. That thread
 * frees the slot and queues the answer to the GUI thread. Threads are kept in a list, cleared of
 * finished ones at each new start and joined in full by shutdown(), because their work uses the
 * bridge and its services.
 */
#include "zav_desktop/qt/files_bridge.h"

#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>

#include "zav_desktop/vocal_tract/files.h"
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QWindow>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_access.h"
#include "zav_desktop/qt/color_picker.h"
#include "zav_desktop/qt/icon_preferences.h"
#include "zav_desktop/qt/m09_capture.h"
#include "zav_desktop/qt/media_permission.h"
#include "zav_desktop/qt/workbench.h"

namespace zav_desktop {

using Json = nlohmann::json;

namespace {

constexpr char PICK_COLOR_UNAVAILABLE[] = "屏幕取色暂不可用，请使用色盘或 HEX 代码。";
constexpr char ICON_REQUEST_TOO_LARGE[] = "图标请求过大。";
constexpr char ICONS_UNAVAILABLE[] = "图标偏好暂不可用。";
constexpr char PREVIEW_FAILED_CODE[] = "preview_failed";
constexpr char PREVIEW_BUSY_CODE[] = "preview_busy";
constexpr char VOCAL_BUSY[] = "声道请求繁忙，请稍候。";
constexpr char RECORDING_TOO_LARGE[] = "录音请求超过大小限制。";
constexpr char RECORDING_INVALID[] = "录音请求格式无效。";
constexpr char RECORDING_BUSY[] = "录音操作正在收尾，请稍后重试。";
constexpr char UNSUPPORTED_OPERATION_TEXT[] = "不支持的操作。";

QString reply_failure(const std::string& error) {
    return QString::fromStdString(Json{{"ok", false}, {"error", error}}.dump());
}

std::string to_std(const QString& text) { return text.toStdString(); }

// Takes a counting slot without waiting.
bool take(std::atomic<int>& counter, int capacity) {
    int now = counter.load();
    while (now < capacity) {
        // A failed exchange reloads `now`, so the capacity is tested again against the fresh
        // value. With capacity 2 and a counter of 1 the caller moves it to 2 and gets the slot;
        // the next one reads 2 and is refused.
        if (counter.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
}

// The single-slot form: only the caller that turns false into true gets the lock, and it must
// store false when done.
bool take(std::atomic<bool>& lock) {
    bool expected = false;
    return lock.compare_exchange_strong(expected, true);
}

// The crop as PNG bytes; a failed encoding is the capture's own refusal.
std::string encode_png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // An encoder that reports success but leaves no bytes counts as a failure too.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || bytes.isEmpty()) {
        throw FileAccessError(std::string(CAPTURE_FAILED));
    }
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

bool is_hex_color(const QString& color) {
    if (color.size() != 7 || color[0] != '#') return false;
    for (int i = 1; i < 7; ++i) {
        const QChar c = color[i];
        if (!c.isDigit() && !(c.toLower() >= 'a' && c.toLower() <= 'f')) return false;
    }
    return true;
}

Bridge::Bridge(Workbench* window, ShellServices& services) : QObject(window), window_(window), services_(services) {}

Bridge::~Bridge() { shutdown(); }

// Blocks until each running job has ended. A second call finds an empty list, so calling it before
// the destructor does no harm.
void Bridge::shutdown() {
    std::list<Running> running;
    {
        std::lock_guard lock(threads_mutex_);
        // The list is emptied under the mutex, but the joins happen outside it, so the mutex is
        // not held while long jobs finish.
        running.swap(threads_);
    }
    for (auto& item : running) {
        if (item.thread.joinable()) item.thread.join();
    }
}

void Bridge::reap() {
    std::lock_guard lock(threads_mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        // Only threads that have set their flag are joined. Setting it is the last step of their
        // work, so the join hardly waits and the GUI thread is not held up by a running job.
        if (it->done->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs on the calling thread and returns the reply directly. The hooks lend the services what only
// the window can do; they capture this bridge and are built anew for each call.
QString Bridge::invoke(const QString& request) {
    NativeHooks hooks;
#ifdef Q_OS_WIN
    hooks.integrated_titlebar = true;
#else
    hooks.integrated_titlebar = false;
#endif
    hooks.window_maximized = window_->isMaximized();
    hooks.pick_directory = [this](std::string_view purpose) { return window_->pick_directory(purpose); };
    hooks.arm_media = [this](const std::string& purpose) { return window_->media_permission()->arm(purpose); };
    hooks.media_status = [this] { return window_->media_permission()->status(); };
    hooks.pick_file = [this](std::string_view title_key, std::string_view filter) -> std::optional<std::filesystem::path> {
        // The aligner's files ("mfa.model", ...) share one title with the resource named in it.
        QString title = window_->text(title_key);
        // The resource's own title is put into the shared one: window_->text("mfa.model") replaces
        // {purpose} in the text of mfa.file.
        if (title_key.starts_with("mfa.")) title = window_->text("mfa.file").replace("{purpose}", title);
        // When file_dialog is set it stands in for the native dialog, and its result is returned
        // as it is, an empty one included.
        if (window_->file_dialog) return window_->file_dialog(title_key, title);
        const QString chosen = QFileDialog::getOpenFileName(window_, title, QString(),
                                                            QString::fromUtf8(filter.data(), filter.size()));
        if (chosen.isEmpty()) return std::nullopt;
        return std::filesystem::path(chosen.toStdString());
    };
    hooks.capture_screen = [this]() -> std::optional<NativeHooks::Capture> {
        auto captured = capture_spectrogram(window_);
        if (!captured) return std::nullopt;
        return NativeHooks::Capture{encode_png(captured->image), captured->corners};
    };
    hooks.font_families = [] {
        std::vector<std::string> names;
        for (const QString& family : QFontDatabase::families()) names.push_back(family.toStdString());
        return names;
    };
    return QString::fromStdString(services_.invoke(to_std(request), hooks));
}

QString Bridge::writeClipboard(const QString& text) {
    if (text.size() > MAX_CLIPBOARD_CHARS) return reply_failure(services_.text("clipboard.tooLong"));
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return reply_failure(services_.text("clipboard.unavailable"));
    clipboard->setText(text);
    // setText() reports no failure, so the text is read back; a difference means that the
    // clipboard did not take it.
    if (clipboard->text() != text) return reply_failure(services_.text("clipboard.unavailable"));
    return QString::fromStdString(Json{{"ok", true}}.dump());
}

QString Bridge::pickColor(const QString& initial) {
    try {
        const auto chosen =
            pick_color(window_, initial, [this](std::string_view key) { return window_->text(key); });
        // Cancelling is no error: the reply is ok with a null colour, while only a thrown
        // exception gives ok false.
        return QString::fromStdString(
            Json{{"ok", true}, {"color", chosen ? Json(chosen->toStdString()) : Json(nullptr)}}.dump());
    } catch (const std::exception&) {
        return reply_failure(PICK_COLOR_UNAVAILABLE);
    }
}

QString Bridge::applicationIcon(const QString& request) {
    if (request.size() > MAX_ICON_REQUEST_CHARS) return reply_failure(ICON_REQUEST_TOO_LARGE);
    IconPreferences* icons = window_->icon_preferences();
    if (icons == nullptr) return reply_failure(ICONS_UNAVAILABLE);
    // Parsing without exceptions marks bad JSON as discarded, so it gets its own refusal and the
    // try block below covers only the preferences' errors.
    const Json parsed = Json::parse(to_std(request), nullptr, false);
    if (parsed.is_discarded()) return reply_failure(std::string(ICON_UNSUPPORTED_REQUEST));
    try {
        return QString::fromStdString(Json{{"ok", true}, {"value", Json::parse(icons->request(parsed).dump())}}.dump());
    } catch (const std::exception& failure) {
        return reply_failure(failure.what());
    }
}

// An invalid colour is ignored without a reply, since the slot returns nothing and has no signal
// to answer with.
void Bridge::setSurfaceColor(const QString& color) {
    if (is_hex_color(color)) window_->set_surface_color(color);
}

void Bridge::setCaptionColors(const QString& background, const QString& text) {
    // A pair with either colour invalid is ignored as a whole.
    if (is_hex_color(background) && is_hex_color(text)) window_->set_caption_colors(background, text);
}

void Bridge::windowAction(const QString& action) {
    // Only a window that draws its own title row takes these; on Linux and
    // macOS the system frame does all of it.
#ifdef Q_OS_WIN
    if (action == "move") {
        // windowHandle() is null until the native window has been created, and then there is
        // nothing to move.
        if (QWindow* native = window_->windowHandle()) native->startSystemMove();
    } else if (action == "minimize") {
        window_->showMinimized();
    } else if (action == "maximize") {
        window_->toggle_maximize();
    } else if (action == "close") {
        window_->close();
    }
#else
    (void)action;
#endif
}

// Each kind has its own signal, so the page can match an id within its kind. Refusals call this
// directly on the GUI thread; finished jobs reach it through a queued call.
void Bridge::answer(Kind kind, const QString& id, const QString& reply) {
    switch (kind) {
        case Kind::task: emit taskReady(id, reply); break;
        case Kind::preview: emit previewReady(id, reply); break;
        case Kind::vocal: emit vocalReady(id, reply); break;
        case Kind::recording: emit recordingReady(id, reply); break;
    }
}

// The caller must already hold the slot that `release` gives back. From here the worker owns that
// duty and releases once, whether the work returned or threw a std::exception.
void Bridge::start(Kind kind, const QString& id, std::function<std::string()> work, std::function<void()> release) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    QPointer<Bridge> self(this);
    std::thread thread([this, self, kind, id, work = std::move(work), release = std::move(release), done] {
        std::string reply;
        try {
            // An exception's own text is not passed on: a preview answers with preview_failed, the
            // other kinds with one general sentence.
            reply = work();
        } catch (const std::exception&) {
            reply = Json{{"ok", false},
                         {"error", kind == Kind::preview ? PREVIEW_FAILED_CODE : "任务操作失败，请检查文件关联、目录权限或任务服务。"}}
                        .dump();
        }
        // The slot is freed before the answer is queued, so a page that sends its next request on
        // receiving the answer is not refused because of this job.
        release();
        const QString text = QString::fromStdString(reply);
        // Delivered on the GUI thread; dropped when the bridge has gone.
        QMetaObject::invokeMethod(
            this, [self, kind, id, text] { if (self) self->answer(kind, id, text); }, Qt::QueuedConnection);
        // Set last, since reap() takes it as the sign that the thread can be joined without a
        // wait.
        done->store(true);
    });
    std::lock_guard lock(threads_mutex_);
    threads_.push_back({std::move(thread), done});
}

// An id over the limit gets no answer. An undecodable request is answered at once with the
// decoder's refusal, before any slot is taken.
void Bridge::task(const QString& id, const QString& request) {
    if (id.size() > MAX_ASYNC_ID_CHARS) return;
    DecodedTask decoded = services_.decode_task(to_std(request));
    if (!decoded.envelope) {
        answer(Kind::task, id, QString::fromStdString(decoded.refusal));
        return;
    }
    std::function<void()> release;
    bool taken = false;
    // The decoded request names its slot, and each case pairs taking it with the matching release.
    // Tasks and components have one place each, manual packs and media have counted ones, and
    // exempt requests run without a limit.
    switch (decoded.slot) {
        case TaskSlot::task:
            taken = take(task_lock_);
            release = [this] { task_lock_.store(false); };
            break;
        case TaskSlot::component:
            taken = take(component_lock_);
            release = [this] { component_lock_.store(false); };
            break;
        case TaskSlot::manual_pack:
            taken = take(manual_packs_, MANUAL_PACK_SLOTS);
            release = [this] { manual_packs_.fetch_sub(1); };
            break;
        case TaskSlot::media:
            taken = take(media_tasks_, MEDIA_TASK_SLOTS);
            release = [this] { media_tasks_.fetch_sub(1); };
            break;
        case TaskSlot::exempt:
            taken = true;
            release = [] {};
            break;
    }
    // Nothing was taken on this path, so `release` must not run; it would free a slot held by
    // another job.
    if (!taken) {
        answer(Kind::task, id, QString::fromStdString(services_.busy_reply(decoded.slot)));
        return;
    }
    // Shared, so that copying the work function copies a pointer and not the whole JSON value.
    auto envelope = std::make_shared<Json>(std::move(*decoded.envelope));
    start(Kind::task, id, [this, envelope] { return services_.run_task(*envelope); }, release);
}

void Bridge::preview(const QString& id, const QString& request) {
    // Requests over either limit are dropped without an answer; a busy preview is told so by a
    // code instead of a sentence.
    if (id.size() > MAX_ASYNC_ID_CHARS || request.size() > MAX_PREVIEW_CHARS) return;
    if (!take(preview_lock_)) {
        answer(Kind::preview, id, reply_failure(PREVIEW_BUSY_CODE));
        return;
    }
    start(Kind::preview, id, [this, text = to_std(request)] { return services_.run_preview(text); },
          [this] { preview_lock_.store(false); });
}

void Bridge::vocal(const QString& id, const QString& request) {
    if (id.size() > MAX_ASYNC_ID_CHARS || request.size() > MAX_VOCAL_CHARS) return;
    // Taken before any dialog opens, so a request waiting in its dialog counts against the limit
    // as well.
    if (!take(vocal_slots_, VOCAL_SLOTS)) {
        answer(Kind::vocal, id, reply_failure(VOCAL_BUSY));
        return;
    }
    const std::string text = to_std(request);
    const Json parsed = Json::parse(text, nullptr, false);
    // Bad JSON or a missing or non-text op leaves an empty op. The original text is what goes on
    // to the services, which do the real answering.
    const std::string op = parsed.is_object() && parsed.contains("op") && parsed["op"].is_string() ? parsed["op"].get<std::string>() : "";
    // Operations without a path skip the dialogs. Those starting with "video/" still go to the
    // file side with no path; the rest go to run_vocal().
    if (!vocal_tract::VocalFiles::needs_path(op)) {
        // The steps of a video export after its dialog belong to the file side too.
        if (op.starts_with("video/")) {
            start(Kind::vocal, id, [this, text] { return services_.run_vocal_file(text, std::nullopt); },
                  [this] { vocal_slots_.fetch_sub(1); });
            return;
        }
        start(Kind::vocal, id, [this, text] { return services_.run_vocal(text); }, [this] { vocal_slots_.fetch_sub(1); });
        return;
    }
    // When set, this function supplies the path and no dialog is shown.
    if (test_vocal_picker) {
        const std::optional<std::filesystem::path> path = test_vocal_picker(op);
        start(Kind::vocal, id, [this, text, path] { return services_.run_vocal_file(text, path); },
              [this] { vocal_slots_.fetch_sub(1); });
        return;
    }
    if (op == "video/begin") {
        // The video's target: MP4 unless the page asks for WebM.
        const Json body = parsed.contains("body") && parsed["body"].is_object() ? parsed["body"] : Json::object();
        const bool webm = body.contains("format") && body["format"] == "webm";
        const QString mp4 = QString::fromUtf8("MP4 视频 (*.mp4)"), webm_filter = QString::fromUtf8("WebM 视频 (*.webm)");
        // The format asked for comes first in the filter list and is preselected; the other one
        // stays on offer.
        QString selected = webm ? webm_filter : mp4;
        const QString chosen = QFileDialog::getSaveFileName(
            window_, QString::fromUtf8("保存声道动作视频"), QString::fromUtf8(webm ? "声道动作.webm" : "声道动作.mp4"),
            webm ? webm_filter + ";;" + mp4 : mp4 + ";;" + webm_filter, &selected);
        std::optional<std::filesystem::path> path;
        // A cancelled dialog leaves `path` empty, but the job still starts, so the page gets an
        // answer and the slot is freed in the usual way.
        if (!chosen.isEmpty()) path = std::filesystem::path(chosen.toStdString());
        start(Kind::vocal, id, [this, text, path] { return services_.run_vocal_file(text, path); },
              [this] { vocal_slots_.fetch_sub(1); });
        return;
    }
    // Documents and packs: the native dialog first, on this (the window's) thread.
    const bool pack = op.starts_with("preset-pack/");
    const QString filter = pack ? "*.zav-poses.json *.json" : "*.zav-vocal.json *.json";
    const QString name = pack ? QString::fromUtf8("声道构型包.zav-poses.json") : QString::fromUtf8("声道关键帧.zav-vocal.json");
    // The op's ending picks the dialog and its beginning the file type: "preset-pack/open" asks
    // for an existing pack file. An ending other than /open or /save shows no dialog and goes on
    // without a path.
    const bool open = op.ends_with("/open");
    const QString title = QString::fromUtf8(pack ? (open ? "打开声道构型包" : "保存声道构型包")
                                                 : (open ? "打开声道关键帧文件" : "保存声道关键帧文件"));
    QString chosen;
    if (open) chosen = QFileDialog::getOpenFileName(window_, title, QString(), filter);
    else if (op.ends_with("/save")) chosen = QFileDialog::getSaveFileName(window_, title, name, filter);
    std::optional<std::filesystem::path> path;
    if (!chosen.isEmpty()) path = std::filesystem::path(chosen.toStdString());
    start(Kind::vocal, id, [this, text, path] { return services_.run_vocal_file(text, path); },
          [this] { vocal_slots_.fetch_sub(1); });
}

// Unlike a preview, an oversized recording request is answered with an error. Size and form are
// checked before the lock, so a malformed request is reported as such even while another recording
// operation runs.
void Bridge::recording(const QString& id, const QString& request) {
    if (id.size() > MAX_ASYNC_ID_CHARS) return;
    if (request.size() > MAX_RECORDING_CHARS) {
        answer(Kind::recording, id, reply_failure(RECORDING_TOO_LARGE));
        return;
    }
    const Json parsed = Json::parse(to_std(request), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("op") || !parsed["op"].is_string()) {
        answer(Kind::recording, id, reply_failure(RECORDING_INVALID));
        return;
    }
    // One recording operation at a time; a second is refused at once instead of being queued
    // behind the first.
    if (!take(recording_lock_)) {
        answer(Kind::recording, id, reply_failure(RECORDING_BUSY));
        return;
    }
    start(Kind::recording, id, [this, text = to_std(request)] { return services_.run_recording(text); },
          [this] { recording_lock_.store(false); });
}

}  // namespace zav_desktop
