// The desktop's client against the real local service (`zav --local-service`)
// with its worker child, and the runtime the desktop prepares for it on
// Linux: validated on the first start, reused on later ones, validated again
// when it no longer matches, and a failed validation that leaves the service
// usable with the reason in its capabilities.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/service_runtime.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/store.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Source = ServiceRuntime::Source;

// Linux keeps a children file for each thread, listing what that thread started, so all of the
// process's tasks are read and merged. The error code makes a process that is gone give an empty
// set instead of an exception.
std::set<pid_t> children_of(pid_t pid) {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child) out.insert(child);
    }
    return out;
}

// Signal 0 delivers nothing and just checks that the process exists. An ended child that has not
// been reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gives each test a scratch folder with its own runtime directory, workspace and data folder.
// gtest builds a new fixture per test, so the first prepare() in a test finds nothing to reuse.
class RealServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir / "runtime");
        // XDG_RUNTIME_DIR is meant to be open to its owner alone.
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = old;
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        paths = zav_worker::prepare_workspace(dir / "workspace", fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
    }
    void TearDown() override {
        // A variable that was not set before is removed again, since unset and empty are different
        // states.
        if (saved_runtime) {
            ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    // Calls within one test share the same data folder, which is what lets a later call reuse the
    // result of an earlier one.
    ServiceRuntime prepare(const std::optional<fs::path>& reaper = std::nullopt) {
        return prepare_service_runtime(dir / "data", reaper, Environment{}, fs::path(desktop_test::zav_binary()),
                                       PLATFORM_LINUX);
    }
    // The prepared runtime reaches the service through its environment alone. After a failed
    // preparation that environment is empty, and the service starts without it.
    std::unique_ptr<LocalService> service_with(const ServiceRuntime& runtime) {
        LocalService::Options options;
        options.local_files_root = paths.local_files_root.string();
        options.executable = desktop_test::zav_binary();
        options.environment = runtime.environment;
        return std::make_unique<LocalService>(paths.jobs_path.string(), options);
    }

    desktop_test::TempDir dir;
    zav_worker::WorkspacePaths paths;
    std::optional<std::string> saved_runtime;
};

TEST_F(RealServiceTest, HandshakeJobAndCloseSequence) {
    const ServiceRuntime runtime = prepare();
    // Stops here with the reason, as the list of operations below depends on a validated runtime.
    ASSERT_EQ(runtime.source, Source::validated) << runtime.reason;
    auto service = service_with(runtime);
    const json health = service->start();
    EXPECT_EQ(health["mode"], "local");
    EXPECT_EQ(health["status"], "ok");
    EXPECT_TRUE(service->url()->starts_with("http://127.0.0.1:"));
    EXPECT_EQ(service->get("/api/v1/health")["api_version"], health["api_version"]);
    // The prepared runtime reaches the service: every validated operation is offered.
    const json caps = service->get("/api/v1/capabilities");
    EXPECT_EQ(caps["task_operations"],
              json::array({"pipeline_check", "lpc_analysis", "egg_analysis", "acoustic_analysis", "spectrogram_to_audio",
                           "speech_synthesis", "pitch_manipulation", "phonation_synthesis", "phonology_induction",
                           "lip_analysis"}));

    // The idempotency key ties a repeated request to the job it first created, which the second
    // POST below relies on.
    const json probe{{"project_id", zav_worker::LOCAL_PROJECT},
                     {"idempotency_key", "client-probe-0001"},
                     {"operation", "pipeline_check"},
                     {"config", {{"sample_count", 256}, {"seed", 7}}}};
    const json created = service->request("/api/v1/jobs", "POST", probe);
    const std::string id = created["id"];
    json view;
    // Waits at most 300 times 100 ms, about 30 s. A failed job also ends the loop, and the check
    // after it prints the view.
    for (int i = 0; i < 300; ++i) {
        view = service->get("/api/v1/jobs/" + id);
        if (view["state"] == "succeeded" || view["state"] == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(view["state"], "succeeded") << view.dump();
    // The same request again answers the same job.
    EXPECT_EQ(service->request("/api/v1/jobs", "POST", probe)["id"], id);

    // Both process ids must be taken before close(), because afterwards there is no running
    // service to ask and no parent to list the worker under.
    const pid_t pid = *service->pid();
    const auto workers = children_of(pid);
    ASSERT_EQ(workers.size(), 1U);
    const pid_t worker = *workers.begin();
    service->close();
    EXPECT_EQ(service->exit_code(), 0);
    EXPECT_FALSE(alive(pid));
    // The worker is the service's child, not this process's, so it cannot be waited for directly.
    // It gets up to 5 s, 100 times 50 ms, to disappear.
    for (int i = 0; i < 100 && alive(worker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(worker));
    EXPECT_THROW(service->get("/api/v1/health"), std::exception);
    service->close();  // harmless
    EXPECT_EQ(service->exit_code(), 0);
}

TEST_F(RealServiceTest, PreparedRuntimeIsReusedAndValidatedAgainWhenItNoLongerMatches) {
    ASSERT_EQ(prepare().source, Source::validated);
    const fs::path folder = dir / "data" / LINUX_RUNTIME_FOLDER;
    // The unchanged write time shows that reuse leaves the profile alone instead of writing an
    // equal one.
    const auto profile_time = fs::last_write_time(folder / "profile.json");
    ASSERT_EQ(prepare().source, Source::reused);
    EXPECT_EQ(fs::last_write_time(folder / "profile.json"), profile_time);

    // A tampered report, a receipt of another profile, another REAPER
    // program, another executable: each validates again.
    const fs::path report = folder / "reports" / "acoustic.json";
    // A trailing space leaves the JSON's meaning as it was, so validating again shows that the
    // report's exact bytes count.
    desktop_test::write_file(report, desktop_test::read_file(report) + " ");
    EXPECT_EQ(prepare().source, Source::validated);
    // The receipt is read after the validation just above has renewed it, so the changed hash is
    // its one mismatch. The replacement has the 64 characters of a SHA-256 in hex, which keeps the
    // field's shape.
    json receipt = json::parse(desktop_test::read_file(folder / "receipt.json"));
    receipt["profile_sha256"] = std::string(64, '0');
    desktop_test::write_file(folder / "receipt.json", receipt.dump());
    EXPECT_EQ(prepare().source, Source::validated);
    // Asks about the prepared folder without preparing it again. The first two calls each change
    // one argument, and the third, with the original ones, shows that the folder itself still
    // matches.
    EXPECT_FALSE(prepared_runtime_current(folder, desktop_test::zav_binary(), fs::path("/opt/reaper")));
    EXPECT_FALSE(prepared_runtime_current(folder, desktop_test::fake_service_binary(), std::nullopt));
    EXPECT_TRUE(prepared_runtime_current(folder, desktop_test::zav_binary(), std::nullopt));

    // A profile the host names is used as it is.
    EXPECT_EQ(prepare_service_runtime(dir / "data", std::nullopt, {{"ZAV_LINUX_RUNTIME_PROFILE", "/etc/p.json"}},
                                      fs::path(desktop_test::zav_binary()), PLATFORM_LINUX)
                  .source,
              Source::environment);
    // The prepared Linux runtime is still in the data folder, yet another platform name passes it
    // by.
    EXPECT_EQ(prepare_service_runtime(dir / "data", std::nullopt, {}, fs::path(desktop_test::zav_binary()), "macos")
                  .source,
              Source::not_linux);
}

TEST_F(RealServiceTest, AFailedValidationLeavesTheServiceUsableWithItsReason) {
    // A REAPER program that does not exist cannot be validated.
    const ServiceRuntime runtime = prepare(dir / "missing-reaper");
    // A failed validation is returned as a result, not thrown, so the caller can go on and start
    // the service.
    ASSERT_EQ(runtime.source, Source::failed);
    EXPECT_NE(runtime.reason.find("REAPER"), std::string::npos) << runtime.reason;
    EXPECT_TRUE(runtime.environment.empty());
    auto service = service_with(runtime);
    service->start();
    const json caps = service->get("/api/v1/capabilities");
    // One operation is left of the ten offered with a validated runtime, and the last limitation
    // tells the client why.
    EXPECT_EQ(caps["task_operations"], json::array({"pipeline_check"}));
    EXPECT_EQ(caps["limitations"].back(), "linux_scientific_runtime_unverified");
    service->close();
    EXPECT_EQ(service->exit_code(), 0);
}

// A stereo 16-bit WAV: a 120 Hz contact-like wave and a 240 Hz tone.
std::string stereo_wav(double seconds, double gain = 1.0) {
    // The result depends on the arguments alone, so a test can build the same bytes again to
    // compare hashes. The gain alters the samples but not the length.
    const std::uint32_t rate = 16000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::string out = "RIFF";
    // WAV numbers are stored low byte first: 16000, or 0x3E80, becomes 80 3E 00 00.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint32_t v) {
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The RIFF size counts what follows this field: 36 bytes of headers plus 4 bytes a frame, two
    // channels of two bytes. One second has 16,000 frames, giving 64,036.
    u32(36 + frames * 4);
    out += "WAVEfmt ";
    u32(16);
    // Format 1 is plain PCM. The fields after it must agree with each other: 2 channels, the rate,
    // 64,000 bytes a second, 4 bytes a frame and 16 bits a sample.
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out += "data";
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = std::fmod(t * 120.0, 1.0);
        // The wave rises in a straight line over the first tenth of a cycle, falls along half a
        // cosine until the middle, and stays at zero for the rest. The pieces meet: phase 0.1
        // gives 1, 0.3 gives 0.5 and 0.5 gives 0.
        const double contact = phase < 0.1 ? phase / 0.1 : phase < 0.5 ? 0.5 * (1 + std::cos(M_PI * (phase - 0.1) / 0.4)) : 0;
        // Channels alternate within a frame. The cast to a signed sample comes first, so negative
        // values of the tone keep their two's complement bits when written as unsigned. Up to a
        // gain of 1 the peaks of 20,000 and 8,000 fit in 16 bits.
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(gain * 20000.0 * contact)));
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(gain * 8000.0 * std::sin(2 * M_PI * 240.0 * t))));
    }
    return out;
}

