// The recording project folder: creation and the writer lock (also across
// processes), commits and their bounded history, chunk files and span
// checks, bounded readers, recovery of a capture's verified prefix, paths
// and names.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>

#include "zav_desktop/recording/storage.h"

namespace {

using namespace zav_desktop::recording;
namespace pr = phonetic_core::recording;

class RecordingStorage : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zav-recording-XXXXXX";
        base_ = mkdtemp(pattern);
        folder_ = base_ / "project";
    }
    void TearDown() override { fs::remove_all(base_); }

    static AudioBlock block(std::size_t frames, std::size_t channels, float offset = 0.0f) {
        std::vector<float> s(frames * channels);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = offset + static_cast<float>(i % 1000) / 1000.0f - 0.5f;
        return pr::audio(frames, channels, std::move(s));
    }

    template <typename F>
    static std::string failure(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(accepted)";
    }

    fs::path base_;
    fs::path folder_;
};

TEST_F(RecordingStorage, CreateCommitsRevisionOneAndTheLockRefusesASecondWriter) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / LOCK_NAME) << "0";  // a lock file alone is allowed
    {
        Project project(folder_, true);
        const Json& d = project.data();
        EXPECT_EQ(d["schema_version"], "zav-recording/1");
        EXPECT_EQ(d["revision"], 1);
        EXPECT_EQ(d["id"].get<std::string>().size(), 32u);
        EXPECT_TRUE(d["takes"].empty() && d["tasks"].empty() && d["selected"].empty() && d["recoveries"].empty());
        EXPECT_TRUE(d["updated_at"].get<std::string>().ends_with("+00:00"));
        std::vector<std::string> history;
        for (const auto& e : fs::directory_iterator(folder_ / "manifests")) history.push_back(e.path().filename());
        ASSERT_EQ(history.size(), 1u);
        EXPECT_TRUE(history[0].starts_with("00000001-") && history[0].ends_with(".json")) << history[0];
        EXPECT_EQ(read_json(folder_ / "project.json"), d);
        // Key order as written.
        std::vector<std::string> keys;
        for (const auto& item : d.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "created_at", "revision", "tasks", "takes",
                                                  "selected", "recoveries", "updated_at"}));

        // Another opener in this process and in another process is refused at once.
        EXPECT_EQ(failure([&] { Project again(folder_, false); }), SECOND_WRITER_DENIED);
        const pid_t child = fork();
        if (child == 0) {
            try {
                Project other(folder_, false);
                _exit(1);
            } catch (const StorageError& e) {
                _exit(std::string(e.what()) == SECOND_WRITER_DENIED ? 0 : 2);
            } catch (...) {
                _exit(3);
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        project.close();
        project.close();  // twice is harmless
    }
    Project reopened(folder_, false);
    EXPECT_EQ(reopened.data()["revision"], 1);

    // Creation needs an empty folder, and opening needs a project.
    fs::create_directories(base_ / "busy");
    std::ofstream(base_ / "busy" / "notes.txt") << "x";
    EXPECT_EQ(failure([&] { Project p(base_ / "busy", true); }), EMPTY_DIRECTORY_REQUIRED);
    EXPECT_FALSE(fs::exists(base_ / "busy" / LOCK_NAME));
    EXPECT_EQ(failure([&] { Project p(base_ / "empty", false); }), PROJECT_MISSING);
    // A failed open leaves no lock behind.
    Project after(base_ / "empty", true);
}

