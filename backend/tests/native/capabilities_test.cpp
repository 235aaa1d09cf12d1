// Runtime capabilities: the program's own validation command, receipts and
// reports bound to the runtime profile, and the decision table around them.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "native/native_fixture.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/cli.h"
#include "zav_worker/native/capabilities.h"
#include "zav_worker/native/digest_cache.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/linux_validation.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace {

using namespace zav_worker;
using namespace zav_worker::native;
using native_test::read_file;
using native_test::ScopedEnv;
using native_test::TempDir;
using native_test::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

// Checks which operations the worker reports as ready on Linux, and which reason it gives when
// none is. A real run of the validation command supplies a runtime profile, and its SHA-256 ties
// together the profile, the reports and the receipt that names each report with a digest. Tests
// point the environment at such a receipt, alter one fact or one file, and ask again to see which
// operations drop out. The remaining tests build their own inputs for the Windows reaper, the
// default number of running jobs and the overlap of validation cases.
class CapabilitiesTest : public ::testing::Test {
protected:
    // The program's own validation runs once for the suite (it analyses a
    // recording in a real child); each test reads its folder and writes its
    // own reports and receipts beside it.
    static void SetUpTestSuite() {
        // Held by pointer so that the folder is made when the suite starts and removed when it
        // ends, not at program start and exit.
        shared_ = new TempDir();
        // create_directories applies the umask, so the mode is set explicitly afterwards; the XDG
        // specification wants a runtime directory open to its owner only.
        fs::create_directories(*shared_ / "runtime");
        ::chmod((*shared_ / "runtime").c_str(), 0700);
        // canonical throws when the program binary does not exist, so a missing build stops the
        // setup here, before any child is started.
        test_support::share_run_digests(*shared_ / "runtime", {fs::canonical(test_support::zav_binary())});
        // Set before the child starts so that it can inherit the value. It is undone when this
        // function returns; the field of the same name sets it again for each test.
        ScopedEnv runtime{"XDG_RUNTIME_DIR", (*shared_ / "runtime").string()};
        test_support::RunningProgram validation(
            {test_support::zav_binary(), "--validate-linux-runtime", (*shared_ / "validated").string()});
        // A missing line becomes "" and a missing exit code -1. Both fail the assertions in SetUp,
        // so a stuck validation shows as failed tests.
        validation_line_ = validation.line_within(VALIDATION_SECONDS).value_or("");
        validation_status_ = validation.exit_within(VALIDATION_SECONDS).value_or(-1);
        if (validation_status_ != 0) validation_errors_ = validation.errors();
    }
    static void TearDownTestSuite() {
        // The folder's destructor removes the profile, reports and receipt of the run along with
        // it.
        delete shared_;
        shared_ = nullptr;
    }
    // A failed ASSERT here keeps the test body from running. The digest is taken from the file
    // again for each test, so a test that edits the shared profile must put the exact bytes back.
    void SetUp() override {
        ASSERT_EQ(validation_status_, 0) << validation_errors_;
        // The printed line has the form NAME=path, using the same variable name that the fixture
        // sets for each test.
        ASSERT_EQ(validation_line_, "ZAV_LINUX_RUNTIME_PROFILE=" + (folder / "profile.json").string());
        profile_sha = sha256_hex(read_file(folder / "profile.json"));
    }
    static constexpr double VALIDATION_SECONDS = 120.0;
    // Valid only between the suite's setup and teardown. The initialisers of `folder` and
    // `runtime` dereference it, so a fixture object must not be built outside that span.
    static inline TempDir* shared_ = nullptr;
    static inline std::string validation_line_;
    // Starts as a failure, so a setup that ends early cannot pass for a validation that succeeded.
    static inline int validation_status_ = -1;
    static inline std::string validation_errors_;

    // A report of the operation's phase, and the receipt naming `operations`.
    std::string write_report(const std::string& phase, json changes = json::object()) {
        // The defaults make a report that counts; `changes` then replaces keys of the same name,
        // so {"success", false} overrides the true above.
        json report{{"success", true}, {"phase", phase}, {"profile_sha256", profile_sha}};
        report.update(changes);
        // The name follows the `phase` argument even when `changes` sets another phase. A second
        // call with the same argument overwrites the first report, and the file stays in the
        // shared folder after the test.
        const fs::path path = folder / ("report-" + phase + ".json");
        write_file(path, report.dump());
        return path.string();
    }
    // Each digest is taken from the report as it is at this moment, so a report must be written
    // first, and any later edit to it breaks the match. An empty `bound_to` binds the receipt to
    // the current profile.
    void write_receipt(const std::vector<std::pair<std::string, std::string>>& operations,
                       const std::string& bound_to = "") {
        json receipt{{"profile_sha256", bound_to.empty() ? profile_sha : bound_to}, {"operations", json::object()}};
        for (const auto& [operation, report] : operations) {
            receipt["operations"][operation] = {{"report", report}, {"sha256", sha256_hex(read_file(report))}};
        }
        write_file(receipt_path, receipt.dump());
    }
    // Asked anew for each expectation: changes made to the files, the environment or `store`
    // between two calls must show in the next answer.
    LinuxCapabilities answer() { return linux_capabilities(store); }

