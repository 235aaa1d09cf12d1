// The store folder, its state file and budgets, and the inputs the desktop
// sends: whole imports, streams and their resolution for job admissions.
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <map>

#include "localfiles/local_fixture.h"
#include "zav_contracts/models.h"

namespace localfiles_test {
namespace {

using zav_worker::StoredInput;

// An 8-bit mono PCM WAV file of `frames` frames at `rate`.
Bytes wav_file(std::uint32_t frames, std::uint32_t rate = 8000) {
    Bytes out;
    const auto put32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    const auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto tag = [&](const char* t) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(t[k]));
    };
    tag("RIFF");
    put32(36 + frames);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(1);      // PCM
    put16(1);      // mono
    put32(rate);   // rate
    put32(rate);   // byte rate
    put16(1);      // block align
    put16(8);      // bits
    tag("data");
    put32(frames);
    out.resize(out.size() + frames, 128);
    return out;
}

// Streams `bytes` as a new input in pieces of at most one piece size.
std::string stream(LocalAcousticFiles& files, const Bytes& bytes, const std::string& name = "long.wav",
                   const std::string& role = "audio") {
    const std::string id = files.begin_stream_input(name, role, static_cast<std::int64_t>(bytes.size()));
    for (std::size_t at = 0; at < bytes.size(); at += zav_worker::MAX_PIECE_BYTES) {
        const std::size_t n = std::min<std::size_t>(zav_worker::MAX_PIECE_BYTES, bytes.size() - at);
        files.append_stream_input(id, std::span(bytes).subspan(at, n));
    }
    return id;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(LocalFilesInitialization, WritesTheLockAndAnEmptyStateIntoANewFolderOnly) {
    test_support::JobDatabase database;
    const fs::path root = database.folder() / "files";
    fs::create_directory(root);
    zav_worker::initialize_local_files(root);
    std::ifstream lock(root / ".zav-local.lock");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock), {}), "0");
    std::ifstream state_file(root / ".zav-local.json");
    const std::string text(std::istreambuf_iterator<char>(state_file), {});
    const Json state = Json::parse(text);
    EXPECT_EQ(text, zav_worker::canonical_json(state)) << "canonical JSON";
    EXPECT_EQ(state["version"], 1);
    EXPECT_TRUE(state["assets"].empty());
    EXPECT_TRUE(zav_api::Identifier().validate(state["instance_id"]).is_string());

    const fs::path link = database.folder() / "link";
    fs::create_directory(database.folder() / "target");
    fs::create_directory_symlink(database.folder() / "target", link);
    EXPECT_THROW(zav_worker::initialize_local_files(link), std::invalid_argument);
    for (const fs::path& refused : {root, database.folder() / "missing"}) {
        try {
            zav_worker::initialize_local_files(refused);
            ADD_FAILURE() << refused;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), zav_worker::INITIALIZATION_REFUSED);
        }
    }
}

TEST_F(LocalFilesTest, OpeningChecksTheLockTheStateFileAndTheStore) {
    const auto opened = [&] { open_again(); };
    const fs::path state = root() / ".zav-local.json";
    const std::string original = [&] {
        std::ifstream in(state);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    // Exactly the ceiling loads (white space pads the text); one byte more does not.
    write_text(state, original + std::string(zav_worker::MAX_LOCAL_METADATA_BYTES - original.size(), ' '));
    EXPECT_NO_THROW(opened());
    write_text(state, original + std::string(zav_worker::MAX_LOCAL_METADATA_BYTES + 1 - original.size(), ' '));
    EXPECT_EQ(job_error(opened), std::make_pair(std::string("local_metadata_limit"), 413));

    Json other_version = Json::parse(original);
    other_version["version"] = 2;
    write_text(state, zav_worker::canonical_json(other_version));
    EXPECT_EQ(job_error(opened), std::make_pair(std::string("local_schema_mismatch"), 503));
    write_text(state, original);

    fs::rename(root() / ".zav-local.lock", root() / "moved");
    EXPECT_THROW(opened(), std::system_error) << "a missing lock file is never created";
    fs::rename(root() / "moved", root() / ".zav-local.lock");
    EXPECT_NO_THROW(opened());

    zav_worker::PostgresJobStore server("postgresql://unused");
    try {
        LocalAcousticFiles refused(server, root());
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), zav_worker::LOCAL_SQLITE_REQUIRED);
    }
}

