// The atlas check's own reading of the atlas data folder and the values it
// computes to hold the page's legend, table and map exports against, on a
// small data folder of six sites (tests/verification/atlas_data).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "support/desktop_support.h"
#include "zav_desktop/verification_atlas_data.h"

namespace fs = std::filesystem;
using desktop_test::TempDir;
using desktop_test::write_file;
using namespace zav_desktop::atlas;

namespace {

const fs::path FOLDER = fs::path(ZAV_TESTS_DIR) / "verification" / "atlas_data";

std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const CheckFailure& failure) {
        return failure.what();
    }
    return "";
}

// The CSV a page would export for `expected`: BOM, quoted cells, CRLF rows.
std::string exported_csv(const BroadExpectation& expected, const std::string& page) {
    const auto cell = [](const std::string& text) {
        std::string quoted = "\"";
        for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        return quoted + "\"";
    };
    std::string csv = "\xEF\xBB\xBF地点编号,类别编码,具体含义,原始值,显示层级,原书PDF页\r\n";
    for (const std::string& site : expected.order) {
        const ExpectedRow& row = expected.rows.at(site);
        csv += site + "," + cell(row.value) + "," + cell(row.meaning) + "," + cell(row.source) + ",大类," + page + "\r\n";
    }
    return csv;
}

TEST(AtlasData, BroadRowsKeysAndCountsFollowTheDataFolder) {
    const AtlasData data = read_atlas_data(FOLDER);
    EXPECT_EQ(data.profile, "interactive-data");
    EXPECT_EQ(data.site_index("S4"), 3U);
    EXPECT_FALSE(data.site_index("S99"));
    const BroadExpectation f1 = expect_broad(data, data.feature("F1_P"));
    struct Case {
        const char* site;
        ExpectedRow row;
    };
    const Case cases[] = {
        // the raw cell is the source column
        {"S1", {"A1", "有[-m]", "A1*"}},
        // two groups, in the order of their codes
        {"S2", {"A1#B1", "有[-m]；无鼻尾", "A1#B1"}},
        // no value: pending, and no source
        {"S3", {"", "原值待核", ""}},
        // a listed source exception beside a mapped code; a raw number as text
        {"S4", {"C#A2", "原图对应待核；有[-m]", "5"}},
        // white space only is pending too
        {"S5", {"   ", "原值待核", "   "}},
        // a code of no group; a raw entry without a cell falls back to the value
        {"S6", {"Q9", "此记录的大类尚待对应", "Q9"}},
    };
    ASSERT_EQ(f1.rows.size(), std::size(cases));
    for (const Case& c : cases) {
        const ExpectedRow& row = f1.rows.at(c.site);
        EXPECT_EQ(std::tie(row.value, row.meaning, row.source), std::tie(c.row.value, c.row.meaning, c.row.source)) << c.site;
    }
    // Group C has no site and is not counted; S3 to S6 hold pending keys.
    EXPECT_EQ(f1.groups, (std::vector<std::pair<std::string, long long>>{{"有[-m]", 3}, {"无鼻尾", 1}}));
    EXPECT_EQ(f1.pending_sites, 4);

    // Two codes of one group count once; an exception only where it is listed.
    const BroadExpectation f2 = expect_broad(data, data.feature("F2_L"));
    EXPECT_EQ(f2.rows.at("S1").meaning, "读如清去");
    EXPECT_EQ(f2.rows.at("S2").meaning, "原图对应待核；读如清去");
    EXPECT_EQ(f2.rows.at("S6").meaning, "此记录的大类尚待对应");
    EXPECT_EQ(f2.groups, (std::vector<std::pair<std::string, long long>>{{"读如清去", 4}}));
    EXPECT_EQ(f2.pending_sites, 3);
}

