// The atlas check's readers of what the page exports that need no Qt: the
// PNG header, the project file, the map-level loops, the preview sizes, the
// page's panel measurements, the source popup and the comparison table.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "zav_desktop/verification_atlas_exports.h"

namespace fs = std::filesystem;
using namespace zav_desktop::atlas;
using nlohmann::json;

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

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A chunk with its CRC from zlib.
std::string chunk(const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    return be32(static_cast<std::uint32_t>(body.size())) + typed + be32(crc);
}

std::string ihdr(std::uint32_t w, std::uint32_t h, char depth = 8, char colour = 6) {
    return chunk("IHDR", be32(w) + be32(h) + std::string{depth, colour, 0, 0, 0});
}

const std::string SIGNATURE("\x89PNG\r\n\x1A\n", 8);
const std::string IDAT = chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
const std::string IEND = chunk("IEND", "");

TEST(AtlasPngHeader, ReadsSizeAndDensityAndRefusesBrokenFiles) {
    // 11811 pixels per metre is 300 dots per inch
    const std::string phys = chunk("pHYs", be32(11811) + be32(3937) + std::string(1, '\x01'));
    const PngInfo info = read_png_info(SIGNATURE + ihdr(2420, 1300) + phys + IDAT + IEND);
    EXPECT_EQ(info.width, 2420U);
    EXPECT_EQ(info.height, 1300U);
    EXPECT_EQ(info.colour_type, 6);
    ASSERT_TRUE(info.dpi);
    EXPECT_NEAR((*info.dpi)[0], 300.0, 0.01);
    EXPECT_NEAR((*info.dpi)[1], 100.0, 0.01);
    // A density without a unit gives no dots per inch.
    EXPECT_FALSE(read_png_info(SIGNATURE + ihdr(4, 4) + chunk("pHYs", be32(1) + be32(1) + std::string(1, '\0')) + IDAT + IEND).dpi);

    std::string bad_crc = SIGNATURE + ihdr(4, 4) + IDAT + IEND;
    bad_crc[SIGNATURE.size() + 20] ^= 1;  // inside IHDR's CRC
    struct Case {
        const char* what;
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"no signature", "GIF89a" + ihdr(4, 4) + IDAT + IEND, "no signature"},
        {"damaged chunk", bad_crc, "fails its CRC"},
        {"data before the header", SIGNATURE + IDAT + ihdr(4, 4) + IEND, "does not begin with IHDR"},
        {"no image data", SIGNATURE + ihdr(4, 4) + IEND, "no image data"},
        {"cut before the end", SIGNATURE + ihdr(4, 4) + IDAT, "does not end with IEND"},
        {"bytes after the end", SIGNATURE + ihdr(4, 4) + IDAT + IEND + IEND, "after IEND"},
        {"chunk longer than the file", SIGNATURE + ihdr(4, 4) + be32(1000) + "IDAT" + std::string(8, 'x'), "longer than the file"},
        {"chunk header cut short", SIGNATURE + ihdr(4, 4) + std::string(5, '\0'), "cut short"},
        {"zero width", SIGNATURE + ihdr(0, 4) + IDAT + IEND, "size out of range"},
        {"palette of 16 bits", SIGNATURE + ihdr(4, 4, 16, 3) + IDAT + IEND, "colour type 3 with bit depth 16"},
        {"two headers", SIGNATURE + ihdr(4, 4) + ihdr(4, 4) + IDAT + IEND, "second IHDR"},
        {"short header", SIGNATURE + chunk("IHDR", std::string(12, '\1')) + IDAT + IEND, "not 13 bytes"},
    };
    for (const Case& c : cases) {
        try {
            read_png_info(c.bytes);
            ADD_FAILURE() << c.what << " was read";
        } catch (const ExportError& refused) {
            EXPECT_NE(std::string(refused.what()).find(c.says), std::string::npos) << c.what << ": " << refused.what();
        }
    }
}

