// The macOS child layer's platform-free parts: its tables and receipt
// logic, and the process-group runner and file-protocol child run here for
// real.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "native/native_fixture.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/admission.h"
#include "zav_worker/native/darwin.h"
#include "zav_contracts/sha256.h"

namespace {

using namespace zav_worker;
using namespace zav_worker::native;
using native_test::TempDir;
using native_test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the macOS child layer's logic without a Mac: command tables, the receipt check against
// files on disk, and children in their own process groups. run_process_group blocks until its
// child ends, throws the reason for a failure and fills `evidence` either way, while an
// OwnedProcess is polled by its caller and must then be closed. The helper below turns an expected
// exception into its text; an exception of another type passes through and fails the test.
template <class Error>
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    // Differs from the expected reasons, so an action that fails to throw fails the comparison.
    return "no failure";
}

TEST(DarwinTablesTest, CommandsFileChildrenAndLimits) {
    EXPECT_EQ(darwin_command("acoustic", "/r.json", "/Apps/zav"),
              (std::vector<std::string>{"/Apps/zav", "--darwin-child", "acoustic", "/r.json"}));
    EXPECT_EQ(failure_of<std::invalid_argument>([] { darwin_command("papers", "/r", "/zav"); }),
              UNSUPPORTED_MACOS_ENTRY);
    // The samples fit dropping the fraction and adding three: 0.5 gives 0 + 3 and 20.9 gives 20 +
    // 3.
    EXPECT_EQ(darwin_child_cpu_seconds(0.5), 3);
    EXPECT_EQ(darwin_child_cpu_seconds(20.9), 23);
    // A file child can be named by script path, by `-m` module or by `--zav-worker` module. All
    // three forms come down to an entry name and the last argument.
    EXPECT_EQ(darwin_file_child({"/py", "-I", "-B", "/src/m05_child.py", "/req"}),
              (std::pair<std::string, std::string>{"lip", "/req"}));
    EXPECT_EQ(darwin_file_child({"/py", "-B", "-m", "zav_worker.acoustic_stream_child", "/w"}),
              (std::pair<std::string, std::string>{"acoustic_stream", "/w"}));
    EXPECT_EQ(darwin_file_child({"/zav", "--zav-worker", "zav_worker.parameter_bundle_child", "/w"}),
              (std::pair<std::string, std::string>{"parameter_bundle", "/w"}));
    EXPECT_THROW(darwin_file_child({"/zav", "--zav-worker", "zav_worker.science_child", "/w"}), std::invalid_argument);
    // Columns are pid, group, user and state; group 7 and user 501 are wanted. 11 is a zombie, 12
    // has another user, 13 another group and 14 no state, which leaves 10 and 15.
    EXPECT_EQ(parse_ps_members("  10  7 501 S\n  11  7 501 Z+\n 12 7 0 S\n 13 8 501 R\n14 7 501\n 15 7 501 R+\n", 7, 501),
              (std::vector<pid_t>{10, 15}));
    EXPECT_FALSE(darwin_capability("acoustic_analysis"));
    // Even a harmless command is refused here, because the macOS runtime itself is absent.
    EXPECT_EQ(failure_of<io::FormatError>([] { darwin_run_bounded({"/bin/true"}, {}, "/", {}); }),
              MACOS_RUNTIME_UNAVAILABLE);
}

TEST(DarwinReceiptTest, SourcesMustBeInsideAndMatch) {
    TempDir dir;
    fs::create_directories(dir / "bundle/resources");
    write_file(dir / "bundle/resources/a.txt", "alpha");
    write_file(dir / "outside.txt", "beta");
    // Resolved first, because the temporary folder's own path may contain links and the check is
    // about where files really lie.
    const fs::path root = fs::canonical(dir / "bundle");
    const std::map<std::string, std::string> versions{{"zav", "1.0"}};
    // The valid receipt that each edit below starts from, so a refusal can be put down to that one
    // edit.
    const json good{{"schema", "zav-macos-validation/1"},
                    {"versions", {{"zav", "1.0"}}},
                    {"source_sha256", {{"resources/a.txt", sha256_hex("alpha")}}},
                    {"operations", {{"acoustic_analysis", true}}}};
    EXPECT_TRUE(darwin_receipt_valid(good, root, {root}, versions));
    // Versions must match exactly, so an extra entry is refused like a wrong one. The two outside
    // entries carry the correct digest of their file, which leaves its place as the only ground
    // for refusal.
    const std::vector<std::function<void(json&)>> spoil{
        [](json& r) { r["schema"] = "zav-macos-validation/2"; },
        [](json& r) { r["versions"]["zav"] = "0.9"; },
        [](json& r) { r["versions"]["extra"] = "1"; },
        [](json& r) { r["source_sha256"] = json::object(); },
        [](json& r) { r["source_sha256"]["resources/a.txt"] = sha256_hex("other"); },
        [](json& r) { r["source_sha256"]["../outside.txt"] = sha256_hex("beta"); },
        [&](json& r) { r["source_sha256"][(dir / "outside.txt").string()] = sha256_hex("beta"); },
        [](json& r) { r["source_sha256"]["resources/missing.txt"] = sha256_hex(""); },
    };
    for (const auto& edit : spoil) {
        json receipt = good;
        edit(receipt);
        EXPECT_FALSE(darwin_receipt_valid(receipt, root, {root}, versions)) << receipt.dump();
    }
    // A link leading out of the allowed folders.
    fs::create_symlink(dir / "outside.txt", dir / "bundle/resources/link.txt");
    json linked = good;
    // The name lies inside the bundle and the digest is right; only the link's target is outside.
    linked["source_sha256"]["resources/link.txt"] = sha256_hex("beta");
    EXPECT_FALSE(darwin_receipt_valid(linked, root, {root}, versions));
}

