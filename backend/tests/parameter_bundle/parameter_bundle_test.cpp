// The parameter bundle: written block by block from the bounded analysis,
// validated on opening, decimated for display, copied to XLSX.
#include "zav_worker/io/parameter_bundle.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>

#include "phonetic_core/services/acoustic_stream.h"
#include "support/egg_signals.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace {

namespace io = zav_worker::io;
namespace fs = std::filesystem;
namespace models = phonetic_core::models;
namespace services = phonetic_core::services;
using Json = nlohmann::ordered_json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string TESTS_DIR = ZAV_TESTS_DIR;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/zav-bundle-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string outcome(const std::function<void()>& body) {
    try {
        body();
        return "ok";
    } catch (const io::FormatError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

models::DataFrame frame(std::vector<double> times, std::vector<std::pair<std::string, models::Column>> columns = {}) {
    models::DataFrame f;
    f.set("Time_s", std::move(times));
    for (auto& [name, column] : columns) f.set(name, std::move(column));
    return f;
}

Json metadata(double duration = 10.0) { return Json{{"duration_s", duration}, {"computation_revision", "test"}}; }

// Runs raw SQL on a file (fixtures that break the layout on purpose).
void sql(const fs::path& path, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A small finished bundle: params with a number, an infinity, a NaN and a
// text column, and an empty egg_cycles.
fs::path small_bundle(const fs::path& dir, const std::string& name = "small.zav.sqlite") {
    const fs::path path = dir / name;
    io::BundleWriter out(path);
    out.append("egg_cycles", frame({}, {{"CQ", models::NumericColumn{}}}));
    out.append("params", frame({0.0, 0.005, 0.01}, {{"pF0", models::NumericColumn{100.0, kInf, kNaN}},
                                                     {"text_phone", models::TextColumn{"a", "=1+1", ""}}}));
    out.append("params", frame({0.015}, {{"pF0", models::NumericColumn{-kInf}},
                                         {"text_phone", models::TextColumn{"b"}}}));
    out.finish(metadata(0.02));
    return path;
}

TEST(BundleNames, LabelsQuotesAndCells) {
    EXPECT_EQ(io::label("gF0"), "F0 - GCI");
    EXPECT_EQ(io::label("Time_s"), "Time_s");
    EXPECT_EQ(io::label("text_words"), "text_words");
    const std::string pf0 = io::label("CPP_pF0");
    ASSERT_NE(pf0.find("(pF0)"), std::string::npos);
    std::string expected = pf0;
    expected.replace(expected.find("(pF0)"), 5, "(gF0)");
    EXPECT_EQ(io::label("CPP_gF0"), expected);
    EXPECT_EQ(io::label("nothing_gF0"), "nothing_gF0");
    for (const std::string key : {"gF0", "CPP_gF0", "pF0", "CQ"}) EXPECT_EQ(io::label(io::label(key)), io::label(key));

    EXPECT_EQ(io::quote("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(io::scalar(kInf), io::ExportValue(std::string("+Infinity")));
    EXPECT_EQ(io::scalar(-kInf), io::ExportValue(std::string("-Infinity")));
    EXPECT_EQ(io::scalar(kNaN), io::ExportValue(std::monostate{}));
    EXPECT_EQ(io::scalar(2.5), io::ExportValue(2.5));
    EXPECT_EQ(outcome([] { io::scalar(true); }), "m01_invalid_output");
}

// A 45 s two-channel recording (EGG on channel 0, voice on channel 1)
// analysed in 20 s blocks and written as it is produced.
TEST(BundleStream, FortyFiveSecondsThroughTheBoundedPipeline) {
    constexpr double fs_hz = 16000;
    constexpr double seconds = 45.0;
    const auto wave = egg_test::contact_wave(fs_hz, 120.0, seconds, 0.01, 0.01);
    std::vector<double> data;
    data.reserve(wave.egg.size() * 2);
    for (std::size_t i = 0; i < wave.egg.size(); ++i) {
        const double t = static_cast<double>(i) / fs_hz;
        double voice = 0.0;
        for (int h = 1; h <= 20; ++h) voice += std::sin(2 * std::numbers::pi * 120.0 * h * t) / h;
        data.push_back(wave.egg[i] * 0.5);
        data.push_back(0.1 * voice);
    }
    const auto frames = static_cast<std::int64_t>(wave.egg.size());
    services::SampleReader reader = [&](std::int64_t first, std::int64_t last) {
        models::ChannelMatrix m;
        m.frames = static_cast<std::size_t>(last - first);
        m.channels = 2;
        m.two_dimensional = true;
        m.data.assign(data.begin() + first * 2, data.begin() + last * 2);
        return m;
    };
    models::AcousticSettings settings;
    settings.use_reaper = false;
    settings.selected_parameter_keys = std::vector<std::string>{"pF0"};
    services::StreamOptions options;
    options.audio_channel = 1;
    options.egg = services::JointEggSettings{};

    TempDir dir;
    const fs::path path = dir.path() / "result.zav.sqlite";
    std::vector<std::size_t> blocks;
    std::vector<std::string> kinds;
    {
        io::BundleWriter out(path);
        auto stream = services::iter_parameters(reader, frames, 16000, 2, models::AcousticConfig(settings), options);
        while (auto record = stream.next()) {
            kinds.push_back(record->kind);
            if (record->kind == "params") blocks.push_back(record->columns.row_count());
            out.append(record->kind, record->columns);
        }
        const Json manifest = out.finish(metadata(seconds));
        EXPECT_EQ(manifest["format_revision"], "m01-bundle/2");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"egg_cycles", "params", "params", "params"}));
    EXPECT_EQ(blocks, (std::vector<std::size_t>{4000, 4000, 1000}));

    io::OpenBundle opened = io::open_checked(path);
    const Json& tables = opened.manifest["tables"];
    std::vector<std::string> order;
    for (const auto& [name, record] : tables.items()) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"egg_cycles", "params"}));
    EXPECT_EQ(tables["params"]["rows"], 9000);
    EXPECT_DOUBLE_EQ(tables["params"]["last"].get<double>(), 8999 * 0.005);
    EXPECT_EQ(tables["params"]["columns"][0], "Time_s");
    EXPECT_GT(tables["egg_cycles"]["rows"].get<int>(), 5000);  // about 120 cycles a second
    const std::string f0 = tables["params"]["columns"][1].get<std::string>();

    // A window over everything: at most five points per pixel, the pitch near 120 Hz.
    const std::string sha = io::digest(path);
    EXPECT_EQ(sha, zav_worker::sha256_hex(file_bytes(path)));
    const Json view = io::window(path, sha, {{"width", 100}, {"parameters", {f0, "F0 - GCI"}}});
    EXPECT_EQ(view["schema_version"], "m02/1");
    EXPECT_EQ(view["sha256"], sha);
    EXPECT_EQ(view["columns"][0], "Time_s");
    EXPECT_LE(view["tracks"][f0].size(), 5u * 101u);
    EXPECT_GT(view["tracks"][f0].size(), 100u);
    EXPECT_GT(view["stats"][f0]["count"].get<int>(), 8000);
    EXPECT_NEAR(view["stats"][f0]["mean"].get<double>(), 120.0, 3.0);
    EXPECT_NEAR(view["stats"]["F0 - GCI"]["mean"].get<double>(), 120.0, 3.0);
    EXPECT_EQ(view["metadata"], opened.manifest);
}

