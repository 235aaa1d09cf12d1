// The parameter window: its child on bundles, their XLSX copies and older
// one-table results (in this process), and the host through the runtime
// profile's bounded child over a real local file store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <zip.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "localfiles/local_fixture.h"
#include "support/job_database.h"
#include "support/runtime_profile.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/parameter_bundle_child.h"
#include "zav_worker/parameter_bundle_preview.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"

namespace {

namespace fs = std::filesystem;
namespace io = zav_worker::io;
namespace models = phonetic_core::models;
using Json = nlohmann::ordered_json;

[[maybe_unused]] const auto* const kProfile =
    ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t FRAMES = 4000;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A bundle as the streaming analysis writes it: params in two blocks with a
// gap, an infinity and a label column, and EGG cycles.
fs::path make_bundle(const fs::path& dir) {
    const fs::path path = dir / "take.zav.sqlite";
    io::BundleWriter out(path);
    for (std::size_t first = 0; first < FRAMES; first += FRAMES / 2) {
        models::DataFrame f;
        std::vector<double> t, f0, intensity;
        std::vector<std::string> phone;
        for (std::size_t i = first; i < first + FRAMES / 2; ++i) {
            t.push_back(0.005 * static_cast<double>(i));
            f0.push_back(i % 50 == 0 ? kNaN : 110.0 + 20.0 * std::sin(0.01 * static_cast<double>(i)));
            intensity.push_back(i == 7 ? kInf : 60.0 + static_cast<double>(i % 13));
            phone.push_back(i % 400 < 200 ? "a" : "");
        }
        f.set("Time_s", t);
        f.set("pF0", f0);
        f.set("Intensity", intensity);
        f.set("text_phone", phone);
        // The last column is often empty: the workbook leaves those cells out.
        std::vector<double> last;
        for (std::size_t i = first; i < first + FRAMES / 2; ++i) last.push_back(i % 3 == 0 ? 1.0 : kNaN);
        f.set("pF3", last);
        out.append("params", f);
    }
    models::DataFrame cycles;
    cycles.set("Time_s", std::vector<double>{1.5, 2.5, 3.5});
    cycles.set("CQ", std::vector<double>{0.4, 0.5, 0.45});
    out.append("egg_cycles", cycles);
    out.finish(Json{{"duration_s", 0.005 * FRAMES}, {"computation_revision", "test"}, {"egg", {{"storage", "cycles"}}}});
    return path;
}

Json request(const fs::path& source, const fs::path& cache, const std::string& name,
             const nlohmann::json& view = nullptr) {
    return Json{{"source", source.string()},
                {"cache", cache.string()},
                {"name", name},
                {"sha256", zav_worker::sha256_hex(file_bytes(source))},
                {"view", view}};
}

// The code a child answer carries for the failure of `f`, or "" when it answers.
std::string child_code(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return zav_worker::parameter_failure_code(e.what());
    }
    return "";
}