TEST(ProcessGroupRunTest, GrandchildMemoryCountsAndTheGroupIsStopped) {
    TempDir dir;
    json evidence;
    std::string out;
    // The shell needs little memory itself. The 300 MB buffer belongs to a `dd` two levels below
    // it, so the limit is passed only if the whole group is counted.
    const io::Limits limits({.process_bytes = std::int64_t{100'000'000}, .timeout_seconds = 20.0});
    EXPECT_EQ(failure_of<io::LimitError>([&] {
                  run_process_group({"/bin/sh", "-c", "echo $ZAV_MACOS_CHILD_CPU; sh -c 'dd if=/dev/zero of=/dev/null bs=300M count=1; sleep 30' & sleep 30"},
                                    {}, dir.path(), limits,
                                    {.evidence = &evidence, .on_chunk = [&](std::string_view p) { out.append(p); }});
              }),
              "native_memory_exceeded");
    // The child's CPU allowance, derived from the 20-second timeout: 20 + 3.
    EXPECT_EQ(out, "23\n");
    EXPECT_GT(evidence["memory_peak_bytes"].get<std::int64_t>(), 100'000'000);
    EXPECT_EQ(evidence["cleaned"], true);
    EXPECT_EQ(evidence["memory_enforcement"], DARWIN_MEMORY_ENFORCEMENT);
    EXPECT_TRUE(group_members(evidence["main_pid"].get<pid_t>()).empty());
    // The plain case with default limits: the payload goes in and comes back, and nothing is
    // thrown.
    EXPECT_EQ(run_process_group({"/bin/cat"}, "round trip", dir.path(), {}), "round trip");
}

TEST(ProcessGroupRunTest, AChildIgnoringTermIsKilledAfterTwoSeconds) {
    TempDir dir;
    json evidence;
    const auto start = std::chrono::steady_clock::now();
    // An ignored signal stays ignored in programs the shell starts, so `sleep` does not react to
    // TERM either and the group has to be killed.
    EXPECT_EQ(failure_of<io::LimitError>([&] {
                  run_process_group({"/bin/sh", "-c", "trap '' TERM; sleep 30 & wait"}, {}, dir.path(),
                                    io::Limits({.timeout_seconds = 0.3}), {.evidence = &evidence});
              }),
              "native_timeout");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The timeout of 0.3 seconds plus two seconds of grace gives about 2.3. The lower bound shows
    // that the grace was given, the upper one that nobody waited for the 30-second sleep.
    EXPECT_GT(took, 2.0);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(evidence["cleaned"], true);
}

TEST(OwnedProcessTest, FileChildPollsAndCloses) {
    TempDir dir;
    // A session of its own gives the child its own process group, which can be ended without
    // touching the test.
    SpawnSpec spec{.argv = {"/bin/sh", "-c", "echo done > out.txt"}, .cwd = dir.path().string(), .new_session = true};
    OwnedProcess quick(spec, 100'000'000);
    std::optional<int> code;
    // poll gives no value while the child runs. At 10 ms a round this waits about two seconds
    // before the check below fails.
    for (int i = 0; i < 200 && !code; ++i) {
        code = quick.poll();
        if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(native_test::read_file(dir / "out.txt"), "done\n");
    // Closed even though the child has already ended; the cleanup result is read after that.
    quick.close();
    EXPECT_TRUE(quick.group_cleaned());

    // The tail holds its last 200 MB for as long as it runs, so a sample taken late on a busy machine
    // still sees it (a dd's buffer lives only for the moment of its copy).
    spec.argv = {"/bin/sh", "-c", "cat /dev/zero | tail -c 200000000"};
    OwnedProcess hungry(spec, 50'000'000);
    std::string failure = "no failure";
    // The limit is enforced from within poll, so the loop has to keep calling it until a sample
    // finds too much memory.
    for (int i = 0; i < 300 && failure == "no failure"; ++i) {
        failure = failure_of<io::LimitError>([&] { hungry.poll(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(failure, "native_memory_exceeded");
    // Noted before close, so that the process can be looked up afterwards and found gone.
    const pid_t pid = hungry.pid();
    hungry.close();
    EXPECT_TRUE(hungry.group_cleaned());
    EXPECT_FALSE(process_identity(pid).has_value());
    // This constructor takes a command line and accepts only known file children, so it throws
    // before there is anything to close.
    EXPECT_THROW(OwnedProcess({"/zav", "--zav-worker", "zav_worker.science_child", "/r"}, dir.path(), 1, "/zav"),
                 std::invalid_argument);
}

}  // namespace
