// The Linux runtime profile: verification of every listed file, the digest
// caches in memory and across processes, the fixed entries and the
// bootstrap inside a real child.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "native/native_fixture.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/native/digest_cache.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_contracts/sha256.h"

namespace {

using namespace zav_worker;
using namespace zav_worker::native;
using native_test::read_file;
using native_test::ScopedEnv;
using native_test::TempDir;
using native_test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// Each test starts from a profile that loads: two hashed files, an existing cache folder, and
// environment variables naming the profile and the runtime folder. A test changes the `profile`
// member first and then calls write_profile(), because load_profile reads the file and not the
// member.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The digest cache belongs to the process and outlives a test. Clearing it also restarts
        // the hashed() count, so the exact counts expected below do not depend on which tests ran
        // before.
        process_digest_cache().clear();
        fs::create_directories(dir / "cache");
        fs::create_directories(dir / "runtime");
        ::chmod((dir / "runtime").c_str(), 0700);
        write_file(dir / "data.bin", "aaaa");
        // The keys of "hashes" are absolute paths. The interpreter must be listed there as well as
        // named under "interpreter"; RefusedProfilesNameTheirCode erases that key and expects a
        // refusal.
        profile = {{"schema", "p11-runtime/1"},
                   {"interpreter", interpreter},
                   {"cache", (dir / "cache").string()},
                   {"sys_paths", json::array()},
                   {"hashes", {{interpreter, test_support::run_digest(interpreter)}, {(dir / "data.bin").string(), sha256_hex("aaaa")}}},
                   {"versions", {{"zav", "0.1.0"}}}};
        write_profile();
    }
    // Read in blocks: the executable is large, and a byte-wise read is slow
    // under the sanitizers.
    static std::string digest_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        Sha256 sha;
        std::vector<char> block(1 << 20);
        // The last block is usually short, which makes read() fail although bytes arrived. Testing
        // gcount() as well keeps that tail in the digest; the next read yields 0 bytes and ends
        // the loop.
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            sha.update(block.data(), static_cast<std::size_t>(in.gcount()));
        }
        return sha.hex();
    }
    void write_profile() { write_file(path, profile.dump()); }
    // Turns the outcome of a load into a string, so a success shows up as "loaded" in a failed
    // comparison. An exception other than FormatError passes through and fails the test.
    std::string refusal(const std::optional<fs::path>& chosen) {
        try {
            load_profile(chosen, dir / "runtime");
            return "loaded";
        } catch (const io::FormatError& e) {
            return e.what();
        }
    }

    // Declared first because the members below build their paths from it in their initializers,
    // and so destroyed after them.
    TempDir dir;
    std::string interpreter = fs::canonical(test_support::zav_binary()).string();
    fs::path path = dir / "profile.json";
    json profile;
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
    ScopedEnv variable{"ZAV_LINUX_RUNTIME_PROFILE", path.string()};
    ScopedEnv resource{"ZAV_RESOURCE_PROFILE", "desktop-local"};
};

TEST_F(ProfileTest, AVerifiedProfileCarriesTheDigestOfItsBytes) {
    // With no path given, the profile comes from ZAV_LINUX_RUNTIME_PROFILE, which the fixture has
    // set.
    const RuntimeProfile loaded = load_profile(std::nullopt, dir / "runtime");
    EXPECT_EQ(loaded.path, path);
    EXPECT_EQ(loaded.sha256, sha256_hex(read_file(path)));
    EXPECT_EQ(loaded.profile["interpreter"], interpreter);
    // One digest for the interpreter and one for data.bin.
    EXPECT_EQ(process_digest_cache().hashed(), 2u);
    load_profile(std::nullopt, dir / "runtime");
    EXPECT_EQ(process_digest_cache().hashed(), 2u);  // unchanged signatures are not read again
}

