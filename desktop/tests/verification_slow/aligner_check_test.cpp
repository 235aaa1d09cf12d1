// The forced-alignment check (--verify-m11-preview) as the real program on
// a private Xvfb display, against the project's own DTW aligner runtime:
// a registry holding that runtime, self-tested with an older IPA model, and
// the Mandarin pinyin model and dictionary in the home folder. The
// developer command (zav-devtools m11-check) adds a transcript's corpus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "support/check_environment.h"
#include "zav_worker/mfa/probe.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

using check_test::Environment;
using check_test::devtools;

// Both paths are relative so that they can be joined to a test's own home folder. Every
// environment in these tests sets HOME to that folder, which decides where the program looks for
// the pair. An absolute path here would discard the folder on its left when joined.
constexpr const char* MODEL = "Desktop/Corvane/mfa_models/acoustic/mandarin.zip";
constexpr const char* DICTIONARY = "Desktop/Corvane/mfa_models/dictionary/mandarin_pinyin_tab.dict";

// Callers compare the result only with 0, since on Linux std::system gives a wait status and not
// the plain exit code.
int shell(const std::string& command) { return std::system(command.c_str()); }

// The runtime, the two Mandarin model pairs and a home folder with the
// pinyin pair; `old_model` is registered first with its own dictionary.
struct Fixture {
    // Builds everything below `dir`, so the TempDir has to outlive the fixture and the runs that
    // use its environment. Trouble is reported by exception, because a constructor cannot use the
    // ASSERT macros, which return from the function.
    explicit Fixture(const TempDir& dir, const std::string& old_model, const std::string& old_dictionary) {
        const fs::path component = dir / "component";
        const fs::path models = dir / "models";
        // The scripts run in this order, and a failure of the first skips the second.
        if (shell("sh " ZAV_DTW_TOOLS "/assemble.sh " + component.string() + " " ZAV_DTW_ALIGN) != 0 ||
            shell("sh " ZAV_DTW_TOOLS "/mandarin.sh " + models.string()) != 0) {
            throw std::runtime_error("the aligner runtime or its models could not be made");
        }
        root = dir / "components";
        fs::create_directories(root);
        // The prefix picks the base folder: "component/models/zav_dtw_english.zip" is taken below
        // `dir`, inside the assembled runtime, while "mandarin_ipa.zip" is taken from the models
        // folder. The dictionary follows the same rule.
        const fs::path old_path = old_model.starts_with("component/") ? dir / old_model : models / old_model;
        const fs::path old_dict = old_dictionary.starts_with("component/") ? dir / old_dictionary : models / old_dictionary;
        // Only the old pair is registered. The pinyin pair below is merely copied into the home
        // folder, so a run has to add it to its registry itself.
        zav_worker::mfa::register_runtime(component, old_path, old_dict, root);
        home = dir / "home";
        // copy_file does not create missing parent folders, so both are made first.
        fs::create_directories((home / MODEL).parent_path());
        fs::create_directories((home / DICTIONARY).parent_path());
        // The copy changes the file's name from mandarin_pinyin.zip to mandarin.zip, and the
        // passing test expects that new name in the registry.
        fs::copy_file(models / "mandarin_pinyin.zip", home / MODEL);
        fs::copy_file(models / "mandarin_pinyin_tab.dict", home / DICTIONARY);
        environment = {{"XDG_DATA_HOME", (dir / "data").string()},
                       {"HOME", home.string()},
                       {"DISPLAY", check_test::xvfb().display()},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                       {"ZAV_M11_COMPONENT_ROOT", root.string()},
                       {"ZAV_M11_BUNDLED_COMPONENTS", std::nullopt}};
    }
    // The source registry folder handed to the program. The passing test compares its
    // registry.json before and after the run to show that the program left it alone.
    fs::path root;
    fs::path home;
    Environment environment;
};