TEST(BundleWriter, RefusesWhatBreaksTheLayout) {
    TempDir dir;
    io::BundleWriter out(dir.path() / "b.zav.sqlite");
    const auto cases = std::vector<std::pair<std::string, std::function<void()>>>{
        {"other:Invalid table", [&] { out.append("frames", frame({0.0})); }},
        {"m01_invalid_output", [&] { out.append("params", frame({}, {})); }},  // only Time_s: fine below
        {"m01_invalid_output",
         [&] {  // two keys with one label
             out.append("params", frame({0.0}, {{"gF0", models::NumericColumn{1}}, {"F0 - GCI", models::NumericColumn{1}}}));
         }},
        {"m01_invalid_output", [&] { out.append("params", frame({0.0, 1.0}, {{"pF0", models::NumericColumn{1}}})); }},
        {"m01_invalid_output",
         [&] {
             models::DataFrame f;
             f.set("pF0", models::NumericColumn{1});
             out.append("params", f);
         }},
    };
    // The empty-Time_s-only table is valid: drop that case from the refusals.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i == 1) continue;
        EXPECT_EQ(outcome(cases[i].second), cases[i].first) << i;
    }
    out.append("params", frame({0.0, 0.005}, {{"pF0", models::NumericColumn{1, 2}}}));
    EXPECT_EQ(outcome([&] { out.append("params", frame({0.005}, {{"pF0", models::NumericColumn{3}}})); }),
              "m01_time_order");  // repeats the last stored time
    EXPECT_EQ(outcome([&] { out.append("params", frame({0.02, 0.01}, {{"pF0", models::NumericColumn{3, 4}}})); }),
              "m01_time_order");
    EXPECT_EQ(outcome([&] { out.append("params", frame({kNaN}, {{"pF0", models::NumericColumn{3}}})); }),
              "m01_time_order");
    EXPECT_EQ(outcome([&] { out.append("params", frame({0.01}, {{"CQ", models::NumericColumn{3}}})); }),
              "m01_column_changed");
    EXPECT_EQ(outcome([&] { out.append("params", frame({}, {{"pF0", models::NumericColumn{}}})); }), "ok");
    EXPECT_EQ(outcome([&] { out.append("params", frame({0.01}, {{"pF0", models::NumericColumn{3}}})); }), "ok");
    EXPECT_EQ(outcome([&] { out.finish(Json{{"duration_s", kNaN}}); }).rfind("other:", 0), 0u);
    EXPECT_EQ(outcome([&] { io::BundleWriter again(dir.path() / "b.zav.sqlite"); }), "other:Output already exists");

    // Too many columns.
    io::BundleWriter wide(dir.path() / "wide.zav.sqlite");
    models::DataFrame f = frame({0.0});
    for (int c = 0; c < 256; ++c) f.set("c" + std::to_string(c), models::NumericColumn{1.0});
    EXPECT_EQ(outcome([&] { wide.append("params", f); }), "m01_invalid_output");
}