TEST(AtlasProject, ReadsTheFieldsTheCheckUsesAndWritesTheOlderForm) {
    const std::string text =
        R"({"version": 2, "view": {"center": [113.6, 22.4], "zoom": 6.5}, "featureDetail": "fine",)"
        R"( "settings": {"region": "city:419001", "level": "district", "matrixName": "main"},)"
        R"( "customSites": [{"name": "测试音标", "category": "tʂʰ ã n̩ ʔ"}, {"name": "测试珠海"}]})";
    const Project project = read_project(text);
    ASSERT_TRUE(project.view);
    EXPECT_EQ(project.view->longitude, 113.6);
    EXPECT_EQ(project.view->latitude, 22.4);
    EXPECT_EQ(project.view->zoom, 6.5);
    EXPECT_EQ(project.region, "city:419001");
    EXPECT_EQ(project.level, "district");
    EXPECT_EQ(project.matrix_name, "main");
    EXPECT_EQ(project.custom_sites, 2U);
    EXPECT_TRUE(project.has_feature_detail);

    // The older form: no featureDetail, the other keys in their order, the
    // category's combining marks as they were.
    const std::string older = legacy_project(project);
    EXPECT_EQ(older.find("featureDetail"), std::string::npos);
    EXPECT_NE(older.find("tʂʰ ã n̩ ʔ"), std::string::npos) << older;
    EXPECT_LT(older.find("\"version\""), older.find("\"view\""));
    EXPECT_LT(older.find("\"settings\""), older.find("\"customSites\""));
    const Project reread = read_project(older);
    EXPECT_FALSE(reread.has_feature_detail);
    EXPECT_EQ(reread.custom_sites, 2U);

    for (const char* bad : {"[1, 2]", "{\"view\": {\"center\": [104], \"zoom\": 4}}", "{\"view\": {\"center\": [104, 35]}}",
                            "{\"view\": {\"center\": [\"104\", 35], \"zoom\": 4}}", "{\"settings\": {\"level\": 3}}",
                            "{\"customSites\": {}}", "{\"view\": "}) {
        EXPECT_THROW(read_project(bad), ExportError) << bad;
    }
}

TEST(AtlasProject, TheChinaOverviewIsCentredOn104East) {
    struct Case {
        double lon;
        double lat;
        bool centred;
    };
    const Case cases[] = {
        {104.0, 35.0, true}, {104.0009, 25.01, true}, {103.998, 35.0, false}, {104.0, 25.0, false}, {104.0, 40.0, false},
    };
    for (const Case& c : cases) {
        const Project p = read_project(json{{"view", {{"center", {c.lon, c.lat}}, {"zoom", 4}}}}.dump());
        EXPECT_EQ(failure_of([&] { check_china_centre(p); }).empty(), c.centred) << c.lon << ", " << c.lat;
    }
    EXPECT_FALSE(failure_of([] { check_china_centre(read_project("{}")); }).empty());
}

TEST(AtlasMapLevels, ZoomAndScaleLoopsStopAtTheirLevel) {
    struct ZoomCase {
        double zoom;
        const char* wanted;
        int step;
    };
    const ZoomCase zooms[] = {
        {4.0, "province", 0}, {6.0, "province", -1}, {5.99, "city", 1}, {6.0, "city", 0},  // 6 is already city
        {8.0, "city", -1},    {8.0, "district", 0},  {7.5, "district", 1}, {9.0, "province", -1},
    };
    for (const ZoomCase& c : zooms) EXPECT_EQ(zoom_step(c.zoom, c.wanted), c.step) << c.zoom << " " << c.wanted;
    EXPECT_FALSE(failure_of([] { zoom_step(5, "county"); }).empty());

    struct ScaleCase {
        const char* line;
        int step;
    };
    const ScaleCase scales[] = {{"10 km", 0}, {"10000 m", 0}, {"10km", 0}, {"20 km", 1}, {"5000 m", -1}, {"10.5 km", 1}};
    for (const ScaleCase& c : scales) {
        const auto metres = scale_metres(c.line);
        ASSERT_TRUE(metres) << c.line;
        EXPECT_EQ(scale_step(*metres), c.step) << c.line;
    }
}

