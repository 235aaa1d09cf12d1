// The interactive EGG preview host on both Linux roads with the built
// program as its child: the session rules (busy, replacement, release,
// idle expiry), a child killed by the memory watcher, and hostile
// persistent children (a length of 2^63, output before the process id).
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/egg_stereo.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_contracts/egg_interactive_models.h"
#include "zav_worker/egg_interactive.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/native/anonymous_memory.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/posix.h"
#include "support/proc_files.h"

namespace {

namespace host = zav_worker::egg_interactive;
using host::Json;
using host::Road;
using zav_worker::PreviewError;

const auto* profile = ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);

struct Refusal {
    std::string code;
    int status = 0;
    bool operator==(const Refusal&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Refusal& r) { return o << r.code << " " << r.status; }

Refusal refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const PreviewError& e) {
        return {e.code(), e.status()};
    }
    return {"accepted", 0};
}

host::Options options_for(Road road, double idle = host::IDLE_SECONDS) {
    host::Options o;
    o.road = road;
    o.idle_seconds = idle;
    o.memory_bytes = host::SERVER_MEMORY_BYTES;
    if (road == Road::persistent) {
        o.command = test_support::zav_worker_command(zav_worker::egg_interactive_child::MODULE, {"--interactive"});
    }
    return o;
}

const Json CONFIG = {{"mode", "preview"}, {"roi_start", 0.25}, {"roi_end", 0.75}};

class EggPreviewHost : public ::testing::TestWithParam<Road> {};

TEST_P(EggPreviewHost, SessionRules) {
    const auto wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    host::InteractivePreview h(options_for(GetParam(), 0.5));
    EXPECT_EQ(refusal([&] { h.open("a", {}); }), (Refusal{"egg_input_budget", 413}));

    const Json a = h.open("a", wav);
    EXPECT_EQ(zav_api::EggPreviewSession().validate(a)["session_id"], a["session_id"]);
    const std::string token = a["session_id"];
    const Json view = h.update("a", token, CONFIG);
    EXPECT_TRUE(zav_api::EggInteractiveResult().validate(view) == view);
    EXPECT_TRUE(view["audio_base64"].is_string());
    EXPECT_TRUE(h.update("a", token, CONFIG)["audio_base64"].is_null());  // same orientation
    EXPECT_TRUE(h.update("a", token, CONFIG, false, true)["audio_base64"].is_string());

    // Another owner: busy, and the session is untouched.
    EXPECT_EQ(refusal([&] { h.open("b", wav); }), (Refusal{"preview_busy", 429}));
    EXPECT_EQ(h.owner(), "a");
    // A wrong token or owner releases nothing; an unknown token expires.
    h.release("a", "00000000-0000-4000-8000-000000000000");
    h.release("b", token);
    EXPECT_EQ(h.token(), token);
    EXPECT_EQ(refusal([&] { h.update("b", token, CONFIG); }), (Refusal{"egg_preview_expired", 410}));
    // The same owner replaces its session; the old token has expired.
    const std::string second = h.open("a", wav)["session_id"];
    EXPECT_NE(second, token);
    EXPECT_EQ(refusal([&] { h.update("a", token, CONFIG); }), (Refusal{"egg_preview_expired", 410}));
    // The child's own refusals pass through with 422 and keep the session.
    Json beyond = CONFIG;
    beyond["roi_end"] = 3.0;
    EXPECT_EQ(refusal([&] { h.update("a", second, beyond); }).status, 422);
    EXPECT_EQ(h.token(), second);
    // Idle: the timer closes the session after its idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(h.token(), std::nullopt);
    EXPECT_EQ(refusal([&] { h.update("a", second, CONFIG); }), (Refusal{"egg_preview_expired", 410}));
    // Released by owner and token.
    const std::string third = h.open("b", wav)["session_id"];
    h.release("b", third);
    EXPECT_EQ(h.owner(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Roads, EggPreviewHost, ::testing::Values(Road::persistent, Road::one_shot),
                         [](const auto& info) { return info.param == Road::persistent ? "persistent" : "one_shot"; });

TEST(EggPreviewHostOneShot, MemoryFilesByInheritanceOrByTheHostsPath) {
    // The bounded runner hands descriptors to its child as 3, 4, ...
    namespace native = zav_worker::native;
    const int memory = native::create("zav-egg-source-" + std::string(32, 'c'));
    native::write_all(memory, "sealed bytes");
    const auto folder = std::filesystem::temp_directory_path() / ("zav-egg-runner-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string out = native::run_bounded({"/bin/sh", "-c", "cat /proc/self/fd/3"}, "",
                                                folder, zav_worker::io::Limits({.timeout_seconds = 10}),
                                                {.inherit_fds = {memory}});
    ::close(memory);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(out, "sealed bytes");

    // Both roads of the one-shot host carry the session from call to call.
    const auto wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    for (const bool by_path : {false, true}) {
        auto o = options_for(Road::one_shot);
        o.memory_by_path = by_path;
        host::InteractivePreview h(o);
        const std::string token = h.open("local", wav)["session_id"];
        const Json one = h.update("local", token, CONFIG);
        Json narrow = CONFIG;
        narrow["micro_width_ms"] = 20.0;
        const Json two = h.update("local", token, narrow);
        EXPECT_TRUE(two["audio_base64"].is_null()) << by_path;
        EXPECT_TRUE(two["preview"]["cq"] == one["preview"]["cq"]) << by_path;
        EXPECT_EQ(two["preview"]["micro_width_ms"], 20.0) << by_path;
    }
}

// Makes the kernel refuse memfd_create (ENOSYS) for the calling thread and
// every thread and process it starts from now on, as an older kernel or a
// sandbox's system-call filter does. False when the filter cannot be set.
bool refuse_memory_files() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Descriptors of this process that are memory files of the preview.
std::size_t preview_memory_files() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        n += !error && target.string().starts_with("/memfd:zav-egg-");
    }
    return n;
}

