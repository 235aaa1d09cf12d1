// Hosted vocal-tract sessions on the server: the account application in this
// process on PostgreSQL, each session a real hosted child of the built
// program. The routes' checks, the manager's caps and limits, the child's
// web policy, and the child's sound against the in-process runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <future>
#include <span>
#include <thread>

#include "accounts/account_fixture.h"
#include "phonetic_core/vocal_tract/engine.h"
#include "zav_contracts/sha256.h"
#include "support/programs.h"
#include "vocal_video/encoded_packets.h"
#include "zav_api/vocal.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/vocal_child.h"
#include "zav_worker/vocal_sessions.h"
#include "zav_worker/vocal_video.h"
#include "zav_worker/vocal_web.h"
#include "support/proc_files.h"

namespace account_test {
namespace {

using nlohmann::json;
using zav_worker::VocalSessions;
namespace vt = phonetic_core::vocal_tract;

constexpr double CALL_SECONDS = 60.0;

std::vector<std::string> child_command() {
    return {test_support::zav_binary(), "--zav-worker", "zav_worker.vocal_child", "--resources", ZAV_VT_RESOURCES};
}

// The clock of the managers under test: monotonic time plus what a test adds.
std::atomic<double> clock_shift{0.0};
double test_clock() { return zav_worker::vocal_monotonic_seconds() + clock_shift.load(); }

std::vector<float> floats_of(const json& packet) {
    const auto bytes = zav_worker::io::base64_decode_strict(packet["base64"].get<std::string>()).value();
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::string limit_of(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name)) return line;
    }
    return "";
}

class VocalHostedTest : public AccountTest {
protected:
    void adjust(zav_api::AppOptions& options) override {
        clock_shift = 0.0;
        options.vocal_resources = fs::path(ZAV_VT_RESOURCES);
        options.vocal_sessions = [this](const fs::path& resources, zav_api::VocalIdentityTest valid) {
            zav_worker::VocalOptions o;
            o.resources = resources;
            o.valid = [valid](const zav_worker::VocalIdentity& i) {
                return valid(zav_api::VocalIdentity{i.owner, i.session_hash, i.project});
            };
            o.command = child_command();
            o.clock = &test_clock;
            auto sessions = std::make_unique<VocalSessions>(std::move(o));
            manager_ = sessions.get();
            return std::make_unique<zav_api::VocalHost>(std::move(sessions));
        };
    }

    std::string project(AccountClient& c, const std::string& name = "tract") {
        return body_of(c.change("POST", "/api/v1/projects", json{{"name", name}}.dump()))["id"].get<std::string>();
    }
    HttpReply call(const AccountClient& c, const std::string& method, const std::string& target,
                   const std::string& body = {}) const {
        auto lines = c.head(true, true);
        if (!body.empty()) lines.push_back("Content-Type: application/json");
        return test_support::http_request(port_, method, target, lines, body, CALL_SECONDS);
    }
    std::string open(const AccountClient& c, const std::string& project_id) {
        const HttpReply reply = call(c, "POST", "/api/v1/vocal/sessions?project_id=" + project_id);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const json view = body_of(reply);
        EXPECT_EQ(view["idle_seconds"], 1800);
        return view.value("id", "");
    }
    HttpReply op(const AccountClient& c, const std::string& project_id, const std::string& session,
                 const std::string& name, const json& body = json::object()) const {
        return call(c, "POST", "/api/v1/vocal/sessions/" + session + "?project_id=" + project_id,
                    json{{"op", name}, {"body", body}}.dump());
    }
    pid_t child_of(const AccountClient& c, const std::string& project_id, const std::string& session) {
        const auto who = store_->session(zav_worker::sha256_hex(c.session));
        const zav_worker::VocalIdentity identity{who->id, zav_worker::sha256_hex(c.session), project_id};
        return manager_->get(session, identity)->child_pid();
    }

    VocalSessions* manager_ = nullptr;
};

