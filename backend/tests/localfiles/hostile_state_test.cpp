// A state file, asset files and names as a hostile or broken disk leaves
// them: the store refuses or sets aside what it cannot trust, says so, and
// serves nothing but the bytes it recorded.
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "localfiles/local_fixture.h"
#include "zav_worker/local_state_rebuild.h"

namespace localfiles_test {
namespace {

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A ready input record as the store writes one.
Json input_record(const std::string& id, const std::string& name = "x.txt") {
    return {{"id", id},          {"name", name},       {"role", "dictionary"},   {"kind", "input"},
            {"state", "ready"},  {"sha256", nullptr},  {"size_bytes", 0},        {"expected_bytes", 0},
            {"reserved_bytes", 0}, {"job_id", nullptr}, {"generation", 0}};
}

const std::pair<std::string, int> UNAVAILABLE{"input_unavailable", 410};
const std::pair<std::string, int> REJECTED{"local_path_rejected", 403};

TEST_F(LocalFilesTest, AStateFileNestedPastTheDepthBoundIsRefusedWithACode) {
    // 30,000 levels in 60 KB: once enough to overflow the stack at load.
    const std::size_t levels = 30'000;
    Json state = state_on_disk();
    const std::string prefix = zav_worker::canonical_json(state).substr(0, 1) + "\"deep\":";
    const std::string text = prefix + std::string(levels, '[') + std::string(levels, ']') + "," +
                             zav_worker::canonical_json(state).substr(1);
    write_text(root() / zav_worker::LOCAL_STATE_FILE, text);
    // A running store refuses it with the code; a start keeps it aside
    // (below) instead.
    EXPECT_EQ(job_error([&] { files().locked([](Json&) {}); }),
              std::make_pair(std::string("local_schema_mismatch"), 503));

    // At the bound itself the file still loads.
    const std::size_t deepest = zav_worker::MAX_JSON_DEPTH - 1;  // the top-level object is one level
    write_text(root() / zav_worker::LOCAL_STATE_FILE, prefix + std::string(deepest, '[') + std::string(deepest, ']') +
                                                          "," + zav_worker::canonical_json(state).substr(1));
    EXPECT_NO_THROW(open_again());
}

TEST_F(LocalFilesTest, AStartKeepsAnUnreadableStateFileAsideAndRebuildsWhatTheJobsProve) {
    const auto [job_id, result] = committed_result(bytes_of("result bytes"));
    const Bytes input_bytes = bytes_of("input bytes");
    const auto used = files().import_input(input_bytes, "used.txt", "dictionary");
    queue_job("textgrid_segment", {zav_worker::ResolvedInput{used.asset_id, "dictionary", used.sha256, std::nullopt,
                                                             static_cast<std::int64_t>(input_bytes.size()), "used.txt"}});
    const auto unused = files().import_input(bytes_of("never used"), "unused.txt", "dictionary");
    const std::string members = zav_worker::canonical_json(state_on_disk()).substr(1);
    const std::size_t levels = 30'000;
    const std::vector<std::pair<const char*, std::string>> unreadable = {
        {"nested past the depth bound", "{\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + "," + members},
        {"a number beyond a double", "{\"big\":1e999," + members},
    };
    for (const auto& [why, text] : unreadable) {
        SCOPED_TRACE(why);
        write_text(root() / zav_worker::LOCAL_STATE_FILE, text);
        EXPECT_EQ(job_error([&] { files().locked([](Json&) {}); }),
                  std::make_pair(std::string("local_schema_mismatch"), 503));

        testing::internal::CaptureStderr();
        Opened again;
        ASSERT_NO_THROW(again = open_again());
        again.files->recover();
        const std::string log = testing::internal::GetCapturedStderr();
        const std::vector<std::string> kept = zav_worker::set_aside_state_files(*again.files);
        ASSERT_EQ(kept.size(), 1U);
        EXPECT_TRUE(kept[0].starts_with(".zav-local.json.refused-")) << kept[0];
        EXPECT_EQ(read_text(root() / kept[0]), text) << "the refused file is kept byte for byte";
        EXPECT_NE(log.find("local_state_set_aside file=" + kept[0]), std::string::npos) << log;

        // The result of the succeeded job and the input its snapshot names
        // are back; the input nothing names stays on disk, unlisted.
        EXPECT_EQ(text_of(again.files->read_result("local", result, 0, 100)), "result bytes");
        EXPECT_EQ(again.files->import_input(input_bytes, "used.txt", "dictionary").asset_id, used.asset_id);
        EXPECT_TRUE(saved_record(unused.asset_id).is_null());
        EXPECT_TRUE(fs::exists(asset_file(unused.asset_id)));
        EXPECT_EQ(state_on_disk()["version"], 1);

        // A second start finds a readable file and keeps nothing more aside.
        std::size_t beside = 0;
        for (const auto& entry : fs::directory_iterator(root())) {
            beside += entry.path().filename().string().starts_with(".zav-local.json.refused-") ? 1 : 0;
        }
        EXPECT_NO_THROW(open_again());
        EXPECT_EQ(beside, 1U);
        fs::remove(root() / kept[0]);
        EXPECT_TRUE(zav_worker::set_aside_state_files(*again.files).empty());
    }
}

TEST_F(LocalFilesTest, BadRecordsAreSetAsideLoggedOnceAndWrittenBackUnchanged) {
    const auto good = files().import_input(bytes_of("good bytes"), "good.txt", "dictionary");
    const std::string evil_target = (root().parent_path() / "evil.bin").string();
    std::ofstream(evil_target) << "outside the store";

    Json state = state_on_disk();
    const std::string upper = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
    const std::string other = zav_worker::random_uuid();
    struct Bad {
        const char* why;
        std::string key;
        Json record;
    };
    std::vector<Bad> bad = {
        {"key that climbs out of the root", "../evil", input_record("../evil")},
        {"record that is a number", zav_worker::random_uuid(), 42},
        {"touch time that is a text", zav_worker::random_uuid(), Json()},
        {"size past any integer", zav_worker::random_uuid(), Json()},
        {"negative size", zav_worker::random_uuid(), Json()},
        {"key not in canonical form", upper, input_record(upper)},
        {"id other than its key", other, input_record(zav_worker::random_uuid())},
        {"key with a line feed", "a\nb", input_record("a\nb")},
    };
    bad[2].record = input_record(bad[2].key);
    bad[2].record["retention_touched_at"] = "yesterday";
    bad[3].record = input_record(bad[3].key);
    bad[3].record["expected_bytes"] = 1e300;
    bad[4].record = input_record(bad[4].key);
    bad[4].record["state"] = "uploading";
    bad[4].record["expected_bytes"] = std::numeric_limits<std::int64_t>::min();
    bad[0].record["state"] = "uploading";  // the load used to stat root/<key>.bin for these
    for (const Bad& b : bad) state["assets"][b.key] = b.record;
    write_text(root() / zav_worker::LOCAL_STATE_FILE, zav_worker::canonical_json(state));

    testing::internal::CaptureStderr();
    auto again = open_again();
    again.files->recover();
    const auto other_input = again.files->import_input(bytes_of("more"), "more.txt", "dictionary");
    EXPECT_EQ(text_of(again.files->read_result("local", good.asset_id, 0, 100)), "good bytes");
    const std::string log = testing::internal::GetCapturedStderr();

    for (const Bad& b : bad) {
        const std::string field = "local_record_quarantined key=" + zav_worker::write_json(Json(b.key), zav_worker::ASCII_JSON);
        const auto first = log.find(field);
        EXPECT_NE(first, std::string::npos) << b.why << "\n" << log;
        EXPECT_EQ(log.find(field, first + 1), std::string::npos) << b.why << ": logged once";
        EXPECT_EQ(zav_worker::canonical_json(state_on_disk()["assets"][b.key]), zav_worker::canonical_json(b.record))
            << b.why << ": written back as it was";
        EXPECT_EQ(job_error([&] { again.files->read_result("local", b.key, 0, 10); }),
                  std::make_pair(std::string("input_unavailable"), 410))
            << b.why;
    }
    EXPECT_EQ(log.find("a\nb"), std::string::npos) << "a control character in a key reaches the log escaped";
    EXPECT_EQ(read_text(evil_target), "outside the store");
    EXPECT_TRUE(state_on_disk()["assets"].contains(other_input.asset_id));
}

TEST_F(LocalFilesTest, EverySaveIsTheCanonicalTextOfTheStateAndEveryLoadGivesItBack) {
    // Saves take the earlier text of a record that did not change, and loads
    // bring back the state last saved without reading the file again: both
    // must hold for values that nlohmann's == calls equal although their
    // texts differ, and after a section changed the state without saving.
    const auto a = files().import_input(bytes_of("first"), "a.txt", "dictionary");
    const auto b = files().import_input(bytes_of("second"), "b.txt", "dictionary");
    const fs::path state_file = root() / zav_worker::LOCAL_STATE_FILE;
    const std::vector<std::pair<const char*, Json>> values = {
        {"an integer", 1},   {"the same number as a float", 1.0}, {"unsigned", 1u},
        {"zero", 0.0},       {"negative zero", -0.0},             {"a text", "1"},
        {"an object", {{"b", 1}, {"a", 2.5}}},                    {"its members in another order", {{"a", 2.5}, {"b", 1}}},
    };
    for (const auto& [why, value] : values) {
        std::string saved;
        files().locked([&](Json& state) {
            state["assets"][a.asset_id]["note"] = value;
            files()._save(state);
            saved = zav_worker::canonical_json(state);
            // Changes that are never saved: the note becomes a value that
            // nlohmann's == calls equal where there is one.
            state["assets"][a.asset_id]["note"] = value.is_number_float()
                                                      ? Json(static_cast<std::int64_t>(value.get<double>()))
                                                      : (value.is_number() ? Json(value.get<double>()) : Json("unsaved"));
            state["assets"].erase(b.asset_id);
            state["assets"]["not-saved"] = input_record("not-saved");
        });
        EXPECT_EQ(read_text(state_file), saved) << why;
        files().locked([&](Json& state) { EXPECT_EQ(zav_worker::canonical_json(state), saved) << why; });
        auto other = open_again();
        other.files->locked([&](Json& state) { EXPECT_EQ(zav_worker::canonical_json(state), saved) << why; });
    }
    EXPECT_EQ(files().import_input(bytes_of("second"), "b.txt", "dictionary").asset_id, b.asset_id);
}

TEST_F(LocalFilesTest, ReservationsFromTheStateFileSaturateInsteadOfWrapping) {
    files().locked([&](Json& state) {
        for (int i = 0; i < 2; ++i) {
            const std::string id = zav_worker::random_uuid();
            Json record = input_record(id);
            record["state"] = "failed";
            record["reserved_bytes"] = std::numeric_limits<std::int64_t>::max();
            state["assets"][id] = record;
        }
        files()._save(state);
    });
    // Two of them used to wrap to -2 and pass the free-space check.
    EXPECT_EQ(job_error([&] { files().import_input(bytes_of("abc"), "a.txt", "dictionary"); }),
              std::make_pair(std::string("disk_space_low"), 507));
    EXPECT_EQ(job_error([&] { files().begin_stream_input("a.wav", "audio", 10); }),
              std::make_pair(std::string("disk_space_low"), 507));
}

// Content is judged by digest whenever the file's identity (inode, size,
// times) changed since the digest was taken: a same-size overwrite is found
// by a re-import, by a read and by recovery, and the record is set aside.
TEST_F(LocalFilesTest, AFileOverwrittenWithOtherBytesOfTheSameSizeIsNeverServed) {
    const Bytes original = bytes_of("original bytes");
    const auto first = files().import_input(original, "o.txt", "dictionary");
    write_text(asset_file(first.asset_id), "tampered bytes");

    testing::internal::CaptureStderr();
    const auto again = files().import_input(original, "o.txt", "dictionary");
    EXPECT_NE(again.asset_id, first.asset_id) << "the changed asset is not answered";
    EXPECT_EQ(again.sha256, sha_of(original));
    EXPECT_EQ(text_of(files().read_result("local", again.asset_id, 0, 100)), "original bytes");
    EXPECT_EQ(job_error([&] { files().read_result("local", first.asset_id, 0, 100); }), UNAVAILABLE);
    files().recover();
    EXPECT_EQ(job_error([&] { files().read_result("local", first.asset_id, 0, 100); }), UNAVAILABLE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("local_asset_quarantined asset=" + first.asset_id), std::string::npos) << log;
    EXPECT_EQ(saved_record(first.asset_id)["quarantined"], "content_changed");
    EXPECT_EQ(read_text(asset_file(first.asset_id)), "tampered bytes") << "kept for inspection";

    // A published result, changed while no process ran, found by recovery.
    const auto [job, result] = committed_result(bytes_of("result one"));
    write_text(asset_file(result), "result two");
    testing::internal::CaptureStderr();
    open_again().files->recover();
    const std::string recovery_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(recovery_log.find("local_asset_quarantined asset=" + result), std::string::npos) << recovery_log;
    EXPECT_EQ(job_error([&] { files().read_result("local", result, 0, 100); }), UNAVAILABLE);
}

TEST_F(LocalFilesTest, AChangedIdentityWithTheSameBytesIsConfirmedOnceAndKept) {
    const Bytes bytes = bytes_of("same bytes");
    const auto first = files().import_input(bytes, "s.txt", "dictionary");
    const Json identity = saved_record(first.asset_id)["content_identity"];
    ASSERT_TRUE(identity.is_object());
    // Same bytes, new inode and times (a copy put back in place).
    const fs::path file = asset_file(first.asset_id);
    fs::copy_file(file, root() / "copy");
    fs::rename(root() / "copy", file);

    EXPECT_EQ(files().import_input(bytes, "s.txt", "dictionary").asset_id, first.asset_id);
    const Json confirmed = saved_record(first.asset_id);
    EXPECT_FALSE(confirmed.contains("quarantined"));
    EXPECT_NE(confirmed["content_identity"], identity) << "the new identity is adopted";
    EXPECT_EQ(text_of(files().read_result("local", first.asset_id, 0, 100)), "same bytes");
}

// Every link or non-regular file in place of an asset file is one coded
// refusal, and a deduplicating import never answers such an asset.
TEST_F(LocalFilesTest, LinksAndSpecialFilesAreOneCodedRefusal) {
    struct Case {
        const char* name;
        void (*replace)(const fs::path& file, const fs::path& spare);
    };
    const std::vector<Case> cases = {
        {"symbolic link to a copy",
         [](const fs::path& file, const fs::path& spare) {
             fs::copy_file(file, spare);
             fs::remove(file);
             fs::create_symlink(spare, file);
         }},
        {"second hard link", [](const fs::path& file, const fs::path& spare) { fs::create_hard_link(file, spare); }},
        {"named pipe",
         [](const fs::path& file, const fs::path&) {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"directory",
         [](const fs::path& file, const fs::path&) {
             fs::remove(file);
             fs::create_directory(file);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = bytes_of("linked " + std::to_string(n));
        const std::string name = "l" + std::to_string(n++) + ".txt";
        const auto input = files().import_input(bytes, name, "dictionary");
        c.replace(asset_file(input.asset_id), database().folder() / ("spare-" + input.asset_id));
        EXPECT_EQ(job_error([&] { files().read_result("local", input.asset_id, 0, 100); }), REJECTED);
        const auto again = files().import_input(bytes, name, "dictionary");
        EXPECT_NE(again.asset_id, input.asset_id);
        EXPECT_EQ(text_of(files().read_result("local", again.asset_id, 0, 100)), text_of(bytes));
    }
    // An unfinished stream whose file became a link is removed by recovery:
    // the link goes, what it points to stays.
    const std::string stream = files().begin_stream_input("s.wav", "audio", 8);
    const fs::path target = database().folder() / "target.bin";
    std::ofstream(target) << "not ours";
    fs::remove(asset_file(stream));
    fs::create_symlink(target, asset_file(stream));
    EXPECT_NO_THROW(files().recover());
    EXPECT_TRUE(saved_record(stream).is_null());
    EXPECT_FALSE(fs::exists(fs::symlink_status(asset_file(stream))));
    EXPECT_EQ(read_text(target), "not ours");
}

}  // namespace
}  // namespace localfiles_test