TEST_F(LocalFilesTest, AStateTooLargeToSaveChangesNothing) {
    // A record whose name brings the state close to the ceiling.
    files().locked([&](Json& state) {
        const std::string id = zav_worker::random_uuid();
        Json record = {{"id", id},           {"name", ""},        {"role", "audio"},          {"kind", "input"},
                       {"state", "ready"},   {"sha256", nullptr}, {"size_bytes", 0},         {"expected_bytes", 0},
                       {"reserved_bytes", 0}, {"job_id", nullptr}, {"generation", 0}};
        state["assets"][id] = record;
        const std::size_t base = zav_worker::canonical_json(state).size();
        state["assets"][id]["name"] = std::string(zav_worker::MAX_LOCAL_METADATA_BYTES - base - 100, 'n');
        files()._save(state);
    });
    const Json before = state_on_disk();
    EXPECT_EQ(job_error([&] { files().import_input(bytes_of("abc"), "a.txt", "dictionary"); }),
              std::make_pair(std::string("local_metadata_limit"), 413));
    EXPECT_EQ(state_on_disk(), before);
    for (const auto& entry : fs::directory_iterator(root())) {
        EXPECT_NE(entry.path().extension(), ".bin") << "no asset file was made";
    }
}

TEST_F(LocalFilesTest, ImportingTheSameBytesTwiceAnswersTheFirstAsset) {
    const Bytes bytes = bytes_of("TextGrid body");
    const StoredInput first = files().import_input(bytes, "A.TextGrid", "textgrid");
    EXPECT_EQ(first.sha256, sha_of(bytes));
    const Json record = saved_record(first.asset_id);
    EXPECT_EQ(record["state"], "ready");
    EXPECT_EQ(record["kind"], "input");
    EXPECT_EQ(record["size_bytes"], 13);
    EXPECT_EQ(record["reserved_bytes"], 0);
    EXPECT_TRUE(record["job_id"].is_null());
    EXPECT_FALSE(record.contains("retention_touched_at"));
    EXPECT_EQ(fs::file_size(asset_file(first.asset_id)), 13u);

    const StoredInput again = files().import_input(bytes, "A.TextGrid", "textgrid");
    EXPECT_EQ(again.asset_id, first.asset_id);
    EXPECT_TRUE(saved_record(first.asset_id)["retention_touched_at"].is_number());
    EXPECT_NE(files().import_input(bytes, "B.TextGrid", "textgrid").asset_id, first.asset_id);
    EXPECT_NE(files().import_input(bytes, "A.TextGrid", "transcript").asset_id, first.asset_id);
    EXPECT_EQ(text_of(files().read_result("local", first.asset_id, 0, 100)), "TextGrid body")
        << "inputs are readable too";
}

TEST_F(LocalFilesTest, EachBackEndSeesWhatAnotherSavedBetweenItsOwnCalls) {
    // Both hold the state they last wrote; a save by the other must not be
    // overwritten with it, nor a record hand-edited on disk ignored.
    Opened other = open_again();
    const StoredInput mine = files().import_input(bytes_of("first body"), "a.txt", "dictionary");
    const StoredInput theirs = other.files->import_input(bytes_of("second body"), "b.txt", "dictionary");
    EXPECT_EQ(files().import_input(bytes_of("second body"), "b.txt", "dictionary").asset_id, theirs.asset_id);
    EXPECT_EQ(other.files->import_input(bytes_of("first body"), "a.txt", "dictionary").asset_id, mine.asset_id);
    const StoredInput third = files().import_input(bytes_of("third body"), "c.txt", "dictionary");
    const Json saved = state_on_disk();
    for (const auto& id : {mine.asset_id, theirs.asset_id, third.asset_id}) EXPECT_TRUE(saved["assets"].contains(id));

    Json edited = saved;
    edited["assets"][mine.asset_id]["name"] = "renamed.txt";
    {
        std::ofstream out(root() / zav_worker::LOCAL_STATE_FILE, std::ios::trunc);
        out << zav_worker::canonical(edited);
    }
    EXPECT_NE(files().import_input(bytes_of("first body"), "a.txt", "dictionary").asset_id, mine.asset_id);
    EXPECT_EQ(saved_record(mine.asset_id)["name"], "renamed.txt");
}