// Where the kernel offers no memory files, the one-shot host sends the
// recording on the child's standard input with every call, and the views
// are those of a host that keeps the recording in a sealed memory file.
TEST(EggPreviewHostOneShot, WithoutMemoryFilesEveryCallCarriesTheRecording) {
    const auto wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    Json narrow = CONFIG;
    narrow["micro_width_ms"] = 20.0;
    const auto views = [&](host::InteractivePreview& h, std::size_t& memory_files) {
        const std::string token = h.open("local", wav)["session_id"];
        memory_files = preview_memory_files();
        return std::pair{h.update("local", token, CONFIG), h.update("local", token, narrow)};
    };
    std::size_t with_files = 0, without_files = 0;
    host::InteractivePreview sealed(options_for(Road::one_shot));
    const auto expected = views(sealed, with_files);
    EXPECT_EQ(with_files, 2u);  // the recording and the checkpoint

    std::thread filtered([&] {
        ASSERT_TRUE(refuse_memory_files()) << "no system-call filter could be set";
        ASSERT_LT(::memfd_create("probe", 0), 0);
        ASSERT_EQ(errno, ENOSYS);
        host::InteractivePreview plain(options_for(Road::one_shot));
        const auto [one, two] = views(plain, without_files);
        EXPECT_TRUE(one["preview"] == expected.first["preview"]);
        EXPECT_TRUE(one["audio_base64"] == expected.first["audio_base64"]);
        EXPECT_TRUE(two["preview"] == expected.second["preview"]);
        EXPECT_TRUE(two["audio_base64"].is_null());
    });
    filtered.join();
    EXPECT_EQ(without_files, with_files) << "the sealed host's files are the only ones";
}

