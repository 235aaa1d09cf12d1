// A package built by scripts/make-package.sh, started through its launcher:
// the first start builds the start-up cache and expands the runtime archive,
// the next reuse both, a moved package still starts, a damaged file is
// repaired only when nothing else runs from the cache, and a pending clear
// refuses every start.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/startup_cache.h"

#include <fcntl.h>
#include <zlib.h>

#include "zav_worker/io/base64.h"

namespace fs = std::filesystem;
using desktop_test::Finished;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

class PackagedLaunch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        package_ = new TempDir();
        const auto built = run_program({"/usr/bin/bash", ZAV_SOURCE_DIR "/scripts/make-package.sh", ZAV_BINARY_DIR,
                                        (package_->path() / "pkg").string()},
                                       {{"XZ_OPT", "-1"}});
        ASSERT_EQ(built.status, 0) << built.errors << built.output;
    }
    static void TearDownTestSuite() {
        delete package_;
        package_ = nullptr;
    }

    void SetUp() override {
        fs::copy(package_->path() / "pkg", temp_ / "pkg", fs::copy_options::recursive);
        write_file(temp_ / "pkg" / ".zav-installed.json", R"({"schema":"zav-install/1","kind":"installer"})");
        fs::create_directories(temp_ / "runtime");
    }

    Finished launch(const fs::path& folder, const std::vector<std::string>& arguments = {"--version"}) {
        std::vector<std::string> argv = {(folder / "Corvane").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_program(argv, {{"XDG_DATA_HOME", (temp_ / "data").string()},
                                  {"XDG_RUNTIME_DIR", (temp_ / "runtime").string()},
                                  {"ZAV_CACHE_DIRECTORY", std::nullopt},
                                  {"ZAV_CACHE_MODE", std::nullopt},
                                  {"ZAV_OWNED_BOOTSTRAP_LOG", std::nullopt},
                                  {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"QT_QPA_PLATFORM", std::nullopt}});
    }
    fs::path cache() const { return temp_ / "data" / "Corvane" / "v3" / "startup-cache"; }
    nlohmann::json last_launch() const { return zav_worker::read_json(read_file(cache() / "last-launch.json")); }
    static std::vector<std::string> stages(const std::string& errors) {
        std::vector<std::string> found;
        std::size_t at = 0;
        while ((at = errors.find("startup_stage stage=", at)) != std::string::npos) {
            at += 20;
            found.push_back(errors.substr(at, errors.find('\n', at) - at));
        }
        return found;
    }

    static TempDir* package_;
    TempDir temp_;
};

TempDir* PackagedLaunch::package_ = nullptr;

TEST_F(PackagedLaunch, FirstStartBuildsTheNextReusesAndAMovedPackageStillStarts) {
    const auto first = launch(temp_ / "pkg");
    ASSERT_EQ(first.status, 0) << first.errors;
    EXPECT_EQ(first.output, run_program({ZAV_BINARY_DIR "/zav", "--version"}).output)
        << "the program ran from the cache with the launch's arguments";
    EXPECT_NE(first.errors.find("startup_card shown=true"), std::string::npos) << first.errors;
    EXPECT_EQ(stages(first.errors), (std::vector<std::string>{"science", "verify-science", "host", "verify-host",
                                                              "apps", "verify-apps", "loading"}));
    auto report = last_launch();
    EXPECT_EQ(report["prepared"], nlohmann::json({"science", "host", "apps"}));
    for (const std::string name : {"science", "host", "apps"}) {
        int folders = 0;
        for (const auto& entry : fs::directory_iterator(cache() / name)) {
            ++folders;
            EXPECT_TRUE(lower_hex(entry.path().filename().string(), 32));
            EXPECT_TRUE(fs::is_regular_file(entry.path() / "ready.json"));
        }
        EXPECT_EQ(folders, 1) << name;
    }
    EXPECT_GT(report["hostAttachment"]["linked"].get<int>(), 0);

    // The program's first start expanded the package's runtime archive (the
    // face tracker's face-mesh package) beside its files, every file with
    // its recorded bytes, and marked it done.
    const fs::path bundle = fs::directory_iterator(cache() / "apps")->path() / "_internal";
    const auto descriptor = zav_worker::read_json(read_file(bundle / "desktop-bundle.json"));
    ASSERT_TRUE(descriptor.contains("runtimeArchive")) << descriptor.dump();
    const fs::path marker = bundle / "runtimes" / ".zav-runtime-complete.json";
    EXPECT_EQ(zav_worker::read_json(read_file(marker)),
              nlohmann::json({{"schema", "zav-runtime-ready/1"}, {"archiveSha256", descriptor["runtimeArchive"]["sha256"]}}));
    const auto manifest = zav_worker::read_json(read_file(bundle / "runtime-files.json"));
    EXPECT_EQ(manifest["files"].size(), descriptor["runtimeArchive"]["files"].get<std::size_t>());
    for (const auto& [name, record] : manifest["files"].items()) {
        EXPECT_EQ(zav_worker::sha256_hex(read_file(bundle / name)), record["sha256"]) << name;
    }
    EXPECT_EQ(read_file(bundle / "runtimes/m05/face-mesh/face-mesh-lock.json"),
              read_file(ZAV_BINARY_DIR "/face-mesh/face-mesh-lock.json"));
    EXPECT_TRUE(fs::is_empty(bundle / ".zav-runtime-expanding"));
    const auto expanded_at = fs::last_write_time(marker);

    const auto second = launch(temp_ / "pkg");
    ASSERT_EQ(second.status, 0) << second.errors;
    // A warm start builds nothing. Its card stays away unless checking the
    // cache takes longer than the card's one-second delay (as on a loaded
    // machine), and then it shows checking only.
    for (const std::string& stage : stages(second.errors)) {
        EXPECT_TRUE(stage == "checking" || stage.starts_with("verify-") || stage == "waiting" || stage == "loading") << stage;
    }
    report = last_launch();
    EXPECT_EQ(report["reused"], nlohmann::json({"science", "host", "apps"}));
    EXPECT_FALSE(report.contains("scienceAttachment"));

    fs::rename(temp_ / "pkg", temp_ / "moved");
    const auto moved = launch(temp_ / "moved");
    EXPECT_EQ(moved.status, 0) << moved.errors;
    EXPECT_EQ(last_launch()["reused"], nlohmann::json({"science", "host", "apps"}));
    EXPECT_EQ(fs::last_write_time(marker), expanded_at) << "later starts return on the marker";
}