// Replaces one member of a ZIP package.
void replace_member(const fs::path& package, const std::string& name, const std::string& text) {
    int error = 0;
    zip_t* archive = zip_open(package.c_str(), 0, &error);
    ASSERT_NE(archive, nullptr);
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
    ASSERT_GE(index, 0) << name;
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(zip_file_replace(archive, static_cast<zip_uint64_t>(index), source, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

std::string member(const fs::path& package, const std::string& name) {
    int error = 0;
    zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) return "";
    std::string out;
    if (zip_file_t* file = zip_fopen(archive, name.c_str(), 0)) {
        char buffer[65536];
        zip_int64_t n = 0;
        while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        zip_fclose(file);
    }
    zip_discard(archive);
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

const nlohmann::json kView = {{"start", 1.0}, {"end", 9.5}, {"width", 200}, {"parameters", {"F0 - Praat", "Intensity", "CQ"}}};

TEST(ParameterWindowChild, AnswersTheSameWindowFromABundleAndFromItsXlsxCopyConvertedOnce) {
    test_support::JobDatabase scratch;
    const fs::path dir = scratch.folder();
    const fs::path bundle = make_bundle(dir);
    const fs::path xlsx = dir / "take.xlsx";
    io::export_xlsx(bundle, xlsx);
    const fs::path views = dir / "views";
    fs::create_directory(views);
    const fs::path cache = views / "digest.sqlite";

    const Json direct = zav_worker::run_parameter_request(request(bundle, cache, "take.zav.sqlite", kView));
    EXPECT_FALSE(fs::exists(cache)) << "a bundle is read where it is";
    ASSERT_EQ(direct["schema_version"], "m02/1");
    EXPECT_EQ(direct["streamed"], true);
    EXPECT_EQ(direct["sha256"], zav_worker::sha256_hex(file_bytes(bundle)));
    EXPECT_GT(direct["tracks"]["F0 - Praat"].size(), 200u);
    EXPECT_LE(direct["tracks"]["F0 - Praat"].size(), 5u * 201u);
    EXPECT_EQ(direct["tracks"]["CQ"].size(), 3u);

    // The copy, named as users name it: converted into the cache, then the
    // same window (only the digest, which is the copy's, differs).
    const Json from_copy = zav_worker::run_parameter_request(request(xlsx, cache, "Take (2).XLSX", kView));
    ASSERT_TRUE(fs::exists(cache));
    Json expected = direct;
    expected["sha256"] = zav_worker::sha256_hex(file_bytes(xlsx));
    EXPECT_EQ(from_copy.dump(), expected.dump());
    EXPECT_EQ(names_in(views), std::vector<std::string>{"digest.sqlite"}) << "no building file left";

    // A second view reads the cache and does not convert again.
    struct stat before {};
    ASSERT_EQ(::stat(cache.c_str(), &before), 0);
    const Json whole = zav_worker::run_parameter_request(request(xlsx, cache, "take.xlsx"));
    struct stat after {};
    ASSERT_EQ(::stat(cache.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(whole["duration_s"], 0.005 * FRAMES);
    EXPECT_TRUE(whole["tracks"].empty()) << "no parameters asked";
    EXPECT_EQ(whole["metadata"]["tables"]["params"]["rows"], FRAMES);
}

TEST(ParameterWindowChild, ReadsBothFilesOfTheOneFileExportPairAsTables) {
    test_support::JobDatabase scratch;
    const fs::path dir = scratch.folder();
    io::ExportTable table{{"Time_s", "F0 - Praat", "text_word"}, {"number", "number", "text"}, {}};
    for (int i = 0; i < 300; ++i) {
        table.rows.push_back({0.005 * i, i % 7 == 0 ? io::ExportValue(std::monostate{}) : io::ExportValue(100.0 + i),
                              std::string(i < 150 ? "词" : "")});
    }
    const auto pair = io::build_pair(table, io::Limits());
    write_file(dir / "a.xlsx", std::string(pair.xlsx.begin(), pair.xlsx.end()));
    write_file(dir / "a.zav.sqlite", std::string(pair.sqlite.begin(), pair.sqlite.end()));
    for (const std::string name : {"a.xlsx", "a.zav.sqlite"}) {
        SCOPED_TRACE(name);
        const Json answer =
            zav_worker::run_parameter_request(request(dir / name, dir / "cache.sqlite", name, kView));
        EXPECT_EQ(answer["schema_version"], "m02/1");
        EXPECT_FALSE(answer.contains("streamed"));
        EXPECT_EQ(answer["columns"], Json(table.columns));
        EXPECT_EQ(answer["kinds"], Json(table.kinds));
        ASSERT_EQ(answer["rows"].size(), 300u);
        EXPECT_EQ(answer["rows"][1], Json::parse(R"([0.005, 101.0, "词"])"));
        EXPECT_TRUE(answer["rows"][7][1].is_null());
        EXPECT_FALSE(fs::exists(dir / "cache.sqlite")) << "no cache for a file that is no bundle";
    }
}

TEST(ParameterWindowChild, RefusesBrokenInputsAndViewsWithTheirCodes) {
    test_support::JobDatabase scratch;
    const fs::path dir = scratch.folder();
    const fs::path bundle = make_bundle(dir);
    const fs::path xlsx = dir / "take.xlsx";
    io::export_xlsx(bundle, xlsx);
    const std::string sheet = member(xlsx, "xl/worksheets/sheet1.xml");
    const std::string metadata = member(xlsx, "xl/worksheets/sheet3.xml");
    ASSERT_NE(metadata.find("m01-bundle/2"), std::string::npos) << metadata.substr(0, 400);
    const auto edited = [&](const std::string& from, const std::string& to, const std::string& text) {
        std::string out = text;
        const auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) out.replace(at, from.size(), to);
        return out;
    };
    const std::string b2_start = "<c r=\"C2\"";
    const auto b2_end = sheet.find("</c>", sheet.find(b2_start)) + 4;
    const std::string b2 = sheet.substr(sheet.find(b2_start), b2_end - sheet.find(b2_start));

    struct Workbook {
        std::string name;
        std::string member;
        std::string text;
        std::string code;
    };
    const std::vector<Workbook> workbooks{
        {"formula cell", "xl/worksheets/sheet1.xml", edited(b2, "<c r=\"C2\"><f>1+1</f><v>2</v></c>", sheet),
         "invalid_parameter_table"},
        {"error cell", "xl/worksheets/sheet1.xml", edited(b2, "<c r=\"C2\" t=\"e\"><v>#N/A</v></c>", sheet),
         "invalid_parameter_table"},
        {"entity declaration", "xl/worksheets/sheet1.xml",
         edited("<worksheet", "<!DOCTYPE x [<!ENTITY e \"x\">]><worksheet", sheet), "invalid_parameter_table"},
        {"header renamed", "xl/worksheets/sheet1.xml", edited(">Intensity<", ">Loudness<", sheet),
         "invalid_parameter_table"},
        // Another revision is no bundle: the legacy reader then refuses a
        // workbook of several sheets.
        {"other revision", "xl/worksheets/sheet3.xml", edited("m01-bundle/2", "m01-bundle/3", metadata),
         "invalid_parameter_table"},
        {"unknown metadata row", "xl/worksheets/sheet3.xml", edited("format_revision", "revision", metadata),
         "invalid_parameter_table"},
    };
    for (const Workbook& w : workbooks) {
        SCOPED_TRACE(w.name);
        const fs::path copy = dir / ("broken-" + std::to_string(&w - workbooks.data()) + ".xlsx");
        fs::copy_file(xlsx, copy);
        replace_member(copy, w.member, w.text);
        const fs::path cache = dir / "cache.sqlite";
        EXPECT_EQ(child_code([&] { zav_worker::run_parameter_request(request(copy, cache, "t.xlsx")); }), w.code);
        EXPECT_FALSE(fs::exists(cache)) << "a failed conversion caches nothing";
        for (const auto& name : names_in(dir)) EXPECT_EQ(name.find(".building"), std::string::npos) << name;
    }

    write_file(dir / "noise.zav.sqlite", std::string(5000, 'x'));
    // A one-table result just over the bound: the legacy reader never sees it.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "big.zav.sqlite").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE params (Time_s REAL, text_note TEXT)", nullptr, nullptr, nullptr);
        for (int i = 0; i < 9; ++i) {
            const std::string sql = "INSERT INTO params VALUES (" + std::to_string(i) + ", '" +
                                    std::string(1'900'000, 'x') + "')";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(db);
        ASSERT_GT(static_cast<std::int64_t>(fs::file_size(dir / "big.zav.sqlite")), zav_worker::PARAMETER_LEGACY_MAX_BYTES);
    }
    const fs::path cache = dir / "cache.sqlite";
    struct Case {
        std::string name;
        Json request;
        std::string code;
    };
    const std::vector<Case> cases{
        {"not a database", request(dir / "noise.zav.sqlite", cache, "noise.zav.sqlite"), "invalid_parameter_table"},
        {"legacy table over the bound", request(dir / "big.zav.sqlite", cache, "big.zav.sqlite"),
         "parameter_input_budget"},
        {"end before start", request(bundle, cache, "t.zav.sqlite", {{"start", 5.0}, {"end", 5.0}}),
         "invalid_parameter_range"},
        {"unknown track", request(bundle, cache, "t.zav.sqlite", {{"end", 5.0}, {"parameters", {"F9"}}}),
         "invalid_parameter_columns"},
        {"no source", [&] {
             Json r = request(bundle, cache, "t.zav.sqlite");
             r.erase("source");
             return r;
         }(),
         "invalid_parameter_table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(child_code([&] { zav_worker::run_parameter_request(c.request); }), c.code);
    }
}

TEST(ParameterWindowChild, MainAnswersThroughTheResponseFile) {
    test_support::JobDatabase scratch;
    const fs::path dir = scratch.folder();
    const fs::path bundle = make_bundle(dir);
    const fs::path folder = dir / "request";
    fs::create_directory(folder);
    write_file(folder / "request.json", request(bundle, dir / "c.sqlite", "t.zav.sqlite", kView).dump());
    ASSERT_EQ(zav_worker::parameter_bundle_child_main({"m", folder.string()}), 0);
    const Json answer = Json::parse(file_bytes(folder / "response.json"));
    EXPECT_EQ(answer["result"]["tracks"]["CQ"].size(), 3u);

    write_file(folder / "request.json", "{\"source\": 1}");
    ASSERT_EQ(zav_worker::parameter_bundle_child_main({"m", folder.string()}), 0);
    EXPECT_EQ(Json::parse(file_bytes(folder / "response.json")), Json({{"error", "invalid_parameter_table"}}));
    fs::remove(folder / "request.json");
    ASSERT_EQ(zav_worker::parameter_bundle_child_main({"m", folder.string()}), 0);
    EXPECT_EQ(Json::parse(file_bytes(folder / "response.json")), Json({{"error", "invalid_parameter_table"}}));
    EXPECT_EQ(zav_worker::parameter_bundle_child_main({"m"}), zav_worker::PARAMETER_BUNDLE_EXIT_USAGE);
}

// ---- The host over a real store, its child under the runtime profile's runner

class ParameterWindowHost : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = database_.folder() / "files";
        fs::create_directory(root_);
        zav_worker::initialize_local_files(root_);
        store_ = database_.store(1);
        files_ = std::make_unique<zav_worker::LocalAcousticFiles>(*store_, root_, std::nullopt);
    }

    std::string stream(const std::string& bytes, const std::string& name, const std::string& role = "parameter_bundle") {
        const std::string id = files_->begin_stream_input(name, role, static_cast<std::int64_t>(bytes.size()));
        for (std::size_t at = 0; at < bytes.size(); at += zav_worker::MAX_PIECE_BYTES) {
            const std::size_t n = std::min<std::size_t>(zav_worker::MAX_PIECE_BYTES, bytes.size() - at);
            files_->append_stream_input(
                id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n));
        }
        files_->finish_stream_input(id);
        return id;
    }

    std::pair<std::string, int> failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const zav_worker::CodedError& e) {
            return {e.code(), e.status()};
        }
        return {"", 0};
    }

    test_support::JobDatabase database_;
    fs::path root_;
    std::unique_ptr<zav_worker::JobStore> store_;
    std::unique_ptr<zav_worker::LocalAcousticFiles> files_;
};

