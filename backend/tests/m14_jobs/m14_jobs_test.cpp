// The phonology handler, its child's frame and the executor's answer check:
// actions, request files and every malformed answer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "phonetic_core/transcription/phonology/errors.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/m14_child.h"
#include "zav_worker/m14_executor.h"
#include "zav_worker/m14_jobs.h"

namespace {

using phonetic_core::transcription::phonology::PhonologyError;
using namespace zav_worker;
using Bytes = std::vector<std::uint8_t>;

// A header and ten syllables with four tones (35, 51, 55 and 214). The last syllable is a
// consonant without a vowel and gives the single_consonants entry checked below.
const std::string TABLE =
    "字,IPA,注\n资,tsɿ55,\n知,tʂʅ55,\n吃,tʂʰʅ55,\n妈,ma55,\n麻,ma35,\n马,ma214,白\n骂,ma51,\n鸡,tɕi55,\n七,tɕʰi55,\n嗯,ŋ̍35,\n";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives the code of a PhonologyError, or "(none)" when the call succeeds. Other exceptions pass
// through and fail the test, so a refusal with the wrong type can't go unnoticed.
std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const PhonologyError& e) {
        return e.code();
    }
    return "(none)";
}

nlohmann::json font() {
    return {{"schema_version", "font/1"}, {"zh", "Noto Serif CJK SC"}, {"latin", "Noto Sans"}, {"ipa", "Doulos SIL"},
            {"size_px", 12}, {"fallback_policy", "strict"}};
}

// Runs a preview and takes the settings it proposes, so they fit TABLE exactly and a test can
// spoil one entry at a time. The detour over text turns the ordered JSON of the answer into the
// plain nlohmann::json that execute() is given here.
nlohmann::json preview_config() {
    return nlohmann::json::parse(zav_worker::write_json(
        read_ordered_json(m14_jobs::execute(bytes_of(TABLE), "表.csv", {{"action", "preview"}})[0].second)["config"],
        COMPACT_JSON));
}

TEST(M14Jobs, ActionsGiveTheirFiles) {
    const auto inspected = m14_jobs::execute(bytes_of(TABLE), "表.csv", {{"action", "inspect"}});
    ASSERT_EQ(inspected.size(), 1u);
    EXPECT_EQ(inspected[0].first, "m14-preview.json");
    EXPECT_NE(inspected[0].second.find("\"schema_version\": \"m14-table/1\""), std::string::npos);

    // Explicit null settings are accepted and a full config still comes back, so null works as if
    // no settings were given.
    const auto previewed = m14_jobs::execute(bytes_of(TABLE), "表.csv", {{"action", "preview"}, {"settings", nullptr}});
    const auto preview = read_ordered_json(previewed[0].second);
    std::vector<std::string> keys;
    // The keys are collected in the order of the file's text, which the ordered reader keeps; the
    // comparison therefore fixes their order as well as their names.
    for (const auto& [k, v] : preview.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "input_sha256", "analysis", "diagnostics",
                                              "single_consonants", "config", "source_ids", "computation_revision"}));
    EXPECT_EQ(preview["input_sha256"], sha256_hex(TABLE));
    EXPECT_EQ(preview["analysis"]["rows"].size(), 10u);
    EXPECT_EQ(preview["single_consonants"][0]["character"], "嗯");
    // The tones are ordered as numbers: sorted as text, "214" would come first.
    EXPECT_EQ(preview["config"]["tone_order"], nlohmann::ordered_json::parse(R"(["35", "51", "55", "214"])"));
    EXPECT_EQ(preview["source_ids"][0], "PENDING-PHONOLOGY");
    EXPECT_EQ(preview["computation_revision"], "m14/1");
    EXPECT_NE(previewed[0].second.find("\"character\": \"资\""), std::string::npos);  // ", " ": ", UTF-8 as is

    nlohmann::json exported = {{"action", "export"}, {"settings", preview_config()}, {"font", font()}};
    const auto files = m14_jobs::execute(bytes_of(TABLE), "表.csv", exported);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].first, "同音字表_韵母到声母.docx");
    EXPECT_EQ(files[2].first, "同音字表_二维表.xlsx");

    // Revision 2 reads the .docx the first refuses.
    EXPECT_EQ(code_of([&] { m14_jobs::execute(bytes_of(TABLE), "表.docx", {{"action", "preview"}}); }),
              "m14_unsupported_format");
    // The config names no revision in the call before, and the first is assumed, so the name
    // "表.docx" is refused there although the bytes are CSV. Here the revision itself is unknown.
    EXPECT_EQ(code_of([&] {
                  m14_jobs::execute(bytes_of(TABLE), "表.csv", {{"action", "preview"}, {"computation_revision", "m14/9"}});
              }),
              "m14_unknown_revision");
    // Each refusal edits its own copy of the good export request, so the earlier edits don't leak
    // into the later cases.
    nlohmann::json no_font = exported;
    no_font.erase("font");
    EXPECT_EQ(code_of([&] { m14_jobs::execute(bytes_of(TABLE), "表.csv", no_font); }), "m14_export_config_required");
    nlohmann::json charis = exported;
    charis["font"]["ipa"] = "Charis SIL";
    EXPECT_EQ(code_of([&] { m14_jobs::execute(bytes_of(TABLE), "表.csv", charis); }), "m14_ipa_font");
    nlohmann::json bad_map = exported;
    // A symbol merged into itself counts as a cycle, not as a merge without effect.
    bad_map["settings"]["initial_map"] = {{"ts", "ts"}};
    EXPECT_EQ(code_of([&] { m14_jobs::execute(bytes_of(TABLE), "表.csv", bad_map); }), "m14_cyclic_merge");
    // The last argument is asked whether the job was cancelled; answering true at once ends even
    // an inspect with m14_cancelled.
    EXPECT_EQ(code_of([&] { m14_jobs::execute(bytes_of(TABLE), "表.csv", {{"action", "inspect"}}, [] { return true; }); }),
              "m14_cancelled");
}