TEST(AtlasData, ASiteSearchAndAnEditNarrowAndChangeOnlyWhatTheyShould) {
    const AtlasData data = read_atlas_data(FOLDER);
    const Feature& f1 = data.feature("F1_P");
    const std::set<std::string> only_s2{"S2"};
    // All codes unmapped: no legend entry, the source column keeps the stored value.
    const auto unmapped = expect_broad(data, f1, only_s2, {{"S2", "QA1#QA2"}});
    ASSERT_EQ(unmapped.rows.size(), 1U);
    EXPECT_EQ(unmapped.rows.at("S2").meaning, "此记录的大类尚待对应");
    EXPECT_EQ(unmapped.rows.at("S2").value, "QA1#QA2");
    EXPECT_EQ(unmapped.rows.at("S2").source, "A1#B1");
    EXPECT_TRUE(unmapped.groups.empty());
    EXPECT_EQ(unmapped.pending_sites, 1);
    // A known code beside unmapped ones keeps its group.
    const auto partial = expect_broad(data, f1, only_s2, {{"S2", "A1#QA1#QA2"}});
    EXPECT_EQ(partial.rows.at("S2").meaning, "有[-m]；此记录的大类尚待对应");
    EXPECT_EQ(partial.groups, (std::vector<std::pair<std::string, long long>>{{"有[-m]", 1}}));
    // A site whose override empties it is pending.
    EXPECT_EQ(expect_broad(data, f1, only_s2, {{"S2", ""}}).rows.at("S2").meaning, "原值待核");
}

TEST(AtlasData, TheLegendTableAndSvgAreHeldAgainstTheComputedValues) {
    const AtlasData data = read_atlas_data(FOLDER);
    const Feature& f1 = data.feature("F1_P");
    const BroadExpectation want = expect_broad(data, f1);

    // Legend: order is free; counts, titles and codes are not.
    EXPECT_EQ(failure_of([&] { check_broad_legend(want, {{"无鼻尾", "无鼻尾", 1}, {"有[-m]", "有[-m]", 3}}); }), "");
    EXPECT_NE(failure_of([&] { check_broad_legend(want, {{"无鼻尾", "无鼻尾", 1}, {"有[-m]", "有[-m]", 2}}); }), "");
    EXPECT_NE(failure_of([&] { check_broad_legend(want, {{"无鼻尾", "无鼻尾", 1}}); }), "");
    EXPECT_NE(failure_of([&] { check_broad_legend(want, {{"无鼻尾", "B1", 1}, {"有[-m]", "有[-m]", 3}}); }).find("category code"),
              std::string::npos);

    // Table: the exported table as the page writes it passes; each fault is named.
    const std::string csv = exported_csv(want, "12");
    EXPECT_EQ(failure_of([&] { check_broad_table(want, f1, read_csv(csv)); }), "");
    std::string changed = csv;
    changed.replace(changed.find("\"原图对应待核；有[-m]\""), std::string("\"原图对应待核；有[-m]\"").size(), "\"有[-m]\"");
    EXPECT_NE(failure_of([&] { check_broad_table(want, f1, read_csv(changed)); }).find("S4"), std::string::npos);
    std::string repeated = csv;
    repeated.replace(repeated.find("S6,"), 3, "S5,");
    EXPECT_NE(failure_of([&] { check_broad_table(want, f1, read_csv(repeated)); }).find("repeats site S5"), std::string::npos);
    EXPECT_NE(failure_of([&] { check_broad_table(want, f1, read_csv(exported_csv(want, "13"))); }).find("PDF page"),
              std::string::npos);

    // SVG texts.
    SvgTexts texts;
    texts.full = {"鼻尾 · 大类分布", "PDF 第 12 页", "有[-m] · 3 个地点", "无鼻尾 · 1 个地点", "4 个地点含待核记录", "广州"};
    texts.direct = texts.full;
    EXPECT_EQ(failure_of([&] { check_broad_svg(want, f1, texts, "共 4 个地点待核"); }), "");
    EXPECT_NE(failure_of([&] { check_broad_svg(want, f1, texts, "共 3 个地点待核"); }), "");
    SvgTexts beijing = texts;
    beijing.full.push_back("北京");
    beijing.direct.push_back("北京");
    EXPECT_EQ(failure_of([&] { check_broad_svg(want, f1, beijing, "共 4 个地点待核"); }), std::string(PLACE_NAME_LEAK));
    for (const char* leak : {"有[-m]（大类 A）", "A1 · 2 个地点", "尚未对应的大类"}) {
        SvgTexts leaky = texts;
        leaky.full.push_back(leak);
        EXPECT_NE(failure_of([&] { check_broad_svg(want, f1, leaky, "共 4 个地点待核"); }), "") << leak;
    }
    SvgTexts wrong_count = texts;
    wrong_count.full[2] = "有[-m] · 2 个地点";
    EXPECT_NE(failure_of([&] { check_broad_svg(want, f1, wrong_count, "共 4 个地点待核"); }).find("有[-m] · 3 个地点"),
              std::string::npos);
}