TEST_F(ParameterWindowHost, ReadsStoredBundlesInABoundedChildAndKeepsOnlyTheConvertedCopy) {
    const fs::path bundle = make_bundle(database_.folder());
    const fs::path xlsx = database_.folder() / "take.xlsx";
    io::export_xlsx(bundle, xlsx);
    const std::string bundle_bytes = file_bytes(bundle);
    const std::string xlsx_bytes = file_bytes(xlsx);

    const std::string stored_bundle = stream(bundle_bytes, "take.zav.sqlite");
    const Json window = zav_worker::render(*files_, stored_bundle, kView);
    EXPECT_EQ(window.dump(), io::window(bundle, zav_worker::sha256_hex(bundle_bytes), kView).dump());

    const std::string stored_copy = stream(xlsx_bytes, "take.xlsx");
    const Json from_copy = zav_worker::render(*files_, stored_copy, std::nullopt);
    EXPECT_EQ(from_copy["metadata"]["tables"]["params"]["rows"], FRAMES);
    EXPECT_EQ(from_copy["sha256"], zav_worker::sha256_hex(xlsx_bytes));
    // Request folders go once answered; the converted copy stays for later views.
    EXPECT_EQ(names_in(root_ / "parameter-views"),
              std::vector<std::string>{zav_worker::sha256_hex(xlsx_bytes) + ".sqlite"});
    EXPECT_EQ(zav_worker::render(*files_, stored_copy, kView).dump(),
              [&] {
                  Json w = window;
                  w["sha256"] = zav_worker::sha256_hex(xlsx_bytes);
                  return w.dump();
              }());

    const std::string noise_table = stream(std::string(100, 'x'), "a.zav.sqlite");
    struct Case {
        std::string name;
        std::function<void()> call;
        std::pair<std::string, int> expected;
    };
    const std::vector<Case> cases{
        {"unknown asset", [&] { zav_worker::render(*files_, "5f1e8a52-8f7b-4c55-9a53-1a2b3c4d5e6f", kView); },
         {"input_unavailable", 404}},
        {"not a table", [&] { zav_worker::render(*files_, noise_table, std::nullopt); },
         {"invalid_parameter_table", 422}},
        {"bad view", [&] { zav_worker::render(*files_, stored_bundle, nlohmann::json{{"start", 3.0}, {"end", 2.0}}); },
         {"invalid_parameter_range", 422}},
        {"time-out", [&] { zav_worker::render(*files_, stored_bundle, kView, 0.001); },
         {"parameter_read_timeout", 503}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(c.call), c.expected);
    }
    EXPECT_EQ(names_in(root_ / "parameter-views").size(), 1u) << "every request folder removed";
}