TEST_F(RecordingStorage, ChunksSpansAndBoundedReads) {
    Project project(folder_, true);
    const AudioBlock a = block(200000, 2);
    const AudioBlock b = block(10, 2, 0.25f);
    const Span sa = save_pcm(project.root(), "takes/t1/raw/000000.f32", a);
    const Span sb = save_pcm(project.root(), "takes/t1/raw/000001.f32", b);
    Span without_digest = sa;
    without_digest.erase("sha256");
    EXPECT_EQ(without_digest.dump(), R"({"file":"takes/t1/raw/000000.f32","start":0,"end":200000,"frames":200000,"channels":2})");
    EXPECT_EQ(sa["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(fs::file_size(folder_ / "takes/t1/raw/000000.f32"), 200000u * 2 * 4);
    EXPECT_EQ(failure([&] { (void)save_pcm(project.root(), "takes/t1/raw/000000.f32", b); }).substr(0, 6), "create");

    std::vector<std::size_t> sizes;
    std::vector<float> joined;
    iter_audio(project.root(), {sa, sb}, CHUNK_FRAMES, [&](const AudioBlock& x) {
        sizes.push_back(x.frames());
        joined.insert(joined.end(), x.samples().begin(), x.samples().end());
    });
    EXPECT_EQ(sizes, (std::vector<std::size_t>{131072, 68928, 10}));
    EXPECT_EQ(std::vector<float>(joined.begin(), joined.begin() + 400000), a.samples());

    const AudioBlock r = read_range(project.root(), {sa, sb}, 199995, 200005);
    ASSERT_EQ(r.frames(), 10u);
    EXPECT_EQ(r.at(4, 1), a.at(199999, 1));
    EXPECT_EQ(r.at(5, 0), b.at(0, 0));
    EXPECT_EQ(read_range(project.root(), {sa, sb}, 7, 7).channels(), 2u);
    EXPECT_EQ(read_range(project.root(), {}, 0, 0).channels(), 1u);
    EXPECT_EQ(failure([&] { (void)read_range(project.root(), {sa, sb}, 0, 1000001, READ_WINDOW); }),
              AUDIO_WINDOW_EXCEEDED);
    EXPECT_EQ(failure([&] { (void)read_range(project.root(), {sa, sb}, 0, 200011); }), pr::SELECTION_OUT_OF_RANGE);

    // Span checks: frame numbers, size, digest.
    validate_span(project.root(), sa, true);
    Span bad = sa;
    bad["end"] = 200001;
    EXPECT_EQ(failure([&] { validate_span(project.root(), bad); }), SEGMENT_FRAME_INDEX_INVALID);
    bad = sa;
    bad["channels"] = 9;
    EXPECT_EQ(failure([&] { validate_span(project.root(), bad); }), SEGMENT_FRAME_INDEX_INVALID);
    bad = sa;
    bad["frames"] = 199999;
    bad["end"] = 10;
    EXPECT_EQ(failure([&] { validate_span(project.root(), bad); }), CHUNK_SIZE_MISMATCH);
    bad = sa;
    bad["sha256"] = sb["sha256"];
    EXPECT_NO_THROW(validate_span(project.root(), bad));
    EXPECT_EQ(failure([&] { validate_span(project.root(), bad, true); }), CHUNK_VALIDATION_FAILED);
    // A chunk swapped for another of the same size is caught by its digest.
    const Span other = save_pcm(project.root(), "takes/t1/raw/000002.f32", block(10, 2, 0.1f));
    fs::copy_file(folder_ / "takes/t1/raw/000002.f32", folder_ / "takes/t1/raw/000001.f32",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(failure([&] { validate_span(project.root(), sb, true); }), CHUNK_VALIDATION_FAILED);
    (void)other;

    // Blocks that are not finite are refused before anything is written.
    EXPECT_EQ(failure([] { (void)pr::audio(1, 1, {NAN}); }), pr::AUDIO_INVALID);
    // A chunk holding a non-finite value is refused when read.
    {
        std::ofstream nan_file(folder_ / "nan.f32", std::ios::binary);
        const float v[2] = {0.0f, std::nanf("")};
        nan_file.write(reinterpret_cast<const char*>(v), sizeof v);
    }
    const Span nan_span{{"file", "nan.f32"}, {"start", 0}, {"end", 2}, {"frames", 2}, {"channels", 1}, {"sha256", ""}};
    EXPECT_EQ(failure([&] { (void)read_range(project.root(), {nan_span}, 0, 2); }), NONFINITE_AUDIO);
}

TEST_F(RecordingStorage, PathsAndNames) {
    Project project(folder_, true);
    fs::create_directories(base_ / "outside");
    fs::create_symlink(base_ / "outside", folder_ / "link");
    const std::pair<nlohmann::json, const char*> refused[] = {
        {"a\\b.f32", RESOURCE_PATH_INVALID}, {"C:/x.f32", RESOURCE_PATH_INVALID},
        {"/etc/passwd", RESOURCE_PATH_INVALID}, {"takes/../../x", RESOURCE_PATH_INVALID},
        {7, RESOURCE_PATH_INVALID},          {"link/x.f32", RESOURCE_OUTSIDE_PROJECT},
    };
    for (const auto& c : refused) {
        const nlohmann::json& path = c.first;
        EXPECT_EQ(failure([&] { (void)safe_path(project.root(), path); }), c.second) << path;
    }
    EXPECT_EQ(safe_path(project.root(), "takes/a/raw/000000.f32"), project.root() / "takes/a/raw/000000.f32");

    EXPECT_EQ(safe_name("  con.txt  "), "recording_con.txt");
    EXPECT_EQ(safe_name("a<b>"), "a_b_");
    EXPECT_EQ(safe_name("..."), "recording_");
    EXPECT_EQ(safe_name("LPT9"), "recording_LPT9");
    EXPECT_EQ(safe_name("COM10"), "COM10");
    EXPECT_EQ(safe_name(std::string(150, 'x')), std::string(100, 'x'));
    std::string chinese;
    for (int i = 0; i < 120; ++i) chinese += "录";
    EXPECT_EQ(safe_name(chinese).size(), 300u);  // 100 characters of 3 bytes
    EXPECT_EQ(safe_name("a\tb\x01"), "a_b_");
}

TEST_F(RecordingStorage, OpeningChecksSizesAndRecoveryKeepsTheVerifiedPrefix) {
    std::string take_id;
    Span s0, s1, s2;
    {
        Project project(folder_, true);
        take_id = uid();
        const std::string raw = "takes/" + take_id + "/raw/";
        s0 = save_pcm(project.root(), raw + "000000.f32", block(1000, 1));
        s1 = save_pcm(project.root(), raw + "000001.f32", block(1000, 1, 0.1f));
        s2 = save_pcm(project.root(), raw + "000002.f32", block(500, 1, 0.2f));
        // An interrupted capture: its record, and a third chunk that was
        // damaged after it was written.
        Json record = Json::object();
        record["id"] = take_id;
        record["spans"] = Json::array({s0, s1, s2});
        record["status"] = "raw_saved";
        record["error"] = "";
        atomic_json(folder_ / "recovery" / take_id / "capture.json", record);
        // A capture whose first chunk is damaged yields nothing.
        const std::string lost = uid();
        Span damaged = save_pcm(project.root(), "takes/" + lost + "/raw/000000.f32", block(10, 1));
        damaged["sha256"] = std::string(64, '0');
        atomic_json(folder_ / "recovery" / lost / "capture.json", Json{{"id", lost}, {"spans", Json::array({damaged})}});
        // Unreadable records are skipped.
        fs::create_directories(folder_ / "recovery" / "junk");
        std::ofstream(folder_ / "recovery" / "junk" / "capture.json") << "{not json";
    }
    {
        std::fstream f(folder_ / s2["file"].get<std::string>(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x7f');
    }
    Project project(folder_, false);
    ASSERT_EQ(project.recoveries().size(), 1u);
    const Json& entry = project.recoveries()[0];
    EXPECT_EQ(entry["id"], take_id);
    EXPECT_EQ(entry["spans"].size(), 2u);
    EXPECT_EQ(entry["status"], "recovered_partial");
    EXPECT_EQ(entry["error"], RECOVERED_PARTIAL_ERROR);

    // Committing the take: its record is skipped by later scans, and a chunk
    // one byte short then makes opening fail.
    Json next = project.data();
    Json take = entry;
    take.erase("spans");
    take["versions"] = Json::array({Json{{"id", uid()}, {"kind", "raw"}, {"created_at", now()},
                                          {"spans", Json::array({s0, s1})}, {"metadata", Json::object()}}});
    take["head"] = 0;
    take["undo"] = Json::array();
    take["redo"] = Json::array();
    next["takes"].push_back(take);
    project.commit(next);
    EXPECT_EQ(project.data()["revision"], 2);
    project.scan_recovery();
    EXPECT_TRUE(project.recoveries().empty());
    project.close();
    fs::resize_file(folder_ / s1["file"].get<std::string>(), 3999);
    EXPECT_EQ(failure([&] { Project p(folder_, false); }), CHUNK_SIZE_MISMATCH);
    fs::resize_file(folder_ / s1["file"].get<std::string>(), 4000);
    Project ok(folder_, false);  // the failed open released its lock

    // Manifest checks.
    Json broken = ok.data();
    broken["takes"].push_back(broken["takes"][0]);
    EXPECT_EQ(failure([&] { ok.validate(broken); }), DUPLICATE_TAKE_ID);
    broken = ok.data();
    broken["takes"][0]["head"] = 1;
    EXPECT_EQ(failure([&] { ok.validate(broken); }), VERSION_INDEX_INVALID);
    broken = ok.data();
    broken["schema_version"] = "zav-recording/2";
    EXPECT_EQ(failure([&] { ok.validate(broken); }), PROJECT_FORMAT_UNSUPPORTED);
    broken = ok.data();
    broken["takes"][0]["versions"][0]["spans"][0]["file"] = "../x.f32";
    EXPECT_EQ(failure([&] { ok.validate(broken); }), RESOURCE_PATH_INVALID);
}

TEST_F(RecordingStorage, OversizeManifestsAreRefusedAndHistoryStaysBounded) {
    Project project(folder_, true);
    Json big = project.data();
    big["tasks"] = Json::array({Json{{"id", "t"}, {"note", std::string(MAX_MANIFEST, 'x')}}});
    const std::string before = [&] {
        std::ifstream in(folder_ / "project.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(failure([&] { project.commit(big); }), MANIFEST_SIZE_LIMIT);
    std::ifstream in(folder_ / "project.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    EXPECT_EQ(project.data()["revision"], 1);

    // A file over the read budget is refused without being read.
    {
        std::ofstream huge(folder_ / "huge.json");
        huge.seekp(static_cast<std::streamoff>(MAX_MANIFEST));
        huge.put(' ');
    }
    EXPECT_EQ(failure([&] { (void)read_json(folder_ / "huge.json"); }), MANIFEST_TOO_LARGE);

    // Non-finite numbers have no JSON text.
    Json nan_value = project.data();
    nan_value["tasks"] = Json::array({Json{{"id", "t"}, {"x", NAN}}});
    EXPECT_NE(failure([&] { project.commit(nan_value); }), "(accepted)");

    for (int i = 0; i < 30; ++i) project.commit(project.data());
    EXPECT_EQ(project.data()["revision"], 31);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_ / "manifests")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // The newest 20 revisions stay; today already has its copy among them,
    // so the older copies of today go.
    ASSERT_EQ(names.size(), 20u);
    EXPECT_TRUE(names.back().starts_with("00000031-"));
    EXPECT_TRUE(names.front().starts_with("00000012-"));
    // A copy of an earlier day is kept beside them, one of a day too old is not.
    const auto day = std::chrono::hours(24);
    const auto stamp = [&](const char* name, std::chrono::hours ago) {
        std::ofstream(folder_ / "manifests" / name) << "{}";
        fs::last_write_time(folder_ / "manifests" / name, fs::file_time_type::clock::now() - ago);
    };
    stamp("00000002-aaaa.json", 3 * day);
    stamp("00000003-bbbb.json", 3 * day);
    stamp("00000001-cccc.json", 40 * day);
    project.commit(project.data());
    names.clear();
    for (const auto& e : fs::directory_iterator(folder_ / "manifests")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 21u);
    EXPECT_EQ(names.front(), "00000003-bbbb.json");
}

}  // namespace