TEST_F(ProfileTest, RefusedProfilesNameTheirCode) {
    EXPECT_EQ(refusal(fs::path("profile.json")), "linux_runtime_unavailable");
    EXPECT_EQ(refusal(dir / "missing.json"), "linux_runtime_unavailable");
    {
        ScopedEnv unset{"ZAV_LINUX_RUNTIME_PROFILE", std::nullopt};
        EXPECT_EQ(refusal(std::nullopt), "linux_runtime_unavailable");
    }
    // 131'073 bytes is 128 KiB plus one. The content would not parse either, but that gives
    // "linux_runtime_mismatch" as in the next check, so the code here shows that the size is what
    // was refused.
    write_file(path, std::string(131'073, ' '));
    EXPECT_EQ(refusal(path), "linux_runtime_unavailable");
    write_file(path, "{not json");
    EXPECT_EQ(refusal(path), "linux_runtime_mismatch");
    fs::remove(path);
    fs::create_symlink(dir / "elsewhere.json", path);
    EXPECT_EQ(refusal(path), "linux_runtime_unavailable");
    // The link has to go before the cases below write their profiles under the same name.
    fs::remove(path);

    const json good = profile;
    // Each case makes one edit to the good profile, so the refusal can be put down to that edit. A
    // missing cache folder counts as unavailable, while a missing sys_paths folder counts as a
    // mismatch.
    const std::vector<std::pair<std::function<void(json&)>, std::string>> cases{
        {[](json& p) { p["schema"] = "p11-runtime/2"; }, "linux_runtime_mismatch"},
        {[](json& p) { p["cache"] = "cache"; }, "linux_runtime_mismatch"},
        {[&](json& p) { p["cache"] = (dir / "nothing").string(); }, "linux_runtime_unavailable"},
        {[&](json& p) { p["sys_paths"] = json::array({(dir / "nothing").string()}); }, "linux_runtime_mismatch"},
        {[&](json& p) { p["hashes"].erase(interpreter); }, "linux_runtime_mismatch"},
        {[&](json& p) { p["hashes"][(dir / "data.bin").string()] = sha256_hex("bbbb"); }, "linux_runtime_mismatch"},
        {[&](json& p) { p["hashes"]["data.bin"] = sha256_hex("aaaa"); }, "linux_runtime_mismatch"},
    };
    for (const auto& [edit, code] : cases) {
        profile = good;
        edit(profile);
        write_profile();
        EXPECT_EQ(refusal(path), code) << profile.dump();
    }
}

TEST_F(ProfileTest, AnInPlaceEditIsHashedAgainAndCaught) {
    const fs::path data = dir / "data.bin";
    load_profile(path, dir / "runtime");
    struct stat before {};
    ::stat(data.c_str(), &before);
    // Only the status-change time moves: hashed again, still the same digest.
    ::chmod(data.c_str(), 0600);
    load_profile(path, dir / "runtime");
    // Two files from the first load plus data.bin once more; the interpreter's signature did not
    // move, so it is not read again.
    EXPECT_EQ(process_digest_cache().hashed(), 3u);
    // Same size, modification time restored: the content change is still seen.
    write_file(data, "bbbb");
    // Access and modification time can be set back, but the status-change time cannot: utimensat
    // itself moves it. That leaves it as the sign that the four bytes differ.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, data.c_str(), times, 0);
    EXPECT_EQ(refusal(path), "linux_runtime_mismatch");
}

TEST_F(ProfileTest, TheDigestFileIsSharedBetweenProcesses) {
    const pid_t child = ::fork();
    // The child works on its own copy of the memory and leaves through _exit, so it runs neither
    // the rest of the test nor the destructors that belong to the parent.
    if (child == 0) {
        process_digest_cache().clear();
        try {
            load_profile(path, dir / "runtime");
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    // Each entry maps a path to a pair: a signature of six values, then the digest in hex.
    const json shared = json::parse(read_file(dir / "runtime/zav-runtime-digests-v1/digests.json"));
    EXPECT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[interpreter][1], digest_of(interpreter));
    EXPECT_EQ(shared[interpreter][0].size(), 6u);
    // This process reads the child's digests instead of hashing.
    load_profile(path, dir / "runtime");
    // The parent's own cache has been empty since SetUp, as the child's load filled only the
    // child's copy. A count of 0 therefore means that both digests came from the file.
    EXPECT_EQ(process_digest_cache().hashed(), 0u);
}

TEST_F(ProfileTest, UnsafeDigestFilesFailEveryLoadAndMalformedOnesAreIgnored) {
    // Creates the digest file that the steps below spoil in turn. The digests also stay in memory,
    // yet each following load is refused, so the file is checked even when nothing needs hashing.
    load_profile(path, dir / "runtime");
    const fs::path folder = dir / "runtime/zav-runtime-digests-v1";
    const fs::path file = folder / "digests.json";
    ::chmod(file.c_str(), 0640);
    EXPECT_EQ(refusal(path), "linux_runtime_cache_unsafe");
    ::chmod(file.c_str(), 0600);
    // A second name for the same file raises its link count to 2, with owner and mode unchanged.
    fs::create_hard_link(file, dir / "second-link");
    EXPECT_EQ(refusal(path), "linux_runtime_cache_unsafe");
    fs::remove(dir / "second-link");
    fs::remove(file);
    fs::create_symlink(dir / "data.bin", file);
    EXPECT_EQ(refusal(path), "linux_runtime_cache_unsafe");
    fs::remove(file);
    // In turn: an array where an object belongs, a signature of three values instead of six, and a
    // text of 2'000'001 bytes.
    for (const std::string& text : {std::string("[1,2]"), std::string("{\"/x\":[[1,2,3],\"ab\"]}"),
                                    std::string(2'000'001, ' ')}) {
        write_file(file, text);
        // Without this the digests in memory would answer, and the count of 2 would not show that
        // the malformed file was passed over.
        process_digest_cache().clear();
        EXPECT_EQ(refusal(path), "loaded");
        EXPECT_EQ(process_digest_cache().hashed(), 2u);
    }
}

TEST_F(ProfileTest, CommandsComeFromTheFixedEntryTable) {
    EXPECT_EQ(linux_command("acoustic", "/req.json"),
              (std::vector<std::string>{interpreter, "--zav-linux-bootstrap", path.string(), "acoustic", "/req.json"}));
    // An unknown entry name is a caller's mistake and raises invalid_argument, unlike a bad
    // profile, which raises FormatError.
    EXPECT_THROW(linux_command("shell", "/req.json"), std::invalid_argument);
    profile["paper_libraries"] = (dir / "cache").string();
    write_profile();
    EXPECT_EQ(linux_command("papers", "--x")[1], "LD_LIBRARY_PATH=" + (dir / "cache").string());
    // The same existing folder as before, but spelled with "..", is refused.
    profile["paper_libraries"] = (dir / "runtime/../cache").string();
    write_profile();
    EXPECT_THROW(linux_command("papers", "--x"), io::FormatError);
    // This test program is not the profile's interpreter.
    EXPECT_THROW(linux_fingerprint(path), io::FormatError);
}

TEST_F(ProfileTest, TheBootstrapVerifiesAgainInsideTheChild) {
    // A preview entry given another argument than its own: the verified
    // bootstrap reaches the child, which refuses, and the run ends with the
    // child's exit status.
    Evidence evidence;
    try {
        run_linux_entry("recording_preview", "/nonexistent-request.json", dir.path(), {}, {.evidence = &evidence});
        FAIL() << "no failure";
    } catch (const io::FormatError& e) {
        EXPECT_STREQ(e.what(), "native_exit_2");
    }
    // A profile changed after the owner built the command is refused by the child.
    const auto argv = linux_command("acoustic", "/r.json");
    // The command carries the profile's path and not its content, so the child reads this edited
    // file when it starts.
    profile["versions"]["zav"] = "0.0.0";
    write_profile();
    EXPECT_THROW(run_bounded(argv, {}, dir.path(), {}), io::FormatError);
    // One argument short: no request follows the entry name. This is started directly, so the exit
    // status 2 is seen as it is and not as a "native_exit_2" error.
    test_support::RunningProgram wrong({interpreter, "--zav-linux-bootstrap", path.string(), "acoustic"});
    EXPECT_EQ(wrong.exit_within(10.0), 2);
}

}  // namespace