    TempDir dir;
    // Members are initialised in the order declared, so `folder` and `receipt_path` have to stay
    // above the environment fields built from them. Unlike `dir`, this folder is shared by all
    // tests of the suite.
    fs::path folder = *shared_ / "validated";
    fs::path receipt_path = dir / "receipt.json";
    std::string profile_sha;
    // The facts under which operations can be ready; tests change one at a time to see its effect.
    StoreFacts store{.has_port = true, .has_batches = true, .max_running = 1};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (*shared_ / "runtime").string()};
    ScopedEnv profile{"ZAV_LINUX_RUNTIME_PROFILE", (folder / "profile.json").string()};
    // Nothing exists at this path until a test calls write_receipt or writes the file itself.
    ScopedEnv receipt{"ZAV_LINUX_VALIDATION_RECEIPT", receipt_path.string()};
    // Unset, so a value from the surrounding shell cannot influence the answers.
    ScopedEnv resource{"ZAV_RESOURCE_PROFILE", std::nullopt};
};

const std::vector<std::string> NONE;
// The single reason expected when no operation can be confirmed, whatever went wrong with the
// profile, receipt or report.
const std::vector<std::string> UNVERIFIED{"linux_scientific_runtime_unverified"};

// Begins with the untouched output of the validation command, then breaks one link at a time. The
// first two breaks are undone and checked to give the full list again, so each new break is seen
// on its own.
TEST_F(CapabilitiesTest, TheValidationCommandMakesTheAcousticEggLpcRecordingSpectrogramPhonologyPitchAndSynthesisOperationsReady) {
    // Vectors compare in order, so this is also the order the answer must keep. It is not the
    // receipt's order, because a JSON object here sorts its keys by name.
    const std::vector<std::string> ALL{"lpc_analysis",         "egg_analysis",     "acoustic_analysis",
                                       "recording_audio",      "spectrogram_to_audio", "speech_synthesis",
                                       "pitch_manipulation",   "phonation_synthesis",  "phonology_induction",
                                       "lip_analysis"};
    const json written = json::parse(read_file(folder / "receipt.json"));
    EXPECT_EQ(written["profile_sha256"], profile_sha);
    ASSERT_EQ(written["operations"].size(), 10U);
    // The receipt is keyed by operation while the report states a phase, and the two names can
    // differ: recording_audio rests on a report of phase "recording".
    EXPECT_EQ(json::parse(read_file(written["operations"]["recording_audio"]["report"].get<std::string>()))["phase"],
              "recording");
    // The lip child ran on a video made by the validation itself.
    EXPECT_EQ(json::parse(read_file(written["operations"]["lip_analysis"]["report"].get<std::string>()))["phase"],
              "lip");
    EXPECT_EQ(json::parse(read_file(written["operations"]["speech_synthesis"]["report"].get<std::string>()))["phase"],
              "m06");
    EXPECT_EQ(json::parse(read_file(written["operations"]["spectrogram_to_audio"]["report"].get<std::string>()))["phase"],
              "spec2wav");
    EXPECT_EQ(json::parse(read_file(written["operations"]["pitch_manipulation"]["report"].get<std::string>()))["phase"],
              "m08");
    EXPECT_EQ(json::parse(read_file(written["operations"]["phonation_synthesis"]["report"].get<std::string>()))["phase"],
              "m07");
    const fs::path egg_report = written["operations"]["egg_analysis"]["report"].get<std::string>();
    EXPECT_EQ(egg_report, folder / "reports" / "egg.json");
    EXPECT_EQ(json::parse(read_file(egg_report))["success"], true);
    EXPECT_EQ(json::parse(read_file(written["operations"]["lpc_analysis"]["report"].get<std::string>()))["phase"],
              "lpc");
    const fs::path report_path = written["operations"]["acoustic_analysis"]["report"].get<std::string>();
    EXPECT_EQ(report_path, folder / "reports" / "acoustic.json");
    const json report = json::parse(read_file(report_path));
    EXPECT_EQ(report["success"], true);
    EXPECT_EQ(report["phase"], "acoustic");
    EXPECT_EQ(report["profile_sha256"], profile_sha);
    // Nothing of the run is left in the cache folder.
    EXPECT_FALSE(fs::exists(folder / "cache" / "validation-acoustic"));
    // The loader's digest must equal the digest of the raw file, otherwise no receipt could match
    // the loaded profile.
    EXPECT_EQ(load_profile().sha256, profile_sha);

    // Replaces the fixture's empty receipt path with the receipt of the real run. `other` further
    // down overrides it in turn; destruction in reverse order then restores each earlier value.
    ScopedEnv own{"ZAV_LINUX_VALIDATION_RECEIPT", (folder / "receipt.json").string()};
    EXPECT_EQ(answer().ready, ALL);
    EXPECT_TRUE(answer().reasons.empty());
    EXPECT_TRUE(m01_capability(store, "linux").ready);

    // A report edited after validation no longer counts.
    const std::string original_report = read_file(report_path);
    // A trailing space leaves the parsed JSON the same, so only the digest over the file's bytes
    // can notice this edit.
    write_file(report_path, original_report + " ");
    EXPECT_EQ(answer().ready, (std::vector<std::string>{"lpc_analysis", "egg_analysis", "recording_audio",
                                                        "spectrogram_to_audio", "speech_synthesis", "pitch_manipulation",
                                                        "phonation_synthesis", "phonology_induction", "lip_analysis"}));
    // This check rests on the acoustic operation, so it fails although nine others are still
    // ready.
    EXPECT_EQ(m01_capability(store, "linux").reason, "linux_acoustic_runtime_unverified");
    write_file(report_path, original_report);
    EXPECT_EQ(answer().ready, ALL);

    // A profile changed after validation: the receipt is bound to the old one.
    const fs::path profile_path = folder / "profile.json";
    const std::string original_profile = read_file(profile_path);
    json changed = json::parse(original_profile);
    changed["sys_paths"] = json::array({folder.string()});
    write_file(profile_path, changed.dump());
    EXPECT_EQ(answer().reasons, UNVERIFIED);
    // The saved text goes back, not a new dump, because the digest covers bytes and other tests
    // use the same file.
    write_file(profile_path, original_profile);
    EXPECT_EQ(answer().ready, ALL);

    // The same reports under a receipt bound to another profile.
    json foreign = written;
    // The reports still name the current profile and match their digests; only the receipt's own
    // binding is wrong, and that alone must void all of them.
    foreign["profile_sha256"] = sha256_hex(changed.dump());
    write_file(receipt_path, foreign.dump());
    ScopedEnv other{"ZAV_LINUX_VALIDATION_RECEIPT", receipt_path.string()};
    EXPECT_EQ(answer().reasons, UNVERIFIED);
}

