// The vocal-tract worker and its client, with real `zav --m10-worker`
// processes: the line protocol's bounds, the reading thread's stops beside
// a long render, a worker that dies or talks out of turn, restarts and the
// kept log, and no worker left once the client closes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/vocal_tract/client.h"
#include "zav_desktop/vocal_tract/files.h"
#include "zav_desktop/vocal_tract/worker.h"
#include "zav_worker/native/child_process.h"

namespace {

using namespace zav_desktop::vocal_tract;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

struct Failure {
    std::string text;
    json display;
};

template <typename F>
Failure failure_of(F&& f) {
    try {
        f();
    } catch (const zav_desktop::NativeError& e) {
        return {e.what(), e.display() ? *e.display() : json()};
    } catch (const std::exception& e) {
        return {e.what(), json()};
    }
    return {"no failure", json()};
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Twenty 3-second keyframes: a render long enough to stop in the middle.
json long_sequence() {
    json frames = json::array();
    for (int i = 0; i < 20; ++i) frames.push_back({{"params", nullptr}, {"duration", 3.0}, {"f0", 100.0 + 5 * i}});
    return frames;
}

json with_params(json frames, const json& meta) {
    const json presets = meta["presets"];
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i]["params"] = presets[i % 2 ? "i" : "a"];
    return frames;
}

TEST(VocalWorker, StopsBesideALongRenderAndQueuedRendersAreCancelled) {
    TempDir dir;
    VocalTractClient client(ZAV_VT_RESOURCES, dir / "profile", std::nullopt, true, desktop_test::zav_binary());
    EXPECT_EQ(client.invoke("shutdown"), (json{{"closed", true}}));
    EXPECT_FALSE(client.worker_pid());
    const json meta = client.invoke("meta");
    EXPECT_EQ(meta["api_version"], "m10/1");
    const pid_t pid = *client.worker_pid();
    EXPECT_NE(read_file(dir / "profile/native-worker.log").find("M10 worker"), std::string::npos);

    const json frames = with_params(long_sequence(), meta);
    auto prepare = std::async(std::launch::async, [&] {
        return failure_of([&] { client.invoke("animation/prepare", {{"frames", frames}}); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto queued = std::async(std::launch::async, [&] { return failure_of([&] { client.invoke("preview", json::object()); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = std::chrono::steady_clock::now();
    const json state = client.invoke("deactivate");
    const double answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(answered, 0.5);
    EXPECT_EQ(prepare.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the render ended before the stop";
    EXPECT_FALSE(state["active"].get<bool>());
    EXPECT_EQ(prepare.get().text, "已取消生成");
    const Failure late = queued.get();
    EXPECT_EQ(late.text, "已取消排队的生成");
    EXPECT_EQ(late.display["key"], "native.errors.vocalTract.queuedRenderCancelled");
    // Ordinary refusals keep their catalogue key.
    const Failure unknown = failure_of([&] { client.invoke("nowhere"); });
    EXPECT_EQ(unknown.text, "不支持的声道操作");
    EXPECT_EQ(unknown.display["key"], "native.errors.vocalTract.unsupportedOperation");
    // Refusals of a sequence's gesture and controls; one that names the
    // control carries it as the display's value.
    json stop_last = with_params(json::array({{{"duration", 0.2}}, {{"duration", 0.2}}}), meta);
    stop_last[1]["stop_timing"] = {{"closure", 0.06}, {"release", 0.008}, {"aspiration", 0.132}, {"vot", 0.14}};
    const struct {
        const char* op;
        json body;
        const char* key;
        json values;
    } refusals[] = {
        {"animation/prepare", {{"frames", stop_last}}, "stopNeedsTarget", json::object()},
        {"document/create", {{"frames", json::array()}, {"global_controls", {{"TTY", {{"mode", "offset"}, {"value", 99}}}}}},
         "globalControlRange", {{"key", "TTY"}}},
        {"document/create", {{"frames", json::array()}, {"features", {{{"id", "f1"}, {"parameter", "f0"}, {"mode", "offset"},
                                                                     {"value", 10}, {"selection", {{"kind", "frames"}, {"ids", json::array()}}}}}}},
         "featureFrames", json::object()},
    };
    for (const auto& r : refusals) {
        const Failure refused = failure_of([&] { client.invoke(r.op, r.body); });
        EXPECT_EQ(refused.display["key"], std::string("native.errors.vocalTract.") + r.key) << refused.text;
        EXPECT_EQ(refused.display["values"], r.values) << refused.text;
    }
    EXPECT_EQ(client.worker_pid(), pid);
    client.close();
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(client.pending_count(), 0u);
}

TEST(VocalWorker, MessageBoundInCharactersNotBytes) {
    TempDir dir;
    VocalTractClient client(ZAV_VT_RESOURCES, dir / "profile", std::nullopt, true, desktop_test::zav_binary());
    client.invoke("status");
    // {"id":"<32>","op":"status","body":{"pad":"…"}} and its line end.
    const std::size_t overhead =
        zav_worker::utf8_length(zav_worker::write_json(json{{"id", std::string(32, '0')}, {"op", "status"}, {"body", {{"pad", ""}}}},
                                                       zav_worker::COMPACT_JSON))
            .value() + 1;
    std::string pad;
    pad.reserve((MAX_MESSAGE - overhead) * 3);
    for (std::size_t i = 0; i < MAX_MESSAGE - overhead; ++i) pad += "声";
    EXPECT_NO_THROW(client.invoke("status", {{"pad", pad}}));
    pad += "声";
    const pid_t pid = *client.worker_pid();
    const Failure refused = failure_of([&] { client.invoke("status", {{"pad", pad}}); });
    EXPECT_EQ(refused.text, "姿势序列超过消息容量，请分段保存。");
    EXPECT_EQ(refused.display["key"], "native.errors.vocalTract.gestureMessageLimit");
    EXPECT_EQ(client.worker_pid(), pid);
    EXPECT_NO_THROW(client.invoke("status"));

    // The same line written straight to a worker ends it.
    zav_worker::native::ChildProcess raw({desktop_test::zav_binary(), "--m10-worker"},
                                         {.errors = zav_worker::native::ChildStream::pipe});
    const json config = {{"resources", ZAV_VT_RESOURCES}, {"profile", (dir / "raw").string()}, {"parent_pid", ::getpid()}};
    std::string lines = config.dump() + "\n";
    lines += zav_worker::write_json(json{{"id", std::string(32, '0')}, {"op", "status"}, {"body", {{"pad", pad}}}},
                                    zav_worker::COMPACT_JSON) + "\n";
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < lines.size()) {
            const ssize_t n = ::write(raw.input_fd(), lines.data() + done, lines.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    });
    std::string errors;
    char buffer[4096];
    for (ssize_t n; (n = ::read(raw.errors_fd(), buffer, sizeof buffer)) > 0;) errors.append(buffer, static_cast<std::size_t>(n));
    writer.join();
    const auto status = raw.wait_for(10);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(errors.find("M10 message too large"), std::string::npos) << errors;
}

TEST(VocalWorker, DeathFailsPendingRequestsRestartKeepsTheOldLog) {
    TempDir dir;
    VocalTractClient client(ZAV_VT_RESOURCES, dir / "profile", std::nullopt, true, desktop_test::zav_binary());
    const json meta = client.invoke("meta");
    const pid_t first = *client.worker_pid();
    const json frames = with_params(long_sequence(), meta);
    auto a = std::async(std::launch::async, [&] { return failure_of([&] { client.invoke("animation/prepare", {{"frames", frames}}); }); });
    auto b = std::async(std::launch::async, [&] { return failure_of([&] { client.invoke("animation/prepare", {{"frames", frames}}); }); });
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200 && client.pending_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return client.pending_count() == 2;
    }());
    ::kill(first, SIGKILL);
    for (auto* f : {&a, &b}) {
        const Failure got = f->get();
        EXPECT_EQ(got.text, "声道引擎已退出，请重新打开模块。");
        EXPECT_EQ(got.display["key"], "native.errors.vocalTract.engineExited");
    }
    EXPECT_EQ(client.invoke("status")["mode"], "idle");
    const pid_t second = *client.worker_pid();
    EXPECT_NE(second, first);
    EXPECT_NE(read_file(dir / "profile/native-worker.log.1").find("M10 worker " + std::to_string(first)), std::string::npos);
    // The worker's standard error reaches its log through a copying thread.
    const auto logged = [&] {
        return read_file(dir / "profile/native-worker.log").find("M10 worker " + std::to_string(second)) != std::string::npos;
    };
    for (int i = 0; i < 500 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logged());
    client.close();
    EXPECT_FALSE(alive(second));
}

TEST(VocalWorker, StrayLinesAreIgnoredAndStartFailuresAreReported) {
    TempDir dir;
    // A stand-in worker that talks out of turn before every reply.
    const fs::path fake = dir / "fake-worker";
    write_file(fake, "#!/usr/bin/python3\n"
                     "import json, sys\n"
                     "sys.stdin.readline()\n"
                     "print(json.dumps({'ready': 'm10/1'}), flush=True)\n"
                     "for line in sys.stdin:\n"
                     "    r = json.loads(line)\n"
                     "    print('stray diagnostics', flush=True)\n"
                     "    print(json.dumps({'id': 'someone-else', 'ok': True, 'value': 0}), flush=True)\n"
                     "    print(json.dumps({'id': r['id'], 'ok': True, 'value': r['op']}), flush=True)\n");
    fs::permissions(fake, fs::perms::owner_all);
    VocalTractClient client(ZAV_VT_RESOURCES, dir / "profile", std::nullopt, true, fake);
    EXPECT_EQ(client.invoke("status"), "status");
    EXPECT_EQ(client.invoke("meta"), "meta");

    // A worker that cannot build its runtime.
    VocalTractClient broken(dir / "no-resources", dir / "profile2", std::nullopt, true, desktop_test::zav_binary());
    const Failure start = failure_of([&] { broken.invoke("status"); });
    EXPECT_EQ(start.text, "声道引擎启动失败，请检查 native-worker.log。");
    EXPECT_EQ(start.display["key"], "native.errors.vocalTract.engineStartupFailed");
    EXPECT_NE(read_file(dir / "profile2/native-worker.log").find("M10 runtime could not be built"), std::string::npos);
}

TEST(VocalWorker, DocumentsAndPacksOpenAndSaveThroughTheWorker) {
    TempDir dir;
    VocalTractClient client(ZAV_VT_RESOURCES, dir / "profile", std::nullopt, true, desktop_test::zav_binary());
    VocalFiles files;
    EXPECT_EQ(files.invoke("document/open", json::object(), client, std::nullopt), (json{{"cancelled", true}}));
    EXPECT_FALSE(client.worker_pid());  // nothing was asked of the worker

    const json meta = client.invoke("meta");
    const json frames = with_params(json::array({{{"duration", 0.2}}, {{"duration", 0.3}}}), meta);
    const fs::path doc = dir / "声道关键帧.zav-vocal.json";
    write_file(doc, "old");
    EXPECT_EQ(files.invoke("document/save", {{"frames", frames}}, client, doc)["saved"], true);
    const json opened = files.invoke("document/open", json::object(), client, doc);
    EXPECT_EQ(opened["name"], "声道关键帧.zav-vocal.json");
    EXPECT_EQ(opened["document"]["frames"].size(), 2u);
    EXPECT_EQ(opened["document"], json::parse(read_file(doc)));
    // A byte-order mark is skipped; a refused save leaves the old file and no temporary one.
    write_file(dir / "bom.json", "\xEF\xBB\xBF" + read_file(doc));
    EXPECT_EQ(files.invoke("document/open", json::object(), client, dir / "bom.json")["document"], opened["document"]);
    const std::string before = read_file(doc);
    const Failure refused = failure_of([&] { files.invoke("document/save", {{"frames", json::array({{{"params", 1}}})}}, client, doc); });
    EXPECT_NE(refused.text, "no failure");
    EXPECT_EQ(read_file(doc), before);
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().extension() == ".tmp";
    EXPECT_EQ(entries, 0u);

    // Packs: saved, reopened, bound to the speaker file.
    json presets = json::array({{{"params", meta["presets"]["a"]}, {"name", "a"}}});
    const fs::path pack = dir / "声道构型包.zav-poses.json";
    files.invoke("preset-pack/save", {{"title", "课堂"}, {"presets", presets}}, client, pack);
    const json reopened = files.invoke("preset-pack/open", json::object(), client, pack);
    EXPECT_EQ(reopened["document"]["title"], "课堂");
    EXPECT_EQ(reopened["document"]["speaker_sha256"], meta["speaker_sha256"]);

    // The size bound: exactly 8,000,000 bytes is read, one more is refused.
    std::string big = read_file(doc);
    big += std::string(MAX_VOCAL_FILE_BYTES - big.size(), ' ');
    write_file(dir / "big.json", big);
    EXPECT_NO_THROW(files.invoke("document/open", json::object(), client, dir / "big.json"));
    write_file(dir / "big.json", big + " ");
    const Failure too_big = failure_of([&] { files.invoke("document/open", json::object(), client, dir / "big.json"); });
    EXPECT_EQ(too_big.text, "声道文件超过 8 MB");
    EXPECT_EQ(too_big.display["key"], "native.errors.vocalTract.fileSizeLimit");
    EXPECT_EQ(failure_of([&] { files.invoke("video/chunks", {{"id", 1}}, client, std::nullopt); }).text, "视频导出会话已失效");
}

TEST(VocalWorker, VideoExportRunsOneSessionPerWindow) {
    TempDir dir;
    // The video steps never reach the worker.
    VocalTractClient client(ZAV_VT_RESOURCES, dir / "profile", std::nullopt, true, dir / "no-worker");
    VocalFiles files;
    const json settings = {{"width", 64}, {"height", 64}, {"fps", 30}, {"duration", 0.05}};
    EXPECT_EQ(files.invoke("video/begin", settings, client, std::nullopt), (json{{"cancelled", true}}));
    EXPECT_EQ(failure_of([&] { files.invoke("video/finish", {{"id", "x"}}, client, std::nullopt); }).text, "视频导出会话已失效");
    const Failure range = failure_of([&] { files.invoke("video/begin", {{"width", 64}, {"height", 64}, {"fps", 30}, {"duration", 90}}, client, dir / "v.webm"); });
    EXPECT_EQ(range.text, "视频时长应为 0.05–60 秒");

    const fs::path target = dir / "声道动作.webm";
    write_file(target, "old");
    const std::string id = files.invoke("video/begin", settings, client, target)["id"];
    EXPECT_EQ(failure_of([&] { files.invoke("video/begin", settings, client, dir / "other.webm"); }).display["key"],
              "native.errors.vocalTract.videoExportBusy");
    EXPECT_EQ(failure_of([&] { files.invoke("video/chunks", {{"id", "stale"}}, client, std::nullopt); }).text, "视频导出会话已失效");
    EXPECT_EQ(failure_of([&] { files.invoke("video/other", {{"id", id}}, client, std::nullopt); }).text, "不支持的声道文件操作");
    // Two frames and 60 ms of sound, Base64 of "f" and "s"; a mono Opus header.
    json packets = json::array({{{"track", 1}, {"timestamp", 0}, {"key", true}, {"data", "Zg=="}},
                                {{"track", 1}, {"timestamp", 33333}, {"data", "Zg=="}}});
    for (int k = 0; k < 3; ++k) packets.push_back({{"track", 2}, {"timestamp", k * 20000}, {"duration", 20000}, {"data", "cw=="}});
    const json chunk = {{"id", id}, {"packets", packets}, {"opus", "T3B1c0hlYWQBATgBgLsAAAAAAA=="}};
    EXPECT_EQ(files.invoke("video/chunks", chunk, client, std::nullopt), (json{{"received", 5}}));
    const json saved = files.invoke("video/finish", {{"id", id}}, client, std::nullopt);
    EXPECT_EQ(saved["name"], "声道动作.webm");
    EXPECT_EQ(saved["frames"], 2);
    EXPECT_EQ(read_file(target).substr(0, 4), "\x1A\x45\xDF\xA3");
    // The finished session refuses more steps itself; a new export replaces it.
    EXPECT_EQ(failure_of([&] { files.invoke("video/chunks", chunk, client, std::nullopt); }).text, "视频导出会话已结束");
    const std::string next = files.invoke("video/begin", settings, client, dir / "b.webm")["id"];
    EXPECT_NE(next, id);
    EXPECT_EQ(files.invoke("video/cancel", {{"id", next}}, client, std::nullopt), (json{{"cancelled", true}}));
    EXPECT_EQ(failure_of([&] { files.invoke("video/finish", {{"id", next}}, client, std::nullopt); }).text, "视频导出会话已结束");
    // Closing the window cancels an open export.
    const std::string third = files.invoke("video/begin", settings, client, dir / "c.webm")["id"];
    files.close();
    EXPECT_EQ(failure_of([&] { files.invoke("video/finish", {{"id", third}}, client, std::nullopt); }).text, "视频导出会话已结束");
    EXPECT_FALSE(fs::exists(dir / "b.webm"));
    EXPECT_FALSE(fs::exists(dir / "c.webm"));
    EXPECT_FALSE(client.worker_pid());
}

TEST(VocalWorker, PlaysThroughPortAudioUnlessTheSyntheticDeviceIsAsked) {
    // The worker's own ALSA configuration: one `file` device over `null`.
    TempDir dir;
    write_file(dir / ".asoundrc", "pcm.zav_file_play {\n  type file\n  slave.pcm \"null\"\n  file \"" +
                                      (dir / "played.raw").string() + "\"\n  format \"raw\"\n}\n");
    const char* home = std::getenv("HOME");
    const std::string old_home = home ? home : "";
    ASSERT_EQ(::setenv("HOME", dir.path().c_str(), 1), 0);
    ASSERT_EQ(::unsetenv("ZAV_SOUND_DEVICES"), 0);
    {
        VocalTractClient client(ZAV_VT_RESOURCES, dir / "profile", std::nullopt, true, desktop_test::zav_binary());
        const json meta = client.invoke("meta");
        std::string id;
        for (const auto& d : meta["output_devices"])
            if (d["name"] == "zav_file_play") id = d["id"];
        ASSERT_FALSE(id.empty()) << meta["output_devices"];
        EXPECT_NE(read_file(dir / "profile/native-worker.log").find("M10 sound output through PortAudio"), std::string::npos);

        const Failure refused = failure_of([&] { client.invoke("audio/settings", {{"device", "ALSA|zav_not_here"}}); });
        EXPECT_EQ(refused.text, "所选输出设备不可用，请重新选择");
        EXPECT_EQ(refused.display["key"], "native.errors.vocalTract.outputDeviceUnavailable");
        EXPECT_EQ(client.invoke("audio/settings", {{"device", id}})["device"], id);
        client.invoke("audio/test");
        json state;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            state = client.invoke("status");
        } while (state["active"] == true && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(state["audio_error"], nullptr);
        EXPECT_EQ(state["audio"]["blocks"], 25);
        EXPECT_GE(fs::file_size(dir / "played.raw"), 24000u * 2 * sizeof(float));
    }
    // The same worker asked for the synthetic device lists its device set instead.
    ASSERT_EQ(::setenv("ZAV_SOUND_DEVICES", "synthetic", 1), 0);
    {
        VocalTractClient client(ZAV_VT_RESOURCES, dir / "profile2", std::nullopt, true, desktop_test::zav_binary());
        const json devices = client.invoke("meta")["output_devices"];
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0]["id"], "Synthetic|Synthetic stereo output");
    }
    ::unsetenv("ZAV_SOUND_DEVICES");
    ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