// The run's screenshots and report, kept in the build's artifacts for a look.
void keep_screenshots(const fs::path& out, const std::string& name) {
    // `name` gives each test its own folder, outside the temporary one, so the pictures outlast
    // the test.
    const fs::path kept = fs::path(ZAV_BINARY_DIR) / "artifacts" / "aligner-check" / name;
    fs::create_directories(kept);
    // `out` must exist, since iterating over a missing folder throws. Only its top level is looked
    // at.
    for (const auto& entry : fs::directory_iterator(out)) {
        const auto name = entry.path().filename();
        // The artifacts folder survives from one run to the next, and without overwrite_existing a
        // second run would throw on the first file already there.
        if (entry.path().extension() == ".png" || name == "report.json") fs::copy_file(entry.path(), kept / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
}

// The developer command's runs land below the source tree; each test
// removes what its run made there.
const fs::path CHECK_RUNS = fs::path(ZAV_SOURCE_DIR) / "output/validation/m11-r2";

// A snapshot of the run folders. Tests take one before and one after a command and compare them,
// so folders left by earlier runs do not matter.
std::set<fs::path> check_runs() {
    std::set<fs::path> runs;
    // In a fresh tree the folder may not exist yet. That counts as no runs, where the iterator
    // would throw.
    if (fs::is_directory(CHECK_RUNS)) {
        for (const auto& entry : fs::directory_iterator(CHECK_RUNS)) runs.insert(entry.path());
    }
    return runs;
}

// Removal sits in a destructor so that it also happens when a failed ASSERT returns from the test
// early.
struct RemovedAtEnd {
    ~RemovedAtEnd() {
        // An empty path means that no new folder was found, so there is nothing to remove.
        if (!path.empty()) fs::remove_all(path);
    }
    fs::path path;
};

// Gathers the error codes of the failed receipts, one receipt per entry of `checks`. Being a set,
// it folds repeated codes into one, so comparing it with a single code shows that no receipt
// failed for another reason.
std::set<std::string> failure_codes(const fs::path& checks) {
    std::set<std::string> codes;
    for (const auto& entry : fs::directory_iterator(checks)) {
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // object and is skipped below.
        const json receipt = json::parse(read_file(entry.path() / "receipt.json"), nullptr, false);
        // A receipt without "success" counts as passed. A failed one without "error" adds an empty
        // code, which still upsets the caller's comparison.
        if (receipt.is_object() && receipt.value("success", true) == false) codes.insert(receipt.value("error", ""));
    }
    return codes;
}

TEST(AlignerCheck, WithoutItsResourceFilesTheCheckEndsBeforeTheWindowWithoutAReport) {
    TempDir dir;
    fs::create_directories(dir / "components");
    desktop_test::write_file(dir / "components" / "registry.json", R"({"schema": "m11-registry/1", "runtimes": [], "models": []})");
    fs::create_directories(dir / "home" / "Desktop/Corvane/mfa_models/acoustic");
    // Only the model is written, so the dictionary is absent in both cases.
    desktop_test::write_file(dir / "home" / MODEL, "model bytes");
    const fs::path out = dir / "m11";
    const Environment cases[] = {
        {{"HOME", (dir / "home").string()}, {"ZAV_M11_COMPONENT_ROOT", (dir / "components").string()}},  // no dictionary
        {{"HOME", (dir / "home").string()}, {"ZAV_M11_COMPONENT_ROOT", std::nullopt}},
    };
    // The cases can share one output path because neither run may create it.
    for (const Environment& environment : cases) {
        const auto run = run_program({desktop_test::zav_binary(), "--verify-m11-preview", out.string()}, environment);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.errors.empty());
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(AlignerCheck, PassesWithTheMismatchedPairRefusedAndTheMatchedPairAppliedAndUsed) {
    TempDir dir;
    Fixture fixture(dir, "mandarin_ipa.zip", "mandarin_ipa.dict");
    // Read before the run, for the comparison with the same file afterwards.
    const std::string source_registry = read_file(fixture.root / "registry.json");
    const fs::path out = dir / "m11";
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_program({desktop_test::zav_binary(), "--verify-m11-preview", out.string()}, fixture.environment);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // Recorded in the test's result for information; no limit is set on it.
    RecordProperty("check_seconds", std::to_string(took.count()));
    // Copied before the status is asserted, so a failed run leaves its pictures too.
    keep_screenshots(out, "pass");
    ASSERT_EQ(run.status, 0) << run.errors << run.output;
    // The first output line is the output folder. If there is no line break, find gives npos and
    // substr takes the whole output.
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')), out.string());
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], true);
    EXPECT_FALSE(report.contains("error"));
    EXPECT_EQ(report["checks"].size(), 5U) << report["checks"].dump();
    EXPECT_EQ(report["scope"].get<std::string>().find("aligner stand-in") != std::string::npos, true);
    EXPECT_EQ(report["original_hashes_unchanged"], true);
    // The refusal came from the aligner's own self-test of the crossed pair.
    EXPECT_EQ(failure_codes(out / "components" / "checks"), std::set<std::string>{"m11_model_mismatch"});
    // The matched pair joined the old one in the working copy only.
    const json registry = json::parse(read_file(out / "components" / "registry.json"));
    // An ASSERT, because the lines below index the second entry and a const json array does not
    // check its bounds. The added pair comes after the one registered by the fixture.
    ASSERT_EQ(registry["models"].size(), 2U);
    EXPECT_EQ(registry["models"][1]["name"], "mandarin.zip");
    EXPECT_EQ(registry["models"][1]["model_sha256"], report["expected"]["model_sha256"]);
    EXPECT_EQ(registry["models"][1]["dictionary_sha256"], report["expected"]["dictionary_sha256"]);
    EXPECT_EQ(read_file(fixture.root / "registry.json"), source_registry);
    EXPECT_EQ(report["receipt"]["probe_word"], "a1");
    // The task used exactly that pair, and its results were saved.
    EXPECT_EQ(report["public_task"]["model"]["sha256"], report["expected"]["model_sha256"]);
    EXPECT_EQ(report["public_task"]["dictionary_sha256"], report["expected"]["dictionary_sha256"]);
    // Each comparison adds 0 or 1, so this counts the entries whose name starts with "MFA-".
    std::size_t saved = 0;
    for (const auto& entry : fs::directory_iterator(out / "saved")) saved += entry.path().filename().string().starts_with("MFA-");
    EXPECT_EQ(saved, 1U);
    // Three model pickers and two dictionary pickers reached the substitute,
    // titled in the page's language.
    EXPECT_EQ(report["picker_calls"].size(), 5U) << report["picker_calls"].dump();
    for (const json& title : report["picker_calls"]) EXPECT_TRUE(title.get<std::string>().starts_with("选择 MFA ")) << title;
    // One click reported as true is enough; the others may hold false or another value.
    bool trusted = false;
    for (const json& flag : report["native_clicks"]) trusted = trusted || flag == true;
    EXPECT_TRUE(trusted);
    ASSERT_EQ(report["layouts"].size(), 6U);
    for (const json& layout : report["layouts"]) {
        EXPECT_EQ(layout["controls"].size(), 3U);
        // The file name is rebuilt from the reported layout: a width of 1200 and a theme "dark"
        // would give qt-1200-dark.png. The name in the report and on disk must therefore change
        // together.
        const std::string name = "qt-" + std::to_string(layout["width"].get<int>()) + "-" + layout["theme"].get<std::string>() + ".png";
        // file_size throws for a missing file, and the lower bound rules out an empty or cut-off
        // picture.
        EXPECT_GT(fs::file_size(out / name), 1000U) << name;
    }
    EXPECT_GT(fs::file_size(out / "pending-resources.png"), 1000U);
    EXPECT_FALSE(fs::exists(out / "failure.png"));
}

TEST(AlignerCheck, FailsWhenTheOldModelAcceptsThePinyinDictionary) {
    // An old model without a phone set takes any dictionary: the refusal the
    // check relies on never comes.
    TempDir dir;
    // The "component/" prefix selects the English pair that comes with the assembled runtime.
    Fixture fixture(dir, "component/models/zav_dtw_english.zip", "component/models/zav_dtw_english.dict");
    const fs::path out = dir / "m11";
    const auto run = run_program({desktop_test::zav_binary(), "--verify-m11-preview", out.string()}, fixture.environment);
    keep_screenshots(out, "no-refusal");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.errors.find("does not show the model mismatch"), std::string::npos) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    // The run stops before any check is recorded, so the list is present but empty.
    EXPECT_EQ(report["checks"], json::array());
    EXPECT_FALSE(report.contains("error"));
    EXPECT_GT(fs::file_size(out / "failure.png"), 1000U);
    // The expected text is compact JSON with its keys in alphabetical order. The path is inserted
    // as it is, so the match relies on a path that needs no JSON escapes.
    EXPECT_NE(run.output.find(R"({"checks":[],"out":")" + out.string() + R"(","success":false})"), std::string::npos) << run.output;
}