// Starts the package's window (offscreen), waits for the launcher to see the
// ready event, and ends the whole launch. Answers the launcher's error stream.
std::string window_launch(const fs::path& folder, const fs::path& temp) {
    const fs::path errors = temp / ("launch-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (temp / "runtime").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (temp / "xdg-cache").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZAV_CACHE_DIRECTORY", "ZAV_CACHE_MODE",
                                 "ZAV_OWNED_BOOTSTRAP_LOG", "ZAV_STARTUP_READY_EVENT"}) {
            ::unsetenv(name);
        }
        const std::string program = (folder / "Corvane").string();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        text = read_file(errors);
        if (text.find("startup_card closed") != std::string::npos ||
            (text.find("startup_ready") != std::string::npos && text.find("startup_card") == std::string::npos)) {
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return read_file(errors);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return text;
}

// A 256 x 256 PNG of one opaque colour, written with zlib.
std::string solid_png(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    const auto chunk = [&be32](std::string& out, const char* type, const std::string& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string body = std::string(type, 4) + data;
        out += body;
        be32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    };
    std::string raw;
    for (int y = 0; y < 256; ++y) {
        raw.push_back(0);
        for (int x = 0; x < 256; ++x) raw += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), '\xff'};
    }
    uLongf size = ::compressBound(raw.size());
    std::string packed(size, '\0');
    ::compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
    packed.resize(size);
    std::string header;
    be32(header, 256);
    be32(header, 256);
    header += std::string("\x08\x06\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

TEST_F(PackagedLaunch, TheWindowSignalsTheReadyEventAndAWarmStartNeverShowsTheCard) {
    // The user's custom icon colours the card: a red icon gives a red accent.
    const std::string red = solid_png(0xFF, 0, 0);
    const std::string id = "custom-" + zav_worker::sha256_hex(red);
    const nlohmann::json preferences = {
        {"version", 1},
        {"selected", id},
        {"custom",
         {{{"id", id},
           {"name", "red.png"},
           {"dataUrl", "data:image/png;base64," + zav_worker::io::base64_encode(
                                                     {reinterpret_cast<const std::uint8_t*>(red.data()), red.size()})}}}}};
    fs::create_directories(temp_ / "data" / "Corvane" / "v3" / "icons");
    write_file(temp_ / "data" / "Corvane" / "v3" / "icons" / "preferences.json", preferences.dump());
    const std::string first = window_launch(temp_ / "pkg", temp_.path());
    EXPECT_NE(first.find("startup_card icon=" + id + " accent=7A2525"), std::string::npos) << first;
    EXPECT_NE(first.find("startup_ready seconds="), std::string::npos) << first;
    EXPECT_NE(first.find("startup_card shown=true"), std::string::npos) << first;
    EXPECT_NE(first.find("startup_card closed=true"), std::string::npos) << first;
    const std::string second = window_launch(temp_ / "pkg", temp_.path());
    const auto ready = second.find("startup_ready seconds=");
    ASSERT_NE(ready, std::string::npos) << second;
    // A warm start builds and repairs nothing, so the card stays hidden. On a
    // loaded machine it may still come up, but only to say that checking the
    // cache or loading the window is slow (the window after eight seconds).
    const double seconds = std::stod(second.substr(ready + std::string("startup_ready seconds=").size()));
    std::size_t at = 0;
    while ((at = second.find("startup_stage stage=", at)) != std::string::npos) {
        at += std::string("startup_stage stage=").size();
        const std::string stage = second.substr(at, second.find('\n', at) - at);
        const bool quiet = stage == "checking" || stage == "waiting" || stage.starts_with("verify-") ||
                           (stage == "slow-loading" && seconds >= 8.0);
        EXPECT_TRUE(quiet) << stage << "\n" << second;
    }
    EXPECT_EQ(last_launch()["reused"], nlohmann::json({"science", "host", "apps"}));
    // Nothing holds the cache once the launch has ended.
    auto scope = maintenance(cache());
    EXPECT_EQ(active_leases(cache()), 0);
}

TEST_F(PackagedLaunch, ADamagedFileIsRepairedUnlessAnotherProcessRunsFromTheCache) {
    ASSERT_EQ(launch(temp_ / "pkg").status, 0);
    fs::path damaged;
    for (const auto& entry : fs::recursive_directory_iterator(cache() / "science")) {
        if (entry.is_regular_file() && entry.path().extension() == ".sql") {
            damaged = entry.path();
            break;
        }
    }
    ASSERT_FALSE(damaged.empty());
    const std::string original = read_file(damaged);
    std::string flipped = original;
    flipped[flipped.size() / 2] ^= 0x01;
    write_file(damaged, flipped);

    {
        FileLock other = [&] {
            auto scope = maintenance(cache());
            return lease(scope.root());
        }();
        const auto refused = launch(temp_ / "pkg");
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.errors.find(std::string(VERIFICATION_FAILED)), std::string::npos) << refused.errors;
        EXPECT_EQ(read_file(damaged), flipped) << "nothing changes while another process holds the cache";
    }
    const auto repaired = launch(temp_ / "pkg");
    ASSERT_EQ(repaired.status, 0) << repaired.errors;
    const auto seen = stages(repaired.errors);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "repair"), seen.end()) << repaired.errors;
    EXPECT_EQ(zav_worker::sha256_hex(read_file(damaged)), zav_worker::sha256_hex(original));
}