TEST(BundleWriter, StoresCellsAndManifest) {
    TempDir dir;
    const fs::path path = small_bundle(dir.path());
    io::OpenBundle opened = io::open_checked(path);
    const Json& m = opened.manifest;
    EXPECT_EQ(m["duration_s"], 0.02);
    EXPECT_EQ(m["tables"]["egg_cycles"], (Json{{"columns", {"Time_s", "CQ"}}, {"kinds", {"number", "number"}},
                                                {"rows", 0}, {"last", nullptr}}));
    EXPECT_EQ(m["tables"]["params"]["kinds"], (Json{"number", "number", "text"}));
    EXPECT_EQ(m["tables"]["params"]["last"], 0.015);
    auto rows = opened.conn.execute(std::string("SELECT typeof(") + io::quote(io::label("pF0")) + "), " +
                                    io::quote(io::label("pF0")) + " FROM params ORDER BY Time_s");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1][0].as<std::string>(), "text");
    EXPECT_EQ(rows[1][1].as<std::string>(), "+Infinity");
    EXPECT_EQ(rows[2][0].as<std::string>(), "null");
    EXPECT_EQ(rows[3][1].as<std::string>(), "-Infinity");
    auto indexes = opened.conn.execute("SELECT name FROM sqlite_schema WHERE type = 'index' ORDER BY name");
    ASSERT_EQ(indexes.size(), 3u);  // the metadata key, and one per data table
    EXPECT_EQ(indexes[0][0].as<std::string>(), "egg_cycles_time");
    EXPECT_EQ(indexes[1][0].as<std::string>(), "params_time");
}