TEST(AlignerCheck, TheDeveloperCommandRefusesBadArgumentsAndAMissingOrEmptyTranscriptOrRecordingBeforeTheWindow) {
    TempDir dir;
    fs::create_directories(dir / "components");
    desktop_test::write_file(dir / "components" / "registry.json", R"({"schema": "m11-registry/1", "runtimes": [], "models": []})");
    // Both resources exist with placeholder bytes, so their absence cannot be what ends these
    // runs.
    for (const char* resource : {MODEL, DICTIONARY}) {
        fs::create_directories((dir / "home" / resource).parent_path());
        desktop_test::write_file(dir / "home" / resource, "resource bytes");
    }
    fs::create_directories(dir / "corpus");
    desktop_test::write_file(dir / "corpus" / "alone.lab", "ni3 hao3");  // no alone.wav
    desktop_test::write_file(dir / "corpus" / "paired.wav", "RIFF");     // no paired.lab
    desktop_test::write_file(dir / "corpus" / "blank.lab", " \n");
    desktop_test::write_file(dir / "corpus" / "blank.wav", "RIFF");
    const Environment environment = {{"HOME", (dir / "home").string()},
                                     {"ZAV_M11_COMPONENT_ROOT", (dir / "components").string()}};
    // `error` is a part of the expected error output, not all of it. Status 1 stands for a
    // transcript or recording that cannot be used, 2 for arguments the command does not take.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    } cases[] = {
        {{"--lab", (dir / "corpus" / "alone.lab").string()}, 1, (dir / "corpus" / "alone.wav").string()},
        {{"--lab", (dir / "corpus" / "paired.lab").string()}, 1, (dir / "corpus" / "paired.lab").string()},
        {{"--lab", (dir / "corpus" / "blank.lab").string()}, 1, "holds no words"},
        {{"--lab"}, 2, "usage: zav-devtools m11-check [--lab FILE]"},
        {{"--transcript", (dir / "corpus" / "alone.lab").string()}, 2, "usage: zav-devtools m11-check [--lab FILE]"},
    };
    const std::set<fs::path> before = check_runs();
    for (const auto& each : cases) {
        std::vector<std::string> argv = {devtools(), "m11-check"};
        argv.insert(argv.end(), each.arguments.begin(), each.arguments.end());
        const auto run = run_program(argv, environment);
        // The last argument names the failing case in the message: the file, or the lone option.
        EXPECT_EQ(run.status, each.status) << each.arguments.back() << run.errors;
        EXPECT_NE(run.errors.find(each.error), std::string::npos) << run.errors;
        EXPECT_EQ(run.output, "");
    }
    EXPECT_EQ(check_runs(), before) << "a refused run left an output folder";
}