TEST(AtlasData, TextScansOfExportsAndPages) {
    struct CodeCase {
        const char* text;
        bool code;
    };
    for (const CodeCase& c : {CodeCase{"A1", true}, {"有[-m] F120", true}, {"（A12）", true}, {"A", false}, {"ZAV-Doulos", false},
                              {"AB12", false}, {"A1b", false}, {"只有[-n -ŋ]", false}, {"3666 个", false}}) {
        EXPECT_EQ(has_code_word(c.text), c.code) << c.text;
    }
    const CsvTable table = read_csv("\xEF\xBB\xBF" "a,b,c\n\"x,1\",\"say \"\"hi\"\"\",\r\n\"two\nlines\",,z");
    EXPECT_EQ(table.header, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(table.rows.size(), 2U);
    EXPECT_EQ(table.rows[0], (std::vector<std::string>{"x,1", "say \"hi\"", ""}));
    EXPECT_EQ(table.rows[1], (std::vector<std::string>{"two\nlines", "", "z"}));
    EXPECT_EQ(table.column("c"), 2U);
    EXPECT_NE(failure_of([&] { table.column("d"); }), "");

    const PathStats open = path_stats("M10.5 20L30 -4L-2.25 7M1 1L2 2");
    EXPECT_EQ(open.subpaths, 2U);
    EXPECT_EQ(open.vertices, 5U);
    EXPECT_FALSE(open.closed);
    EXPECT_EQ(*open.bounds, (std::array<double, 4>{-2.25, -4, 30, 20}));
    const PathStats closed = path_stats("M0,0L1e2,5Z");
    EXPECT_TRUE(closed.closed);
    EXPECT_EQ(*closed.bounds, (std::array<double, 4>{0, 0, 100, 5}));
}

TEST(AtlasData, PackagedDataIsTheInteractiveProfileWithoutScans) {
    TempDir dir;
    fs::copy(FOLDER, dir / "data", fs::copy_options::recursive);
    const auto check = [&] { check_packaged_data(dir / "data", read_atlas_data(dir / "data")); };
    EXPECT_EQ(failure_of(check), "");
    fs::create_directories(dir / "data" / "maps" / "deep");
    write_file(dir / "data" / "maps" / "deep" / "page-1.JPG", "jpeg");
    EXPECT_NE(failure_of(check).find("scanned image"), std::string::npos);
    fs::remove_all(dir / "data" / "maps" / "deep");
    fs::create_directory(dir / "data" / "book");
    EXPECT_NE(failure_of(check).find("book"), std::string::npos);
    fs::remove(dir / "data" / "book");
    write_file(dir / "data" / "data-manifest.json", R"({"profile": "full-data", "files": []})");
    EXPECT_NE(failure_of(check).find("full-data"), std::string::npos);
    // A malformed file is named.
    write_file(dir / "data" / "observations.json", R"({"F1_P": {"values": [], "raw": {"x": {}}}})");
    try {
        read_atlas_data(dir / "data");
        ADD_FAILURE() << "a raw entry that is no site index was taken";
    } catch (const AtlasDataError& error) {
        EXPECT_NE(std::string(error.what()).find("observations.json"), std::string::npos) << error.what();
    }
    fs::remove(dir / "data" / "sites.json");
    EXPECT_THROW(read_atlas_data(dir / "data"), AtlasDataError);
}

TEST(AtlasData, CataloguePairsAndReviews) {
    const AtlasData data = read_atlas_data(FOLDER);
    // Over every feature, F4_P without observations counting as missing.
    const PairCounts s1_s2 = compare_sites(data, 0, 1);
    EXPECT_EQ(std::tie(s1_s2.same, s1_s2.different, s1_s2.missing), std::make_tuple(1LL, 1LL, 2LL));
    const PairCounts s5_s6 = compare_sites(data, 4, 5);
    EXPECT_EQ(std::tie(s5_s6.same, s5_s6.different, s5_s6.missing), std::make_tuple(1LL, 2LL, 1LL));

    EXPECT_EQ(readable_features(data).size(), 2U);
    EXPECT_EQ(readable_per_volume(data), (std::map<std::string, std::size_t>{{"L", 1}, {"P", 1}}));
    EXPECT_EQ(failure_of([&] { check_group_review(data.feature("F1_P"), 4, 3); }), "");
    EXPECT_NE(failure_of([&] { check_group_review(data.feature("F1_P"), 57, std::nullopt); }).find("4 codes, not 57"), std::string::npos);
    EXPECT_NE(failure_of([&] { check_group_review(data.feature("F2_L"), std::nullopt, std::nullopt); }), "");
    EXPECT_THROW(data.feature("F9_P"), AtlasDataError);
}

TEST(AtlasData, RegionsFramesLevelsAndBoundaryLayers) {
    const auto regions = read_map_index(FOLDER);
    ASSERT_EQ(regions.size(), 3U);
    EXPECT_TRUE(has_datav_regions(regions));
    EXPECT_FALSE(has_datav_regions({regions[2]}));
    EXPECT_EQ(regions[1].parent, "province:460000");

    // Mercator against closed forms; resolution halves per zoom step.
    EXPECT_NEAR(mercator(180, 0)[0], EARTH_RADIUS_M * M_PI, 1e-6);
    EXPECT_NEAR(mercator(0, 45)[1], EARTH_RADIUS_M * std::log(std::tan(M_PI / 4 + M_PI / 8)), 1e-6);
    EXPECT_DOUBLE_EQ(resolution(3), ZOOM0_RESOLUTION / 8);
    // Hainan with its southern reef fits a view centred on it at zoom 3 in
    // 800 x 600, and not at zoom 6.
    const MapView view{113.25, 11.8, 3};
    const auto frame = extent_frame(regions[0].extent, view, 800, 600);
    EXPECT_LT(frame[0][0], frame[1][0]);
    EXPECT_GT(frame[0][1], frame[1][1]);  // south lies lower on the screen
    EXPECT_NE(failure_of([&] { extent_frame(regions[0].extent, {113.25, 11.8, 6}, 800, 600); }).find("leaves the map"),
              std::string::npos);

    EXPECT_EQ(automatic_level(5.999), "province");
    EXPECT_EQ(automatic_level(6), "city");
    EXPECT_EQ(automatic_level(8), "district");
    struct ScaleCase {
        const char* text;
        std::optional<double> metres;
    };
    for (const ScaleCase& c : {ScaleCase{"10 km", 10000}, {"10000 m", 10000}, {" 10km ", 10000}, {"1.5 km", 1500},
                               {"10 mi", std::nullopt}, {"km", std::nullopt}, {"-5 m", std::nullopt}}) {
        EXPECT_EQ(scale_metres(c.text), c.metres) << c.text;
    }
    // Collections count by their members; provincial borders are left out.
    const GeometryCounts counts = boundary_geometries(FOLDER);
    EXPECT_EQ(counts.lines, 3U);
    EXPECT_EQ(counts.polygons, 2U);
}

}  // namespace