TEST(BundleOpen, RefusesForeignLayouts) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string sql;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"foreign table", "CREATE TABLE other (x)", "invalid_parameter_table"},
        {"view", "CREATE VIEW v AS SELECT * FROM params", "invalid_parameter_table"},
        {"trigger", "CREATE TRIGGER t AFTER INSERT ON params BEGIN SELECT 1; END", "invalid_parameter_table"},
        {"virtual", "DROP TABLE egg_cycles; CREATE VIRTUAL TABLE egg_cycles USING fts5(x)", "invalid_parameter_table"},
        {"format tag", "UPDATE zav_metadata SET value = replace(value, 'm01-bundle/2', 'm01-bundle/1')",
         "not_parameter_bundle"},
        {"no metadata", "DROP TABLE zav_metadata", "not_parameter_bundle"},
        {"no manifest", "DELETE FROM zav_metadata", "invalid_parameter_table"},
        {"bad JSON", "UPDATE zav_metadata SET value = '{'", "invalid_parameter_table"},
        {"duration", "UPDATE zav_metadata SET value = replace(value, '\"duration_s\": 0.02', '\"duration_s\": 0')",
         "invalid_parameter_table"},
        {"long", "UPDATE zav_metadata SET value = replace(value, '\"duration_s\": 0.02', '\"duration_s\": 1800.5')",
         "invalid_parameter_table"},
        {"columns", "ALTER TABLE params ADD COLUMN extra REAL", "invalid_parameter_table"},
        {"rows", "UPDATE zav_metadata SET value = replace(value, '\"rows\": 4', '\"rows\": 2.5')",
         "invalid_parameter_table"},
        {"kind", "UPDATE zav_metadata SET value = replace(value, '\"text\"]', '\"words\"]')",
         "invalid_parameter_table"},
        {"cells", "UPDATE zav_metadata SET value = replace(value, '\"rows\": 4', '\"rows\": 2000000')", "ok"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path path = small_bundle(dir.path(), "case" + std::to_string(i) + ".zav.sqlite");
        sql(path, cases[i].sql);
        EXPECT_EQ(outcome([&] { io::open_checked(path); }), cases[i].code) << cases[i].name;
    }

    // A params column that shadows the row id.
    {
        const fs::path path = dir.path() / "oid.zav.sqlite";
        io::BundleWriter out(path);
        out.append("params", frame({0.0}, {{"oid", models::NumericColumn{1}}}));
        out.finish(metadata());
        EXPECT_EQ(outcome([&] { io::open_checked(path); }), "invalid_parameter_table");
    }
    // Too many cells: three tables' worth of rows claimed in the manifest.
    {
        const fs::path path = dir.path() / "cells.zav.sqlite";
        io::BundleWriter out(path);
        models::DataFrame f = frame({0.0});
        for (int c = 0; c < 99; ++c) f.set("c" + std::to_string(c), models::NumericColumn{1.0});
        out.append("params", f);
        out.append("egg_cycles", f);
        out.finish(metadata());
        sql(path, "UPDATE zav_metadata SET value = replace(value, '\"rows\": 1', '\"rows\": 1000000')");
        EXPECT_EQ(outcome([&] { io::open_checked(path); }), "parameter_input_budget");
    }
    // Empty and non-database files.
    std::ofstream(dir.path() / "empty.zav.sqlite").close();
    EXPECT_EQ(outcome([&] { io::open_checked(dir.path() / "empty.zav.sqlite"); }), "parameter_input_budget");
    EXPECT_EQ(outcome([&] { io::open_checked(dir.path() / "missing.zav.sqlite"); }), "parameter_input_budget");
    std::ofstream(dir.path() / "text.zav.sqlite") << "not a database at all, just some text";
    EXPECT_EQ(outcome([&] { io::open_checked(dir.path() / "text.zav.sqlite"); }), "invalid_parameter_table");
}

