// The hand-over of a verified portable package: staging the helper copy, the
// request with its one-time token, the shell's closed mark and the helper's
// run, which unpacks beside the old folder and never over it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <tuple>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/update_handoff.h"
#include "zav_desktop/updates.h"

#ifndef ZAV_UPDATE_TEST_DIR
#error "ZAV_UPDATE_TEST_DIR must name the test folder"
#endif

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A missing file reads as an empty string. Through read_json_file that becomes a parse exception,
// so an absent record fails the test instead of comparing as empty.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

json read_json_file(const fs::path& path) { return json::parse(read_file(path)); }

// Turns an UpdateError into "CODE message", so that one string comparison checks both. Other
// exceptions pass through and fail the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const UpdateError& error) {
        return error.code() + " " + error.what();
    }
    return "no failure";
}

// Lays out one temporary tree for each test: the running program under install/Corvane, its
// unpacked contents beside that, and a downloaded package under updates/downloads. options()
// describes a hand-over that is valid for this tree, and process() stands in for the helper's
// surroundings, recording waits and starts instead of performing them.
class Handoff : public ::testing::Test {
public:  // the case tables arrange the fixture's state
    Handoff() {
        fs::create_directories(dir_ / "install" / "Corvane");
        std::ofstream(program_, std::ios::binary) << "MZ the running program";
        // The running program is a one-file build: its unpacked contents
        // name the runtime archive it expanded.
        fs::create_directories(contents_);
        std::ofstream(contents_ / "desktop-bundle.json")
            << json({{"schema", "desktop-bundle/1"}, {"runtimeArchive", {{"schema", "zav-runtime-archive/1"}}}}).dump();
        // The package has to lie below the downloads folder:
        // PreparationRefusesWhatCannotBeHandedOver shows that the same bytes elsewhere are
        // refused.
        const fs::path folder = dir_ / "updates" / "downloads" / "0123456789abcdef0123456789abcdef";
        fs::create_directories(folder);
        package_ = folder / "Corvane-1.4.0-portable.zip";
        const int status = std::system(("/usr/bin/python3 " + std::string(ZAV_UPDATE_TEST_DIR) + "/make_zip.py good " +
                                        package_.string() + " ''").c_str());
        // Throwing in the constructor fails the test before its body runs, so no case goes on
        // without a package.
        if (status != 0) throw std::runtime_error("make_zip.py failed");
        const std::string bytes = read_file(package_);
        // Size and digest come from the same bytes and are what options() promises. A test that
        // changes the package must refresh them before it prepares another request.
        size_ = bytes.size();
        digest_ = zav_worker::sha256_hex(bytes);
    }

    // Returns a fresh value at each call, so a case can spoil one field without affecting the
    // next. The parent pid 4321 is the one the run_handoff calls must repeat.
    HandoffOptions options() {
        return {.update_root = dir_ / "updates", .package = package_, .kind = "portable", .size = size_, .sha256 = digest_,
                .version = "1.4.0", .current_version = "1.3.0", .program_exe = program_, .program_contents = contents_, .user_data = dir_ / "data",
                .parent_pid = 4321};
    }
    // own_exe is taken from the request, as if the staged copy itself were running. The two
    // callbacks capture the fixture, and 777 is the made-up pid that must turn up in the status
    // record. run_installer is left unset here; the installer test supplies its own.
    HelperProcess process(const HandoffRequest& handoff) {
        return {.update_root = dir_ / "updates",
                .user_data = dir_ / "data",
                .own_exe = handoff.request["helperExe"].get<std::string>(),
                .wait_parent = [this](std::int64_t pid, int ms) {
                    waited_.emplace_back(pid, ms);
                    return parent_ended_;
                },
                .start = [this](const fs::path& exe) {
                    started_.push_back(exe);
                    return std::int64_t{777};
                }};
    }
    // Lists whatever lies beside the old program folder. An empty result therefore means that
    // nothing was unpacked there.
    std::vector<fs::path> new_folders() {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir_ / "install")) {
            if (entry.path().filename() != "Corvane") out.push_back(entry.path());
        }
        return out;
    }

    // Must stay ahead of program_ and contents_: members are initialised in declaration order and
    // both paths are built from it.
    desktop_test::TempDir dir_;
    fs::path program_ = dir_ / "install" / "Corvane" / "Corvane.exe";
    fs::path contents_ = dir_ / "unpacked";
    fs::path package_;
    std::uint64_t size_ = 0;
    std::string digest_;
    // What the fake wait_parent answers; false plays a shell that has not ended when the wait is
    // over.
    bool parent_ended_ = true;
    std::vector<std::pair<std::int64_t, int>> waited_;
    std::vector<fs::path> started_;
};