TEST_F(CapabilitiesTest, ReadyOperationsFollowTheirReports) {
    const std::string acoustic = write_report("acoustic");
    const std::string egg = write_report("egg");
    write_receipt({{"acoustic_analysis", acoustic}, {"egg_analysis", egg}});
    // The receipt's object holds acoustic_analysis before egg_analysis, yet the answer lists them
    // the other way round: it follows its own fixed order.
    EXPECT_EQ(answer().ready, (std::vector<std::string>{"egg_analysis", "acoustic_analysis"}));
    EXPECT_TRUE(m01_capability(store, "linux").ready);

    // A report edited after validation drops only its operation.
    write_file(egg, read_file(egg) + " ");
    EXPECT_EQ(answer().ready, std::vector<std::string>{"acoustic_analysis"});

    // Reports that fail, name another phase or another profile are skipped.
    for (const json& change : {json{{"success", false}}, json{{"success", "true"}}, json{{"phase", "egg"}},
                               json{{"profile_sha256", std::string(64, '0')}}}) {
        // The receipt is rewritten with the digest of the altered report, so the digest matches
        // and the content must be the cause. The string "true" does not count as the boolean.
        write_receipt({{"acoustic_analysis", write_report("acoustic", change)}});
        EXPECT_EQ(answer().reasons, UNVERIFIED) << change.dump();
    }
}