// Processes whose command line holds every one of `needles`.
std::vector<pid_t> processes_with(const std::vector<std::string>& needles) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = test_support::process_file_text(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (std::all_of(needles.begin(), needles.end(), [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

// A one-shot call past its time limit answers 503 preview_timeout and ends
// its child; the session stays, and the next call runs. The first call's
// child hangs: it is stopped (SIGSTOP) as soon as it shows up.
TEST(EggPreviewHostOneShot, ACallPastItsTimeLimitLeavesTheSessionForTheNext) {
    const char* profile_path = std::getenv(zav_worker::native::RUNTIME_PROFILE_VARIABLE);
    ASSERT_NE(profile_path, nullptr);
    const std::vector<std::string> needles{profile_path, std::string(zav_worker::egg_interactive_child::ONE_SHOT_SWITCH)};
    const auto wav = egg_stereo::wav(egg_stereo::recording(20.0, 16000));
    auto o = options_for(Road::one_shot);
    // Long enough for the next, unstopped call over 20 s of audio, which
    // takes several seconds under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
    o.one_shot_seconds = 20;
#else
    o.one_shot_seconds = 4;
#endif
    host::InteractivePreview h(o);
    const std::string token = h.open("local", wav)["session_id"];

    std::atomic<bool> watching{true};
    std::atomic<int> stopped{0};
    std::thread watcher([&] {
        while (watching && stopped == 0) {
            for (pid_t pid : processes_with(needles)) {
                if (::kill(pid, SIGSTOP) == 0) ++stopped;
            }
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const Refusal first = refusal([&] { h.update("local", token, CONFIG); });
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    watching = false;
    watcher.join();
    ASSERT_EQ(stopped, 1) << "the child was not caught running";
    EXPECT_EQ(first, (Refusal{"preview_timeout", 503}));
    EXPECT_GE(waited, o.one_shot_seconds);
    EXPECT_LT(waited, 2 * o.one_shot_seconds + 11.0);
    EXPECT_TRUE(processes_with(needles).empty()) << "the stopped child was left behind";
    EXPECT_EQ(h.token(), token);
    const Json view = h.update("local", token, CONFIG);
    EXPECT_TRUE(zav_api::EggInteractiveResult().validate(view) == view);
}

TEST(EggPreviewHostPersistent, OpensFileSourcesAndRemovesTheScratchWithTheSession) {
    const auto wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    const auto scratch = std::filesystem::temp_directory_path() / ("zav-egg-source-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    {
        std::ofstream(scratch / "source.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                                       static_cast<std::streamsize>(wav.size()));
    }
    host::InteractivePreview h(options_for(Road::persistent));
    const Json s = h.open("local", {}, scratch / "source.wav", scratch);
    EXPECT_EQ(s["sample_rate_hz"], 16000);
    EXPECT_EQ(s["sample_count"], 16000);
    EXPECT_TRUE(s["overview_base64"].is_null());  // a short recording
    EXPECT_EQ(h.update("local", s["session_id"], CONFIG)["sample_count"], 16000);
    h.close();
    EXPECT_FALSE(std::filesystem::exists(scratch));
    // The one-shot road takes bytes only.
    host::InteractivePreview one(options_for(Road::one_shot));
    EXPECT_EQ(refusal([&] { one.open("local", {}, "/tmp/x.wav"); }), (Refusal{"egg_input_budget", 413}));
}

TEST(EggPreviewHostPersistent, AChildKilledForMemoryFailsTheNextUpdateAndEndsTheSession) {
    const auto wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    auto o = options_for(Road::persistent);
    host::InteractivePreview h(o);
    const std::string token = h.open("local", wav)["session_id"];
    const auto pid = h.child_pid();
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);  // as the memory watcher does
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(refusal([&] { h.update("local", token, CONFIG); }), (Refusal{"egg_preview_failed", 422}));
    EXPECT_EQ(refusal([&] { h.update("local", token, CONFIG); }), (Refusal{"egg_preview_expired", 410}));

    // The watcher itself: three processes of 100 MB each, every one well
    // inside the address-space cap, together past it. Without the watcher
    // the exchange would wait for its time limit (503 preview_timeout).
    o.memory_bytes = 200'000'000;
    o.command = {"/bin/sh", "-c",
                 "echo $$; read line; for i in 1 2 3; do /usr/bin/python3 -c "
                 "'x = bytearray(100 * 2**20)\nfor i in range(0, len(x), 4096): x[i] = 1\nimport time; time.sleep(60)' & "
                 "done; wait"};
    host::InteractivePreview greedy(o);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(refusal([&] { greedy.open("local", wav); }), (Refusal{"egg_preview_failed", 422}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(greedy.owner(), std::nullopt);
}

TEST(EggPreviewHostPersistent, HostileChildrenAreRefused) {
    const auto wav = egg_stereo::wav(egg_stereo::recording(0.5, 16000));
    struct Case {
        std::string script;
        Refusal expected;
    };
    for (const Case& c : std::vector<Case>{
             // A length of 2^63: refused without reading on.
             {"echo $$; head -c 1 >/dev/null; printf '9223372036854775808\\n'; sleep 30", {"egg_preview_failed", 422}},
             // Output before the process id.
             {"echo hello; echo $$; sleep 30", {"egg_runtime_unavailable", 503}},
             // A length past the reply bound.
             {"echo $$; head -c 1 >/dev/null; printf '64000001\\n'; sleep 30", {"egg_preview_failed", 422}},
             // A reply cut short.
             {"echo $$; head -c 1 >/dev/null; printf '100\\n{\"sha'", {"egg_preview_failed", 422}},
         }) {
        auto o = options_for(Road::persistent);
        o.command = {"/bin/sh", "-c", c.script};
        host::InteractivePreview h(o);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(refusal([&] { h.open("local", wav); }), c.expected) << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.script;
        EXPECT_EQ(h.token(), std::nullopt);
    }
}

}  // namespace
