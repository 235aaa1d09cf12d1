// The `papers` channel object: accepting, queueing, cancelling and answering
// requests, pickers, failures and the automatic check's schedule.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "papers/paper_fixture.h"
#include "support/desktop_support.h"
#include "zav_desktop/papers_bridge.h"
#include "zav_documents/paper_library.h"
#include "zav_documents/papers.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_documents;
using zav_desktop::PapersBridge;
using paper_test::Json;

// Qt allows one application object per process, so the tests share this one. Everything is static
// because QCoreApplication keeps references to argc and argv for as long as it lives.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "papers_bridge_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// A paper host in memory whose answers wait until released.
class GatedHost : public HttpOpener {
public:
    explicit GatedHost(std::string catalog) : catalog_(std::move(catalog)) {}
    HttpAnswer get(const std::string& url, const std::vector<std::string>&, std::chrono::milliseconds,
                   const std::function<bool(std::string_view)>& body) override {
        std::unique_lock guard(*mutex_);
        // The request is counted and announced before the wait, so wait_for_request() can return
        // while this call is still held.
        ++*requests_;
        changed_->notify_all();
        // Waiting gives up the mutex, which lets release() take it. open_ stays true afterwards,
        // so later requests pass without stopping.
        changed_->wait(guard, [&] { return *open_; });
        // The lock is dropped first so that the caller's body function does not run while holding
        // it.
        guard.unlock();
        body(catalog_);
        return {200, url};
    }
    void release() {
        std::lock_guard guard(*mutex_);
        *open_ = true;
        changed_->notify_all();
    }
    void wait_for_request() {
        std::unique_lock guard(*mutex_);
        // Looks at the total count, so it returns at once when a request arrived before the call.
        changed_->wait(guard, [&] { return *requests_ > 0; });
    }
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> changed_ = std::make_shared<std::condition_variable>();
    std::shared_ptr<bool> open_ = std::make_shared<bool>(false);
    std::shared_ptr<int> requests_ = std::make_shared<int>(0);

private:
    std::string catalog_;
};

const std::string EMPTY_CATALOG = R"({"schema": "zav-papers/1", "papers": []})";

struct Fixture {
    desktop_test::TempDir temp;
    // Owned by the service, which is handed to the bridge; the pointer is valid only while the
    // bridge exists.
    GatedHost* host = nullptr;
    std::unique_ptr<PapersBridge> bridge;
    int library_picks = 0;
    QString suggested;
    QString export_answer;
    // Left empty, it stands for a picker the user cancelled.
    QString root_answer;

    explicit Fixture(bool open_host = true) {
        // Must come before the bridge is built, since queued signals are delivered through the
        // application's event loop.
        application();
        auto gated = std::make_unique<GatedHost>(EMPTY_CATALOG);
        host = gated.get();
        if (open_host) host->release();
        // The fixed date comes back as firstLaunch in the status reply, so the test does not
        // depend on the clock.
        auto service = std::make_unique<PaperService>(temp / "papers", [] { return std::string("2024-06-01"); },
                                                      std::move(gated), "https://papers.test/papers/");
        // Two pickers are set below and none for a local import, which is why importLocal is
        // refused in the first test.
        PapersBridge::Pickers pickers;
        pickers.library_root = [this] {
            ++library_picks;
            return root_answer;
        };
        pickers.export_file = [this](const QString& name) {
            suggested = name;
            return export_answer;
        };
        bridge = std::make_unique<PapersBridge>(temp / "papers", nullptr, pickers, std::move(service));
    }
    ~Fixture() {
        // Opens the host first, so that no request is still held there while the bridge shuts
        // down. The bridge then goes before the answer strings that its pickers read through
        // `this`.
        host->release();
        bridge.reset();
    }
};