TEST(AtlasExportGeometry, ExportBoundsProjectThroughTheProjectView) {
    // A target 800 x 500 px at zoom 5 centred on (0, 0): a point half the
    // target's width east of the centre lands on the export's right edge.
    const ProjectView view{0, 0, 5};
    const double res = resolution(5);
    const double half_width_lon = res * 400 / EARTH_RADIUS_M * 180 / std::numbers::pi;
    const json geometry = {{"type", "MultiPolygon"},
                           {"coordinates", {{{{0.0, 0.0}, {half_width_lon, 0.0}, {0.0, 0.0}}}}}};
    const auto b = export_bounds(geometry, view, 800, 500);
    EXPECT_NEAR(b[0], 600, 1e-9);   // the centre is the middle of 1200
    EXPECT_NEAR(b[1], 375, 1e-9);   // 500 * 1.5 / 2
    EXPECT_NEAR(b[2], 1200, 1e-6);
    EXPECT_NEAR(b[3], 375, 1e-9);
    // North is up: a point north of the centre has a smaller y.
    const json north = {{"type", "Polygon"}, {"coordinates", {{{0.0, 1.0}, {0.0, 0.0}, {0.0, 1.0}}}}};
    EXPECT_LT(export_bounds(north, view, 800, 500)[1], 375);
    EXPECT_FALSE(failure_of([&] { export_bounds({{"type", "LineString"}, {"coordinates", {{0, 0}, {1, 1}}}}, view, 800, 500); }).empty());
    EXPECT_FALSE(failure_of([&] { export_bounds(geometry, view, 0, 500); }).empty());
}