TEST(AlignerCheck, TheDeveloperCommandAlsoAlignsAGivenTranscriptAndFindsItsWordsInTheSavedTiers) {
    TempDir dir;
    Fixture fixture(dir, "mandarin_ipa.zip", "mandarin_ipa.dict");
    // Six dictionary words spoken by the pinyin model's own voice.
    const std::vector<std::string> words = {"ni3", "hao3", "ma1", "lao3", "he2", "bu4"};
    std::string text;
    // The separator is left out before the first word, which gives "ni3 hao3 ma1 lao3 he2 bu4".
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    const fs::path corpus = dir / "corpus";
    fs::create_directories(corpus);
    // The single quotes pass the six words to the renderer as one argument.
    ASSERT_EQ(shell(std::string(ZAV_DTW_ALIGN) + " render cmn-latn-pinyin 150 '" + text + "' " +
                    (corpus / "sentence.wav").string() + " " + (dir / "times.json").string()),
              0);
    // The transcript holds the same words that were just rendered, so recording and text agree.
    desktop_test::write_file(corpus / "sentence.lab", text + "\n");
    const std::string lab_bytes = read_file(corpus / "sentence.lab");
    const std::string wav_bytes = read_file(corpus / "sentence.wav");

    const std::set<fs::path> before = check_runs();
    const auto run = run_program({devtools(), "m11-check", "--lab", (corpus / "sentence.lab").string()}, fixture.environment);
    // Declared ahead of the first ASSERT below, so the run's folder is removed whichever of them
    // fails.
    RemovedAtEnd made;
    for (const fs::path& folder : check_runs()) {
        // The folder is recognised by being absent from the earlier snapshot, not by the program's
        // output, which is checked against it further down.
        if (!before.contains(folder)) made.path = folder;
    }
    ASSERT_FALSE(made.path.empty()) << run.output << run.errors;
    const fs::path out = made.path;
    keep_screenshots(out, "natural");
    ASSERT_EQ(run.status, 0) << run.errors << run.output;
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')), out.string());
    // regex_match covers the whole name: "qt-" and exactly 32 lowercase hexadecimal digits.
    EXPECT_TRUE(std::regex_match(out.filename().string(), std::regex("qt-[0-9a-f]{32}"))) << out;

    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], true);
    // One more than the five checks of a run without a transcript. The transcript's check is
    // expected at index 4 and the component manager's after it, at index 5.
    ASSERT_EQ(report["checks"].size(), 6U) << report["checks"].dump();
    EXPECT_EQ(report["checks"][4],
              "specified real WAV/LAB task completes; six word labels exactly match source LAB; original bytes unchanged; "
              "boundary accuracy not asserted");
    EXPECT_TRUE(report["checks"][5].get<std::string>().starts_with("component manager has only")) << report["checks"][5];
    EXPECT_EQ(report["original_hashes_unchanged"], true);
    // The natural task is a task of its own, with the applied pair.
    const json& natural = report["natural_task"];
    EXPECT_EQ(natural["model"]["sha256"], report["expected"]["model_sha256"]);
    EXPECT_EQ(natural["dictionary_sha256"], report["expected"]["dictionary_sha256"]);
    ASSERT_EQ(natural["inputs"].size(), 1U) << natural["inputs"].dump();
    EXPECT_EQ(natural["inputs"][0]["result"], "sentence.TextGrid");
    // Different inputs show that this entry is not the public task reported a second time.
    EXPECT_NE(natural["inputs"], report["public_task"]["inputs"]);
    // Its saved TextGrid carries the six words in order, read here as text.
    std::vector<fs::path> grids;
    // The search is recursive, so the test does not depend on how deep the results are saved.
    for (const auto& entry : fs::recursive_directory_iterator(out / "saved")) {
        if (entry.path().filename() == "sentence.TextGrid") grids.push_back(entry.path());
    }
    ASSERT_EQ(grids.size(), 1U);
    const std::string grid = read_file(grids[0]);
    // Each search starts where the previous word was found, which enforces the order. It starts on
    // that word and not after it, which works only because the six words differ; a repeated word
    // would match the same place twice.
    std::size_t at = 0;
    for (const std::string& word : words) {
        // The quotes are part of the search, so a word has to be a whole label and not a piece of
        // a longer one.
        at = grid.find("\"" + word + "\"", at);
        ASSERT_NE(at, std::string::npos) << word << " missing or out of order in\n" << grid;
    }
    // The transcript and its recording were copied and only read.
    EXPECT_EQ(read_file(out / "natural" / "sentence.lab"), lab_bytes);
    EXPECT_EQ(read_file(out / "natural" / "sentence.wav"), wav_bytes);
    EXPECT_EQ(read_file(corpus / "sentence.lab"), lab_bytes);
    EXPECT_EQ(read_file(corpus / "sentence.wav"), wav_bytes);
    EXPECT_FALSE(fs::exists(out / "failure.png"));
}

}  // namespace