TEST_F(PackagedLaunch, APendingClearRefusesStartsUntilTheCacheIsCleared) {
    ASSERT_EQ(launch(temp_ / "pkg").status, 0);
    request_clear(cache());
    const auto refused = launch(temp_ / "pkg");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errors.find(std::string(CLEANUP_PENDING)), std::string::npos) << refused.errors;
    EXPECT_TRUE(clear_if_idle(cache(), {.requested_only = true}).complete);
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_EQ(launch(temp_ / "pkg").status, 0);
    EXPECT_EQ(last_launch()["prepared"], nlohmann::json({"science", "host", "apps"}));
}

// The distribution check in the package just made, as a user starts it
// through the launcher: every step before the window passes (the package's
// files against the launcher's records, the face tracker, the eleven jobs
// with their read-back, the aligner's absence), the window opens every
// module's manual chapter from its page and returns, and the recording
// sub-check runs the packaged executable's denoise child and stops at the
// IPA chart page this front end lacks. The report names the step,
// the entry's guard writes startup-error.log, the exit status is 1.
TEST_F(PackagedLaunch, TheDistributionCheckRunsEveryStepBeforeTheWindowAndNamesTheMissingPage) {
    const fs::path out = temp_ / "distribution";
    auto environment = std::map<std::string, std::optional<std::string>>{
        {"XDG_DATA_HOME", (temp_ / "data").string()}, {"XDG_RUNTIME_DIR", (temp_ / "runtime").string()},
        {"ZAV_CACHE_DIRECTORY", std::nullopt}, {"ZAV_CACHE_MODE", std::nullopt}, {"ZAV_OWNED_BOOTSTRAP_LOG", std::nullopt},
        {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"}, {"ZAV_M11_COMPONENT_ROOT", std::nullopt},
        {"ZAV_FACE_MESH", std::nullopt}};
    ::chmod((temp_ / "runtime").c_str(), 0700);
    const auto run = run_program({(temp_ / "pkg" / "Corvane").string(), "--verify-distribution", out.string()}, environment);
    EXPECT_EQ(run.status, 1) << run.errors;
    const auto report = zav_worker::read_json(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "M17 IPA chart page is not in this front end") << report.dump(1).substr(0, 3000);
    EXPECT_EQ(report["checks"], nlohmann::json({"All pinned scientific runtimes resolve inside the relocated package",
                                                "Every restored host file matches original bytes; shared paths checked by file identity",
                                                "Relocated MediaPipe FaceMesh graph initialization, no camera or video processing",
                                                "Every science job ran through the local service and read back with its SHA-256",
                                                "MFA environment and models are excluded as requested",
                                                "All current module manual entries resolve to their own in-app chapter and return to the originating module",
                                                "Native vocal tract engine initialized from the bundled model"}));
    // The denoise child: the packaged program started anew, and it ended well.
    // The face tracker the program ran is the one its runtime archive
    // expanded inside the package.
    EXPECT_EQ(report["face_tracker"]["face_mesh"]["folder"], report["bundle"].get<std::string>() + "/runtimes/m05/face-mesh")
        << report["face_tracker"].dump();
    EXPECT_EQ(report["face_tracker"]["face_mesh"]["model_hashes"].size(), 8U);
    EXPECT_FALSE(report.contains("scientific_probes"));
    EXPECT_EQ(report["m16_frozen_spawn"]["frozen"], true) << report["m16_frozen_spawn"].dump();
    EXPECT_EQ(report["m16_frozen_spawn"]["exitcode"], 0);
    EXPECT_EQ(report["m16_export_readback"]["float32_exact"], true);
    // The package's manual: every chapter with a module, opened and left.
    const auto project = zav_worker::read_json(read_file(report["bundle"].get<std::string>() + "/frontend/dist/manual/project.json"));
    ASSERT_EQ(report["pages"].size(), project["chapters"].size()) << report["pages"].dump();
    for (std::size_t i = 0; i < report["pages"].size(); ++i) {
        const auto& page = report["pages"][i];
        EXPECT_EQ(page["chapter"], project["chapters"][i]["id"]);
        EXPECT_EQ(page["returned"], true);
        EXPECT_GE(page["h2"].get<int>(), 3) << page.dump();
    }
    // The program ran from the cache, on the files the launcher recorded,
    // every one the cache's own file.
    EXPECT_TRUE(report["bundle"].get<std::string>().starts_with(cache().string())) << report["bundle"];
    const auto& shared = report["shared_dependencies"];
    EXPECT_GT(shared["files"].get<int>(), 100);
    EXPECT_EQ(shared["linked"], shared["files"]);
    EXPECT_EQ(shared["copied"], 0);
    std::vector<std::string> modules;
    for (const auto& task : report["tasks"]) {
        modules.push_back(task["module"]);
        EXPECT_FALSE(task["files"].empty()) << task.dump();
    }
    EXPECT_EQ(modules, (std::vector<std::string>{"batches", "m08", "m07", "m07", "m06", "lpc", "egg", "spec2wav", "spec2wav",
                                                 "m14", "m14"}));
    EXPECT_NE(run.output.find("Frozen task passed: m14\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(R"({"report":")" + (out / "report.json").string() + R"(","success":false})"), std::string::npos)
        << run.output;
    EXPECT_NE(read_file(out / "startup-error.log").find("M17 IPA chart page is not in this front end"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(out / "state" / "jobs.sqlite3"));

    // The same folder again: refused before anything runs.
    const auto again = run_program({(temp_ / "pkg" / "Corvane").string(), "--verify-distribution", out.string()}, environment);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.errors.find("Output folder already exists"), std::string::npos) << again.errors;

    // One changed byte in a host file the program runs on (its own copy, no
    // longer the cache's file): the check names it and goes no further.
    const fs::path bundle = report["bundle"].get<std::string>();
    const fs::path styles = bundle / "frontend/dist/styles.css";
    std::string bytes = read_file(styles);
    bytes.back() = bytes.back() == ' ' ? '\n' : ' ';
    fs::remove(styles);
    write_file(styles, bytes);
    environment["ZAV_DISTRIBUTION_EXE"] = (temp_ / "pkg" / "Corvane").string();
    const fs::path changed = temp_ / "changed";
    const auto named = run_program({(bundle.parent_path() / "Corvane").string(), "--verify-distribution", changed.string()},
                                   environment);
    EXPECT_EQ(named.status, 1);
    const auto failed = zav_worker::read_json(read_file(changed / "report.json"));
    EXPECT_EQ(failed["error"], "Package file does not match its recorded bytes: frontend/dist/styles.css");
    EXPECT_EQ(failed["checks"], nlohmann::json({"All pinned scientific runtimes resolve inside the relocated package"}));
    EXPECT_TRUE(failed["tasks"].empty());
}

}  // namespace
}  // namespace zav_desktop