// Signals of the bridge, collected on the test's thread (they are emitted
// from the queues' threads and arrive queued).
class Signals {
public:
    explicit Signals(PapersBridge* bridge) {
        // context_ belongs to the thread that created it, and a queued connection runs the lambda
        // there. replies_ therefore needs no lock, but it grows only while that thread processes
        // events.
        QObject::connect(
            bridge, &PapersBridge::ready, &context_,
            [this](const QString& id, const QString& reply) { replies_.emplace_back(id, reply); }, Qt::QueuedConnection);
        QObject::connect(
            bridge, &PapersBridge::statusChanged, &context_,
            [this](const QString& status) { statuses_.push_back(status); }, Qt::QueuedConnection);
    }
    // The reply to `id`, waiting for it; null when none comes within `wait`.
    Json reply_to(const QString& id, int wait = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        for (;;) {
            // Replies collected earlier are searched first, so the order in which a test asks for
            // ids does not matter, and an id already answered returns without waiting.
            for (const auto& [to, reply] : replies_) {
                if (to == id) return Json::parse(reply.toStdString());
            }
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            // Queued signals are delivered here. processEvents returns early when nothing is
            // pending, so the short sleep below keeps the loop from spinning.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool wait_status(int wait = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
        while (statuses_.empty() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // True as soon as any status has been collected, including one from before the call.
        return !statuses_.empty();
    }
    // Counts the replies delivered so far; one still waiting in the event queue is not included.
    int count() const { return static_cast<int>(replies_.size()); }
    const std::vector<QString>& statuses() const { return statuses_; }

private:
    QObject context_;
    std::vector<std::pair<QString, QString>> replies_;
    std::vector<QString> statuses_;
};

QString payload(const Json& value) { return QString::fromStdString(value.dump()); }

TEST(PapersBridge, RequestsAreAcceptedCheckedAndAnswered) {
    Fixture f;
    Signals ready(f.bridge.get());
    const QString status = payload({{"operation", "status"}});

    // One id has 97 letters and the other contains a dot. Both go out ahead of a valid request, so
    // waiting for ok-1 gives a wrong answer to them a chance to show up in the count.
    f.bridge->request(QString(97, 'a'), status);
    f.bridge->request("a.b", status);
    f.bridge->request("ok-1", status);
    const Json answered = ready.reply_to("ok-1");
    EXPECT_EQ(answered["ok"], true);
    EXPECT_EQ(answered["value"]["firstLaunch"], "2024-06-01");
    EXPECT_EQ(ready.count(), 1);  // the malformed ids got nothing

    // The expected text shows which check refused. Wrong arguments to status or render make the
    // request invalid, operations that need a picker say that the window cannot be opened, and
    // interval and removeDownload fail on the value itself.
    const struct {
        Json request;
        std::string error;
    } cases[] = {
        {{{"operation", "status"}, {"args", {{"x", 1}}}}, "论文请求无效。"},
        {{{"operation", "unknown"}}, "论文请求无效。"},
        {{{"operation", "render"}, {"args", {{"id", "a"}}}}, "论文请求无效。"},
        {{{"args", Json::object()}}, std::string(zav_desktop::papers_text::UNAVAILABLE)},
        {{{"operation", "chooseLibrary"}, {"args", {{"x", 1}}}}, "无法打开 PDF 保存窗口。"},
        {{{"operation", "export"}, {"args", {{"id", "p1"}, {"language", "german"}, {"annotated", true}}}},
         "无法打开 PDF 保存窗口。"},
        {{{"operation", "importLocal"}, {"args", {{"folder", ""}}}}, "无法打开 PDF 保存窗口。"},  // no picker
        {{{"operation", "interval"}, {"args", {{"hours", 0.2}}}}, "检查间隔应为 0.25 至 720 小时。"},
        {{{"operation", "removeDownload"}, {"args", {{"id", "nope"}}}}, "推荐论文不存在，请刷新目录。"},
    };
    int n = 0;
    for (const auto& item : cases) {
        // Each case gets its own id, because reply_to() would return the first stored reply for a
        // repeated one.
        const QString id = QString("case-%1").arg(++n);
        f.bridge->request(id, payload(item.request));
        const Json reply = ready.reply_to(id);
        EXPECT_EQ(reply["ok"], false) << item.request;
        EXPECT_EQ(reply["error"], item.error) << item.request;
    }
    // The chooseLibrary case carried an extra argument, so it must be refused before the picker
    // opens.
    EXPECT_EQ(f.library_picks, 0);
    // A payload of 128,001 characters is over the size limit and gets the same text as a full
    // queue.
    f.bridge->request("big", QString(128'001, ' '));
    EXPECT_EQ(ready.reply_to("big")["error"], "论文服务繁忙，请稍后重试。");

    // Pickers: cancelled, then chosen.
    f.bridge->request("pick-1", payload({{"operation", "chooseLibrary"}, {"args", Json::object()}}));
    // Cancelling is a successful reply with a cancelled flag, not an error.
    EXPECT_EQ(ready.reply_to("pick-1"), (Json{{"ok", true}, {"value", {{"cancelled", true}}}}));
    fs::create_directories(f.temp / "mine" / "group");
    desktop_test::write_file(f.temp / "mine" / "group" / "a.pdf", paper_test::make_pdf(1));
    // The same file name in the root and in the group folder sets up the clash tested below.
    desktop_test::write_file(f.temp / "mine" / "a.pdf", paper_test::make_pdf(2));
    f.root_answer = QString::fromStdString((f.temp / "mine").string());
    f.bridge->request("pick-2", payload({{"operation", "chooseLibrary"}}));
    EXPECT_EQ(ready.reply_to("pick-2")["value"]["folders"], Json::array({"group"}));
    // The cancelled pick and the chosen one both count.
    EXPECT_EQ(f.library_picks, 2);

    // A dissolution clash carries its display descriptor.
    f.bridge->request("clash", payload({{"operation", "deleteFolder"}, {"args", {{"folder", "group"}}}}));
    const Json clash = ready.reply_to("clash");
    EXPECT_EQ(clash["error"], "上一级已有同名文件或文件夹：a.pdf。未移动文件，也未删除收藏夹。");
    EXPECT_EQ(clash["display"]["key"], "native.errors.papers.folderCollision");
    EXPECT_EQ(clash["display"]["values"]["filename"], "a.pdf");

    // Export suggests a name and writes where the picker says.
    f.export_answer = QString::fromStdString((f.temp / "copy.pdf").string());
    // The id is derived from the path within the library, so it matches only after pick-2 has
    // chosen that library.
    const std::string local = PersonalPaperLibrary::identity("a.pdf");
    f.bridge->request("export", payload({{"operation", "export"},
                                         {"args", {{"id", local}, {"language", "original"}, {"annotated", true}}}}));
    // The reply names the file the picker chose, not the suggested name.
    EXPECT_EQ(ready.reply_to("export")["value"]["name"], "copy.pdf");
    // \"original\" appears in the suggestion as 原文 and annotated as 含批注.
    EXPECT_EQ(f.suggested.toStdString(), local + "-原文-含批注.pdf");
    EXPECT_EQ(desktop_test::read_file(f.temp / "copy.pdf").substr(0, 5), "%PDF-");
}

TEST(PapersBridge, EightInFlightACancelledRequestNeverAnswersAndCloseSilencesAll) {
    Fixture f(false);
    Signals ready(f.bridge.get());
    // One refresh waits at the host; seven more wait behind it.
    f.bridge->request("r0", payload({{"operation", "refresh"}}));
    // Makes sure r0 is really being held at the host, so the next seven stay queued and the total
    // of eight is certain.
    f.host->wait_for_request();
    for (int i = 1; i < 8; ++i) f.bridge->request(QString("r%1").arg(i), payload({{"operation", "refresh"}}));
    f.bridge->request("ninth", payload({{"operation", "status"}}));
    EXPECT_EQ(ready.reply_to("ninth")["error"], "论文服务繁忙，请稍后重试。");
    // A duplicate id in flight is ignored.
    f.bridge->request("r3", payload({{"operation", "status"}}));
    // Cancelling a queued request frees its place at once.
    f.bridge->cancel("r5");
    // Takes the place freed by r5. It is answered while the host still holds r0, so a status
    // request does not wait behind the refreshes.
    f.bridge->request("tenth", payload({{"operation", "status"}}));
    EXPECT_EQ(ready.reply_to("tenth")["ok"], true);
    // The running one, cancelled, ends at its next piece without a reply.
    f.bridge->cancel("r0");
    f.host->release();
    // r7 was queued last, so its reply comes first in the checks and leaves short waits for the
    // ids that must stay silent.
    EXPECT_EQ(ready.reply_to("r7")["ok"], true);
    EXPECT_TRUE(ready.reply_to("r0", 200).is_null());
    EXPECT_TRUE(ready.reply_to("r5", 200).is_null());
    EXPECT_TRUE(ready.reply_to("r3").is_object());
    EXPECT_EQ(ready.count(), 8);  // ninth, tenth, and r1 to r7 but r5

    f.bridge->close();
    // After close() a request gets no reply of any kind, not even the busy text.
    f.bridge->request("late", payload({{"operation", "status"}}));
    EXPECT_TRUE(ready.reply_to("late", 300).is_null());
}

TEST(PapersBridge, TheAutomaticCheckKeepsItsScheduleAndRespectsTheSwitch) {
    Fixture f;
    Signals ready(f.bridge.get());
    // Receiving is switched off before the maintenance starts, so the first schedule is made with
    // the switch already off.
    f.bridge->request("off", payload({{"operation", "autoReceive"}, {"args", {{"enabled", false}}}}));
    ASSERT_EQ(ready.reply_to("off")["value"]["autoReceive"], false);
    f.bridge->start_maintenance();
    QCoreApplication::processEvents();
    // An empty value means that no further check is planned.
    EXPECT_FALSE(f.bridge->next_check());
    // The start-up check refreshes even with receiving off.
    ASSERT_TRUE(ready.wait_status());
    EXPECT_EQ(Json::parse(ready.statuses().at(0).toStdString())["autoReceive"], false);

    f.bridge->request("on", payload({{"operation", "autoReceive"}, {"args", {{"enabled", true}}}}));
    ready.reply_to("on");
    f.bridge->request("700", payload({{"operation", "interval"}, {"args", {{"hours", 700}}}}));
    ready.reply_to("700");
    // The new schedule may come after the reply, so events are processed for up to twenty rounds.
    // The test for an empty value stands first because the comparison behind it dereferences the
    // optional.
    for (int i = 0; i < 20 && (!f.bridge->next_check() || *f.bridge->next_check() < std::chrono::hours(699)); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(f.bridge->next_check());
    // The remaining time shrinks from 700 hours as soon as it is set, so a one-hour window is
    // checked, not an exact value.
    EXPECT_GT(*f.bridge->next_check(), std::chrono::hours(699));
    EXPECT_LE(*f.bridge->next_check(), std::chrono::hours(700));
}

TEST(PapersBridge, AStoreThatCannotStartAnswersEveryRequestSo) {
    application();
    desktop_test::TempDir temp;
    fs::create_directories(temp / "papers");
    // Month 13 is no valid date, so the stored first-launch record cannot be read.
    desktop_test::write_file(temp / "papers" / "first-launch.json", "{\"date\": \"2024-13-01\"}");
    // No service is passed in, so the bridge has to start one from this folder itself.
    PapersBridge bridge(temp / "papers", nullptr, {});
    Signals ready(&bridge);
    bridge.request("s", payload({{"operation", "status"}}));
    EXPECT_EQ(ready.reply_to("s")["error"], std::string(zav_desktop::papers_text::NO_SERVICE));
    // The unreadable file must stay as it was; replacing it with a new date would lose what the
    // user had stored.
    EXPECT_EQ(desktop_test::read_file(temp / "papers" / "first-launch.json"), "{\"date\": \"2024-13-01\"}");
}

}  // namespace