TEST_F(RealServiceTest, EggPreviewThroughTheBridge) {
    const ServiceRuntime runtime = prepare();
    ASSERT_EQ(runtime.source, Source::validated) << runtime.reason;
    auto service = service_with(runtime);
    service->start();
    fs::create_directories(dir.path() / "takes");
    desktop_test::write_file(dir / "takes/a.wav", stereo_wav(1.0));
    desktop_test::write_file(dir / "takes/b.wav", stereo_wav(1.0, 0.5));
    FileProvider provider;
    const std::string grant = provider.choose("input", [&] { return std::optional<fs::path>(dir.path() / "takes"); })->id;
    // Looks the name up in a new listing. A missing file throws, which ends the test instead of
    // sending an empty id to the bridge.
    const auto file = [&](const std::string& name) {
        for (const auto& listed : provider.list(grant)) {
            if (listed.name == name) return listed.id;
        }
        throw std::runtime_error("not listed: " + name);
    };
    TaskBridge bridge(provider, *service);
    const auto refusal = [&](const json& envelope) -> std::string {
        try {
            bridge.invoke(envelope);
        } catch (const FileAccessError& e) {
            return e.what();
        }
        return "<none>";
    };

    const json a = bridge.invoke({{"op", "egg_preview_open"}, {"id", file("a.wav")}});
    EXPECT_EQ(a["sha256"], zav_worker::sha256_hex(stereo_wav(1.0)));
    // The chosen stretch, 0.2 to 0.8, lies inside the one-second recording. The same config serves
    // all the updates, so a refusal cannot come from it.
    const json config{{"mode", "preview"}, {"roi_start", 0.2}, {"roi_end", 0.8}};
    const json view = bridge.invoke({{"op", "egg_preview_update"}, {"session", a["session_id"]}, {"config", config}});
    // The preview names the hash of the recording it was made from, which must be the one reported
    // at the open.
    EXPECT_EQ(view["input_sha256"], a["sha256"]);
    EXPECT_TRUE(view["audio_base64"].is_string());

    // A newer session makes the older one unusable from the bridge.
    const json b = bridge.invoke({{"op", "egg_preview_open"}, {"id", file("b.wav")}});
    EXPECT_EQ(refusal({{"op", "egg_preview_update"}, {"session", a["session_id"]}, {"config", config}}),
              "egg_preview_expired");
    // The recording changed after the open.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The new gain changes the samples while the file keeps its size, so size alone could not
    // reveal the change. The pause before it gives the write a later time.
    desktop_test::write_file(dir / "takes/b.wav", stereo_wav(1.0, 0.4));
    EXPECT_EQ(refusal({{"op", "egg_preview_update"}, {"session", b["session_id"]}, {"config", config}}),
              std::string(AUDIO_CHANGED));
    // The session can still be closed after its update was refused.
    EXPECT_EQ(bridge.invoke({{"op", "egg_preview_close"}, {"session", b["session_id"]}})["closed"], true);
    service->close();
}

}  // namespace
}  // namespace zav_desktop