TEST_F(CapabilitiesTest, TheStoreAndTheRegisteredReaperDecide) {
    // Two good operations, so that a fact which stops only the acoustic one can be told from a
    // fact which stops both.
    write_receipt({{"acoustic_analysis", write_report("acoustic")}, {"lpc_analysis", write_report("lpc")}});
    // A single running slot is required even with a perfect receipt.
    store.max_running = 2;
    // With two slots the scheduler reason is the only one given, although both reports are in
    // order.
    EXPECT_EQ(answer().reasons, std::vector<std::string>{"linux_scheduler_single_slot_required"});
    EXPECT_EQ(m01_capability(store, "linux").reason, "linux_scheduler_single_slot_required");
    store.max_running = 1;
    // A worker REAPER that is not the profile's keeps only the acoustic analysis away.
    store.reaper_binary = "/opt/reaper";
    EXPECT_EQ(answer().ready, std::vector<std::string>{"lpc_analysis"});
    EXPECT_EQ(m01_capability(store, "linux").reason, "linux_acoustic_runtime_unverified");
    store.reaper_binary.reset();
    store.has_batches = false;
    EXPECT_EQ(answer().reasons, UNVERIFIED);
    // The general answer gives just the unverified reason, while this call names the missing
    // batches. It does so for Linux and macOS alike, so the store is judged ahead of the
    // platform's own runtime.
    EXPECT_EQ(m01_capability(store, "linux").reason, "acoustic_batches_not_configured");
    EXPECT_EQ(m01_capability(store, "darwin").reason, "acoustic_batches_not_configured");
}