TEST_F(LocalFilesTest, ImportsCheckRoleNameAndSize) {
    struct Case {
        const char* why;
        std::size_t size;
        std::string name;
        std::string role;
    };
    const std::vector<Case> cases = {
        {"unknown role", 10, "a.wav", "video"},
        {"stream-only role", 10, "a.xlsx", "parameter_bundle"},
        {"empty", 0, "a.wav", "audio"},
        {"wrong ending", 10, "a.wav.txt", "audio"},
        {"slash", 10, "dir/a.wav", "audio"},
        {"backslash", 10, "dir\\a.wav", "audio"},
        {"colon", 10, "c:a.wav", "audio"},
        {"NUL", 10, std::string("a\0.wav", 6), "audio"},
        {"221 characters", 10, std::string(217, 'x') + ".wav", "audio"},
        {"TextGrid above 2,000,000 bytes", 2'000'001, "a.TextGrid", "textgrid"},
        {"line feed", 10, "a\nb.wav", "audio"},
        {"tab", 10, "a\tb.wav", "audio"},
        {"DEL", 10, "a\x7f.wav", "audio"},
        {"C1 control", 10, "a\u0085.wav", "audio"},
        {"right-to-left override", 10, "evil\u202Evaw.txt", "dictionary"},
        {"left-to-right isolate", 10, "a\u2066b.wav", "audio"},
        {"right-to-left mark", 10, "a\u200Fb.wav", "audio"},
        {"zero-width space", 10, "a\u200Bb.wav", "audio"},
        {"zero-width joiner", 10, "a\u200Db.wav", "audio"},
        {"byte order mark", 10, "\uFEFFa.wav", "audio"},
        {"line separator", 10, "a\u2028b.wav", "audio"},
        {"paragraph separator", 10, "a\u2029b.wav", "audio"},
        {"language tag", 10, "a\U000E0001b.wav", "audio"},
        {"combining grapheme joiner", 10, "a\u034Fb.wav", "audio"},
        {"no stem", 10, ".wav", "audio"},
        {"a space for a stem", 10, " .wav", "audio"},
        {"a dot for a stem", 10, "..wav", "audio"},
        {"dots and spaces for a stem", 10, ". . .WAV", "audio"},
        {"nothing before a long ending", 10, ".zav.json", "parent_result"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(job_error([&] { files().import_input(Bytes(c.size, 'x'), c.name, c.role); }),
                  std::make_pair(std::string("invalid_local_input"), 422))
            << c.why;
    }
    // The boundaries themselves pass; endings compare in lower case.
    EXPECT_NO_THROW(files().import_input(Bytes(10, 'x'), std::string(216, 'x') + ".WAV", "audio"));
    EXPECT_NO_THROW(files().import_input(Bytes(2'000'000, 'x'), "a.TextGrid", "textgrid"));
    EXPECT_NO_THROW(files().import_input(Bytes(10, 'x'), "名前.lab", "transcript"));
    EXPECT_NO_THROW(files().import_input(Bytes(10, 'x'), ".hidden.wav", "audio"));
    EXPECT_NO_THROW(files().import_input(Bytes(10, 'x'), "a .wav", "audio"));
    EXPECT_NO_THROW(files().import_input(Bytes(10, 'x'), "مرحبا.wav", "audio")) << "right-to-left text itself is fine";
    // Streams judge names alike.
    EXPECT_EQ(job_error([&] { files().begin_stream_input("a\u202E.wav", "audio", 10); }),
              std::make_pair(std::string("invalid_local_input"), 422));
    EXPECT_EQ(job_error([&] { files().begin_stream_input(" .wav", "audio", 10); }),
              std::make_pair(std::string("invalid_local_input"), 422));
}

TEST_F(LocalFilesTest, AStreamedRecordingOfExactly1800SecondsIsAdmittedAndOneFrameMoreIsNot) {
    const Bytes longest = wav_file(8000 * 1800);
    const StoredInput admitted = files().finish_stream_input(stream(files(), longest));
    EXPECT_EQ(admitted.sha256, sha_of(longest));
    EXPECT_EQ(saved_record(admitted.asset_id)["state"], "ready");
    EXPECT_EQ(saved_record(admitted.asset_id)["sha256"], admitted.sha256);

    const std::string too_long = stream(files(), wav_file(8000 * 1800 + 1));
    EXPECT_EQ(job_error([&] { files().finish_stream_input(too_long); }),
              std::make_pair(std::string("m01_duration_limit"), 422));
    const std::string not_wav = stream(files(), bytes_of("no RIFF header here"));
    EXPECT_EQ(job_error([&] { files().finish_stream_input(not_wav); }),
              std::make_pair(std::string("m01_invalid_source"), 422));
    const std::string slow_rate = stream(files(), wav_file(100, 4000));
    EXPECT_EQ(job_error([&] { files().finish_stream_input(slow_rate); }),
              std::make_pair(std::string("m01_invalid_source"), 422));
    // A parameter bundle is hashed, never opened as sound.
    const std::string bundle = stream(files(), bytes_of("sqlite bytes"), "table.zav.sqlite", "parameter_bundle");
    EXPECT_EQ(files().finish_stream_input(bundle).sha256, sha_of(bytes_of("sqlite bytes")));
}

TEST_F(LocalFilesTest, StreamPiecesStayWithinTheDeclaredSize) {
    const auto refused = std::make_pair(std::string("invalid_local_input"), 422);
    EXPECT_EQ(job_error([&] { files().begin_stream_input("a.mp3", "audio", 10); }), refused) << "streams are WAV";
    EXPECT_EQ(job_error([&] { files().begin_stream_input("a.wav", "audio", 2'000'000'001); }), refused);
    EXPECT_EQ(job_error([&] { files().begin_stream_input("a.wav", "audio", 0); }), refused);

    const std::string id = files().begin_stream_input("a.wav", "audio", 10);
    EXPECT_EQ(saved_record(id)["reserved_bytes"], 10);
    EXPECT_TRUE(saved_record(id)["sha256"].is_null());
    files().append_stream_input(id, Bytes(6, 1));
    EXPECT_EQ(job_error([&] { files().append_stream_input(id, Bytes(5, 1)); }), refused) << "past the size";
    EXPECT_EQ(job_error([&] { files().finish_stream_input(id); }), refused) << "not complete";
    EXPECT_EQ(job_error([&] { files().append_stream_input(zav_worker::random_uuid(), Bytes(1, 1)); }),
              std::make_pair(std::string("input_unavailable"), 404));

    files().stream_input_failed(id);
    EXPECT_EQ(saved_record(id)["state"], "failed");
    EXPECT_EQ(saved_record(id)["reserved_bytes"], 0);
    EXPECT_EQ(job_error([&] { files().append_stream_input(id, Bytes(4, 1)); }), refused);
    files().recover();
    EXPECT_TRUE(saved_record(id).is_null());
    EXPECT_FALSE(fs::exists(asset_file(id)));
}

TEST_F(LocalFilesTest, AStreamChangedBetweenHashingAndTheFinalCheckIsRefused) {
    const Bytes bytes = wav_file(48000 * 600, 48000);  // long enough that hashing takes a while
    const std::string id = stream(files(), bytes);
    const fs::path file = asset_file(id);
    // Another writer touches the file as soon as the finish opens it to
    // sync and hash it, that is after its identity was noted.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
    std::thread toucher([&] {
        pollfd event{watch, POLLIN, 0};
        if (::poll(&event, 1, 10'000) != 1) return;
        const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    });
    const auto error = job_error([&] { files().finish_stream_input(id); });
    toucher.join();
    ::close(watch);
    EXPECT_EQ(error, std::make_pair(std::string("invalid_local_input"), 422));
    EXPECT_EQ(saved_record(id)["state"], "uploading");
}

TEST_F(LocalFilesTest, TheTenThousandthLiveRecordIsAcceptedAndTheNextRefused) {
    files().locked([&](Json& state) {
        for (std::size_t i = 0; i + 1 < zav_worker::MAX_LIVE_ASSETS; ++i) {
            const std::string id = zav_worker::random_uuid();
            state["assets"][id] = {{"id", id},          {"name", "x.txt"},    {"role", "dictionary"},
                                   {"kind", "input"},   {"state", "ready"},   {"sha256", std::string(64, 'a')},
                                   {"size_bytes", 1},   {"expected_bytes", 1}, {"reserved_bytes", 0},
                                   {"job_id", nullptr}, {"generation", 0}};
        }
        files()._save(state);
    });
    EXPECT_NO_THROW(files().import_input(bytes_of("one"), "a.txt", "dictionary"));
    EXPECT_EQ(job_error([&] { files().import_input(bytes_of("two"), "b.txt", "dictionary"); }),
              std::make_pair(std::string("asset_limit_reached"), 413));
}

// A back end that sees a file system with a fixed amount of free space.
class TightDisk : public LocalAcousticFiles {
public:
    using LocalAcousticFiles::LocalAcousticFiles;
    std::int64_t free = zav_worker::DISK_MARGIN_BYTES + 100;

protected:
    std::int64_t free_disk_bytes() const override { return free; }
};

TEST_F(LocalFilesTest, ReservationsKeepTheDiskMargin) {
    files_.reset();
    TightDisk disk(store(), root());
    const auto low = std::make_pair(std::string("disk_space_low"), 507);
    EXPECT_EQ(job_error([&] { disk.import_input(Bytes(101, 'x'), "a.txt", "dictionary"); }), low);
    disk.import_input(Bytes(100, 'x'), "a.txt", "dictionary");
    const std::string id = disk.begin_stream_input("a.wav", "audio", 60);
    EXPECT_EQ(job_error([&] { disk.import_input(Bytes(41, 'y'), "b.txt", "dictionary"); }), low)
        << "an open stream's reservation counts";
    disk.append_stream_input(id, Bytes(20, 1));
    EXPECT_EQ(job_error([&] { disk.import_input(Bytes(61, 'y'), "b.txt", "dictionary"); }), low)
        << "40 bytes still reserved";
    EXPECT_NO_THROW(disk.import_input(Bytes(60, 'y'), "b.txt", "dictionary"));
}

class BatchInputs : public LocalFilesTest {
protected:
    ResolvedInputs resolve(const Json& references, const std::string& owner = "local",
                           const std::string& project = std::string(zav_worker::LOCAL_PROJECT)) {
        return files().batch_transaction([&](db::Transaction& tx) {
            return files().validate_batch_input(tx, owner, project, references, tx.now());
        });
    }
    std::pair<std::string, int> refusal(const Json& references) {
        return job_error([&] { resolve(references); });
    }
    static Json ref(const StoredInput& input) { return input.to_json(); }
};

TEST_F(BatchInputs, ResolvesReadyInputsInTheMapsOrder) {
    const StoredInput audio = files().import_input(bytes_of("audio"), "a.wav", "audio");
    const StoredInput grid = files().import_input(bytes_of("grid"), "a.TextGrid", "textgrid");
    const ResolvedInputs inputs = resolve(Json{{"textgrid", ref(grid)}, {"lip", nullptr}, {"audio", ref(audio)}});
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0], (zav_worker::ResolvedInput{grid.asset_id, "textgrid", grid.sha256, std::nullopt, 4,
                                                    "a.TextGrid"}));
    EXPECT_EQ(inputs[1].id, audio.asset_id);
    EXPECT_EQ(inputs[1].role, "audio");
    EXPECT_TRUE(resolve(Json::object()).empty());
    EXPECT_EQ(zav_worker::input_ids_json(inputs), (Json{grid.asset_id, audio.asset_id}));
}

TEST_F(BatchInputs, RefusesOtherProjectsUnknownChangedAndMiscastInputs) {
    const StoredInput audio = files().import_input(bytes_of("audio"), "a.wav", "audio");
    EXPECT_EQ(job_error([&] { resolve(Json{{"audio", ref(audio)}}, "someone"); }),
              std::make_pair(std::string("project_not_found"), 404));
    EXPECT_EQ(job_error([&] { resolve(Json{{"audio", ref(audio)}}, "local", zav_worker::random_uuid()); }),
              std::make_pair(std::string("project_not_found"), 404));
    EXPECT_EQ(refusal(Json{{"audio", {{"asset_id", zav_worker::random_uuid()}, {"sha256", audio.sha256}}}}),
              std::make_pair(std::string("input_unavailable"), 404));
    const auto unavailable = std::make_pair(std::string("input_unavailable"), 409);
    EXPECT_EQ(refusal(Json{{"audio", {{"asset_id", audio.asset_id}, {"sha256", std::string(64, '0')}}}}),
              unavailable);
    EXPECT_EQ(refusal(Json{{"textgrid", ref(audio)}}), unavailable) << "another role";
    const std::string open_stream = files().begin_stream_input("b.wav", "audio", 4);
    EXPECT_EQ(refusal(Json{{"audio", {{"asset_id", open_stream}, {"sha256", audio.sha256}}}}), unavailable);
    std::ofstream(asset_file(audio.asset_id), std::ios::app) << "changed";
    EXPECT_EQ(refusal(Json{{"audio", ref(audio)}}), unavailable) << "the file no longer has its size";
}

TEST_F(BatchInputs, ParentResultsMustComeFromAnAnalysisAndBringTheirBundleTable) {
    const StoredInput imported = files().import_input(bytes_of("{}"), "old.zav.json", "parent_result");
    EXPECT_EQ(refusal(Json{{"parent_result", ref(imported)}}),
              std::make_pair(std::string("invalid_parent_result"), 422))
        << "an import has no producing job";
    const StoredInput drawing = files().import_input(bytes_of("{}"), "d.m09-drawing.json", "spectral_drawing");
    EXPECT_EQ(refusal(Json{{"m07_analysis", ref(drawing)}}),
              std::make_pair(std::string("m07_analysis_unavailable"), 422));

    const auto analysis = [&](Json config) {
        const std::string job_id = queue_job("acoustic_analysis", {}, DEFAULT_BUDGET, std::move(config));
        const JobIdentity job = claim(job_id);
        std::map<std::string, std::string> ids;
        for (const char* name : {"result.zav.json", "result.zav.sqlite", "result.xlsx"}) {
            ids[name] = put_output(job, name, bytes_of(std::string("bytes of ") + name));
        }
        files().complete(job);
        return ids;
    };
    const auto legacy = analysis(Json::object());
    const auto bundle = analysis({{"bounded_bundle", true}});
    const auto parent = [&](const std::map<std::string, std::string>& ids) {
        return Json{{"parent_result",
                     {{"asset_id", ids.at("result.zav.json")},
                      {"sha256", sha_of(bytes_of("bytes of result.zav.json"))}}}};
    };
    const ResolvedInputs one = resolve(parent(legacy));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].role, "parent_result");
    const ResolvedInputs two = resolve(parent(bundle));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].role, "parent_table");
    EXPECT_EQ(two[1].id, bundle.at("result.zav.sqlite"));
    EXPECT_EQ(two[1].name, "result.zav.sqlite");

    const std::string segment_job = queue_job("textgrid_segment");
    const JobIdentity job = claim(segment_job);
    const std::string segment = put_output(job, "x.zav.json", bytes_of("seg"));
    files().complete(job);
    EXPECT_EQ(refusal(Json{{"parent_result", {{"asset_id", segment}, {"sha256", sha_of(bytes_of("seg"))}}}}),
              std::make_pair(std::string("invalid_parent_result"), 422));
}

}  // namespace
}  // namespace localfiles_test
