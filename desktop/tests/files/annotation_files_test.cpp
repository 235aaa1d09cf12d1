// The annotation files of a window: corpus scans, prepared targets and
// saves that never overwrite another writer's file, the shared save lock
// and its stale owners, and lip records' companions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/annotation.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/task_bridge.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using Json = nlohmann::json;

std::string text(std::string_view key) { return native_text(nullptr, key); }

// A tiny WAV: 16-bit mono at 8 kHz, 0.1 s.
std::string tiny_wav(char fill = 1) {
    std::string data(1'600, fill);
    std::string wav = "RIFF";
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    le(36 + static_cast<std::uint32_t>(data.size()), 4);
    wav += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(8'000, 4);
    le(16'000, 4);
    le(2, 2);
    le(16, 2);
    wav += "data";
    le(static_cast<std::uint32_t>(data.size()), 4);
    return wav + data;
}

const std::string kGrid =
    "\"ooTextFile\" \"TextGrid\" 0 0.1 <exists> 1 \"IntervalTier\" \"words\" 0 0.1 2 0 0.05 \"a\" 0.05 0.1 \"ŋ\"\n";

struct Corpus {
    TempDir temp;
    FileProvider provider;
    AnnotationFiles files{provider};
    std::string grant;
    std::map<std::string, std::string> ids;

    explicit Corpus(const std::string& purpose = "input") {
        write_file(temp / "a.wav", tiny_wav());
        grant = provider.choose(purpose, [&] { return std::optional<fs::path>(temp.path()); })->id;
        if (purpose != "output") relist();  // an output folder is never listed
    }
    void relist() {
        ids.clear();
        for (const ListedFile& f : provider.list(grant)) ids[f.name] = f.id;
    }
    Json target(const std::string& id, const Json& extra = Json::object()) {
        Json envelope = {{"op", "annotation_target"}, {"id", id}, {"role", "textgrid"}};
        envelope.update(extra);
        return files.invoke(envelope);
    }
    Json save(const Json& token, const std::string& source, const std::string& grid = kGrid) {
        const std::string digest = zav_worker::sha256_hex(read_file(temp / name_of(source)));
        return files.invoke({{"op", "annotation_save"},
                             {"target", token},
                             {"source", {{"id", source}, {"sha256", digest}}},
                             {"text", grid}});
    }
    std::string name_of(const std::string& id) { return provider.find_entry(id)->name; }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& item : fs::directory_iterator(temp.path())) {
            if (item.path().filename().string().starts_with(".zav-annotation-")) found.push_back(item.path().filename());
        }
        return found;
    }
};

template <typename Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const FileAccessError& e) {
        return e.what();
    }
    return "<none>";
}