TEST_F(CapabilitiesTest, ReceiptsThatCannotBeTrustedMakeEverythingUnavailable) {
    const std::string acoustic = write_report("acoustic");
    // Made for an earlier profile.
    write_receipt({{"acoustic_analysis", acoustic}}, std::string(64, 'a'));
    EXPECT_EQ(answer().reasons, UNVERIFIED);
    write_receipt({{"acoustic_analysis", acoustic}});
    const std::string good = read_file(receipt_path);
    // Trailing spaces keep the JSON valid and its contents unchanged, so the receipt is refused
    // for its added 32,768 bytes and not for its syntax.
    write_file(receipt_path, good + std::string(32'768, ' '));
    EXPECT_EQ(answer().reasons, UNVERIFIED);
    // Broken JSON must end in a reason, not in an exception that reaches the caller.
    write_file(receipt_path, "{");
    EXPECT_EQ(answer().reasons, UNVERIFIED);
    write_file(dir / "real.json", good);
    // The old file has to go first, since create_symlink fails when the path is taken. The link's
    // target holds the good receipt, so the refusal is for the link itself.
    fs::remove(receipt_path);
    fs::create_symlink(dir / "real.json", receipt_path);
    EXPECT_EQ(answer().reasons, UNVERIFIED);
    {
        ScopedEnv relative{"ZAV_LINUX_VALIDATION_RECEIPT", "real.json"};
        EXPECT_EQ(answer().reasons, UNVERIFIED);
    }
    {
        ScopedEnv bad_profile{"ZAV_RESOURCE_PROFILE", "trusted-worker"};
        EXPECT_EQ(answer().reasons, UNVERIFIED);
    }
    // A report named by a relative path is skipped.
    fs::remove(receipt_path);
    write_file(receipt_path, json{{"profile_sha256", profile_sha},
                                  {"operations", {{"acoustic_analysis", {{"report", "r.json"}, {"sha256", ""}}}}}}
                                 .dump());
    EXPECT_EQ(answer().reasons, UNVERIFIED);
}

TEST(M01CapabilityTest, OtherPlatformsAndTheWindowsReaper) {
    // A store with nothing missing, so the reasons below come from the platform alone.
    const StoreFacts store{.has_port = true, .has_batches = true, .max_running = 1};
    EXPECT_EQ(m01_capability(store, "freebsd").reason, "scientific_platform_unverified");
    EXPECT_EQ(m01_capability(store, "darwin").reason, "macos_scientific_runtime_unverified");
    EXPECT_EQ(m01_capability(store, "win32").reason, "registered_reaper_unavailable");
    EXPECT_EQ(platform_name(), "linux");

    TempDir dir;
    const fs::path reaper = dir / "reaper.exe";
    write_file(reaper, "reaper program");
    const std::string pinned = sha256_hex("reaper program");
    EXPECT_EQ(windows_reaper_problem(reaper.string(), pinned), std::nullopt);
    // "Mismatch" stands for a file that was found but has the wrong content; "unavailable" covers
    // no path, a relative path, a missing file and a link.
    EXPECT_EQ(windows_reaper_problem(reaper.string(), sha256_hex("other")), "registered_reaper_mismatch");
    EXPECT_EQ(windows_reaper_problem(std::nullopt, pinned), "registered_reaper_unavailable");
    EXPECT_EQ(windows_reaper_problem("reaper.exe", pinned), "registered_reaper_unavailable");
    EXPECT_EQ(windows_reaper_problem((dir / "missing.exe").string(), pinned), "registered_reaper_unavailable");
    fs::create_symlink(reaper, dir / "link.exe");
    // The link leads to a program with the right digest, so being a link is enough to be refused.
    EXPECT_EQ(windows_reaper_problem((dir / "link.exe").string(), pinned), "registered_reaper_unavailable");
    // Too large: refused on its size alone.
    fs::resize_file(reaper, 16'000'001);
    EXPECT_EQ(windows_reaper_problem(reaper.string(), pinned), "registered_reaper_mismatch");
}

TEST(LocalStoreTest, TheLocalStoreRunsOneJobAtATimeOnLinux) {
    EXPECT_EQ(local_store_max_running(), 1);
    const json local{{"kind", "sqlite"}, {"path", "/x/jobs.sqlite3"}, {"local_files_root", "/x/files"}};
    EXPECT_EQ(parse_worker_config(local).max_running, 1);
    // Lacks only `local_files_root`. With that key the count defaults to 1, without it to
    // DEFAULT_MAX_RUNNING.
    const json plain{{"kind", "sqlite"}, {"path", "/x/jobs.sqlite3"}};
    EXPECT_EQ(parse_worker_config(plain).max_running, DEFAULT_MAX_RUNNING);
    json told = local;
    // A number given in the configuration wins over the local default of 1.
    told["max_running"] = 3;
    EXPECT_EQ(parse_worker_config(told).max_running, 3);
}

// The validation's cases queue for a shared lane under the server profile, so
// they run one after another there; under the desktop profile they run side
// by side. Either way the outcome lists them in the order they were given.
TEST(RuntimeValidation, CasesRunSideBySideOnlyWithoutASharedLane) {
    for (const auto& [profile, together] :
         std::vector<std::pair<std::string, bool>>{{"desktop-local", true}, {"server-small", false}}) {
        SCOPED_TRACE(profile);
        ScopedEnv selected{"ZAV_RESOURCE_PROFILE", profile};
        TempDir root;
        // Guards the three counters, because under the desktop profile both requests run at the
        // same time.
        std::mutex lock;
        std::condition_variable changed;
        int inside = 0;
        // The highest value `inside` has reached. It never falls, so a case that wakes after the
        // other has left still sees the meeting; waiting for `inside == 2` could miss it.
        int most = 0;
        int met = 0;
        // Each request waits a while for the other to be in flight at the
        // same time, then stops its case before any child starts.
        const auto meet = [&](const fs::path&) -> std::string {
            std::unique_lock<std::mutex> hold(lock);
            most = std::max(most, ++inside);
            changed.notify_all();
            // Side by side, the second case raises `most` to 2 and both waits succeed, so `met`
            // ends at 2. One after another, each case sees only itself, waits its two seconds and
            // leaves `met` at 0.
            if (changed.wait_for(hold, std::chrono::seconds(2), [&] { return most == 2; })) ++met;
            --inside;
            throw std::runtime_error("stopped before the child");
        };
        // Accepts whatever it is given, so a failed case can only come from its request.
        const auto never = [](const std::string&) { return true; };
        const std::vector<ValidationCase> cases{
            {.operation = "first_operation", .phase = "first", .entry = "lpc", .request = meet, .check = never},
            {.operation = "second_operation", .phase = "second", .entry = "lpc", .request = meet, .check = never,
             .browser_engine = true},
        };
        const ValidationOutcome outcome = validate_linux_runtime(root / "runtime", std::nullopt, cases);
        EXPECT_EQ(met, together ? 2 : 0);
        EXPECT_TRUE(outcome.validated.empty());
        EXPECT_EQ(outcome.failed, (std::vector<std::string>{"first_operation", "second_operation"}));
        // A case that fails before its child starts still leaves a report, carrying the text of
        // the exception.
        for (const char* phase : {"first", "second"}) {
            const json report = json::parse(read_file(root / "runtime" / "reports" / (std::string(phase) + ".json")));
            EXPECT_EQ(report["success"], false);
            EXPECT_EQ(report["error"], "stopped before the child");
        }
        // The receipt is written even when no case passed, with an empty set of operations.
        const json receipt = json::parse(read_file(root / "runtime" / "receipt.json"));
        EXPECT_TRUE(receipt["operations"].empty());
    }
}

}  // namespace