TEST_F(ParameterWindowHost, RefusesAnInputOfAnotherRoleOrNotYetComplete) {
    // A WAV input is no parameter file, whatever its bytes.
    std::string wav = "RIFF";
    const auto put32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) wav.push_back(static_cast<char>(v >> (8 * k)));
    };
    const auto put16 = [&](std::uint16_t v) {
        wav.push_back(static_cast<char>(v));
        wav.push_back(static_cast<char>(v >> 8));
    };
    put32(36 + 800);
    wav += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(8000);
    put16(1);
    put16(8);
    wav += "data";
    put32(800);
    wav.append(800, static_cast<char>(128));
    const std::string audio = stream(wav, "a.wav", "audio");
    EXPECT_EQ(failure([&] { zav_worker::render(*files_, audio, std::nullopt); }),
              std::make_pair(std::string("invalid_parameter_table"), 422));
    const std::string open = files_->begin_stream_input("b.xlsx", "parameter_bundle", 10);
    EXPECT_EQ(failure([&] { zav_worker::render(*files_, open, std::nullopt); }),
              std::make_pair(std::string("invalid_parameter_table"), 422));
    EXPECT_FALSE(fs::exists(root_ / "parameter-views")) << "refused before any request folder";
}

// Folders a service left behind when it ended mid-request (a reply of up to
// 64 MB each) go when the next one starts; converted copies, other names and
// whatever a link points at stay.
TEST_F(ParameterWindowHost, StaleRequestFoldersAreSweptAndConvertedCopiesKept) {
    const fs::path views = root_ / "parameter-views";
    EXPECT_EQ(zav_worker::sweep_parameter_requests(root_), 0u) << "no views folder yet";
    fs::create_directories(views);
    const std::string copy = zav_worker::sha256_hex("copy") + ".sqlite";
    write_file(views / copy, "converted");
    const std::vector<std::string> stale{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
    for (const std::string& name : stale) {
        fs::create_directory(views / name);
        write_file(views / name / "request.json", "{}");
        write_file(views / name / "response.json", std::string(4096, ' '));
    }
    // Not request folders: upper-case digits, a short name, a plain file.
    fs::create_directory(views / "0123456789ABCDEF0123456789ABCDEF");
    fs::create_directory(views / "0123");
    write_file(views / "abcdefabcdefabcdefabcdefabcdefab", "a file");
    const fs::path outside = database_.folder() / "outside";
    fs::create_directory(outside);
    write_file(outside / "keep", "x");
    fs::create_directory_symlink(outside, views / "11111111111111111111111111111111");

    EXPECT_EQ(zav_worker::sweep_parameter_requests(root_), stale.size());
    std::vector<std::string> kept{"0123", "0123456789ABCDEF0123456789ABCDEF", "11111111111111111111111111111111",
                                  "abcdefabcdefabcdefabcdefabcdefab", copy};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(views), kept);
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

// A succeeded analysis's parameter database is read where the store keeps
// it, once the store would hand its bytes out; other results are refused.
class PublishedResultWindow : public localfiles_test::LocalFilesTest {};

TEST_F(PublishedResultWindow, AnAnalysisResultIsReadInPlaceOnlyOnceItsJobSucceeded) {
    const fs::path bundle = make_bundle(database().folder());
    const std::string bytes = file_bytes(bundle);
    const localfiles_test::Bytes raw(bytes.begin(), bytes.end());
    const std::string job_id = queue_job("acoustic_analysis");
    const zav_worker::JobIdentity job = claim(job_id);
    const std::string table = put_output(job, "result.zav.sqlite", raw);
    const std::string workbook = put_output(job, "result.xlsx", localfiles_test::bytes_of("PK workbook"));
    const std::string document = put_output(job, "result.zav.json", localfiles_test::bytes_of("{}"));
    const auto failure = [&](const std::string& id) -> std::pair<std::string, int> {
        try {
            zav_worker::render(files(), id, kView);
        } catch (const zav_worker::CodedError& e) {
            return {e.code(), e.status()};
        }
        return {"", 0};
    };
    EXPECT_EQ(failure(table), std::make_pair(std::string("output_not_committed"), 409)) << "its job is still running";

    files().complete(job);
    const Json window = zav_worker::render(files(), table, kView);
    EXPECT_EQ(window.dump(), io::window(bundle, zav_worker::sha256_hex(bytes), kView).dump());
    for (const std::string& other : {workbook, document}) {
        EXPECT_EQ(failure(other), std::make_pair(std::string("invalid_parameter_table"), 422)) << "no parameter database";
    }
}

}  // namespace