// The preview under edited settings: the merged inventories and rows, or
// the code the export would refuse the same settings with.
TEST(M14Jobs, PreviewFollowsTheSettings) {
    const nlohmann::json defaults = preview_config();
    // Drops the given symbols and keeps the others in their order. A merge needs this, because a
    // symbol that has been merged away may no longer stand in the order list.
    const auto without = [](nlohmann::json list, const std::vector<std::string>& gone) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& s : list)
            if (std::find(gone.begin(), gone.end(), s.get<std::string>()) == gone.end()) out.push_back(s);
        return out;
    };
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> edit;
        std::string code;  // empty: accepted
    };
    // In the alias chain tʂʰ goes to tʂ and tʂ to ts, so both end as ts and both leave the order.
    // Reversing an order is accepted, since only its set of symbols must match. The cases
    // expecting m14_order_mismatch leave one symbol too many or one too few.
    const std::vector<Case> cases = {
        {"an alias chain", [&](nlohmann::json& s) {
             s["initial_map"] = {{"tʂʰ", "tʂ"}, {"tʂ", "ts"}};
             s["initial_order"] = without(s["initial_order"], {"tʂʰ", "tʂ"});
         }, ""},
        {"a final merged, the order reversed", [&](nlohmann::json& s) {
             s["final_map"] = {{"ʅ", "ɿ"}};
             s["final_order"] = without(s["final_order"], {"ʅ"});
             std::reverse(s["final_order"].begin(), s["final_order"].end());
         }, ""},
        {"a self-merge", [](nlohmann::json& s) { s["final_map"] = {{"a", "a"}}; }, "m14_cyclic_merge"},
        {"a cycle", [](nlohmann::json& s) { s["initial_map"] = {{"ts", "tʂ"}, {"tʂ", "ts"}}; }, "m14_cyclic_merge"},
        {"a symbol not in the table", [](nlohmann::json& s) { s["final_map"] = {{"o", "a"}}; }, "m14_unknown_symbol"},
        {"the order keeps a merged symbol", [](nlohmann::json& s) { s["final_map"] = {{"ʅ", "ɿ"}}; }, "m14_order_mismatch"},
        {"the order lacks a symbol", [&](nlohmann::json& s) { s["tone_order"] = without(s["tone_order"], {"51"}); },
         "m14_order_mismatch"},
        {"a tone without a name", [](nlohmann::json& s) { s["tone_map"].erase("51"); }, "m14_tone_mismatch"},
        {"a tone name over 100 characters", [](nlohmann::json& s) { s["tone_map"]["51"] = std::string(101, 'x'); },
         "m14_invalid_tone_name"},
    };
    for (const Case& c : cases) {
        // Starts again from the defaults, so an edit reaches only its own case.
        nlohmann::json settings = defaults;
        c.edit(settings);
        const nlohmann::json config = {{"action", "preview"}, {"settings", settings}};
        if (!c.code.empty()) {
            EXPECT_EQ(code_of([&] { m14_jobs::execute(bytes_of(TABLE), "表.csv", config); }), c.code) << c.what;
            continue;
        }
        const auto preview = read_json(m14_jobs::execute(bytes_of(TABLE), "表.csv", config)[0].second);
        // Accepted settings come back as they were sent. Both sides are plain JSON objects, so the
        // order of their keys plays no part.
        EXPECT_EQ(preview["config"], settings) << c.what;
        // A merge renames symbols and drops no syllable, so the ten rows stay.
        EXPECT_EQ(preview["analysis"]["rows"].size(), 10u) << c.what;
        std::set<std::string> initials, finals;
        for (const auto& r : preview["analysis"]["rows"]) {
            initials.insert(r["initial"].get<std::string>());
            finals.insert(r["final"].get<std::string>());
        }
        const auto listed = [](const nlohmann::json& list) {
            std::set<std::string> out;
            for (const auto& s : list) out.insert(s.get<std::string>());
            return out;
        };
        // Equality of the sets works both ways: no row keeps a merged symbol, and each symbol in
        // the order is used by some row.
        EXPECT_EQ(initials, listed(settings["initial_order"])) << c.what;
        EXPECT_EQ(finals, listed(settings["final_order"])) << c.what;
        EXPECT_EQ(listed(preview["analysis"]["unique_finals"]), finals) << c.what;
    }
}