TEST(AnnotationFiles, ScanKeepsTheAnnotationKindsOfEveryFolderWithoutFollowingLinks) {
    Corpus corpus;
    fs::create_directories(corpus.temp / "s1/deep");
    fs::create_directories(corpus.temp / "elsewhere");
    write_file(corpus.temp / "s1/B.TextGrid", kGrid);
    write_file(corpus.temp / "s1/deep/c.wav", tiny_wav());
    write_file(corpus.temp / "s1/deep/c.lab", "a b");
    write_file(corpus.temp / "s1/rec.pkl", "x");
    write_file(corpus.temp / "s1/table.xlsx", "x");  // listed by the provider, not kept here
    write_file(corpus.temp / "elsewhere/hidden.wav", tiny_wav());
    fs::create_directory_symlink(corpus.temp / "elsewhere", corpus.temp / "s1/link");
    const Json listed = corpus.files.invoke({{"op", "annotation_scan"}, {"directory", corpus.grant}});
    std::vector<std::string> names;
    for (const Json& item : listed) names.push_back(item["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "elsewhere/hidden.wav", "s1/B.TextGrid", "s1/deep/c.lab",
                                               "s1/deep/c.wav", "s1/rec.pkl"}));
    for (const Json& item : listed) {
        if (item["kind"] == "audio") {
            const fs::path absolute = fs::canonical(corpus.temp.path()) / item["name"].get<std::string>();
            EXPECT_EQ(item["annotationKey"], zav_worker::sha256_hex(absolute.string()));
        } else {
            EXPECT_FALSE(item.contains("annotationKey"));
        }
    }
    // A subfolder's files work like the root's: their ids open.
    const std::string deep_wav = listed[4]["id"];
    const Json audio = corpus.files.invoke({{"op", "annotation_audio"}, {"id", deep_wav}});
    EXPECT_EQ(audio["sha256"], zav_worker::sha256_hex(tiny_wav()));
    EXPECT_EQ(audio["previewNote"], "");

    Corpus output("output");
    EXPECT_EQ(refusal([&] { output.files.invoke({{"op", "annotation_scan"}, {"directory", output.grant}}); }),
              text("errors.annotation.outputAnnotationReadDenied"));
    EXPECT_EQ(refusal([&] { corpus.files.invoke({{"op", "annotation_rename"}}); }), "不支持的标注操作。");

    // The listing sorts by the fully case-folded name, ties by the exact name.
    TempDir names_folder;
    for (const char* name : {"strasse_.wav", "Straße.wav", "STRASSE.wav", "ÄB.wav", "äa.wav", "ΩB.wav", "ωa.wav"}) {
        write_file(names_folder / name, tiny_wav());
    }
    const std::string folded_grant =
        corpus.provider.choose("input", [&] { return std::optional<fs::path>(names_folder.path()); })->id;
    std::vector<std::string> folded_order;
    for (const Json& item : corpus.files.invoke({{"op", "annotation_scan"}, {"directory", folded_grant}})) {
        folded_order.push_back(item["name"]);
    }
    EXPECT_EQ(folded_order, (std::vector<std::string>{"STRASSE.wav", "Straße.wav", "strasse_.wav", "äa.wav", "ÄB.wav",
                                                      "ωa.wav", "ΩB.wav"}));
    EXPECT_EQ(refusal([&] { corpus.files.invoke({{"op", "annotation_audio"}, {"id", listed[2]["id"]}}); }),
              "音频授权已失效，请重新扫描。");
}

TEST(AnnotationFiles, AScanNamesTheFilesItLeavesOutAndWhy) {
    Corpus corpus;
    fs::create_directories(corpus.temp / "s1");
    write_file(corpus.temp / "take.wav", tiny_wav());
    fs::create_hard_link(corpus.temp / "take.wav", corpus.temp / "s1/take copy.wav");
    fs::create_symlink(corpus.temp / "a.wav", corpus.temp / "pointer.wav");
    ASSERT_EQ(::mkfifo((corpus.temp / "pipe.TextGrid").c_str(), 0600), 0);
    fs::create_hard_link(corpus.temp / "a.wav", corpus.temp / "s1/notes.txt");  // not a kind the editor reads
    const Json listed = corpus.files.invoke({{"op", "annotation_scan"}, {"directory", corpus.grant}});
    std::vector<std::string> kept;
    std::map<std::string, std::pair<std::string, std::string>> left;
    for (const Json& item : listed) {
        if (item["kind"] == "left_out") {
            EXPECT_FALSE(item.contains("id")) << item;
            left[item["name"]] = {item["of"], item["reason"]};
        } else {
            kept.push_back(item["name"]);
        }
    }
    // a.wav has a second name now too: every name of a linked file is left out
    EXPECT_EQ(kept, std::vector<std::string>{});
    EXPECT_EQ(left, (std::map<std::string, std::pair<std::string, std::string>>{
                        {"a.wav", {"audio", "hard_link"}},
                        {"take.wav", {"audio", "hard_link"}},
                        {"s1/take copy.wav", {"audio", "hard_link"}},
                        {"pointer.wav", {"audio", "symbolic_link"}},
                        {"pipe.TextGrid", {"textgrid", "not_a_file"}}}));
    // The plain listing is unchanged: the files are still not offered.
    std::vector<std::string> plain;
    for (const ListedFile& f : corpus.provider.list(corpus.grant)) plain.push_back(f.name);
    EXPECT_EQ(plain, std::vector<std::string>{});
}

