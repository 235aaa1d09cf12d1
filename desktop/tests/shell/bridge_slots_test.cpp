// The `files` object's asynchronous slots: a flood of requests gets busy
// answers at once, nothing queues, and every accepted request is answered
// exactly once, on its own signal, after its work ends.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/desktop_session.h"
#include "zav_desktop/qt/files_bridge.h"

namespace zav_desktop {
namespace {

using Json = nlohmann::json;

// Services whose tasks wait for the test to let them finish.
class GatedServices : public ShellServices {
public:
    std::string invoke(const std::string&, const NativeHooks&) override { return "{}"; }
    DecodedTask decode_task(const std::string& request) override {
        DecodedTask decoded;
        const Json parsed = Json::parse(request, nullptr, false);
        if (!parsed.is_object()) {
            decoded.refusal = Json{{"ok", false}, {"error", "请求结构或大小不正确。"}}.dump();
            return decoded;
        }
        decoded.envelope = parsed;
        decoded.slot = task_slot(parsed);  // the desktop's own table
        return decoded;
    }
    std::string run_task(const Json& envelope) override {
        gate.wait();
        return Json{{"ok", true}, {"value", envelope.value("op", "")}}.dump();
    }
    std::string busy_reply(TaskSlot slot) override {
        return Json{{"ok", false},
                    {"error", slot == TaskSlot::manual_pack ? "manual.pack.installBusy" : "任务操作正在进行，请稍候。"}}
            .dump();
    }
    std::string run_preview(const std::string&) override {
        gate.wait();
        return Json{{"ok", false}, {"error", "preview_failed"}}.dump();
    }
    std::string run_recording(const std::string& request) override {
        gate.wait();
        return Json{{"ok", true}, {"value", Json::parse(request).value("op", "")}}.dump();
    }
    std::string service_url() override { return "http://127.0.0.1:1"; }
    std::string text(std::string_view key) override { return std::string(key); }
    void close_task_bridge() override {}
    void close_provider() override {}
    void close_service() override {}

    // Lets every waiting task finish; harmless when called again.
    void release() {
        if (!released_.exchange(true)) open_.set_value();
    }

private:
    std::promise<void> open_;
    std::atomic<bool> released_{false};

public:
    std::shared_future<void> gate = open_.get_future().share();
};

// Releases the gate on every way out of a test, so that a failed assertion
// ends the test instead of leaving the bridge joining threads that wait.
struct ReleaseOnExit {
    GatedServices& services;
    ~ReleaseOnExit() { services.release(); }
};

TEST(BridgeSlots, AFloodIsAnsweredBusyAtOnceAndEveryAcceptedRequestOnce) {
    int argc = 1;
    char name[] = "bridge-slots-test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    GatedServices services;
    Bridge bridge(nullptr, services);
    const ReleaseOnExit release{services};
    std::map<QString, std::vector<Json>> answers;
    const auto record = [&](const QString& id, const QString& reply) {
        answers[id].push_back(Json::parse(reply.toStdString()));
    };
    QObject::connect(&bridge, &Bridge::taskReady, record);
    QObject::connect(&bridge, &Bridge::previewReady, record);
    QObject::connect(&bridge, &Bridge::recordingReady, record);

    for (int i = 0; i < 5; ++i) bridge.task(QString("pack%1").arg(i), R"({"op":"manual_packs"})");
    bridge.task("task0", R"({"op":"list"})");
    bridge.task("task1", R"({"op":"get"})");
    bridge.task("component0", R"({"op":"m11_component"})");
    bridge.task("component1", R"({"op":"m09_vocoder_download"})");
    bridge.task(QString(65, 'x'), R"({"op":"list"})");
    bridge.task("bad", "[1");
    // Lip renders run beside the task slot, and a cancellation or a job's
    // events reach the bridge while every slot is held.
    for (int i = 0; i <= MEDIA_TASK_SLOTS; ++i) bridge.task(QString("media%1").arg(i), R"({"op":"m05_export_animation"})");
    bridge.task("cancel", R"({"op":"m05_cancel_export"})");
    bridge.task("events", R"({"op":"m05_events"})");
    bridge.preview("preview0", "{}");
    bridge.preview("preview1", "{}");
    bridge.preview("preview-too-long", QString(8193, 'x'));
    bridge.recording("recording-too-long", QString(3'000'001, 'x'));
    bridge.recording("recording-bad", R"({"op":1})");
    bridge.recording("recording0", R"({"op":"status"})");
    bridge.recording("recording1", R"({"op":"status"})");

    // The refusals and busy answers came at once, before any work finished.
    const std::map<QString, std::string> at_once = {
        {"pack4", "manual.pack.installBusy"},      {"task1", "任务操作正在进行，请稍候。"},
        {"component1", "任务操作正在进行，请稍候。"}, {"bad", "请求结构或大小不正确。"},
        {"preview1", "preview_busy"},              {"recording-too-long", "录音请求超过大小限制。"},
        {"recording-bad", "录音请求格式无效。"},  {"recording1", "录音操作正在收尾，请稍后重试。"},
        {QString("media%1").arg(MEDIA_TASK_SLOTS), "任务操作正在进行，请稍候。"},
    };
    EXPECT_EQ(answers.size(), at_once.size());
    for (const auto& [id, error] : at_once) {
        ASSERT_EQ(answers[id].size(), 1U) << id.toStdString();
        EXPECT_EQ(answers[id][0]["error"], error) << id.toStdString();
    }

    services.release();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers.size() < at_once.size() + 16 && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    bridge.shutdown();
    QCoreApplication::processEvents();
    for (const char* id : {"pack0", "pack1", "pack2", "pack3", "task0", "component0", "media0", "media5", "cancel",
                           "events"}) {
        ASSERT_EQ(answers[id].size(), 1U) << id;
        EXPECT_EQ(answers[id][0]["ok"], true) << id;
    }
    EXPECT_EQ(answers["preview0"].size(), 1U);
    // An accepted recording request reaches the window's recording service.
    ASSERT_EQ(answers["recording0"].size(), 1U);
    EXPECT_EQ(answers["recording0"][0]["value"], "status");
    EXPECT_FALSE(answers.contains(QString(65, 'x')));
    EXPECT_FALSE(answers.contains("preview-too-long"));

    // With the slots free again, a new task runs.
    bridge.task("task2", R"({"op":"job"})");
    while (!answers.contains("task2") && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_EQ(answers["task2"].size(), 1U);
    EXPECT_EQ(answers["task2"][0]["value"], "job");
}

}  // namespace
}  // namespace zav_desktop