TEST_F(VocalHostedTest, MetaShowsTheWebLimitsAndAPreviewIsTheInProcessRuntimesSound) {
    AccountClient alice = signed_in();
    // The page offers the studio because the service says it hosts sessions.
    EXPECT_EQ(body_of(alice.get("/api/v1/capabilities"))["vocal_sessions"], true);
    const std::string p = project(alice);
    const std::string s = open(alice, p);
    const HttpReply meta_reply = op(alice, p, s, "meta");
    ASSERT_EQ(meta_reply.status, 200) << meta_reply.body;
    EXPECT_EQ(meta_reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(meta_reply.header("X-Content-Type-Options"), "nosniff");
    const json meta = body_of(meta_reply);
    EXPECT_EQ(meta["continuous_audio"], false);
    EXPECT_EQ(meta["max_animation_duration"], 5.0);
    EXPECT_EQ(meta["preview_duration"], 0.5);

    // The same pose and 0.5 s preview in the hosted child and in-process.
    const json pose{{"params", meta["presets"]["a"]}, {"revision", 1}};
    ASSERT_EQ(op(alice, p, s, "pose", pose).status, 200);
    const HttpReply preview = op(alice, p, s, "preview", {{"duration", 0.5}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    const auto generation = body_of(preview)["playback_generation"];
    std::vector<float> hosted;
    double heard = 0.0;
    for (int guard = 0; guard < 50; ++guard) {
        const HttpReply pulled =
            op(alice, p, s, "audio/pull", {{"playback_generation", generation}, {"position", heard}});
        ASSERT_EQ(pulled.status, 200) << pulled.body;
        const json packet = body_of(pulled);
        const auto samples = floats_of(packet);
        hosted.insert(hosted.end(), samples.begin(), samples.end());
        heard = static_cast<double>(hosted.size()) / packet["sample_rate"].get<double>();
        if (packet["eof"] == true) break;
    }

    vt::Engine engine("JD2", ZAV_VT_RESOURCES);
    engine.enable_web_sections();
    zav_worker::BrowserAudio audio(engine);
    zav_worker::MemoryProfile profile;
    vt::Runtime rt(engine, profile, audio);
    rt.section = engine.section_count / 2;
    rt.invoke("meta");
    rt.invoke("pose", pose);
    rt.invoke("preview", {{"duration", 0.5}});
    std::vector<float> local;
    for (int guard = 0; guard < 50; ++guard) {
        const json position{{"position", static_cast<double>(local.size()) / engine.sr}};
        const json packet = audio.pull(position);
        const auto samples = floats_of(packet);
        local.insert(local.end(), samples.begin(), samples.end());
        if (packet["eof"] == true) break;
    }
    ASSERT_EQ(hosted.size(), static_cast<std::size_t>(std::floor(engine.sr * 0.5)));
    EXPECT_EQ(hosted, local) << "the hosted preview is the in-process runtime's sound, sample for sample";
    rt.close();

    const json closed{{"closed", true}};
    EXPECT_EQ(body_of(call(alice, "DELETE", "/api/v1/vocal/sessions/" + s + "?project_id=" + p)), closed);
    EXPECT_EQ(body_of(call(alice, "DELETE", "/api/v1/vocal/sessions/" + s + "?project_id=" + p))["detail"],
              "vocal_session_not_found");
}

TEST_F(VocalHostedTest, CallsAreCheckedBeforeTheyReachASession) {
    AccountClient alice = signed_in();
    AccountClient bob = signed_in("bob");
    const std::string p = project(alice);
    const std::string other = project(alice, "other");
    const std::string bobs = project(bob);
    const std::string s = open(alice, p);
    const std::string path = "/api/v1/vocal/sessions/" + s + "?project_id=" + p;

    struct Case {
        const AccountClient* who;
        std::string target, body;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases{
        {&alice, path, json{{"op", std::string(81, 'm')}}.dump(), 422, "invalid_request"},
        {&alice, path, json{{"op", std::string(80, 'm')}}.dump(), 422, "vocal_operation_rejected"},
        {&alice, path, json{{"op", "shutdown"}}.dump(), 422, "vocal_operation_rejected"},
        {&alice, path, json{{"op", "meta"}, {"extra", 1}}.dump(), 422, "invalid_request"},
        {&alice, path, json{{"op", "meta"}, {"body", json::array()}}.dump(), 422, "invalid_request"},
        {&alice, "/api/v1/vocal/sessions/not-a-uuid?project_id=" + p, json{{"op", "meta"}}.dump(), 422,
         "invalid_request"},
        // Another project of the same account is another identity.
        {&alice, "/api/v1/vocal/sessions/" + s + "?project_id=" + other, json{{"op", "meta"}}.dump(), 404,
         "vocal_session_not_found"},
        {&alice, "/api/v1/vocal/sessions/" + zav_worker::random_uuid() + "?project_id=" + p,
         json{{"op", "meta"}}.dump(), 404, "vocal_session_not_found"},
        {&bob, "/api/v1/vocal/sessions/" + s + "?project_id=" + bobs, json{{"op", "meta"}}.dump(), 404,
         "vocal_session_not_found"},
        {&bob, "/api/v1/vocal/sessions?project_id=" + p, "", 404, "project_not_found"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = call(*c.who, "POST", c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body.substr(0, 60) << " " << reply.body;
        EXPECT_EQ(body_of(reply)["detail"], c.detail) << c.body.substr(0, 60);
    }
    // Without the anti-forgery token the mutation check answers first.
    EXPECT_EQ(test_support::http_request(port_, "POST", path, alice.head(true, false), R"({"op":"meta"})").status, 403);
    // A child's failure with a display map keeps both.
    const HttpReply video = op(alice, p, s, "video/begin", {{"duration", 60.5}});
    EXPECT_EQ(video.status, 422);
    EXPECT_EQ(body_of(video),
              (json{{"detail", "单次视频导出最多 60 秒，请缩短序列。"},
                    {"display", {{"key", "native.errors.vocalWeb.videoLimit"}, {"values", {{"duration", "60"}}}}}}));
    // After signing in again the old session belongs to another identity.
    AccountClient again = signed_in();
    EXPECT_EQ(body_of(op(again, p, s, "meta"))["detail"], "vocal_session_not_found");
}

TEST_F(VocalHostedTest, BodyAndLineLimitsCountTheirBytes) {
    AccountClient alice = signed_in();
    const std::string p = project(alice);
    const std::string s = open(alice, p);
    const std::string path = "/api/v1/vocal/sessions/" + s + "?project_id=" + p;
    // {"op":"document/validate","body":{"pad":"…"}}; the request line adds
    // the request id field and the line end: 49 bytes.
    const auto body_of_size = [](std::size_t size) {
        const std::string head = R"({"op":"document/validate","body":{"pad":")", tail = R"("}})";
        return head + std::string(size - head.size() - tail.size(), 'a') + tail;
    };
    const HttpReply at_line_limit = call(alice, "POST", path, body_of_size(9'000'000 - 49));
    EXPECT_EQ(at_line_limit.status, 422) << "sent to the child, which refuses the document";
    EXPECT_NE(body_of(at_line_limit)["detail"], "vocal_request_too_large");
    const HttpReply over_line = call(alice, "POST", path, body_of_size(9'000'000));
    EXPECT_EQ(over_line.status, 413);
    EXPECT_EQ(body_of(over_line)["detail"], "vocal_request_too_large") << "the body passed the service's limit";
    const HttpReply over_body = call(alice, "POST", path, body_of_size(9'000'001));
    EXPECT_EQ(over_body.status, 413);
    EXPECT_EQ(body_of(over_body)["detail"], "request_too_large");
    EXPECT_EQ(op(alice, p, s, "heartbeat").status, 200) << "the session stays open";
}

TEST_F(VocalHostedTest, CapacityBusyAndCancelledQueuedPreview) {
    AccountClient alice = signed_in();
    AccountClient bob = signed_in("bob");
    const std::string p = project(alice);
    const std::string q = project(bob);
    const std::string a = open(alice, p);
    // One account leaves the server's other session to someone else, under
    // another project (another identity) too.
    const std::string other = project(alice, "other");
    for (const std::string& project_id : {p, other}) {
        const HttpReply second = call(alice, "POST", "/api/v1/vocal/sessions?project_id=" + project_id);
        EXPECT_EQ(second.status, 429);
        EXPECT_EQ(body_of(second)["detail"], "vocal_capacity_full");
    }
    const std::string b = open(bob, q);
    const HttpReply third = call(bob, "POST", "/api/v1/vocal/sessions?project_id=" + q);
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(body_of(third)["detail"], "vocal_capacity_full");
    ASSERT_EQ(op(bob, q, b, "meta").status, 200);
    const auto before = body_of(op(bob, q, b, "status"))["playback_generation"];

    // A stopped child answers nothing: four requests wait, the fifth is refused.
    const pid_t child = child_of(alice, p, a);
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    std::vector<std::future<HttpReply>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return op(alice, p, a, "heartbeat"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const HttpReply fifth = op(alice, p, a, "heartbeat");
    EXPECT_EQ(fifth.status, 429);
    EXPECT_EQ(body_of(fifth)["detail"], "vocal_busy");
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);

    // A computation of session a holds the server's compute slot; b's
    // preview waits for it, b's deactivate comes meanwhile.
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    auto holding = std::async(std::launch::async, [&] { return op(alice, p, a, "keyframes/load"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto queued = std::async(std::launch::async, [&] { return op(bob, q, b, "preview", {{"duration", 0.5}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(op(bob, q, b, "deactivate").status, 200);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    EXPECT_EQ(holding.get().status, 200);
    const HttpReply cancelled = queued.get();
    EXPECT_EQ(cancelled.status, 409);
    EXPECT_EQ(body_of(cancelled)["detail"], "vocal_cancelled");
    const json status = body_of(op(bob, q, b, "status"));
    EXPECT_EQ(status["playback_generation"], before) << "the refused preview never reached the child";
    EXPECT_EQ(status["mode"], "idle");
}

TEST_F(VocalHostedTest, IdleSessionsExpireAndADeadChildFreesItsPlaceAtTheNextSweep) {
    AccountClient alice = signed_in();
    AccountClient bob = signed_in("bob");
    const std::string p = project(alice);
    const std::string q = project(bob);
    const std::string a = open(alice, p);
    open(bob, q);
    // Opening waits for the child's first answer, which can take seconds on
    // a slow machine: a's last use is taken again after both are open.
    EXPECT_EQ(op(alice, p, a, "heartbeat").status, 200);
    clock_shift = 1795.0;
    EXPECT_EQ(op(alice, p, a, "heartbeat").status, 200) << "used 1795 s after its last use";
    clock_shift = 1795.0 + 1800.0;
    const HttpReply idle = op(alice, p, a, "heartbeat");
    EXPECT_EQ(idle.status, 410);
    EXPECT_EQ(body_of(idle)["detail"], "vocal_session_expired");
    EXPECT_EQ(body_of(op(alice, p, a, "heartbeat"))["detail"], "vocal_session_not_found");
    // b was left alone as long: the next sweep ends it.
    manager_->sweep();
    EXPECT_EQ(manager_->size(), 0U);
    clock_shift = 0.0;

    const std::string c = open(alice, p);
    const std::string d = open(bob, q);
    // A child that dies while a request waits fails that request.
    const pid_t waited = child_of(alice, p, c);
    ASSERT_EQ(::kill(waited, SIGSTOP), 0);
    auto waiting = std::async(std::launch::async, [&] { return op(alice, p, c, "heartbeat"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(waited, SIGKILL), 0);
    const HttpReply lost = waiting.get();
    EXPECT_EQ(lost.status, 503);
    EXPECT_EQ(body_of(lost)["detail"], "vocal_runtime_unavailable");
    EXPECT_EQ(op(alice, p, c, "heartbeat").status / 100, 4) << "gone: 410 or 404";
    const std::string e = open(alice, p);

    // A child that dies with nothing waiting frees its place at the next sweep.
    const pid_t dying = child_of(bob, q, d);
    ASSERT_EQ(::kill(dying, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(zav_worker::VOCAL_SWEEP_SECONDS + 2.0);
    while (manager_->size() == 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(manager_->size(), 1U) << "the dead child's place is free within one sweep";
    EXPECT_EQ(body_of(op(bob, q, d, "heartbeat"))["detail"], "vocal_session_not_found");
    EXPECT_EQ(op(alice, p, e, "heartbeat").status, 200);
    EXPECT_FALSE(open(bob, q).empty());
}

TEST_F(VocalHostedTest, AChildThatStopsReadingEndsItsRequestsWithinTheirTimeLimit) {
    AccountClient alice = signed_in();
    const std::string p = project(alice);
    const std::string s = open(alice, p);
    ASSERT_EQ(op(alice, p, s, "heartbeat").status, 200);
    const pid_t child = child_of(alice, p, s);
    // Stopped, the child reads nothing: a line larger than its input pipe
    // holds cannot be written whole, and a second writer waits behind it.
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    const json pad{{"pad", std::string(1'000'000, 'a')}};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<HttpReply>> writers;
    for (int i = 0; i < 2; ++i)
        writers.push_back(std::async(std::launch::async, [&] { return op(alice, p, s, "heartbeat", pad); }));
    bool ended = true;
    for (auto& w : writers) ended = ended && w.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) ::kill(child, SIGKILL);  // frees the threads of a manager that waits for ever
    ASSERT_TRUE(ended) << "a request stayed blocked on the stopped child's input";
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(waited, zav_worker::VOCAL_LIGHT_SECONDS + 5.0);
    std::vector<std::string> details;
    for (auto& w : writers) {
        const HttpReply reply = w.get();
        EXPECT_EQ(reply.status, 503) << reply.body;
        details.push_back(body_of(reply)["detail"]);
    }
    EXPECT_TRUE(std::count(details.begin(), details.end(), "vocal_timeout") >= 1) << details[0] << " " << details[1];
    for (const auto& d : details) EXPECT_TRUE(d == "vocal_timeout" || d == "vocal_runtime_unavailable") << d;
    EXPECT_NE(::kill(child, 0), 0) << "the stopped child was ended and reaped";
    EXPECT_EQ(op(alice, p, s, "heartbeat").status / 100, 4) << "gone: 410 or 404";
    EXPECT_FALSE(open(alice, p).empty());
}

TEST_F(VocalHostedTest, TheChildKeepsTheWebPolicyAndItsLimits) {
    AccountClient alice = signed_in();
    const std::string p = project(alice);
    const std::string s = open(alice, p);
    const pid_t child = child_of(alice, p, s);
    // The host starts it bounded, in a process group of its own that ends
    // with the session (the child sets the same limits again itself).
    EXPECT_EQ(::getpgid(child), child);
    EXPECT_NE(::getpgid(child), ::getpgid(0));
    const json meta = body_of(op(alice, p, s, "meta"));
    EXPECT_NE(limit_of(child, "Max cpu time").find("600"), std::string::npos);
    EXPECT_NE(limit_of(child, "Max open files").find("64"), std::string::npos);
    EXPECT_NE(limit_of(child, "Max file size").find("128000000"), std::string::npos);
    EXPECT_NE(limit_of(child, "Max core file size").find(" 0 "), std::string::npos);
    const auto frames = [&](double first, double second) {
        return json{{"frames", json::array({{{"params", meta["presets"]["a"]}, {"duration", first}},
                                            {{"params", meta["presets"]["i"]}, {"duration", second}}})}};
    };
    struct Case {
        std::string op;
        json body;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"live", {{"active", true}}, std::string(zav_worker::WEB_NO_CONTINUOUS)},
        {"live", {{"active", 0}}, ""},
        {"preview", {{"duration", 1}}, std::string(zav_worker::WEB_PREVIEW_ONLY)},
        {"preview", {{"duration", "0.5"}}, std::string(zav_worker::WEB_PREVIEW_ONLY)},
        {"preview", {{"duration", 0.5}, {"sequence", json::object()}}, std::string(zav_worker::WEB_PREVIEW_ONLY)},
        {"animation/prepare", frames(2.5, 2.501), std::string(zav_worker::WEB_SEQUENCE_TOO_LONG)},
        {"animation/prepare", frames(2.5, 2.5), ""},
        // 60 s passes the web limit; the export's own checks then apply.
        {"video/begin", {{"duration", 60}}, "不支持的视频尺寸或帧率"},
        {"video/chunks", {{"id", "x"}}, std::string(zav_worker::VIDEO_EXPORT_GONE)},
        {"video/finish", {{"id", "x"}}, std::string(zav_worker::VIDEO_EXPORT_GONE)},
        {"pose", {{"params", "no"}}, "-"},  // a value failure keeps its own text
    };
    for (const Case& c : cases) {
        const HttpReply reply = op(alice, p, s, c.op, c.body);
        if (c.error.empty()) {
            EXPECT_EQ(reply.status, 200) << c.op << " " << reply.body;
        } else {
            EXPECT_EQ(reply.status, 422) << c.op;
            if (c.error != "-") {
                EXPECT_EQ(body_of(reply)["detail"], c.error) << c.op << " " << c.body.dump();
            }
            EXPECT_NE(body_of(reply)["detail"], "声道计算失败，请重新打开工作区后重试。") << c.op;
        }
    }
    // While a preview plays, changes wait for it.
    ASSERT_EQ(op(alice, p, s, "preview", {{"duration", 0.5}}).status, 200);
    EXPECT_EQ(body_of(op(alice, p, s, "pose", {{"params", meta["presets"]["i"]}}))["detail"],
              std::string(zav_worker::WEB_WAIT_FOR_PREVIEW));
}

// ---- video export over a hosted session ----------------------------------

const vocal_video_test::Encoded& five_seconds() {
    static const vocal_video_test::Encoded encoded = vocal_video_test::encode_packets(640, 360, 5.0);
    return encoded;
}

std::vector<zav_worker::vocal_video::Packet> all_packets() {
    std::vector<zav_worker::vocal_video::Packet> all = five_seconds().video;
    all.insert(all.end(), five_seconds().audio.begin(), five_seconds().audio.end());
    return all;
}

json video_settings(const std::string& format) {
    return {{"width", 640}, {"height", 360}, {"fps", 30}, {"duration", 5.0}, {"format", format}};
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

class VocalHostedVideoTest : public VocalHostedTest {
protected:
    // Opens an export of `format` and sends every packet; its id.
    std::string filled(const AccountClient& c, const std::string& p, const std::string& s, const std::string& format) {
        const HttpReply begun = op(c, p, s, "video/begin", video_settings(format));
        EXPECT_EQ(begun.status, 200) << begun.body;
        const std::string id = body_of(begun).value("id", "");
        for (json batch : vocal_video_test::batches(all_packets(), five_seconds().opus_head)) {
            batch["id"] = id;
            const HttpReply sent = op(c, p, s, "video/chunks", batch);
            EXPECT_EQ(sent.status, 200) << sent.body;
        }
        return id;
    }
    fs::path scratch_of(const AccountClient& c, const std::string& project_id, const std::string& session) {
        const auto who = store_->session(zav_worker::sha256_hex(c.session));
        return manager_->get(session, {who->id, zav_worker::sha256_hex(c.session), project_id})->scratch();
    }
    fs::path folder_ = fs::temp_directory_path() / ("zav-hosted-video-" + std::to_string(::getpid()));
    void SetUp() override {
        VocalHostedTest::SetUp();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        fs::remove_all(folder_);
        VocalHostedTest::TearDown();
    }
    // The reply's `base64` written to a file of the folder.
    fs::path saved(const json& answer, const std::string& name) {
        const auto bytes = zav_worker::io::base64_decode_strict(answer["base64"].get<std::string>());
        EXPECT_TRUE(bytes.has_value());
        const fs::path file = folder_ / name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        return file;
    }
};

TEST_F(VocalHostedVideoTest, AFinishedVideoComesBackAsBase64Mp4OrWebmAndTheScratchIsEmptied) {
    using vocal_video_test::run;
    AccountClient alice = signed_in();
    const std::string p = project(alice);
    const std::string s = open(alice, p);
    const fs::path scratch = scratch_of(alice, p, s);

    const std::string mp4_id = filled(alice, p, s, "mp4");
    EXPECT_EQ(entries(scratch).size(), 1U) << "one export folder while the export is open";
    const HttpReply mp4_reply = op(alice, p, s, "video/finish", {{"id", mp4_id}});
    ASSERT_EQ(mp4_reply.status, 200) << mp4_reply.body.substr(0, 300);
    EXPECT_EQ(mp4_reply.header("Cache-Control"), "no-store");
    const json mp4 = body_of(mp4_reply);
    EXPECT_EQ(mp4["name"], "声道动作.mp4");
    EXPECT_EQ(mp4["frames"], 150);
    EXPECT_EQ(mp4["duration"], 5.0);
    const fs::path mp4_file = saved(mp4, "a.mp4");
    EXPECT_EQ(mp4["bytes"], fs::file_size(mp4_file));
    EXPECT_TRUE(entries(scratch).empty()) << "nothing left behind after the finish";
    const std::string quoted = "'" + mp4_file.string() + "'";
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + quoted), "h264\naac\n");
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                  quoted),
              "150\n");
    for (const char* stream : {"v:0", "a:0"}) {
        const std::string duration = run(std::string("ffprobe -v error -select_streams ") + stream +
                                         " -show_entries stream=duration -of csv=p=0 " + quoted);
        EXPECT_NEAR(std::stod(duration), 5.0, 1.0 / 48000) << stream;
    }

    // The same packets as WebM, in the same session: the earlier export is gone.
    const std::string webm_id = filled(alice, p, s, "webm");
    EXPECT_NE(webm_id, mp4_id);
    const HttpReply webm_reply = op(alice, p, s, "video/finish", {{"id", webm_id}});
    ASSERT_EQ(webm_reply.status, 200) << webm_reply.body.substr(0, 300);
    const json webm = body_of(webm_reply);
    EXPECT_EQ(webm["name"], "声道动作.webm");
    const fs::path webm_file = saved(webm, "a.webm");
    EXPECT_EQ(webm["bytes"], fs::file_size(webm_file));
    const std::string info = run("mkvinfo '" + webm_file.string() + "' 2>&1");
    EXPECT_NE(info.find("Codec ID: V_VP8"), std::string::npos) << info.substr(0, 2000);
    EXPECT_NE(info.find("Codec ID: A_OPUS"), std::string::npos);
    EXPECT_EQ(info.find("(error)"), std::string::npos);
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
                  webm_file.string() + "'"),
              "150\n");
    EXPECT_TRUE(entries(scratch).empty());
    // A finished export is forgotten.
    EXPECT_EQ(body_of(op(alice, p, s, "video/chunks", {{"id", webm_id}}))["detail"],
              std::string(zav_worker::VIDEO_EXPORT_GONE));
}

TEST_F(VocalHostedVideoTest, ACancelDuringTheTranscodeStopsItAndLeavesNoScratchFile) {
    AccountClient alice = signed_in();
    const std::string p = project(alice);
    const std::string s = open(alice, p);
    const fs::path scratch = scratch_of(alice, p, s);
    const std::string id = filled(alice, p, s, "mp4");
    auto finishing = std::async(std::launch::async, [&] { return op(alice, p, s, "video/finish", {{"id", id}}); });
    // The transcoder is at work once its input lies in its own scratch folder.
    const auto transcoding = [&] {
        for (const std::string& e : entries(scratch))
            if (e.find("zav-m10-mp4-") != std::string::npos && e.ends_with("input.webm")) return true;
        return false;
    };
    for (int k = 0; k < 1000 && !transcoding(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(transcoding());
    const auto start = std::chrono::steady_clock::now();
    const HttpReply cancel = op(alice, p, s, "video/cancel", {{"id", id}});
    const HttpReply finished = finishing.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(finished.status, 422);
    EXPECT_EQ(body_of(finished)["detail"], "已取消导出");
    // The cancel reached the running finish, which ended the export.
    EXPECT_EQ(body_of(cancel)["detail"], std::string(zav_worker::VIDEO_EXPORT_GONE)) << cancel.body;
    EXPECT_TRUE(entries(scratch).empty()) << ::testing::PrintToString(entries(scratch));
    // The session goes on: a new export opens and is cancelled before its finish.
    const HttpReply again = op(alice, p, s, "video/begin", video_settings("webm"));
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string next = body_of(again)["id"];
    EXPECT_EQ(body_of(op(alice, p, s, "video/cancel", {{"id", next}})), (json{{"cancelled", true}}));
    EXPECT_TRUE(entries(scratch).empty());
    EXPECT_EQ(op(alice, p, s, "heartbeat").status, 200);

    // A session closed while its transcoder works takes the transcoder and
    // every file with it.
    const auto working_there = [&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string line = test_support::process_file_text(e.path() / "cmdline");
            if (line.find(scratch.string()) != std::string::npos) return true;
        }
        return false;
    };
    const std::string last = filled(alice, p, s, "mp4");
    auto abandoned = std::async(std::launch::async, [&] { return op(alice, p, s, "video/finish", {{"id", last}}); });
    for (int k = 0; k < 1000 && !working_there(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(working_there()) << "the transcoder runs";
    EXPECT_EQ(call(alice, "DELETE", "/api/v1/vocal/sessions/" + s + "?project_id=" + p).status, 200);
    EXPECT_EQ(abandoned.get().status, 503);
    EXPECT_FALSE(fs::exists(scratch));
    // Within a moment, not at the transcoder's own end (about a second).
    for (int k = 0; k < 10 && working_there(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(working_there()) << "no process is left working in the removed folder";
}

TEST_F(VocalHostedVideoTest, BadVideoRequestsAreRefusedWithTheirTexts) {
    AccountClient alice = signed_in();
    const std::string p = project(alice);
    const std::string s = open(alice, p);
    const fs::path scratch = scratch_of(alice, p, s);

    struct Refusal {
        json settings;
        std::string error;
    };
    for (const Refusal& r : std::vector<Refusal>{
             {{{"width", 63}, {"height", 360}, {"fps", 30}, {"duration", 5.0}}, "不支持的视频尺寸或帧率"},
             {{{"width", 640}, {"height", 360}, {"fps", 25}, {"duration", 5.0}}, "不支持的视频尺寸或帧率"},
             {{{"width", 640}, {"height", 360}, {"fps", 30}, {"duration", 0.04}}, "视频时长应为 0.05–60 秒"},
             {video_settings("avi"), "视频扩展名应为 .mp4 或 .webm"},
         }) {
        const HttpReply reply = op(alice, p, s, "video/begin", r.settings);
        EXPECT_EQ(reply.status, 422) << r.settings.dump();
        EXPECT_EQ(body_of(reply)["detail"], r.error) << r.settings.dump();
        EXPECT_TRUE(entries(scratch).empty()) << "a refused begin leaves no export";
    }
    EXPECT_EQ(body_of(op(alice, p, s, "video/begin",
                         {{"width", 640}, {"height", 360}, {"fps", 30}, {"duration", 0.04}}))["display"]["key"],
              "native.errors.vocalWeb.videoDurationRange");

    const std::string id = body_of(op(alice, p, s, "video/begin", video_settings("webm")))["id"];
    EXPECT_EQ(body_of(op(alice, p, s, "video/begin", video_settings("webm")))["detail"], "已有视频正在导出");
    const json good = vocal_video_test::packet_json(five_seconds().video[0]);
    const auto batch = [&](json packet) { return json{{"id", id}, {"packets", json::array({std::move(packet)})}}; };
    const auto with = [&](const std::string& key, json value) {
        json packet = good;
        packet[key] = std::move(value);
        return batch(packet);
    };
    json head_batch = batch(good);
    head_batch["opus"] = zav_worker::io::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>("VorbisHead12345678901"), 21));
    struct Hostile {
        std::string what;
        json body;
        std::string error;
    };
    const std::vector<Hostile> hostile{
        {"data not Base64", with("data", "@@@@"), "无效的 Base64 数据"},
        {"Base64 with a line break", with("data", good["data"].get<std::string>().insert(4, "\n")), "无效的 Base64 数据"},
        {"unpadded Base64", with("data", "AAA"), "无效的 Base64 数据"},
        {"empty packet", with("data", ""), "编码帧超过容量"},
        {"packet over 2,000,000 bytes",
         with("data", zav_worker::io::base64_encode(std::vector<std::uint8_t>(2'000'001, 7))), "编码帧超过容量"},
        {"third track", with("track", 3), "无效的编码时间戳"},
        {"timestamp past the end", with("timestamp", 5'050'001), "无效的编码时间戳"},
        {"timestamp as text", with("timestamp", "0"), "无效的编码时间戳"},
        {"negative duration", with("duration", -1), "无效的编码时间戳"},
        {"wrong codec private data", head_batch, "无效的音频编码描述"},
        {"101 packets", json{{"id", id}, {"packets", json::array()}}, "无效的视频数据批次"},
        {"packet not a map", batch(json::array({1})), "无效的视频数据批次"},
        {"another export's id", json{{"id", std::string(32, '0')}, {"packets", json::array({good})}},
         std::string(zav_worker::VIDEO_EXPORT_GONE)},
    };
    for (const Hostile& h : hostile) {
        json body = h.body;
        if (h.what == "101 packets")
            for (int i = 0; i < 101; ++i) body["packets"].push_back(good);
        const HttpReply reply = op(alice, p, s, "video/chunks", body);
        EXPECT_EQ(reply.status, 422) << h.what;
        EXPECT_EQ(body_of(reply)["detail"], h.error) << h.what << " " << reply.body.substr(0, 200);
    }
    // None of them added a packet; a failed chunk leaves the export open.
    EXPECT_EQ(body_of(op(alice, p, s, "video/chunks", batch(good))), (json{{"received", 1}}));

    // Packets out of order are put in order; one frame short fails the
    // finish, which ends the export and removes its folder.
    std::vector<zav_worker::vocal_video::Packet> packets = all_packets();
    packets.erase(packets.begin());  // the frame sent above stays
    packets.erase(packets.begin() + 148);  // the last frame is missing
    std::reverse(packets.begin(), packets.end());
    for (json b : vocal_video_test::batches(packets, five_seconds().opus_head)) {
        b["id"] = id;
        ASSERT_EQ(op(alice, p, s, "video/chunks", b).status, 200);
    }
    const HttpReply short_one = op(alice, p, s, "video/finish", {{"id", id}});
    EXPECT_EQ(short_one.status, 422);
    EXPECT_EQ(body_of(short_one)["detail"], "视频帧不完整，未覆盖目标文件");
    EXPECT_TRUE(entries(scratch).empty());
    EXPECT_EQ(body_of(op(alice, p, s, "video/finish", {{"id", id}}))["detail"], std::string(zav_worker::VIDEO_EXPORT_GONE));

    // A stereo Opus header passes the batch and fails at the finish.
    std::string stereo = five_seconds().opus_head;
    stereo[9] = 2;
    const std::string second = body_of(op(alice, p, s, "video/begin", video_settings("webm")))["id"];
    for (json b : vocal_video_test::batches(all_packets(), stereo)) {
        b["id"] = second;
        ASSERT_EQ(op(alice, p, s, "video/chunks", b).status, 200);
    }
    EXPECT_EQ(body_of(op(alice, p, s, "video/finish", {{"id", second}}))["detail"], "无效的 Opus 声道描述");
    EXPECT_TRUE(entries(scratch).empty());
    EXPECT_EQ(op(alice, p, s, "heartbeat").status, 200) << "the child serves on";
}

TEST(VocalChildPolicy, ComputeProcessorsAreReadStrictly) {
    EXPECT_EQ(zav_worker::parse_compute_cpus(" 0, 2 ,3"), (std::set<int>{0, 2, 3}));
    for (const char* bad : {"", "1,,2", "a", "1.5", "-1", "1 2"}) {
        EXPECT_THROW(zav_worker::parse_compute_cpus(bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(zav_worker::configure_cpu_affinity("100000"), std::runtime_error);
}

TEST(VocalChildPolicy, AChildThatCannotStartIsNotAdmitted) {
    // Processors the machine lacks end the child before it answers: the
    // session is refused at its opening and holds no place.
    ::setenv(zav_worker::WEB_COMPUTE_CPUS_VARIABLE, "4000", 1);
    zav_worker::VocalSessions sessions({.resources = ZAV_VT_RESOURCES, .valid = {}, .command = child_command(), .clock = {}});
    std::string code;
    int status = 0;
    try {
        sessions.open({"u", "h", "p"});
    } catch (const zav_worker::VocalError& e) {
        code = e.code();
        status = e.status();
    }
    ::unsetenv(zav_worker::WEB_COMPUTE_CPUS_VARIABLE);
    EXPECT_EQ(code, "vocal_runtime_unavailable");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(sessions.size(), 0U);
    // A child that can run is admitted in the place the refused one left.
    EXPECT_FALSE(sessions.open({"u", "h", "p"})["id"].get<std::string>().empty());
    sessions.close();
    sessions.close();  // twice is harmless
}

TEST(VocalChildPolicy, OneAccountLeavesRoomForAnother) {
    zav_worker::VocalSessions sessions({.resources = ZAV_VT_RESOURCES, .valid = {}, .command = child_command(), .clock = {}});
    const auto refused = [&](const zav_worker::VocalIdentity& who) {
        try {
            sessions.open(who);
        } catch (const zav_worker::VocalError& e) {
            return e.code() == "vocal_capacity_full" && e.status() == 429;
        }
        return false;
    };
    const std::string first = sessions.open({"u", "h", "p"})["id"];
    EXPECT_TRUE(refused({"u", "h", "p"})) << "the same identity";
    EXPECT_TRUE(refused({"u", "h2", "p2"})) << "the same account under another cookie and project";
    EXPECT_FALSE(sessions.open({"v", "h", "p"})["id"].get<std::string>().empty()) << "another account finds room";
    EXPECT_TRUE(refused({"w", "h", "p"})) << "the server holds its two sessions";
    sessions.release(first, {"u", "h", "p"});
    EXPECT_FALSE(sessions.open({"w", "h", "p"})["id"].get<std::string>().empty());

    // With a larger server, one account may hold all but one place.
    zav_worker::VocalSessions larger(
        {.resources = ZAV_VT_RESOURCES, .max_sessions = 3, .valid = {}, .command = child_command(), .clock = {}});
    larger.open({"u", "h", "p"});
    larger.open({"u", "h", "p"});
    EXPECT_THROW(larger.open({"u", "h2", "p"}), zav_worker::VocalError);
    larger.open({"v", "h", "p"});
    larger.close();
    sessions.close();
}

TEST(VocalChildPolicy, EachOperationWaitsLongerThanTheWorkItStarts) {
    using zav_worker::vocal_time_limit;
    EXPECT_EQ(vocal_time_limit("heartbeat", json::object()), zav_worker::VOCAL_LIGHT_SECONDS);
    EXPECT_EQ(vocal_time_limit("live", json{{"active", false}}), zav_worker::VOCAL_LIGHT_SECONDS);
    EXPECT_EQ(vocal_time_limit("video/cancel", json::object()), zav_worker::VOCAL_LIGHT_SECONDS);
    EXPECT_EQ(vocal_time_limit("preview", json{{"duration", 0.5}}), zav_worker::VOCAL_COMPUTE_SECONDS);
    // The transcoder child may run its whole time limit before it answers.
    EXPECT_GT(vocal_time_limit("video/finish", json::object()), zav_worker::vocal_video::MP4_TIMEOUT_SECONDS);
}

}  // namespace
}  // namespace account_test
