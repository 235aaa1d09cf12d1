// The `updates` channel object over the executable's updater: answers reach
// the GUI thread as `ready` signals, and nothing comes after close.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "support/desktop_support.h"
#include "zav_desktop/qt/updates_bridge.h"
#include "zav_desktop/updates_bridge.h"

namespace zav_desktop {
namespace {

using Json = nlohmann::json;

// Services with only an updater (on a test folder, without network).
class UpdaterServices : public ShellServices {
public:
    explicit UpdaterServices(std::filesystem::path root) : root_(std::move(root)) {}
    std::unique_ptr<UpdateChannel> open_updates(UpdateChannelCallbacks callbacks) override {
        // Installed data and updater state go to separate subfolders of the test's folder, so the
        // service starts out on empty ground in each run.
        auto service = std::make_shared<UpdateService>(
            UpdateServiceOptions{.current_version = "2.0.0-rc.1", .data_root = root_ / "data", .state_root = root_ / "state"});
        // The channel shares ownership of the service, which therefore outlives this call; the
        // callbacks are moved into the channel, the one place answers can come from.
        return std::make_unique<UpdateRequests>(service, std::move(callbacks));
    }
    std::string invoke(const std::string&, const NativeHooks&) override { return "{}"; }
    DecodedTask decode_task(const std::string&) override { return {}; }
    std::string run_task(const Json&) override { return "{}"; }
    std::string busy_reply(TaskSlot) override { return "{}"; }
    std::string run_preview(const std::string&) override { return "{}"; }
    std::string service_url() override { return "http://127.0.0.1:1"; }
    std::string text(std::string_view key) override { return std::string(key); }
    void close_task_bridge() override {}
    void close_provider() override {}
    void close_service() override {}

private:
    std::filesystem::path root_;
};

class NoUpdater : public UpdaterServices {
public:
    using UpdaterServices::UpdaterServices;
    // A null channel stands for a build without an updater; the end of the test expects the bridge
    // to report itself unavailable then.
    std::unique_ptr<UpdateChannel> open_updates(UpdateChannelCallbacks) override { return nullptr; }
};

TEST(UpdatesBridge, AnswersArriveAsSignalsOnTheGuiThreadUntilClosed) {
    int argc = 1;
    char name[] = "updates_bridge_test";
    // QCoreApplication keeps references to argc and argv, so both are locals declared before it
    // and die after it.
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    desktop_test::TempDir dir;
    UpdaterServices services(dir.path());
    UpdatesBridge bridge(services, nullptr);
    ASSERT_TRUE(bridge.available());
    std::map<QString, Json> answers;
    bool on_gui_thread = true;
    // Connected without a context object, the lambda runs in whichever thread emits the signal,
    // which makes the thread check below meaningful.
    QObject::connect(&bridge, &UpdatesBridge::ready, [&](const QString& id, const QString& reply) {
        // Once false, the flag stays false, so a later answer on the right thread can't hide an
        // earlier wrong one.
        on_gui_thread = on_gui_thread && QThread::currentThread() == app.thread();
        answers[id] = Json::parse(reply.toStdString());
    });
    const auto wait_for = [&](std::size_t count) {
        // Running out of time raises no failure here; the assertion on the count after the call
        // does that.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (answers.size() < count && std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    };
    bridge.request("prefs", R"({"operation":"preferences"})");
    bridge.request("bad id", R"({"operation":"preferences"})");
    bridge.request("unknown", R"({"operation":"install"})");
    // Three requests, two answers: the id with a space gets none, while the unsupported operation
    // gets an error under its own id.
    wait_for(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(on_gui_thread);
    EXPECT_EQ(answers["prefs"]["value"]["channel"], "preview");
    EXPECT_EQ(answers["unknown"]["error"]["code"], "REQUEST_INVALID");
    bridge.closeReply("token", true, "");  // nothing prepared: ignored

    bridge.close();
    bridge.request("late", R"({"operation":"preferences"})");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    // Counting instead of indexing matters, because operator[] would insert the missing key.
    EXPECT_EQ(answers.count("late"), 0u);

    NoUpdater none(dir.path());
    EXPECT_FALSE(UpdatesBridge(none, nullptr).available());
}

}  // namespace
}  // namespace zav_desktop