TEST(BundleWindow, DecimatesPerPixel) {
    TempDir dir;
    const fs::path path = dir.path() / "w.zav.sqlite";
    {
        io::BundleWriter out(path);
        // Pixel 0 (width 32 over 0..32 s): five points with a NULL, an
        // infinity, a low and a high; pixel 1: one point; 32: the end.
        out.append("params", frame({0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 1.5, 32.0},
                                   {{"pF0", models::NumericColumn{5, 7, kNaN, 1, 9, 9, kInf, 3, 4}}}));
        out.finish(metadata(30.0));
    }
    const std::string f0 = io::label("pF0");
    const Json view = io::window(path, "abc", {{"start", 0}, {"end", 32}, {"width", 10}, {"parameters", {f0}}});
    // Width 10 is clamped to 32: one pixel per second.
    EXPECT_EQ(view["tracks"][f0], (Json{{0.0, 5.0}, {0.2, nullptr}, {0.3, 1.0}, {0.4, 9.0}, {0.6, "+Infinity"},
                                        {1.5, 3.0}, {32.0, 4.0}}));
    EXPECT_EQ(view["stats"][f0], (Json{{"count", 7}, {"mean", (5 + 7 + 1 + 9 + 9 + 3 + 4) / 7.0}, {"min", 1.0},
                                       {"max", 9.0}}));
    EXPECT_EQ(view["rows"], Json::array());
    EXPECT_EQ(view["streamed"], true);
    EXPECT_EQ(view["kinds"], (Json{"number", "number"}));

    // A window beyond the recording but within 30 minutes; nothing asked.
    const Json empty = io::window(path, "abc", {{"start", 40}, {"end", 1800}});
    EXPECT_EQ(empty["tracks"], Json::object());
    EXPECT_EQ(empty["columns"], (Json{"Time_s", f0}));
    const Json none = io::window(path, "abc", {{"start", 40}, {"end", 1800}, {"parameters", {f0}}});
    EXPECT_EQ(none["stats"][f0], (Json{{"count", 0}, {"mean", 0.0}, {"min", nullptr}, {"max", nullptr}}));

    const std::vector<std::pair<nlohmann::json, std::string>> refusals = {
        {{{"start", 5}, {"end", 5}}, "invalid_parameter_range"},
        {{{"start", -1}}, "invalid_parameter_range"},
        {{{"end", 1800.5}}, "invalid_parameter_range"},
        {{{"start", "0"}}, "invalid_parameter_range"},
        {{{"parameters", "F0"}}, "invalid_parameter_columns"},
        {{{"parameters", {"Time_s"}}}, "invalid_parameter_columns"},
        {{{"parameters", {"CQ"}}}, "invalid_parameter_columns"},  // no cycle storage
        {{{"parameters", std::vector<std::string>(129, f0)}}, "invalid_parameter_columns"},
    };
    for (const auto& [request, code] : refusals) {
        EXPECT_EQ(outcome([&] { io::window(path, "", request); }), code) << request.dump();
    }
}

TEST(BundleWindow, CycleStorageReadsEggCycles) {
    TempDir dir;
    const fs::path path = dir.path() / "c.zav.sqlite";
    {
        io::BundleWriter out(path);
        out.append("egg_cycles", frame({0.0, 0.01}, {{"CQ", models::NumericColumn{0.4, 0.5}},
                                                    {"gF0", models::NumericColumn{100, 110}},
                                                    {"F0_Time_s", models::NumericColumn{0.005, 0.015}}}));
        out.append("params", frame({0.0}, {{"pF0", models::NumericColumn{1}}}));
        Json meta = metadata(1.0);
        meta["egg"] = Json{{"storage", "cycles"}};
        out.finish(meta);
    }
    const Json view = io::window(path, "", {{"parameters", {"CQ", "F0 - GCI"}}});
    EXPECT_EQ(view["tracks"]["CQ"], (Json{{0.0, 0.4}, {0.01, 0.5}}));
    EXPECT_EQ(view["tracks"]["F0 - GCI"], (Json{{0.005, 100.0}, {0.015, 110.0}}));
    EXPECT_EQ(view["columns"], (Json{"Time_s", io::label("pF0"), "CQ", "SQ", "F0 - GCI"}));
    auto indexes = io::open_checked(path).conn.execute("SELECT name FROM sqlite_schema WHERE name = 'egg_cycles_f0_time'");
    EXPECT_EQ(indexes.size(), 1u);
}

