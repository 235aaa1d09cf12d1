// The annotation test bridge as an outside test meets it (the program
// zav-devtools m12-ui-bridge over pipes), and the annotation check's
// read-back against files written as the page would write them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/m12_ui_bridge.h"
#include "zav_desktop/verification_m12.h"
#include "zav_worker/io/annotation.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using nlohmann::json;
namespace bridge = zav_desktop::m12_ui_bridge;

namespace {

// zav-devtools is looked up in the folder of the zav binary, so both have to be built into the
// same place.
std::string devtools() { return (fs::path(desktop_test::zav_binary()).parent_path() / "zav-devtools").string(); }

// Runs the bridge on `requests` (one line each) and answers its output lines.
std::vector<json> converse(const fs::path& root, const std::vector<std::string>& requests) {
    write_file(root / "requests.jsonl", [&] {
        std::string text;
        for (const auto& line : requests) text += line + "\n";
        return text;
    }());
    // The single quotes keep paths with spaces in one piece for the shell. std::system returns
    // after the bridge has ended, so replies.jsonl is complete when it is read.
    const std::string command = "'" + devtools() + "' m12-ui-bridge --root '" + root.string() + "' < '" +
                                (root / "requests.jsonl").string() + "' > '" + (root / "replies.jsonl").string() + "'";
    // Exit code 0 is expected even when some of the requests were refused.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<json> lines;
    std::istringstream in(read_file(root / "replies.jsonl"));
    // A line that is not JSON makes parse throw, so a stray print on the bridge's standard output
    // fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

std::size_t count(const json& names, const std::string& prefix, const std::string& suffix) {
    std::size_t n = 0;
    // The comparison yields true or false, which adds 1 or 0. Both ends must match, so \"列表测试_\"
    // with \".wav\" leaves out the TextGrids of the same recordings.
    for (const std::string name : names) n += name.starts_with(prefix) && name.ends_with(suffix);
    return n;
}

TEST(M12Bridge, ServesTheLevelsFixturesOverJsonLines) {
    TempDir dir;
    // Replies keep the order of the requests and follow the ready line, so the nth request is
    // answered at lines[n]: \"not json\" at 4, the r2_setup without an id at 5. Inserting a
    // request shifts the indices below.
    const auto lines = converse(dir.path(), {
        R"({"op":"inspect","rpc_id":"fixtures"})",
        R"({"op":"choose","rpc_id":1})",
        R"({"op":"external_change","rpc_id":2})",
        "not json",
        R"({"op":"r2_setup"})",
        R"({"op":"r3_setup","rpc_id":3})",
        R"({"op":"r2_setup","rpc_id":4})",
        R"({"op":"inspect","rpc_id":5})",
        R"({"op":"r1_setup","rpc_id":6})",
        R"({"op":"r1_inspect","rpc_id":7})",
        R"({"op":"inspect","rpc_id":8})",
        R"({"op":"shutdown","rpc_id":9})",
        R"({"op":"choose","rpc_id":10})",
    });
    // Of the 13 requests, shutdown and the choose behind it get no reply, which leaves 11.
    ASSERT_EQ(lines.size(), 12U);  // the ready line, then 11 replies; nothing after shutdown
    // The ready line comes first and names the output folder under the root.
    EXPECT_EQ(lines[0]["ready"], true);
    const fs::path out = lines[0]["out"].get<std::string>();
    EXPECT_EQ(out.parent_path(), dir / "output" / "validation" / "m12-ui");
    EXPECT_EQ(out.filename().string().size(), 32U);

    // The fixture set as written, read back by our own readers.
    const json& fixtures = lines[1]["value"];
    // The arrays are compared in order. The names are sorted by byte value, so \".TextGrid\"
    // stands before \".lab\" because capital T sorts before small l.
    EXPECT_EQ(fixtures["files"], json::array({"audio_recording.TextGrid", "audio_recording.lab", "audio_recording.pkl",
                                              "audio_recording.wav", "second.TextGrid", "second.wav"}));
    EXPECT_DOUBLE_EQ(fixtures["lip_offset"].get<double>(), 0.007);
    const json& tiers = fixtures["grids"]["audio_recording.TextGrid"]["tiers"];
    ASSERT_EQ(tiers.size(), 3U);
    EXPECT_EQ(tiers[0]["intervals"].size(), 5U);
    EXPECT_EQ(tiers[1]["intervals"].size(), 7U);
    EXPECT_EQ(tiers[1]["intervals"][4]["xmin"], 0.8);
    EXPECT_EQ(tiers[2]["points"][0], json({{"number", 0.5}, {"mark", "事件 ʔ"}}));
    // The bridge has ended by now, but its output lies under the TempDir, so the files can still
    // be opened directly.
    EXPECT_EQ(read_file(out / "inputs" / "audio_recording.lab"), "ba1 ba2 ba3 ba4");
    EXPECT_EQ(read_file(out / "custom.dict"), "井井 j i ŋ\nba1 p a1\nba2 p a2\n");
    // reference.TextGrid and custom.dict lie beside the inputs folder, not in it, which is why the
    // file list above lacks them.
    EXPECT_EQ(bridge::parse_grid(read_file(out / "reference.TextGrid"))["tiers"][1]["intervals"][0]["text"], "ɹɛf");

    EXPECT_EQ(lines[2]["value"]["purpose"], "input");
    EXPECT_EQ(lines[2]["value"]["label"], "inputs");
    // Refusals answer their own request, and the loop goes on.
    EXPECT_EQ(lines[3]["id"], 2);
    EXPECT_NE(lines[3]["error"].get<std::string>().find("has not saved"), std::string::npos);
    // The line that is not JSON and the r2_setup without rpc_id have no id to echo. They are
    // answered under null and still take up a line each, so later replies keep their positions.
    EXPECT_TRUE(lines[4]["id"].is_null());
    EXPECT_TRUE(lines[5]["id"].is_null());
    EXPECT_EQ(lines[6]["value"], true);
    EXPECT_EQ(lines[7]["value"]["audio"], "【已确认】女青年_平静_长文件名排版与联动测试.wav");

    // r2: 45 list recordings, TextGrids for the 23 even ones; the long
    // recording's TextGrid ends at 4 s.
    const json& after_r2 = lines[8]["value"];
    // With numbers from 00 to 44 there are 23 even ones. Below, 00 stands for the recordings with
    // a TextGrid and 01 for those without.
    EXPECT_EQ(count(after_r2["files"], "列表测试_", ".wav"), 45U);
    EXPECT_EQ(count(after_r2["files"], "列表测试_", ".TextGrid"), 23U);
    EXPECT_EQ(after_r2["grids"]["列表测试_00_中文长音频名称_女童悲伤与平静.TextGrid"]["tiers"][0]["name"], "syllables");
    EXPECT_FALSE(after_r2["grids"].contains("列表测试_01_中文长音频名称_女童悲伤与平静.TextGrid"));
    const json& long_grid = after_r2["grids"]["【已确认】女青年_平静_长文件名排版与联动测试.TextGrid"];
    EXPECT_EQ(long_grid["xmax"], 4.0);
    // The last interval ends where the grid ends, so the shortened grid is consistent in itself.
    EXPECT_EQ(long_grid["tiers"][0]["intervals"].back()["xmax"], 4.0);
    EXPECT_EQ(after_r2["grids"]["密集.TextGrid"]["tiers"][1]["intervals"][1]["xmax"], 0.502);
    // Equal hashes mean that the legacy file is a byte-for-byte copy of the main recording's
    // TextGrid.
    EXPECT_EQ(after_r2["hashes"]["legacy_webedit.TextGrid"], after_r2["hashes"]["audio_recording.TextGrid"]);
    EXPECT_EQ(after_r2["grids"]["只有音节.TextGrid"]["tiers"][0]["intervals"][0]["text"], "原始词");

    // r1: four recordings, three unusable TextGrids; inspect then refuses.
    EXPECT_TRUE(lines[9]["value"]["long"].is_null());
    EXPECT_EQ(lines[10]["value"]["sources_unchanged"], true);
    // An empty object, not null: the inspection ran and found no grid to report.
    EXPECT_EQ(lines[10]["value"]["grids"], json::object());
    EXPECT_EQ(lines[11]["id"], 8);
    EXPECT_TRUE(lines[11].contains("error"));
    // This TextGrid exists but holds nothing except white space, whereas the recording checked
    // next has no TextGrid file at all.
    EXPECT_EQ(read_file(out / "inputs" / "r1_空白.TextGrid"), " \n\t");
    EXPECT_FALSE(fs::exists(out / "inputs" / "r1_无标注.TextGrid"));
}

TEST(M12Bridge, AnswersTheAnnotationOperationsThroughTheTaskBridge) {
    TempDir dir;
    // Here the bridge runs inside the test. handle() gives back the bare value, without the id
    // envelope of the line protocol, and throws where the program would send an error.
    bridge::Bridge served(dir.path(), dir / "out");
    // The scan takes the id handed out by choose, not a path, so choose has to run first.
    const std::string grant = served.handle({{"op", "choose"}})["id"];
    const json scan = served.handle({{"op", "annotation_scan"}, {"directory", grant}, {"rpc_id", 1}});
    std::string wav_id;
    std::vector<std::string> names;
    // The scan may be a plain array or an object with an items list; both are accepted, and any
    // other shape ends in the empty wav_id check below.
    for (const json& item : scan.is_array() ? scan : scan.value("items", json::array())) {
        names.push_back(item.value("name", ""));
        if (item.value("name", "") == "audio_recording.wav") wav_id = item.value("id", "");
    }
    ASSERT_FALSE(wav_id.empty()) << scan.dump().substr(0, 800);
    // The file is read by the id from the scan, and its digest is compared with one computed from
    // the bytes on disk.
    const json read = served.handle({{"op", "read"}, {"id", wav_id}});
    const std::string wav = read_file(dir / "out" / "inputs" / "audio_recording.wav");
    EXPECT_EQ(read["sha256"], zav_worker::sha256_hex(wav));
    EXPECT_EQ(wav, bridge::fixture_wav());
    // 2 s of 32-bit float at 16 kHz behind a 44-byte header.
    EXPECT_EQ(wav.size(), 44U + 32'000U * 4U);
    // Operations that need the local service fail: the bridge has none.
    EXPECT_ANY_THROW(served.handle({{"op", "job"}, {"id", "00000000-0000-4000-8000-000000000009"}}));
}

// The natural cases come from a baseline folder of earlier runs: each
// call copies them again and the verification checks every record made.
TEST(M12Bridge, NaturalCasesAreCopiedFromTheBaselineAndVerifiedAfterThePageSaved) {
    TempDir dir;
    const fs::path baseline = dir / bridge::NATURAL_BASELINE;
    const std::string wav = bridge::fixture_wav();
    // One case keeps the TextGrid in UTF-8 and the other stores it as UTF-16, so the bridge has to
    // read both encodings.
    for (const std::string key : {"LOCAL-01", "LOCAL-12"}) {
        const fs::path run = baseline / key / "1";
        fs::create_directories(run);
        write_file(run / "input.wav", wav);
        std::string grid = bridge::fixture_textgrid();
        if (key == "LOCAL-12") {
            // UTF-16 little-endian with its mark, as some editors save.
            std::string wide = "\xFF\xFE";
            for (std::size_t k = 0; k < grid.size();) {
                const unsigned char c = static_cast<unsigned char>(grid[k]);
                char32_t point = c;
                // The lead byte gives the length of the UTF-8 sequence: below 0x80 one byte, below
                // 0xE0 two, below 0xF0 three, otherwise four.
                std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                // The mask strips the length bits from the lead byte. For 事 (E4 BA 8B) n is 3, so
                // 0xE4 & 0x0F = 4; the loop below then appends six bits per following byte: 0x13A,
                // then 0x4E8B.
                if (n > 1) point = c & (0xFF >> (n + 1));
                for (std::size_t j = 1; j < n; ++j) point = (point << 6) | (static_cast<unsigned char>(grid[k + j]) & 0x3F);
                k += n;
                // Low byte first, so U+4E8B becomes 8B 4E. One 16-bit unit is written per
                // character, which holds for code points up to U+FFFF.
                wide.push_back(static_cast<char>(point & 0xFF));
                wide.push_back(static_cast<char>(point >> 8));
            }
            grid = wide;
        }
        write_file(run / "words.TextGrid", grid);
        // The request names its audio relative to the run folder but the TextGrid by its full
        // path.
        write_file(run / "request.json", json({{"input", "input.wav"}, {"textgrid", (run / "words.TextGrid").string()}}).dump());
        const std::string result = json({{"input_sha256", zav_worker::sha256_hex(wav)}}).dump();
        write_file(run / "result.json", result);
        // gzip replaces result.json with result.json.gz, so the run folder holds just the
        // compressed result. -f keeps it from asking before it overwrites.
        ASSERT_EQ(std::system(("gzip -f '" + (run / "result.json").string() + "'").c_str()), 0);
    }
    bridge::Bridge served(dir.path(), dir / "out");
    const json first = served.handle({{"op", "natural"}});
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0]["case"], "LOCAL-01");
    EXPECT_EQ(first[1]["case"], "LOCAL-12");
    for (const json& record : first) {
        EXPECT_EQ(record["word"], "words");
        EXPECT_EQ(record["phone"], "phones");
        EXPECT_DOUBLE_EQ(record["time"].get<double>(), (0.2 + 0.65) / 2);  // the mid-point of "ba1"
    }
    EXPECT_EQ(read_file(dir / "out" / "inputs" / "LOCAL-12.wav"), wav);
    // Records add up over calls: two cases copied twice make four, and the verification below
    // reports on all four.
    EXPECT_EQ(served.handle({{"op", "natural"}}).size(), 4U);

    // Before the page saved, verification fails with an empty text.
    try {
        served.handle({{"op", "natural_verify"}});
        // ADD_FAILURE records a failure without throwing, so the catch below cannot swallow it.
        ADD_FAILURE() << "verified without a saved TextGrid";
    } catch (const std::exception&) {
    }
    for (const char* key : {"LOCAL-01", "LOCAL-12"}) {
        std::string saved = bridge::fixture_textgrid();
        // Five characters are replaced because the search text includes both quotation marks; the
        // new text brings its own pair.
        saved.replace(saved.find("\"ba2\""), 5, "\"M12验证 æ\"");
        write_file(dir / "out" / "inputs" / (std::string(key) + "_自动保存.TextGrid"), saved);
    }
    const json report = served.handle({{"op", "natural_verify"}});
    ASSERT_EQ(report.size(), 4U);
    // The records run 01, 12, 01, 12, so index 3 is the second copy of LOCAL-12.
    EXPECT_EQ(report[3], json({{"case", "LOCAL-12"}, {"source_hashes_unchanged", true}, {"tiers", 3}, {"saved_text_verified", true}}));
    EXPECT_EQ(json::parse(read_file(dir / "out" / "natural-report.json")), report);

    // A source changed on disk fails the verification.
    write_file(baseline / "LOCAL-01" / "1" / "input.wav", wav + "x");
    EXPECT_ANY_THROW(served.handle({{"op", "natural_verify"}}));
}

// Writes what the page would have written for a passing base level and,
// with `r1_gap`, the r1 save with the second word that many seconds after
// the first.
void page_results(const fs::path& out, std::optional<double> r1_gap) {
    // The fixtures must already be in the inputs folder, since the lip record below is read from
    // there and then rewritten.
    const fs::path inputs = out / "inputs";
    std::string saved = bridge::fixture_textgrid();
    saved.replace(saved.find("\"ba1\""), 5, "\"Qt 中文 æ\"");
    write_file(inputs / "audio_recording_自动保存.TextGrid", saved);
    // The download gets the same text as the automatic save, because the read-back fails when the
    // two differ.
    write_file(out / "qt-download.TextGrid", saved);
    // The old record is read in full before write_file is called, so reading and writing the same
    // path do not clash.
    write_file(inputs / "audio_recording.pkl",
               zav_worker::io::update_lip_offset(read_file(inputs / "audio_recording.pkl"), "audio_recording.pkl", -0.021));
    write_file(out / "qt-download.lip.json", R"({"data": {"metadata": {"lip_manual_offset": -0.021}}})");
    if (!r1_gap) return;
    char second[32];
    // The first word ends at 0.35 s, so a gap of 0.001 gives 0.351 and one of 0.0011 gives 0.3511.
    // Seven significant digits keep these apart and drop floating-point noise.
    std::snprintf(second, sizeof second, "%.7g", 0.35 + *r1_gap);
    const std::string s = second;
    write_file(inputs / "r1 空白_自动保存.TextGrid",
               "\"ooTextFile short\" \"TextGrid\" 0 2 <exists> 2 \"IntervalTier\" \"音节\" 0 2 4 0 0.2 \"\" 0.2 0.35 \"zhe4\" 0.35 " + s +
                   " \"\" " + s + " 2 \"shi4\" \"IntervalTier\" \"音素\" 0 2 5 0 0.2 \"\" 0.2 0.3 \"zh\" 0.3 0.35 \"e4\" 0.35 " + s +
                   " \"\" " + s + " 2 \"shi4\"\n");
}

TEST(M12ReadBack, HoldsForThePagesFilesAndNamesWhatDiffers) {
    struct Case {
        const char* name;
        int level;
        std::optional<double> gap;
        std::function<void(const fs::path&)> spoil;
        std::string error;  // empty: passes
        // Flags the report must hold even when the case fails. They show how far the read-back
        // came: with a wrong download, actual_output_readback is already set.
        std::vector<std::string> flags;
    };
    const std::vector<Case> cases = {
        {"base", 0, std::nullopt, nullptr, "", {"actual_output_readback", "native_download_readback"}},
        {"r1 with a 1 ms gap", 1, 0.001, nullptr, "", {"r1_sequence_and_1ms_save_readback"}},
        {"r1 with a 1.1 ms gap", 1, 0.0011, nullptr, "second word starts", {"native_download_readback"}},
        {"r1 source written", 1, 0.001, [](const fs::path& out) { write_file(out / "inputs" / "r1 空白.TextGrid", " "); },
         "r1 空白.TextGrid was written", {}},
        {"download differs", 0, std::nullopt,
         [](const fs::path& out) { write_file(out / "qt-download.TextGrid", "x"); }, "qt-download.TextGrid differs",
         {"actual_output_readback"}},
        {"lip offset not written", 0, std::nullopt,
         [](const fs::path& out) { write_file(out / "inputs" / "audio_recording.pkl", bridge::legacy_lip_record()); },
         "lip_manual_offset", {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path out = dir / "out";
        // The order matters: fixtures() creates the inputs folder, page_results() builds on its
        // files, and spoil() comes last so that nothing repairs the damage.
        const fs::path inputs = bridge::fixtures(out);
        bridge::level_files(inputs);
        page_results(out, c.gap);
        if (c.spoil) c.spoil(out);
        // Declared outside the try block so that flags set before an exception can still be
        // checked.
        json report = json::object();
        try {
            zav_desktop::verification::m12_read_back(out, c.level, report);
            EXPECT_TRUE(c.error.empty()) << c.name << ": passed";
        } catch (const std::exception& failure) {
            // For a case meant to pass, the error text is empty and is found in any message, so
            // the next line is the one that reports the unexpected exception.
            EXPECT_NE(std::string(failure.what()).find(c.error), std::string::npos) << c.name << ": " << failure.what();
            EXPECT_FALSE(c.error.empty()) << c.name << ": " << failure.what();
        }
        // A missing flag counts as false.
        for (const auto& flag : c.flags) EXPECT_EQ(report.value(flag, false), true) << c.name << ": " << flag;
    }
}

}  // namespace