TEST(AtlasPreviews, ScaledSizesKeepTheAspectRatio) {
    struct Case {
        std::uint32_t w, h;
        bool fit;
        std::uint32_t target;
        std::uint32_t out_w, out_h;
    };
    const Case cases[] = {
        {4840, 2600, false, 1600, 1600, 860}, {2400, 3000, false, 1800, 1800, 2250},
        {4840, 2600, true, 1600, 1600, 860},  {1000, 4000, true, 1600, 400, 1600},
        {800, 800, true, 1600, 1600, 1600},   {5000, 1, false, 1600, 1600, 1},
    };
    for (const Case& c : cases) {
        const auto size = c.fit ? fitted_into(c.w, c.h, c.target) : scaled_to_width(c.w, c.h, c.target);
        EXPECT_EQ(size[0], c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(size[1], c.out_h) << c.w << "x" << c.h;
    }
    EXPECT_THROW(fitted_into(0, 10, 1600), ExportError);
}

TEST(AtlasLayout, EqualPanelsWithinAPixel) {
    const std::string title = "一个很长很长的地图标题，超过三十个字符的那种，用来检查对照图的标题栏是否一样高";
    const auto cell = [&](double heading, double w, double h, double bottom, std::string t = "") {
        return MapCell{800, {600, heading, 100}, {w, h, bottom}, t};
    };
    const std::vector<MapCell> good{cell(42, 600, 400, 800, title), cell(42.5, 600.8, 399.4, 800.9)};
    EXPECT_EQ(failure_of([&] { check_map_cells(good, 2, title); }), "");
    struct Case {
        const char* what;
        std::vector<MapCell> cells;
        const char* says;
    };
    const Case cases[] = {
        {"one cell for two", {good[0]}, "Map cells: 1, not 2"},
        {"short title", {cell(42, 600, 400, 800, "短标题"), good[1]}, "lacks the long title"},
        {"low heading", {cell(29, 600, 400, 800, title), cell(29, 600, 400, 800)}, "heading 29"},
        {"uneven headings", {good[0], cell(43, 600, 400, 800)}, "heading 43"},
        {"narrower map", {good[0], cell(42, 598, 400, 800)}, "map 598"},
        {"flat maps", {cell(42, 600, 99, 800, title), cell(42, 600, 99, 800)}, "only 99"},
        {"map below its grid", {good[0], cell(42, 600, 400, 801.5)}, "below the grid"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(failure_of([&] { check_map_cells(c.cells, 2, title); }).find(c.says), std::string::npos) << c.what;
    }
}

TEST(AtlasLayout, SourcePopupListsTheSourcesOfItsData) {
    using Links = std::vector<std::string>;
    const Links datav{"DataV GeoAtlas / 高德开放平台", "内政部国土测绘中心", "Natural Earth"};
    const Links other{"© OpenStreetMap contributors", "内政部国土测绘中心", "© 香港特别行政区政府", "Zhang 等", "Natural Earth"};
    const auto joined = [](const Links& links) {
        std::string text;
        for (const std::string& l : links) text += l + " ";
        return text;
    };
    struct Case {
        const char* what;
        bool datav;
        Links links;
        bool passes;
    };
    const Case cases[] = {
        {"the DataV list", true, datav, true},
        {"the five sources", false, other, true},
        {"five links for the DataV list", true, other, false},
        {"the DataV list where five are due", false, datav, false},
        // "政府 等" in the joined text is no citation: no link cites a surname
        {"no citation", false, {other[0], other[1], other[2], "等", other[4]}, false},
        {"a citation of two words", false, {other[0], other[1], other[2], "Zhang Wei 等", other[4]}, false},
        {"the credit cut", true, {"DataV GeoAtlas", datav[1], datav[2]}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of([&] { check_source_popup(c.datav, c.links, joined(c.links)); }).empty(), c.passes) << c.what;
    }
}

TEST(AtlasComparison, TableRowsCarryBothSitesCodesForEveryPhonologyFeature) {
    const AtlasData data = read_atlas_data(FOLDER);
    // S1 (index 0) and S4 (index 3): F1_P "A1" / "C#A2"; F4_P has no record.
    const std::string header = "卷,特征,S1 · 编码,S1 · 含义,S4 · 编码\n";
    const auto table = [&](const std::string& rows) { return read_csv(header + rows); };
    EXPECT_EQ(failure_of([&] { check_comparison_table(data, table("语音,F1_P,A1,有[-m],C#A2\n语音,F4_P,,,\n"), 0, 3); }), "");
    struct Case {
        const char* rows;
        const char* says;
    };
    const Case cases[] = {
        {"语音,F1_P,A1,有[-m],C#A2\n", "Comparison rows: 1, not 2"},
        {"语音,F1_P,A1,有[-m],C#A2\n词汇,F4_P,,,\n", "volume 词汇"},
        {"语音,F1_P,A1,有[-m],A2#C\n语音,F4_P,,,\n", "Comparison row of F1_P"},
        {"语音,F1_P,A1,有[-m],C#A2\n语音,F4_P,,,null\n", "Comparison row of F4_P"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(failure_of([&] { check_comparison_table(data, table(c.rows), 0, 3); }).find(c.says), std::string::npos) << c.rows;
    }
}

TEST(AtlasSvgValues, LengthsAndDashPatterns) {
    EXPECT_EQ(svg_length("2420"), 2420);
    EXPECT_EQ(svg_length(" 1200.5px "), 1200.5);
    EXPECT_EQ(svg_length("1e3"), 1000);
    for (const char* bad : {"", "100%", "12em", "-5", "wide"}) EXPECT_THROW(svg_length(bad), ExportError) << bad;
    EXPECT_EQ(dash_text("4 3"), "4 3");
    EXPECT_EQ(dash_text("4,3"), "4 3");
    EXPECT_EQ(dash_text(" 4 ,  3 "), "4 3");
    EXPECT_EQ(dash_text(""), "");
    EXPECT_EQ(admin_features("city"), CITY_FEATURES);
    EXPECT_FALSE(failure_of([] { admin_features("county"); }).empty());
}

}  // namespace