TEST(AnnotationFiles, ANewTextGridIsSavedBesideTheWavAndSavedAgainWithTheSameToken) {
    Corpus corpus;
    const std::string wav = corpus.ids["a.wav"];
    const Json target = corpus.target(wav);
    EXPECT_EQ(target["name"], "a_自动保存.TextGrid");
    EXPECT_TRUE(target["sha256"].is_null());
    EXPECT_EQ(target["id"].get<std::string>().size(), 32U);

    const Json first = corpus.save(target["id"], wav);
    EXPECT_EQ(read_file(corpus.temp / "a_自动保存.TextGrid"), kGrid);
    EXPECT_EQ(first["sha256"], zav_worker::sha256_hex(kGrid));
    EXPECT_EQ(first["file"]["name"], "a_自动保存.TextGrid");
    EXPECT_EQ(first["file"]["sha256"], first["sha256"]);
    EXPECT_EQ(fs::status(corpus.temp / "a_自动保存.TextGrid").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A second target for the same name remembers the saved version; the
    // first token saves again and replaces it, which makes the second stale.
    const Json other = corpus.target(wav);
    EXPECT_EQ(other["sha256"], first["sha256"]);
    const std::string edited = kGrid.substr(0, kGrid.size() - 6) + "\"b\"\n";
    corpus.save(target["id"], wav, edited);
    EXPECT_EQ(read_file(corpus.temp / "a_自动保存.TextGrid"), edited);
    EXPECT_EQ(refusal([&] { corpus.save(other["id"], wav); }), "目标已被其他窗口修改，未覆盖；编辑仍保留。");
    EXPECT_EQ(read_file(corpus.temp / "a_自动保存.TextGrid"), edited);

    // The saved TextGrid is a source of its own for the next save.
    corpus.relist();
    // The id of the first version no longer opens: its file has changed.
    const std::string saved = first["file"]["id"];
    EXPECT_NE(refusal([&] { corpus.save(target["id"], saved); }), "<none>");
    const std::string grid_id = corpus.ids["a_自动保存.TextGrid"];
    corpus.save(target["id"], grid_id, kGrid);
    EXPECT_EQ(read_file(corpus.temp / "a_自动保存.TextGrid"), kGrid);
    EXPECT_TRUE(corpus.leftovers().empty());
}

TEST(AnnotationFiles, AFileChangedOrCreatedByAnotherWriterIsNeverOverwritten) {
    Corpus corpus;
    const std::string wav = corpus.ids["a.wav"];
    // Changed after the target was prepared.
    write_file(corpus.temp / "a.TextGrid", "old");
    const Json replace = corpus.target(wav, {{"suffix", ""}});
    EXPECT_EQ(replace["name"], "a.TextGrid");
    EXPECT_EQ(replace["sha256"], zav_worker::sha256_hex("old"));
    write_file(corpus.temp / "a.TextGrid", "the other program's");
    EXPECT_EQ(refusal([&] { corpus.save(replace["id"], wav); }), "目标已被其他窗口修改，未覆盖；编辑仍保留。");
    EXPECT_EQ(read_file(corpus.temp / "a.TextGrid"), "the other program's");

    // A new name that another window creates first.
    const Json fresh = corpus.target(wav);
    write_file(corpus.temp / "a_自动保存.TextGrid", "first");
    EXPECT_EQ(refusal([&] { corpus.save(fresh["id"], wav); }), "目标已被其他窗口修改，未覆盖；编辑仍保留。");
    EXPECT_EQ(read_file(corpus.temp / "a_自动保存.TextGrid"), "first");

    // The source changed since the page read it; a TextGrid the parser
    // refuses is a generic failure; an unknown token; nothing is written.
    const Json another = corpus.target(wav, {{"suffix", "_v2"}});
    const Json stale_source = {{"op", "annotation_save"},
                               {"target", another["id"]},
                               {"source", {{"id", wav}, {"sha256", std::string(64, '0')}}},
                               {"text", kGrid}};
    EXPECT_EQ(refusal([&] { corpus.files.invoke(stale_source); }), "来源文件已被修改，编辑仍保留，请重新读取或另存。");
    EXPECT_THROW(corpus.save(another["id"], wav, "\"ooTextFile\" \"TextGrid\" 0 1 <exists> 0"), std::invalid_argument);
    try {
        corpus.save(another["id"], wav, "\"ooTextFile\" \"TextGrid\" 0 1 <exists> 0");
    } catch (const FileAccessError&) {
        ADD_FAILURE() << "a parser refusal must not look like a file refusal";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid TextGrid domain");
    }
    EXPECT_EQ(refusal([&] { corpus.save("no-such-token", wav); }), "保存目标已失效，请重试。");
    // A TextGrid of 10 MB in one label is a value failure before any parse.
    const std::string huge = "\"ooTextFile\" \"TextGrid\" 0 0.1 <exists> 1 \"IntervalTier\" \"w\" 0 0.1 1 0 0.1 \"" +
                             std::string(10'000'000, 'a') + "\"";
    try {
        corpus.save(another["id"], wav, huge);
        ADD_FAILURE() << "a 10 MB TextGrid was accepted";
    } catch (const FileAccessError& e) {
        ADD_FAILURE() << "a value failure must not look like a file refusal: " << e.what();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TextGrid 超过 2 MB 或格式无效。");
    }
    // A WAV whose header claims more samples than the file holds: the
    // listening copy is refused with a catalogue text, the file untouched.
    std::string lying = tiny_wav();
    lying.resize(lying.size() - 800);  // the data chunk still says 1,600 bytes
    write_file(corpus.temp / "lying.wav", lying);
    corpus.relist();
    const std::string lying_refusal =
        refusal([&] { corpus.files.invoke({{"op", "annotation_audio"}, {"id", corpus.ids["lying.wav"]}}); });
    EXPECT_EQ(lying_refusal, "WAV 数据不完整或含非有限采样值。");
    EXPECT_EQ(read_file(corpus.temp / "lying.wav"), lying);
    EXPECT_FALSE(fs::exists(corpus.temp / "a_v2.TextGrid"));
    EXPECT_TRUE(corpus.leftovers().empty());
}

TEST(AnnotationFiles, SuffixesAndNames) {
    Corpus corpus;
    const std::string wav = corpus.ids["a.wav"];
    for (const std::string& bad : std::vector<std::string>{"a/b", "x.", "x ", "a:b", "tab\t", std::string(61, 's')}) {
        EXPECT_EQ(refusal([&] { corpus.target(wav, {{"suffix", bad}}); }), "文件后缀无效。") << bad;
    }
    EXPECT_EQ(refusal([&] { corpus.target(wav, {{"suffix", 3}}); }), "文件后缀无效。");
    EXPECT_EQ(corpus.target(wav, {{"suffix", std::string(60, 's')}})["name"], "a" + std::string(60, 's') + ".TextGrid");
    EXPECT_EQ(corpus.target(wav, {{"suffix", "_标注"}})["name"], "a_标注.TextGrid");
    // A lip role for a WAV, a TextGrid role for a TextGrid.
    EXPECT_EQ(refusal([&] { corpus.files.invoke({{"op", "annotation_target"}, {"id", wav}, {"role", "lip"}}); }),
              "保存类型与来源不符。");
    // Names over 220 characters.
    const std::string long_stem(170, 'n');
    write_file(corpus.temp / (long_stem + ".wav"), tiny_wav());
    corpus.relist();
    EXPECT_EQ(refusal([&] { corpus.target(corpus.ids[long_stem + ".wav"], {{"suffix", std::string(50, 's')}}); }),
              "保存文件名过长。");
    // A source that is not granted (any more).
    EXPECT_EQ(refusal([&] { corpus.target("unknown"); }), "来源授权已失效，请重新扫描。");
}

pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(AnnotationFiles, TheSaveLockIsSharedAndAStaleOneIsTakenOver) {
    Corpus corpus;
    const std::string wav = corpus.ids["a.wav"];
    const Json target = corpus.target(wav);
    const fs::path lock = corpus.temp / annotation_lock_name("A_自动保存.textgrid");
    EXPECT_EQ(lock.filename().string().size(), std::string(".zav-annotation-").size() + 20 + 5);
    EXPECT_EQ(annotation_lock_name("a_自动保存.TextGrid"), lock.filename().string());

    // Held by a living process (this one), or empty, or not a number: busy.
    for (const std::string& content : {std::to_string(::getpid()), std::string(), std::string("12ab"),
                                      std::string("12345678901")}) {
        write_file(lock, content);
        EXPECT_EQ(refusal([&] { corpus.save(target["id"], wav); }), "另一个窗口正在保存此文件，请稍后重试。")
            << content;
        EXPECT_EQ(read_file(lock), content);
    }
    EXPECT_FALSE(fs::exists(corpus.temp / "a_自动保存.TextGrid"));

    // Left by a process that has ended: taken over, and removed afterwards.
    write_file(lock, std::to_string(ended_process()));
    corpus.save(target["id"], wav);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(read_file(corpus.temp / "a_自动保存.TextGrid"), kGrid);

    // Its id now belongs to another program, which started after the lock
    // was written: taken over too.
    const pid_t other = ::fork();
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    write_file(lock, std::to_string(other));
    const timespec long_ago[2] = {{946'684'800, 0}, {946'684'800, 0}};  // 2000-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), long_ago, 0), 0);
    EXPECT_FALSE(lock_owner_alive(other, 946'684'800LL * 1'000'000'000));
    EXPECT_TRUE(lock_owner_alive(other, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
    corpus.save(target["id"], wav, kGrid + " ");
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(read_file(corpus.temp / "a_自动保存.TextGrid"), kGrid + " ");
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_TRUE(lock_owner_alive(0, 0));
    EXPECT_TRUE(corpus.leftovers().empty());
}

TEST(AnnotationFiles, LipRecordsFindTheirCompanionIgnoringCase) {
    TempDir temp;
    write_file(temp / "rec.pkl", "record");
    write_file(temp / "REC_timestamps.pkl", "times");
    write_file(temp / "other.lip.json", "{}");
    FileProvider provider;
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    LipAdapters adapters;
    adapters.preview = [&](const std::string& bytes, const std::string& name, const std::optional<std::string>& companion) {
        seen.emplace_back(name, companion);
        return Json{{"bytes", bytes}};
    };
    AnnotationFiles files(provider, adapters);
    const std::string grant = provider.choose("input", [&] { return std::optional<fs::path>(temp.path()); })->id;
    std::map<std::string, std::string> ids;
    for (const ListedFile& f : provider.list(grant)) ids[f.name] = f.id;

    const Json record = files.invoke({{"op", "annotation_lip"}, {"id", ids["rec.pkl"]}});
    EXPECT_EQ(record["wire"]["bytes"], "record");
    EXPECT_EQ(record["sha256"], zav_worker::sha256_hex("record"));
    files.invoke({{"op", "annotation_lip"}, {"id", ids["other.lip.json"]}});
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].second, std::optional<std::string>("times"));
    EXPECT_EQ(seen[1].second, std::nullopt);
    EXPECT_EQ(refusal([&] { files.invoke({{"op", "annotation_lip"}, {"id", ids["REC_timestamps.pkl"]}}); }),
              "请选择唇形记录。");
    // The lip role targets the record itself.
    EXPECT_EQ(files.invoke({{"op", "annotation_target"}, {"id", ids["rec.pkl"]}, {"role", "lip"}})["name"], "rec.pkl");

    write_file(temp / "rec_timestamps.pkl", "times too");
    for (const ListedFile& f : provider.list(grant)) ids[f.name] = f.id;
    EXPECT_EQ(refusal([&] { files.invoke({{"op", "annotation_lip"}, {"id", ids["rec.pkl"]}}); }), "伴随时间文件不明确。");
}

TEST(AnnotationFiles, LegacyLipRecordsAreReadAndRewrittenWithoutBeingLoaded) {
    const fs::path fixtures = fs::path(ZAV_SOURCE_DIR) / "backend" / "tests" / "legacy_pickle" / "fixtures";
    Corpus corpus;
    fs::copy_file(fixtures / "record_p2.pkl", corpus.temp / "take.pkl");
    fs::copy_file(fixtures / "companion.pkl", corpus.temp / "Take_timestamps.pkl");
    write_file(corpus.temp / "b.lip.json",
               "{\"schema\":\"zav.lip/1\",\"data\":{\"relative_times\":{\"values\":[0.0,0.5],\"nonfinite\":[0,0]},"
               "\"metadata\":{\"source_status\":\"ok\"}}}");
    write_file(corpus.temp / "bad.pkl", "cos\nsystem\n(S'touch /tmp/zav-annotation-ran'\ntR.");
    corpus.relist();

    const Json record = corpus.files.invoke({{"op", "annotation_lip"}, {"id", corpus.ids["take.pkl"]}});
    EXPECT_EQ(record["wire"]["schema"], "zav.lip/1");
    EXPECT_EQ(record["wire"]["data"]["relative_times"]["values"].size(), 12U);
    EXPECT_EQ(record["wire"]["data"]["metadata"]["audio_first_frame_time"], 1.25);
    EXPECT_EQ(record["wire"]["data"]["metadata"]["lip_manual_offset"], 0.007);
    EXPECT_EQ(record["sha256"], zav_worker::sha256_hex(read_file(corpus.temp / "take.pkl")));
    EXPECT_THROW(corpus.files.invoke({{"op", "annotation_lip"}, {"id", corpus.ids["bad.pkl"]}}), std::exception);
    EXPECT_FALSE(fs::exists("/tmp/zav-annotation-ran"));

    // The offset goes into the pickle's metadata; the record reads back with
    // everything else unchanged.
    const auto save_offset = [&](const std::string& name, double offset) {
        const Json token = corpus.files.invoke({{"op", "annotation_target"}, {"id", corpus.ids[name]}, {"role", "lip"}});
        const Json saved = corpus.files.invoke(
            {{"op", "annotation_save"},
             {"target", token["id"]},
             {"source", {{"id", corpus.ids[name]}, {"sha256", zav_worker::sha256_hex(read_file(corpus.temp / name))}}},
             {"offset", offset}});
        corpus.relist();
        return saved;
    };
    save_offset("take.pkl", -0.021);
    const Json again = corpus.files.invoke({{"op", "annotation_lip"}, {"id", corpus.ids["take.pkl"]}});
    EXPECT_EQ(again["wire"]["data"]["metadata"]["lip_manual_offset"], -0.021);
    Json before = record["wire"];
    before["data"]["metadata"]["lip_manual_offset"] = -0.021;
    EXPECT_EQ(again["wire"], before);
    // Python with numpy still loads the rewritten pickle: the arrays, the
    // other metadata and the new offset.
    write_file(corpus.temp / "load.py",
               "import pickle, sys, numpy\n"
               "d = pickle.load(open(sys.argv[1], 'rb'))\n"
               "m = d['metadata']\n"
               "assert isinstance(d['relative_times'], numpy.ndarray) and d['relative_times'].shape == (12,)\n"
               "assert m['lip_manual_offset'] == -0.021 and m['source_backend'] == 'mediapipe' and m['extra'] == (1, 2)\n");
    const std::string load = "/usr/bin/python3 '" + (corpus.temp / "load.py").string() + "' '" +
                             (corpus.temp / "take.pkl").string() + "'";
    EXPECT_EQ(std::system(load.c_str()), 0) << "python3 with numpy is needed (scripts/packages.txt)";
    fs::remove(corpus.temp / "load.py");

    save_offset("b.lip.json", 1.5);
    EXPECT_EQ(read_file(corpus.temp / "b.lip.json"),
              "{\"schema\":\"zav.lip/1\",\"data\":{\"relative_times\":{\"values\":[0.0,0.5],\"nonfinite\":[0,0]},"
              "\"metadata\":{\"source_status\":\"ok\",\"lip_manual_offset\":1.5}}}");
    try {
        save_offset("b.lip.json", 3'600.5);
        ADD_FAILURE() << "an offset beyond an hour was saved";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "唇偏必须是 −3600 至 3600 秒的有限数值。");
    }
    EXPECT_TRUE(corpus.leftovers().empty());
}

}  // namespace
}  // namespace zav_desktop