TEST(M14Jobs, ChildFramesAndTheExecutorUnpacksThem) {
    const nlohmann::json exported = {{"action", "export"}, {"settings", preview_config()}, {"font", font()}};
    const std::string frame = m14_child::answer(m14_child::request(exported, "表.csv", TABLE));
    const auto files = m14_executor::unpack(frame, sha256_hex(TABLE), "export");
    ASSERT_EQ(files.size(), 3u);
    std::size_t n = 0;
    // Reads the manifest's length from four bytes, lowest first, by starting at the highest: 2C 01
    // 00 00 gives 300. The cast to unsigned char keeps bytes above 7F from being sign-extended
    // into the sum.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(frame[static_cast<std::size_t>(i)]);
    const auto manifest = read_json(std::string_view(frame).substr(4, n));
    EXPECT_EQ(manifest["kind"], "prepared_m14");
    std::size_t total = 0;
    for (const auto& f : manifest["files"]) total += f["size"].get<std::size_t>();
    // Prefix, manifest and files fill the frame exactly, with no padding; that is why one byte
    // more is a malformed bundle below.
    EXPECT_EQ(frame.size(), 4 + n + total);
    EXPECT_FALSE(manifest["files"][0].contains("size_bytes"));

    const auto code = [](const std::string& answer, const std::string& action = "export") {
        return code_of([&] { m14_executor::unpack(answer, sha256_hex(TABLE), action); });
    };
    EXPECT_EQ(code(frame + "x"), "m14_invalid_bundle");
    EXPECT_EQ(code(frame.substr(0, 3)), "m14_invalid_bundle");
    // The explicit length is needed, since a plain literal would end at its first zero byte and
    // give an empty string.
    EXPECT_EQ(code(std::string("\0\0\0\0", 4)), "m14_invalid_bundle");
    // A frame one byte short still has a readable manifest, so the loss shows up as a hash error
    // of the last file, not as a malformed bundle.
    EXPECT_EQ(code(frame.substr(0, frame.size() - 1)), "m14_output_hash");
    std::string flipped = frame;
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    EXPECT_EQ(code(flipped), "m14_output_hash");
    EXPECT_EQ(code(frame, "preview"), "m14_incomplete_output");
    EXPECT_EQ(code_of([&] { m14_executor::unpack(frame, sha256_hex("other"), "export"); }), "m14_input_changed");
    EXPECT_EQ(code(m14_child::failure_frame("m14_formula_input")), "m14_formula_input");

    // Failure frames of the child.
    const auto child_code = [](const std::string& request) {
        const std::string answer = m14_child::answer(request);
        return read_json(std::string_view(answer).substr(4))["error"].get<std::string>();
    };
    // The request ends with the table's bytes and carries their hash in front, so changing the
    // last byte makes the two disagree.
    std::string changed = m14_child::request({{"action", "inspect"}}, "表.csv", TABLE);
    changed.back() = 'x';
    EXPECT_EQ(child_code(changed), "m14_input_changed");
    EXPECT_EQ(child_code("no line feed"), "m14_execution_failed");
    EXPECT_EQ(child_code("{not json}\n" + TABLE), "m14_execution_failed");
    nlohmann::json charis = exported;
    charis["font"]["ipa"] = "Charis SIL";
    EXPECT_EQ(child_code(m14_child::request(charis, "表.csv", TABLE)), "m14_ipa_font");
    // A code of 94 characters isn't passed on; the general one replaces it, so the frame stays
    // short whatever the child failed with.
    EXPECT_EQ(m14_child::failure_frame(std::string("m14_") + std::string(90, 'x')).substr(4),
              "{\"error\": \"m14_execution_failed\"}");
}