TEST(BundleXlsx, CopyReadByOpenpyxl) {
    TempDir dir;
    const fs::path bundle = small_bundle(dir.path());
    // A manifest of more than 16,000 characters goes in pieces.
    sql(bundle, "UPDATE zav_metadata SET value = replace(value, '\"computation_revision\": \"test\"', "
                "'\"computation_revision\": \"' || printf('%.40000c', 'x') || '\"')");
    const fs::path xlsx = dir.path() / "result.xlsx";
    std::vector<double> fractions;
    int checks = 0;
    io::export_xlsx(bundle, xlsx, [&](std::string_view stage, double f) {
        EXPECT_EQ(stage, "xlsx");
        fractions.push_back(f);
    }, [&] { ++checks; });
    EXPECT_GE(checks, 1);
    EXPECT_TRUE(fractions.empty());  // fewer than 2000 rows
    EXPECT_EQ(outcome([&] { io::export_xlsx(bundle, xlsx); }), "other:Output already exists");

    const auto [out, status] = run("/usr/bin/python3 " + TESTS_DIR + "/parameter_bundle/read_sheets.py " + xlsx.string());
    ASSERT_EQ(status, 0) << "openpyxl (python3-openpyxl, scripts/packages-test.txt) could not read the workbook";
    const auto book = nlohmann::json::parse(out);
    EXPECT_EQ(book["sheets"], (nlohmann::json{"egg_cycles", "params", "zav_metadata"}));
    EXPECT_EQ(book["cells"]["egg_cycles"], nlohmann::json::parse(R"([[["s", "Time_s"], ["s", "CQ"]]])"));
    const auto& params = book["cells"]["params"];
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[0][1], nlohmann::json::array({"s", io::label("pF0")}));
    EXPECT_EQ(params[1], nlohmann::json::parse(R"([["n", 0], ["n", 100], ["s", "a"]])"));
    EXPECT_EQ(params[2][1], nlohmann::json::array({"s", "+Infinity"}));
    EXPECT_EQ(params[2][2], nlohmann::json::array({"s", "=1+1"}));  // a text, never a formula
    EXPECT_EQ(params[3][1][1], nullptr);
    EXPECT_EQ(params[4][1], nlohmann::json::array({"s", "-Infinity"}));

    const auto& meta = book["cells"]["zav_metadata"];
    ASSERT_EQ(meta.size(), 4u);
    EXPECT_EQ(meta[0], nlohmann::json::parse(R"([["s", "format_revision"], ["s", "m01-bundle/2"]])"));
    std::string manifest;
    for (std::size_t r = 1; r < meta.size(); ++r) {
        EXPECT_EQ(meta[r][0][1], "manifest");
        manifest += meta[r][1][1].get<std::string>();
    }
    EXPECT_EQ(meta[1][1][1].get<std::string>().size(), 16000u);
    EXPECT_EQ(manifest, zav_worker::write_json(io::open_checked(bundle).manifest, zav_worker::SPACED_JSON));
}

}  // namespace

namespace {

// One member of a ZIP package as text.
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
    zip_close(archive);
    return out;
}