TEST_F(Handoff, TheHelperUnpacksBesideTheOldFolderStartsTheNewProgramAndRunsOnlyOnce) {
    // This first request is spent on the run without a closed mark; the successful run further
    // down uses a second one with its own token and folder.
    const HandoffRequest handoff = prepare_handoff(options());
    const std::string token = handoff.token();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(handoff.folder().filename().string(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(read_json_file(handoff.path), json::parse(handoff.request.dump()));
    // The record begins as awaiting-close; a run then turns it into started or failed.
    EXPECT_EQ(read_json_file(handoff.folder() / "status.json"), json({{"state", "awaiting-close"}, {"version", "1.4.0"}}));
    const fs::path helper = handoff.request["helperExe"].get<std::string>();
    EXPECT_EQ(read_file(helper), read_file(program_));
    // The program has no runtime folder beside it, so the copy's listing holds the executable
    // alone, with the size and digest of the original.
    EXPECT_EQ(read_json_file(helper.parent_path() / HELPER_FILES),
              json({{"schema", "zav-update-helper/1"},
                    {"files", {{{"path", "Corvane.exe"}, {"size", fs::file_size(program_)},
                                {"sha256", zav_worker::sha256_hex(read_file(program_))}}}}}));

    // The helper started before the shell marked its close does nothing.
    EXPECT_EQ(run_handoff(handoff.path, token, 4321, process(handoff)), 1);
    // The refusal comes before the wait for the parent: waited_ later holds just the entry of the
    // second request.
    EXPECT_EQ(read_json_file(handoff.folder() / "status.json")["code"], "APPLY_CLOSE");
    EXPECT_TRUE(new_folders().empty());

    const HandoffRequest second = prepare_handoff(options());
    mark_closed(second);
    EXPECT_EQ(read_json_file(second.folder() / "closed.json"),
              json({{"schema", "zav-update-closed/1"}, {"token", second.token()}}));
    EXPECT_EQ(run_handoff(second.path, second.token(), 4321, process(second)), 0);
    EXPECT_EQ(waited_, (std::vector<std::pair<std::int64_t, int>>{{4321, PARENT_WAIT_MS}}));
    // The new folder's name joins the version and the first 8 characters of the request folder's
    // name, so a request folder starting with 89abcdef would give Corvane-1.4.0-89abcdef.
    const fs::path destination = dir_ / "install" / ("Corvane-1.4.0-" + second.folder().filename().string().substr(0, 8));
    EXPECT_EQ(new_folders(), std::vector<fs::path>{destination});
    ASSERT_EQ(started_.size(), 1u);
    // The archive carries its own Corvane folder, so the program ends up one level below the
    // destination.
    EXPECT_EQ(started_[0], destination / "Corvane" / "Corvane.exe");
    EXPECT_EQ(read_file(started_[0]).substr(0, 2), "MZ");
    // The pid is the one returned by the fake start callback, which shows that the record is
    // written after the new program was started.
    EXPECT_EQ(read_json_file(second.folder() / "status.json"),
              json({{"state", "started"}, {"version", "1.4.0"}, {"pid", 777}, {"message", HANDOFF_STARTED}}));
    // The old program, the package and the helper copy stay.
    EXPECT_EQ(read_file(program_), "MZ the running program");
    EXPECT_EQ(fs::file_size(package_), size_);
    EXPECT_TRUE(fs::exists(second.request["helperExe"].get<std::string>()));

    // The same token again: refused without touching the record or the disk.
    EXPECT_EQ(run_handoff(second.path, second.token(), 4321, process(second)), 1);
    EXPECT_EQ(read_json_file(second.folder() / "status.json")["state"], "started");
    EXPECT_EQ(started_.size(), 1u);
    // The counts still at one show that a used token is turned away before the helper waits or
    // starts anything.
    EXPECT_EQ(waited_.size(), 1u);
}

TEST_F(Handoff, AFailedRunIsRecordedAndChangesNothing) {
    struct Case {
        const char* name;
        // Runs after the request is prepared and marked closed. Token and pid are references
        // because they are arguments of the helper's run, so a case can make them disagree with
        // the stored request.
        std::function<void(Handoff&, HandoffRequest&, std::string& token, std::int64_t& pid)> arrange;
        std::string code;
    };
    // The case that alters the package has to come last: options() would still promise the old
    // digest, and preparing any further request would fail.
    const std::vector<Case> cases = {
        {"another token", [](Handoff&, HandoffRequest&, std::string& token, std::int64_t&) { token = std::string(32, 'e'); },
         "APPLY_METADATA 换版请求身份无效。"},
        {"another parent", [](Handoff&, HandoffRequest&, std::string&, std::int64_t& pid) { pid = 99; },
         "APPLY_PROCESS 原程序进程身份不匹配。"},
        {"the shell still runs", [](Handoff& t, HandoffRequest&, std::string&, std::int64_t&) { t.parent_ended_ = false; },
         "APPLY_PROCESS 原程序尚未退出，未运行更新。"},
        {"the helper copy changed", [](Handoff&, HandoffRequest& h, std::string&, std::int64_t&) {
             // One byte is appended, so the size check already catches it and the message speaks
             // of the size.
             std::ofstream(h.request["helperExe"].get<std::string>(), std::ios::app) << "x";
         }, "APPLY_HASH 更新包大小已变化。"},
        {"the package changed", [](Handoff& t, HandoffRequest&, std::string&, std::int64_t&) {
             // One byte is overwritten in place. The size still matches, so the change can be
             // found by the digest alone, and the message differs from the case before.
             std::fstream file(t.package_, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(10);
             file.put('\x7f');
         }, "APPLY_HASH 更新包摘要已变化。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case with a running shell leaves this false, so it is set again for each case.
        parent_ended_ = true;
        // Each case needs its own request, since a token serves for one run.
        HandoffRequest handoff = prepare_handoff(options());
        mark_closed(handoff);
        std::string token = handoff.token();
        std::int64_t pid = 4321;
        c.arrange(*this, handoff, token, pid);
        EXPECT_EQ(run_handoff(handoff.path, token, pid, process(handoff)), 1);
        const json status = read_json_file(handoff.folder() / "status.json");
        EXPECT_EQ(status["state"], "failed");
        EXPECT_EQ(status["code"].get<std::string>() + " " + status["message"].get<std::string>(), c.code);
        // Checked in each round without clearing: a folder or start left by one case would also
        // fail those after it.
        EXPECT_TRUE(new_folders().empty());
        EXPECT_TRUE(started_.empty());
    }
    // A request outside its place records nothing.
    digest_ = zav_worker::sha256_hex(read_file(package_));  // the last case changed the package
    // Preparing succeeds again because the digest was refreshed; the size did not change when the
    // byte was overwritten.
    const HandoffRequest handoff = prepare_handoff(options());
    fs::copy_file(handoff.path, dir_ / "request.json");
    EXPECT_EQ(run_handoff(dir_ / "request.json", handoff.token(), 4321, process(handoff)), 1);
    // A helper that trusted the path it was given would have put its record beside the copied
    // request, which is here.
    EXPECT_FALSE(fs::exists(dir_ / "status.json"));
}

TEST_F(Handoff, AnInstallerRunsSilentlyIntoTheProgramFolderWhichMustThenHoldTheNewRelease) {
    // This marker makes the copy an installed one. Without it, preparing with kind "installer" is
    // refused, as the preparation test shows.
    std::ofstream(program_.parent_path() / ".zav-installed.json") << R"({"schema":"zav-install/1","kind":"installer"})";
    const fs::path installer = package_.parent_path() / "Corvane-1.4.0-setup.exe";
    std::ofstream(installer, std::ios::binary) << "MZ an installer";
    const std::string bytes = read_file(installer);
    struct Case {
        const char* name;
        // What the fake installer returns: an exit code, or nothing when it did not end within the
        // time allowed.
        std::optional<int> status;
        // Whether the fake writes the new release. It is separate from the exit code because a 0
        // with nothing installed must still count as a failure.
        bool installs;
        std::string outcome;
    };
    // The last case installs: the earlier ones find the old folder as it was.
    const std::vector<Case> cases = {
        {"the installer fails", 1, false, "INSTALL_FAILED 安装未成功完成，下载包与用户数据保留。"},
        {"the installer does not end", std::nullopt, false,
         "INSTALL_TIMEOUT 安装等待超时，请检查安装进程；下载包与用户数据保留。"},
        {"the installer ends well but installs nothing", 0, false, "APPLY_FAILED 换版失败，原程序和更新包保留。"},
        {"the installer installs", 0, true, "started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the package fields change; the version stays 1.4.0, which is what the program
        // folder must hold after the installation.
        HandoffOptions installing = options();
        installing.package = installer;
        installing.kind = "installer";
        installing.size = bytes.size();
        installing.sha256 = zav_worker::sha256_hex(bytes);
        const HandoffRequest handoff = prepare_handoff(installing);
        mark_closed(handoff);
        std::vector<std::tuple<fs::path, std::vector<std::string>, fs::path, int>> runs;
        HelperProcess helper = process(handoff);
        // Stands in for the installer: it notes how it was called and, in the last case, replaces
        // the program in place. It captures locals of this round by reference, which works because
        // helper is used within the same round.
        helper.run_installer = [&](const fs::path& exe, const std::vector<std::string>& arguments, const fs::path& folder,
                                   int seconds) {
            runs.emplace_back(exe, arguments, folder, seconds);
            if (c.installs) {
                const std::string program = "MZ version 1.4.0";
                // The temporary stream is closed at the end of the statement, so the bytes are on
                // disk before the helper looks at them.
                std::ofstream(program_, std::ios::binary | std::ios::trunc) << program;
                // Size (16) and digest are computed from the string just written, so the release
                // record matches the executable beside it.
                std::ofstream(program_.parent_path() / "application.json")
                    << json({{"schema", "zav-desktop-release/1"}, {"version", "1.4.0"}, {"entry", "Corvane.exe"},
                             {"layout", "onefile/1"},
                             {"executable", {{"size", program.size()}, {"sha256", zav_worker::sha256_hex(program)}}}})
                           .dump();
            }
            return c.status;
        };
        EXPECT_EQ(run_handoff(handoff.path, handoff.token(), 4321, helper), c.outcome == "started" ? 0 : 1);
        const json status = read_json_file(handoff.folder() / "status.json");
        // A success has a state but no error to compare, so the outcome is either the word
        // "started" or the code and message joined.
        EXPECT_EQ(c.outcome == "started" ? status["state"].get<std::string>()
                                         : status["code"].get<std::string>() + " " + status["message"].get<std::string>(),
                  c.outcome);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(std::get<0>(runs[0]), installer);
        // The whole list is compared in order. /DIR names the existing program folder, so an
        // installer updates in place, while a portable package goes into a new folder beside it.
        EXPECT_EQ(std::get<1>(runs[0]), (std::vector<std::string>{"/CURRENTUSER", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/SP-",
                                                                  "/NORESTART", "/DIR=" + program_.parent_path().string()}));
        EXPECT_EQ(std::get<2>(runs[0]), installer.parent_path());
        EXPECT_EQ(std::get<3>(runs[0]), INSTALLER_SECONDS);
        // started_ is not cleared between cases: it must stay empty through the three failures and
        // hold one entry after the last.
        EXPECT_EQ(started_, c.installs ? std::vector<fs::path>{program_} : std::vector<fs::path>{});
        EXPECT_TRUE(new_folders().empty());
        // The download must survive every outcome, as the failure messages promise.
        EXPECT_EQ(read_file(installer), bytes);
    }
}

TEST_F(Handoff, TheHelperCopyTakesTheRuntimeFoldersItNeedsToStart) {
    // With this folder present the program counts as a folder build, and the helper copy has to
    // take parts of it along.
    const fs::path runtime = program_.parent_path() / "_internal";
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    };
    write(runtime / "desktop-bundle.json", "{}");
    write(runtime / "Qt6" / "Qt6Core.dll", "core");
    // Plugins are left out of the copy, but their folder is still expected there, empty.
    write(runtime / "Qt6" / "plugins" / "platforms" / "qwindows.dll", "not needed to start");
    write(runtime / "lib" / "codecs" / "deep" / "a.dll", "library");
    // The target is relative to lib and stays inside the runtime folder, so this link is allowed,
    // unlike the one added at the end.
    fs::create_symlink("codecs/deep/a.dll", runtime / "lib" / "alias.dll");
    write(runtime / "release" / "version.json", "{\"frontend_version\":\"1.3.0\"}");
    write(runtime / "frontend" / "dist" / "index.html", "the page is not the helper's");
    write(dir_ / "outside.dll", "outside");

    const fs::path helper = stage_helper(dir_ / "updates", program_);
    const fs::path folder = helper.parent_path();
    std::vector<std::string> listed;
    // Kept in a named variable: looping directly over a member of the temporary would leave the
    // loop with a dangling reference.
    const json listing = read_json_file(folder / HELPER_FILES);
    for (const json& file : listing["files"]) {
        listed.push_back(file["path"].get<std::string>());
        // Hashes the copied file, not the source, so the listing is proved to describe what was
        // really staged.
        EXPECT_EQ(file["sha256"], zav_worker::sha256_hex(read_file(folder / file["path"].get<std::string>())));
    }
    // The order counts too. Paths are sorted by byte value, which puts capitals before the
    // underscore and small letters: Qt6 comes before desktop-bundle.json. The plugin and the page
    // are absent.
    EXPECT_EQ(listed, (std::vector<std::string>{"Corvane.exe", "_internal/Qt6/Qt6Core.dll", "_internal/desktop-bundle.json",
                                                "_internal/lib/alias.dll", "_internal/lib/codecs/deep/a.dll",
                                                "_internal/release/version.json"}));
    // The copy holds the linked file's contents instead of the link, so it does not depend on a
    // target elsewhere.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder / "_internal" / "lib" / "alias.dll")));
    EXPECT_EQ(read_file(folder / "_internal" / "lib" / "alias.dll"), "library");
    EXPECT_TRUE(fs::is_directory(folder / "_internal" / "Qt6" / "plugins"));
    EXPECT_TRUE(fs::is_empty(folder / "_internal" / "Qt6" / "plugins"));

    // A library link that leaves the runtime folder is refused, not followed.
    fs::create_symlink(dir_ / "outside.dll", runtime / "lib" / "escape.dll");
    // Compares the code alone: "APPLY_PATH" is exactly the first 10 characters.
    EXPECT_EQ(failure([&] { stage_helper(dir_ / "updates", program_); }).substr(0, 10), "APPLY_PATH");
}

TEST_F(Handoff, AProgramWithoutARuntimeFolderMustProveItselfAOneFileBuild) {
    const std::string exe_bytes = read_file(program_);
    // Builds a release record with the true size of the executable; cases vary the layout and the
    // digest, so a refusal comes down to one of these.
    const auto release = [&](const std::string& layout, const std::string& sha256) {
        return json({{"schema", "zav-desktop-release/1"}, {"version", "1.3.0"}, {"entry", "Corvane.exe"}, {"layout", layout},
                     {"executable", {{"size", exe_bytes.size()}, {"sha256", sha256}}}});
    };
    // Two kinds of proof are tried, never both in one case: the descriptor in the running
    // program's unpacked contents, or the release record beside the executable.
    struct Case {
        const char* name;
        std::optional<json> unpacked;     // the running program's package descriptor, if it is the running one
        std::optional<json> application;  // application.json beside the program
        bool staged;
    };
    const std::vector<Case> cases = {
        {"the running program names its runtime archive",
         json({{"runtimeArchive", {{"schema", "zav-runtime-archive/1"}}}}), std::nullopt, true},
        {"the running program's descriptor names another archive schema",
         json({{"runtimeArchive", {{"schema", "zav-runtime-archive/2"}}}}), std::nullopt, false},
        {"the running program's descriptor has no runtime archive", json::object(), std::nullopt, false},
        {"a one-file release of its own version", std::nullopt, release("onefile/1", zav_worker::sha256_hex(exe_bytes)),
         true},
        {"a one-file release whose executable is another file", std::nullopt, release("onefile/1", std::string(64, 'a')),
         false},
        {"a folder release without its runtime folder", std::nullopt, release("onedir/1", zav_worker::sha256_hex(exe_bytes)),
         false},
        {"nothing proves it", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what earlier cases staged, so that the emptiness check after a refusal speaks for
        // this case.
        fs::remove_all(dir_ / "updates" / "helpers");
        // The fixture's constructor wrote a valid descriptor here, which would otherwise prove
        // every case. Removing a file that is not there is no error.
        fs::remove(contents_ / "desktop-bundle.json");
        fs::remove(program_.parent_path() / "application.json");
        if (c.unpacked) std::ofstream(contents_ / "desktop-bundle.json") << c.unpacked->dump();
        if (c.application) std::ofstream(program_.parent_path() / "application.json") << c.application->dump();
        // An empty path tells stage_helper that there are no unpacked contents to consult, which
        // leaves application.json as the possible proof.
        const fs::path running = c.unpacked ? contents_ : fs::path();
        if (c.staged) {
            EXPECT_EQ(read_file(stage_helper(dir_ / "updates", program_, {}, running)), exe_bytes);
        } else {
            EXPECT_EQ(failure([&] { stage_helper(dir_ / "updates", program_, {}, running); }),
                      "APPLY_LAYOUT 当前冻结程序缺少运行文件。");
            // A refusal may leave the helpers folder itself, but no started copy inside it.
            EXPECT_TRUE(!fs::exists(dir_ / "updates" / "helpers") || fs::is_empty(dir_ / "updates" / "helpers"));
        }
    }
}

TEST_F(Handoff, PreparationRefusesWhatCannotBeHandedOver) {
    struct Case {
        const char* name;
        // Spoils a single aspect of an otherwise valid hand-over, so the expected code belongs to
        // that aspect.
        std::function<void(HandoffOptions&)> change;
        std::string code;
    };
    // The checks differ in what they compare: 1.3.0 equals the running version, while 1.5.0 would
    // be an update but disagrees with the 1.4.0 inside the package. A probe that answers 0 has
    // failed, and one that answers nothing did not end.
    const std::vector<Case> cases = {
        {"the running version", [](HandoffOptions& o) { o.version = "1.3.0"; }, "APPLY_METADATA 更新版本或安装方式不匹配。"},
        {"an installer on a portable copy", [](HandoffOptions& o) { o.kind = "installer"; }, "APPLY_METADATA 更新版本或安装方式不匹配。"},
        {"another size", [](HandoffOptions& o) { o.size += 1; }, "APPLY_HASH 更新包大小已变化。"},
        {"a package outside the downloads", [this](HandoffOptions& o) {
             // The copy has the promised size and digest, so its place is the only thing wrong
             // with it.
             fs::copy_file(package_, dir_ / "elsewhere.zip");
             o.package = dir_ / "elsewhere.zip";
         }, "APPLY_PATH 更新文件位置无效。"},
        {"a manifest of another version", [](HandoffOptions& o) { o.version = "1.5.0"; },
         "APPLY_LAYOUT 更新包应用版本与发布清单不一致。"},
        {"a helper copy that fails its start probe", [](HandoffOptions& o) { o.probe = [](const fs::path&) { return 0; }; },
         "APPLY_BOOTSTRAP 更新辅助程序启动检查失败，当前程序保持打开。"},
        {"a helper copy that never ends", [](HandoffOptions& o) { o.probe = [](const fs::path&) { return std::nullopt; }; },
         "APPLY_BOOTSTRAP 更新辅助程序未能完成启动检查，当前程序保持打开。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandoffOptions changed = options();
        c.change(changed);
        EXPECT_EQ(failure([&] { prepare_handoff(changed); }), c.code);
    }
    // Requests are written below this folder, so its absence covers all the refused cases at once,
    // including those that got as far as the probe.
    EXPECT_FALSE(fs::exists(dir_ / "updates" / "apply")) << "no request was written";
    HandoffOptions probed = options();
    std::vector<fs::path> probes;
    // Answers 2, which preparation accepts as a passed start check, whereas 0 was refused above.
    probed.probe = [&](const fs::path& helper) {
        probes.push_back(helper);
        return 2;
    };
    const HandoffRequest handoff = prepare_handoff(probed);
    // The probe runs once and on the staged copy named in the request, not on the running program.
    EXPECT_EQ(probes, std::vector<fs::path>{handoff.request["helperExe"].get<std::string>()});
    EXPECT_EQ(helper_main({handoff.path.string(), handoff.token(), "12"}), 2);  // no hand-over on this platform
}

}  // namespace
}  // namespace zav_desktop