TEST(M14Jobs, TheChildEntryRunsInItsOwnProcess) {
    const auto dir = std::filesystem::temp_directory_path() / ("m14-child-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto request = dir / "request";
    // The temporary stream is closed at the end of this statement, so the whole request is on disk
    // before the fork.
    std::ofstream(request, std::ios::binary) << m14_child::request({{"action", "preview"}}, "表.csv", TABLE);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The child puts the pipe in place of its standard output and then writes to it by path. It
    // leaves through _exit, so neither the test framework's shutdown nor buffers copied from the
    // parent run a second time. The parent has to close its own write end, or read() would never
    // see the end.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::_exit(m14_child::m14_child_main({std::string(m14_child::MODULE), request.string(), "/dev/stdout"}));
    }
    ::close(pipe_fds[1]);
    // The pipe is drained before waitpid: an answer larger than the pipe's buffer would block the
    // child, and waiting first would then never end.
    std::string answer;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto files = m14_executor::unpack(answer, sha256_hex(TABLE), "preview");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_json(files[0].second)["analysis"]["unique_tones"].size(), 4u);
    std::filesystem::remove_all(dir);
}

}  // namespace

#include "zav_contracts/m14_models.h"

namespace {

TEST(M14Models, ConfigRulesAndDefaults) {
    // Returns the message of whatever validate() throws. The cases compare only with "valid", so
    // the wording of the messages is free to change.
    const auto rule = [](const nlohmann::json& config) -> std::string {
        try {
            zav_api::M14Config().validate(config);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "valid";
    };
    EXPECT_EQ(rule({{"action", "preview"}}), "valid");
    // IPA column 1 is refused only in the preview of m14/2: the inspect of m14/2 and the preview
    // of m14/1 both accept it.
    EXPECT_EQ(rule({{"action", "inspect"}, {"computation_revision", "m14/2"}, {"ipa_column", 1}}), "valid");
    EXPECT_NE(rule({{"action", "preview"}, {"computation_revision", "m14/2"}, {"ipa_column", 1}}), "valid");
    EXPECT_EQ(rule({{"action", "preview"}, {"computation_revision", "m14/1"}, {"ipa_column", 1}}), "valid");
    EXPECT_NE(rule({{"action", "export"}}), "valid");
    EXPECT_NE(rule({{"action", "preview"}, {"encoding", "utf-8"}}), "valid");
    // 2.0 is refused although it equals a whole number: the row has to be a JSON integer.
    EXPECT_NE(rule({{"action", "preview"}, {"start_row", 2.0}}), "valid");
    EXPECT_NE(rule({{"action", "preview"}, {"extra", 1}}), "valid");
    // validate() returns the config with its defaults filled in, and absent settings become null.
    const auto filled = zav_api::M14Config().validate({{"action", "preview"}});
    EXPECT_EQ(filled["note_column"], 3);
    EXPECT_EQ(filled["computation_revision"], "m14/1");
    EXPECT_TRUE(filled["settings"].is_null());
}

}  // namespace