// An analysis's bundle names its settings and the channel it analysed in the
// workbook's document properties, as a one-file result's workbook does; the
// worksheets stay as the importer expects them.
TEST(BundleXlsx, AnAnalysisCopyNamesItsSettingsAndChannel) {
    TempDir dir;
    const fs::path bundle = dir.path() / "take.zav.sqlite";
    {
        io::BundleWriter out(bundle);
        out.append("params", frame({0.0, 0.005}, {{"pF0", std::vector<double>{100.0, 101.0}}}));
        Json manifest = metadata();
        manifest["channels"] = 2;
        manifest["audio_channel"] = 1;
        manifest["config"] = Json{{"settings", {{"min_f0", 60.0}, {"max_f0", 400.0}}}, {"backend_policy", {{"reaper", "disabled"}}}};
        manifest["config_sha256"] = std::string(64, 'a');
        manifest["core_version"] = "9.9.9";
        out.finish(manifest);
    }
    const fs::path xlsx = dir.path() / "take.xlsx";
    io::export_xlsx(bundle, xlsx);
    const std::string custom = member(xlsx, "docProps/custom.xml");
    for (const std::string expected : {"name=\"result_schema\"><vt:lpwstr>m01-bundle/2<", "name=\"audio_channels\"><vt:lpwstr>2<",
                                       "name=\"channel_used\"><vt:lpwstr>channel_1<", "name=\"min_f0\"><vt:lpwstr>60.0<",
                                       "name=\"core_version\"><vt:lpwstr>9.9.9<", "name=\"reaper_policy\"><vt:lpwstr>disabled<"}) {
        EXPECT_NE(custom.find(expected), std::string::npos) << expected << " in " << custom;
    }
    const auto [out, status] = run("/usr/bin/python3 " + TESTS_DIR + "/parameter_bundle/read_sheets.py " + xlsx.string());
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(nlohmann::json::parse(out)["sheets"], (nlohmann::json{"params", "zav_metadata"}));

    // A bundle that records no analysis gets no such part.
    const fs::path plain = dir.path() / "plain.xlsx";
    io::export_xlsx(small_bundle(dir.path()), plain);
    EXPECT_EQ(member(plain, "docProps/custom.xml"), "");
}

// A million rows fill one worksheet; the next row starts "params_2".
TEST(BundleXlsx, MillionRowsPerWorksheet) {
    TempDir dir;
    const fs::path bundle = dir.path() / "long.zav.sqlite";
    {
        io::BundleWriter out(bundle);
        constexpr std::int64_t total = io::XLSX_ROWS_PER_SHEET + 1;
        constexpr std::int64_t block = 200'000;
        for (std::int64_t first = 0; first < total; first += block) {
            std::vector<double> times;
            for (std::int64_t r = first; r < std::min(total, first + block); ++r) times.push_back(r * 0.001);
            out.append("params", frame(times));
        }
        out.finish(metadata(1800.0));
    }
    const fs::path xlsx = dir.path() / "long.xlsx";
    std::vector<double> fractions;
    io::export_xlsx(bundle, xlsx, [&](std::string_view, double f) { fractions.push_back(f); });
    ASSERT_EQ(fractions.size(), 500u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1e6 / 1'000'001.0);

    // Cancelled while the rows stream: the failure comes through, no workbook is left.
    int checks = 0;
    EXPECT_EQ(outcome([&] {
                  io::export_xlsx(bundle, dir.path() / "cancelled.xlsx", {}, [&] {
                      if (++checks == 10) throw io::Cancelled();
                  });
              }),
              "other:cancelled");
    EXPECT_FALSE(fs::exists(dir.path() / "cancelled.xlsx"));
    EXPECT_FALSE(fs::exists(dir.path() / "cancelled.xlsx.partial"));

    const std::string workbook = member(xlsx, "xl/workbook.xml");
    EXPECT_NE(workbook.find("<sheet name=\"params\" sheetId=\"1\""), std::string::npos) << workbook;
    EXPECT_NE(workbook.find("<sheet name=\"params_2\" sheetId=\"2\""), std::string::npos) << workbook;
    EXPECT_NE(workbook.find("<sheet name=\"zav_metadata\" sheetId=\"3\""), std::string::npos) << workbook;
    const std::string second = member(xlsx, "xl/worksheets/sheet2.xml");
    EXPECT_NE(second.find("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Time_s</t></is></c></row>"
                          "<row r=\"2\"><c r=\"A2\"><v>1000</v></c></row></sheetData>"),
              std::string::npos)
        << second.substr(0, 2000);
    const std::string first = member(xlsx, "xl/worksheets/sheet1.xml");
    EXPECT_NE(first.find("<row r=\"1000001\"><c r=\"A1000001\"><v>999.999</v></c></row></sheetData>"),
              std::string::npos);
}

}  // namespace
