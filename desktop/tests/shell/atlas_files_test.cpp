// The atlas check's readers of the page's downloads on Qt's XML and image
// codecs, and the conditions its variants hold the exported maps to, on
// small SVG and PNG files written here.
#include <gtest/gtest.h>

#include <QImage>

#include <zlib.h>

#include <functional>
#include <string>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/qt/verification_atlas_files.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using namespace zav_desktop::atlas;
using nlohmann::json;

namespace {

// Runs one check and turns its CheckFailure into the message text. A check that passes gives an
// empty string, so tests compare with "" for success and search for a fragment for failure; no
// non-empty fragment is found in "", so a check that wrongly passes fails the test. ExportError
// has no handler here.
std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const CheckFailure& failure) {
        return failure.what();
    }
    return "";
}

// A path `d` with the given subpath and vertex counts, its points on a small
// grid from (x, y).
std::string d_of(std::size_t subpaths, std::size_t vertices, bool closed, int x = 10, int y = 10) {
    std::string d;
    for (std::size_t s = 0; s < subpaths; ++s) {
        // The remainders keep long paths on the small grid: starts stay within 49 units of x, line
        // points within 39 units of x and 29 of y. The bounds of a path can be told from that:
        // from (700, 500) the points of a path with at most 40 subpaths stay within 739 by 529.
        d += "M" + std::to_string(x + static_cast<int>(s % 50)) + " " + std::to_string(y) + " ";
        // Each subpath spends one vertex on its M, and the first one takes all the rest as lines.
        // For 2 subpaths and 9 vertices the first gets M and 7 L, the second only M. The
        // subtraction is unsigned, so vertices must not be less than subpaths or the loop count
        // wraps to a huge number.
        const std::size_t lines = s == 0 ? vertices - subpaths : 0;
        for (std::size_t k = 0; k < lines; ++k) d += "L" + std::to_string(x + static_cast<int>(k % 40)) + "," + std::to_string(y + static_cast<int>(k % 30)) + " ";
        if (closed) d += "Z ";
    }
    return d;
}

// Both arguments go in unescaped, so attribute text in more needs its own quotes and must not set
// d again.
std::string path(const std::string& d, const std::string& more = "") { return "<path d=\"" + d + "\" " + more + "/>"; }

// The default namespace on the root puts every unprefixed element of the body in the SVG
// namespace. The root argument replaces the default size as a whole, so a caller that passes it
// gives both width and height.
std::string svg_file(const std::string& body, const std::string& root = "width=\"800\" height=\"600\"") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" " + root + ">" + body + "</svg>";
}

// Goes through a real file because read_svg takes a path. With the default name each call
// overwrites the previous map.svg, so a test that needs the file afterwards must use it before the
// next call.
SvgDocument read_text(const TempDir& dir, const std::string& text, const std::string& name = "map.svg") {
    write_file(dir / name, text);
    return read_svg(dir / name);
}

TEST(AtlasSvgReader, TakesPathsCirclesClipsPanelsAndTextsInTheSvgNamespace) {
    TempDir dir;
    // The paths in document order are two children of the clipped group, one in a group nested in
    // it, and one in a second group. The fifth, in a foreign namespace, must not be counted. The
    // indexes below rely on this order.
    const std::string text = svg_file(
        "<defs><clipPath id=\"c1\"><rect x=\"0\" y=\"0\" width=\"800\" height=\"560\"/></clipPath></defs>"
        "<g id=\"map\" clip-path=\"url(#c1)\">"
        "<path d=\"M0 0 L10 0 L10 10 Z\" fill=\"#526c78\" stroke=\"#9aa9aa\"/>"
        "<path d=\"M1 2 L3 4 M5 6 L7 8\" style=\"fill: none; stroke:#333; stroke-dasharray: 4,3\"/>"
        "<g><path d=\"M0 0 L1 1\" fill=\"red\"/></g>"
        "<other:path xmlns:other=\"urn:other\" d=\"M0 0\"/>"
        "<circle r=\"4.5\" stroke=\"#172c40\" stroke-width=\"1.2\"/><circle r=\"3\"/>"
        "</g>"
        "<g><path d=\"M9 9 L8 8\"/></g>"
        "<svg width=\"600\" height=\"400\" viewBox=\"0 0 600 400\"><text>北京<tspan>市</tspan>区</text></svg>"
        "<text>大类分布</text>",
        "width=\"1200px\" height=\"700\"");
    const SvgDocument svg = read_text(dir, text);
    EXPECT_EQ(svg.width, "1200px");
    EXPECT_EQ(svg.height, "700");
    // The document keeps the file's text unchanged beside the parsed parts.
    EXPECT_EQ(svg.file_text, text);
    ASSERT_EQ(svg.paths.size(), 4U);  // not the path of another namespace
    // Group paths: the path children of the first group only.
    ASSERT_EQ(svg.group_paths.size(), 2U);
    EXPECT_EQ(svg.group_paths[0].fill, "#526c78");
    EXPECT_EQ(svg.group_paths[0].stroke, "#9aa9aa");
    // The final Z is what closes the path; nothing here depends on the last point meeting the
    // first.
    EXPECT_TRUE(svg.group_paths[0].stats.closed);
    EXPECT_EQ(svg.group_paths[1].fill, "none");  // from the style
    EXPECT_EQ(svg.group_paths[1].stroke, "#333");
    // The source writes "4,3"; the reader gives dash lists with spaces, so both spellings compare
    // equal.
    EXPECT_EQ(svg.group_paths[1].dash, "4 3");
    // The path "M1 2 L3 4 M5 6 L7 8" has two M commands, hence two subpaths, and four points,
    // since a move counts as a vertex too.
    EXPECT_EQ(svg.group_paths[1].stats.subpaths, 2U);
    EXPECT_EQ(svg.group_paths[1].stats.vertices, 4U);
    // Three paths of the whole document have no Z, yet one is expected, because these helpers look
    // at the group paths and not at every path.
    EXPECT_EQ(open_paths(svg).size(), 1U);
    EXPECT_EQ(closed_paths(svg).size(), 1U);
    // Only the clipped group's own children count as clipped.
    EXPECT_TRUE(svg.paths[0].in_clipped_group);
    // This path sits in a plain group inside the clipped one. Clipping is not inherited by the
    // flag, so it stays false.
    EXPECT_FALSE(svg.paths[2].in_clipped_group);
    EXPECT_FALSE(svg.paths[3].in_clipped_group);
    ASSERT_EQ(svg.circles.size(), 2U);
    EXPECT_EQ(svg.circles[0].r, 4.5);
    EXPECT_EQ(svg.circles[0].stroke, "#172c40");
    EXPECT_EQ(svg.circles[0].stroke_width, 1.2);
    EXPECT_EQ(svg.circles[1].stroke_width, 1);  // SVG's initial value
    ASSERT_EQ(svg.clips.size(), 1U);
    EXPECT_EQ(svg.clips[0].id, "c1");
    ASSERT_EQ(svg.clips[0].rects.size(), 1U);
    // Rectangle attributes are kept as the strings of the file, so the height compares with text
    // and not with a number.
    EXPECT_EQ(svg.clips[0].rects[0].at("height"), "560");
    // Only the nested svg element is a panel; the root is not counted.
    ASSERT_EQ(svg.panels.size(), 1U);
    EXPECT_EQ(svg.panels[0].view_box, "0 0 600 400");
    // The full text joins the nested tspan with what stands around it, while the direct text ends
    // at the first child element: "北京" without "市" and without the "区" after the tspan.
    EXPECT_EQ(svg.texts.full, (std::vector<std::string>{"北京市区", "大类分布"}));
    EXPECT_EQ(svg.texts.direct, (std::vector<std::string>{"北京", "大类分布"}));
    EXPECT_EQ(svg_texts(dir / "map.svg").full, svg.texts.full);
}

TEST(AtlasSvgReader, RefusesWhatIsNotABoundedSvg) {
    TempDir dir;
    // The groups are opened and closed equally often, so the file is well-formed XML and only its
    // depth can be the reason for the refusal.
    std::string deep;
    for (std::size_t k = 0; k < MAX_SVG_DEPTH + 1; ++k) deep += "<g>";
    for (std::size_t k = 0; k < MAX_SVG_DEPTH + 1; ++k) deep += "</g>";
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"not XML", "<svg xmlns=\"http://www.w3.org/2000/svg\"><g></svg>", "not XML"},
        {"nested too deep", svg_file(deep), "deeper than"},
        {"a PNG", "\x89PNG\r\n\x1A\n", "not XML"},
    };
    for (const Case& c : cases) {
        try {
            read_text(dir, c.text);
            // Reached only when the read did not throw. This failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << c.what << " was read";
        } catch (const ExportError& refused) {
            // The exception type is the same for each case, so the message is what tells that the
            // file was refused for the intended reason.
            EXPECT_NE(std::string(refused.what()).find(c.says), std::string::npos) << c.what << ": " << refused.what();
        }
    }
    // A file that cannot be opened is reported with the same exception type as one that cannot be
    // parsed.
    EXPECT_THROW(read_svg(dir / "absent.svg"), ExportError);
    // Within the bound it is read.
    EXPECT_NO_THROW(read_text(dir, svg_file("<g><g><path d=\"M0 0\"/></g></g>")));
}

// The renderer's export for two administrative features: 13 fixed paths
// (10 symbols and the three boundary classes) after them.
struct RendererMap {
    // Two closed paths for two features, both with the administrative stroke. Only the first has a
    // fill, so the count of administrative paths has to rest on the stroke.
    std::string admin = path(d_of(1, 5, true), "stroke=\"#9aa9aa\" fill=\"#fff\"") + path(d_of(2, 9, true), "stroke=\"#9aa9aa\"");
    std::string symbols = [] {
        std::string s;
        for (int k = 0; k < 10; ++k) s += path(d_of(1, 4, true), "fill=\"#526c78\"");
        return s;
    }();
    // Boundary classes are recognised by their counts of subpaths and vertices: 14 and 6392 here,
    // 1 and 105 for the disputed line, 2 and 52 for Hong Kong and Macao. These numbers must agree
    // with the ones the check holds.
    std::string national = path(d_of(14, 6392, false), "fill=\"none\"");
    std::string disputed = path(d_of(1, 105, false), "fill=\"none\" stroke-dasharray=\"4 3\"");
    std::string hk_macao = path(d_of(2, 52, false), "fill=\"none\"");
    std::string extra;
    // Builds the file from the members as they are at the call, so a case changes one member and
    // leaves the rest valid. The group then holds 2 + 3 + 10 = 15 paths plus whatever extra
    // brings.
    std::string text() const {
        return svg_file("<g>" + admin + national + disputed + hk_macao + symbols + extra + "</g>");
    }
};

TEST(AtlasRendererExport, CountsAdminPathsSymbolsAndBoundaryFingerprints) {
    TempDir dir;
    const json presence = check_renderer_svg(read_text(dir, RendererMap{}.text()), 2);
    // The three classes drawn in the fixture are found once each; the two that must not appear in
    // this export are reported as 0.
    EXPECT_EQ(presence, (json{{"国界", 1}, {"争议", 1}, {"港澳", 1}, {"海洋", 0}, {"省界", 0}}));
    struct Case {
        const char* what;
        std::function<void(RendererMap&)> change;
        const char* says;
    };
    // Each change has to trip the check it names and leave the others content. Replacing the
    // national border with a closed path keeps the total at 15 but leaves two open paths;
    // recolouring touches the first symbol only, which leaves 9; the coastline stays open, so only
    // the fingerprint of 2 subpaths and 52 vertices is missed.
    const Case cases[] = {
        {"a third admin path", [](RendererMap& m) { m.extra = path(d_of(1, 4, true), "stroke=\"#9aa9aa\""); },
         "Group paths: 16, not 15"},
        {"the national border closed", [](RendererMap& m) { m.national = path(d_of(14, 6392, true), "fill=\"none\""); },
         "Open boundary paths: 2, not 3"},
        {"an admin stroke lost", [](RendererMap& m) { m.admin = path(d_of(1, 5, true)) + path(d_of(2, 9, true), "stroke=\"#9aa9aa\""); },
         "administrative stroke: 1, not 2"},
        {"a symbol recoloured", [](RendererMap& m) { m.symbols.replace(m.symbols.find("#526c78"), 7, "#526c79"); },
         "Symbol paths: 9, not 10"},
        {"no dashed line", [](RendererMap& m) { m.disputed = path(d_of(1, 105, false), "fill=\"none\""); }, "Dashed open paths: 0"},
        {"the coastline instead of Hong Kong and Macao", [](RendererMap& m) { m.hk_macao = path(d_of(362, 6267, false)); },
         "boundary 港澳: 0, not 1"},
        {"province lines drawn", [](RendererMap& m) { m.hk_macao = path(d_of(94, 18724, false)); }, "boundary 港澳: 0, not 1"},
    };
    for (const Case& c : cases) {
        // A fresh map for each case, so that changes do not add up.
        RendererMap map;
        c.change(map);
        EXPECT_NE(failure_of([&] { check_renderer_svg(read_text(dir, map.text()), 2); }).find(c.says), std::string::npos) << c.what;
    }
}

TEST(AtlasSingleScaleExport, CountsOnlyPathsOfClippedGroups) {
    TempDir dir;
    // Open lines fill up the symbols to 13, so the clipped group holds admin + 13 paths whatever
    // the symbol count. The second group has no clip and carries a path in the symbol colour,
    // which would spoil both the total and the symbol count if it were counted.
    const auto map = [](int admin, const std::string& admin_fill, int symbols) {
        std::string clipped;
        for (int k = 0; k < admin; ++k) clipped += path(d_of(1, 4, true), "fill=\"" + admin_fill + "\"");
        for (int k = 0; k < symbols; ++k) clipped += path(d_of(1, 4, true), "fill=\"#526c78\"");
        for (int k = symbols; k < 13; ++k) clipped += path(d_of(1, 4, false), "fill=\"none\"");
        return svg_file("<g clip-path=\"url(#c)\">" + clipped + "</g><g>" + path(d_of(1, 4, true), "fill=\"#526c78\"") + "</g>");
    };
    // 3 areas, 10 symbols and 3 open lines make 16; the path outside the clipped group would make
    // it 17.
    EXPECT_EQ(check_single_scale_svg(read_text(dir, map(3, "#fafafa", 10)), 3), 16U);
    EXPECT_NE(failure_of([&] { check_single_scale_svg(read_text(dir, map(3, "#edf0ed", 10)), 3); }).find("Hidden-fill paths: 3"),
              std::string::npos);
    EXPECT_NE(failure_of([&] { check_single_scale_svg(read_text(dir, map(4, "#fafafa", 10)), 3); }).find("17, not 16"),
              std::string::npos);
    // With 9 symbols there are 4 open lines, so the total is still 16 and the failure comes from
    // the symbol count itself.
    EXPECT_NE(failure_of([&] { check_single_scale_svg(read_text(dir, map(3, "#fafafa", 9)), 3); }).find("Symbol paths: 9"),
              std::string::npos);
}

// The DataV province export: one area, four lines (one dashed), Taiwan's
// 14 parts and 10 symbols, inside an 800 x 600 clip rectangle.
struct DatavMap {
    // The group's order is the painting order, and the test reads positions from it: the area is
    // 0, the lines are 1 to 4, Taiwan is 5 and the symbols are 6 to 15.
    std::string area = path(d_of(1, 5, true), "fill=\"#f8f8f1\"");
    std::string lines = path(d_of(1, 3, false), "fill=\"none\"") + path(d_of(2, 6, false), "fill=\"none\" stroke-dasharray=\"4,3\"") +
                        path(d_of(1, 7, false), "fill=\"none\"") + path(d_of(3, 9, false), "fill=\"none\"");
    // Only the totals agree with the geometry: 14 subpaths and 56 points, of which the first
    // subpath has 43 and the others one each. The offset puts the shape near the frame's right
    // edge but inside it, at most at x 739 and y 529.
    std::string taiwan = path(d_of(14, 56, true, 700, 500), "fill=\"#eef\"");
    std::string symbols = [] {
        std::string s;
        for (int k = 0; k < 10; ++k) s += path(d_of(1, 4, true), "fill=\"#526c78\"");
        return s;
    }();
    std::string credit = "<text>DataV GeoAtlas / 高德开放平台</text>";
    std::string text() const {
        return svg_file("<defs><clipPath id=\"frame\"><rect width=\"800\" height=\"600\"/></clipPath></defs><g>" + area + lines +
                        taiwan + symbols + "</g>" + credit);
    }
};

json taiwan_geometry(std::size_t parts) {
    json polygons = json::array();
    // Each polygon is a single ring of four positions, the last repeating the first, so 14 parts
    // give 14 rings and 56 points.
    for (std::size_t k = 0; k < parts; ++k) polygons.push_back({{{120, 22}, {121, 22}, {121, 23}, {120, 22}}});
    return {{"type", "MultiPolygon"}, {"coordinates", polygons}};
}

TEST(AtlasDatavExport, BoundaryPathsPainterOrderAndTaiwansParts) {
    TempDir dir;
    // The two counts add up to 16, the number of paths in the fixture's group: 1 area, 4 lines,
    // Taiwan and 10 symbols.
    const GeometryCounts geometries{4, 12};
    {
        const SvgDocument svg = read_text(dir, DatavMap{}.text());
        EXPECT_EQ(failure_of([&] { check_boundary_paths(svg, geometries); }), "");
        const json priority = check_painter_priority(svg);
        EXPECT_EQ(priority["area"], json::array({0}));
        EXPECT_EQ(priority["lines"], json::array({1, 2, 3, 4}));
        EXPECT_EQ(priority["symbols"].size(), 10U);
        // The symbols start at 6 because position 5 is Taiwan's path, which belongs to none of the
        // three lists.
        EXPECT_EQ(priority["symbols"][0], 6);
        EXPECT_EQ(priority["disputedDashPaths"], 1);
        EXPECT_EQ(failure_of([&] { check_taiwan_parts(svg, taiwan_geometry(14)); }), "");
        EXPECT_NE(failure_of([&] { check_taiwan_parts(svg, taiwan_geometry(13)); }).find("13, not 14"), std::string::npos);
    }
    struct Case {
        const char* what;
        std::function<void(DatavMap&)> change;
        // Each case names its own check, since a change that one check refuses may be fine for the
        // others.
        std::function<void(const SvgDocument&)> check;
        const char* says;
    };
    const auto boundary = [&](const SvgDocument& svg) { check_boundary_paths(svg, geometries); };
    const auto priority = [](const SvgDocument& svg) { check_painter_priority(svg); };
    const auto taiwan = [](const SvgDocument& svg) { check_taiwan_parts(svg, taiwan_geometry(14)); };
    // The replaced text fill="none" is 11 characters long and its first occurrence belongs to the
    // first line. Swapping area and taiwan and then moving the old area behind the lines paints it
    // over them. Taiwan drawn from x 790 reaches 829, past the frame's 800. Taiwan with 13
    // subpaths keeps its 56 points, so only the ring count differs.
    const Case cases[] = {
        {"a filled line", [](DatavMap& m) { m.lines.replace(m.lines.find("fill=\"none\""), 11, "fill=\"#fff\""); }, boundary,
         "has fill \"#fff\""},
        {"a line more", [](DatavMap& m) { m.lines += path(d_of(1, 2, false), "fill=\"none\""); }, boundary,
         "Group paths for the boundary geometries: 17, not 16"},
        {"symbols under the lines", [](DatavMap& m) { std::swap(m.lines, m.symbols); }, priority, "not painted area, lines, symbols"},
        {"the area above the lines", [](DatavMap& m) { std::swap(m.area, m.taiwan); m.lines += m.taiwan; m.taiwan.clear(); },
         priority, "not painted area, lines, symbols"},
        {"two dashed lines",
         [](DatavMap& m) { m.lines.replace(m.lines.find("fill=\"none\""), 11, "fill=\"none\" stroke-dasharray=\"4 3\""); },
         priority, "Dashed open paths: 2, not 1"},
        {"Taiwan outside the frame", [](DatavMap& m) { m.taiwan = path(d_of(14, 56, true, 790, 500)); }, taiwan,
         "leaves the clip rectangle"},
        {"Taiwan in one piece less", [](DatavMap& m) { m.taiwan = path(d_of(13, 56, true, 700, 500)); }, taiwan,
         "Paths with Taiwan's 14 rings and 56 points: 0, not 1"},
        {"no credit", [](DatavMap& m) { m.credit.clear(); }, taiwan, "does not credit DataV GeoAtlas"},
    };
    for (const Case& c : cases) {
        DatavMap map;
        c.change(map);
        const SvgDocument svg = read_text(dir, map.text());
        // The second run of the check only supplies the message, which is built when the
        // expectation fails.
        EXPECT_NE(failure_of([&] { c.check(svg); }).find(c.says), std::string::npos) << c.what << ": " << failure_of([&] { c.check(svg); });
    }
}

json territory_layer(std::size_t lines_features) {
    json features = json::array();
    for (std::size_t k = 0; k < lines_features; ++k) {
        json lines = json::array();
        // Feature k gets k + 1 lines of three positions, so each feature has its own pair of
        // counts: t0 has 1 and 3, t4 has 5 and 15.
        for (std::size_t l = 0; l <= k; ++l) lines.push_back({{100, 20}, {101, 21}, {102, 22}});
        features.push_back({{"id", "t" + std::to_string(k)},
                            {"properties", {{"boundaryType", "国界"}, {"renderRole", "line"}, {"line", k}}},
                            {"geometry", {{"type", "MultiLineString"}, {"coordinates", lines}}}});
    }
    // a single LineString is no territory line of this kind
    features.push_back({{"id", "x"}, {"geometry", {{"type", "LineString"}, {"coordinates", {{0, 0}, {1, 1}}}}}});
    return {{"features", features}};
}

TEST(AtlasDistrictExport, TerritoryLinesAndTheRegionsBounds) {
    TempDir dir;
    std::string lines;
    // Path k mirrors feature k of territory_layer: k + 1 open subpaths and 3(k + 1) vertices.
    // Changing one formula means changing the other.
    for (std::size_t k = 0; k < 5; ++k) lines += path(d_of(k + 1, 3 * (k + 1), false), "fill=\"none\" stroke=\"#345\"");
    const std::string region = path("M100.5 200.25 L300 200.25 L300 410.75 Z", "stroke=\"#9aa9aa\" fill=\"#fff\"");
    const SvgDocument svg = read_text(dir, svg_file("<g>" + lines + region + "</g>"));
    const json rows = check_territory_lines(svg, territory_layer(5));
    ASSERT_EQ(rows.size(), 5U);
    EXPECT_EQ(rows[4]["segments"], 5);
    EXPECT_EQ(rows[4]["vertices"], 15);
    EXPECT_EQ(rows[4]["boundaryType"], "国界");
    EXPECT_EQ(rows[4]["stroke"], "#345");
    EXPECT_EQ(rows[4]["actualSvgMatches"], 1);
    EXPECT_NE(failure_of([&] { check_territory_lines(svg, territory_layer(4)); }).find("Territory line features: 4, not 5"),
              std::string::npos);
    // A sixth feature would need a path with 6 subpaths and 18 vertices. The drawing has none, so
    // the failure names t5.
    EXPECT_NE(failure_of([&] { check_territory_lines(svg, territory_layer(6)); }).find("territory line t5: 0, not 1"),
              std::string::npos);
    // The added path has the counts of t0 but a red fill. It still matches, so a second path with
    // the same counts makes the line ambiguous and is refused.
    const SvgDocument filled = read_text(dir, svg_file("<g>" + path(d_of(1, 3, false), "fill=\"red\"") + lines + "</g>"));
    EXPECT_NE(failure_of([&] { check_territory_lines(filled, territory_layer(5)); }).find("territory line t0: 2, not 1"),
              std::string::npos);

    // Each side is 0.01 away from the region's real bounds, which the match tolerates; the result
    // gives the bounds as drawn. A left side of 100.53, which is 0.03 off, is refused below.
    const std::array<double, 4> expected{100.51, 200.24, 299.99, 410.76};
    EXPECT_EQ(check_bounds_match(svg, expected), (std::array<double, 4>{100.5, 200.25, 300, 410.75}));
    EXPECT_NE(failure_of([&] { check_bounds_match(svg, {100.53, 200.25, 300, 410.75}); }).find("0, not 1"), std::string::npos);
    // The bounds are right here, so the refusal can only come from the stroke, which must be the
    // administrative one.
    const SvgDocument grey = read_text(dir, svg_file("<g>" + path("M100.5 200.25 L300 200.25 L300 410.75 Z", "stroke=\"#999\"") + "</g>"));
    EXPECT_NE(failure_of([&] { check_bounds_match(grey, expected); }).find("stroke #999"), std::string::npos);
}

// Builds count equal nested maps, where the two last arguments alter the second panel only. With
// one panel they have no effect. The default "c1" continues the ids c0, c2, c3, so all are
// distinct unless a caller passes one already in use.
std::string panels(int count, const std::string& second_size = "600", const std::string& second_id = "c1") {
    std::string body;
    for (int k = 0; k < count; ++k) {
        const std::string id = k == 1 ? second_id : "c" + std::to_string(k);
        body += "<svg width=\"" + std::string(k == 1 ? second_size : "600") + "\" height=\"400\" viewBox=\"0 0 600 400\">"
                "<defs><clipPath id=\"" + id + "\"><rect width=\"600\" height=\"360\"/></clipPath></defs>"
                "<g><text>一个很长的地图标题 · 有[y]韵和[y-]介音韵</text><text>手</text><text>蜀</text></g></svg>";
    }
    return body;
}

TEST(AtlasPanelExports, EqualPanelsAndTheFourMapExport) {
    TempDir dir;
    const std::string title = "一个很长的地图标题";
    // The panel's text goes on after the title with more words, so the title has to be found
    // within a text and need not be the whole of it.
    EXPECT_EQ(failure_of([&] { check_panel_layout(read_text(dir, svg_file(panels(2))), 2, title); }), "");
    EXPECT_NE(failure_of([&] { check_panel_layout(read_text(dir, svg_file(panels(2))), 4, title); }).find("panels: 2, not 4"),
              std::string::npos);
    // Only the outer width of the second panel changes, to 601; its viewBox stays, and one unit is
    // enough to count as different.
    EXPECT_NE(failure_of([&] { check_panel_layout(read_text(dir, svg_file(panels(2, "601"))), 2, title); }).find("Panels differ"),
              std::string::npos);
    EXPECT_NE(failure_of([&] { check_panel_layout(read_text(dir, svg_file(panels(2))), 2, "另一个标题"); }).find("long title"),
              std::string::npos);

    const std::string font = "<style>@font-face { font-family: 'ZAV-Map-IPA'; }</style>";
    EXPECT_EQ(failure_of([&] { check_four_maps(read_text(dir, svg_file(font + panels(4)))); }), "");
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    // The shared id "c0" stands in panels 0 and 1, which leaves c0, c2 and c3. The size "600" is
    // passed there only to reach the id argument. Each other case starts from the accepted file
    // and drops or adds one thing.
    const Case cases[] = {
        {"two panels sharing a clip id", svg_file(font + panels(4, "600", "c0")), "Distinct clip path ids: 3, not 4"},
        {"three maps", svg_file(font + panels(3)), "Nested map panels: 3, not 4"},
        {"no IPA font", svg_file(panels(4)), "ZAV-Map-IPA"},
        {"a pending meaning", svg_file(font + panels(4) + "<text>释义待核</text>"), "pending"},
        // n followed by U+0329 split so that the mark opens a text
        {"a mark opening a text", svg_file(font + panels(4) + "<text>n</text><text>\xCC\xA9 音</text>"), "combining mark"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(failure_of([&] { check_four_maps(read_text(dir, c.text)); }).find(c.says), std::string::npos) << c.what;
    }
}

TEST(AtlasPlaceNames, ShownNamesAndAModestSelectionMarker) {
    TempDir dir;
    const auto map = [](const std::string& name, const std::string& circle) {
        // The white circle of radius 9 is in every map and is far over the marker's limits. It
        // must be ignored, both when a marker is present and when none is.
        return svg_file("<g>" + circle + "<circle r=\"9\" stroke=\"#fff\" stroke-width=\"4\"/></g><text>" + name + "</text>");
    };
    // Radius 5.5 and stroke width 1.5 are still accepted; the cases below go over one of the two
    // at a time.
    EXPECT_EQ(failure_of([&] { check_place_names(read_text(dir, map("北京", "<circle r=\"5.5\" stroke=\"#172c40\" stroke-width=\"1.5\"/>"))); }), "");
    // "北京市" contains "北京" and is refused all the same, so a place name must be shown exactly.
    EXPECT_NE(failure_of([&] { check_place_names(read_text(dir, map("北京市", "<circle r=\"4\" stroke=\"#172c40\"/>"))); }).find("北京"),
              std::string::npos);
    // No stroke width is given, so it counts as 1 and the radius of 5.6 alone causes the refusal.
    EXPECT_NE(failure_of([&] { check_place_names(read_text(dir, map("北京", "<circle r=\"5.6\" stroke=\"#172c40\"/>"))); })
                  .find("Selection must not become an oversized statistical marker"),
              std::string::npos);
    EXPECT_NE(failure_of([&] { check_place_names(read_text(dir, map("北京", "<circle r=\"4\" stroke=\"#172c40\" stroke-width=\"2\"/>"))); })
                  .find("oversized"),
              std::string::npos);
    EXPECT_NE(failure_of([&] { check_place_names(read_text(dir, map("北京", ""))); }).find("no marker"), std::string::npos);
}

// Builds a PNG chunk: length, type, body and CRC. The length covers the body alone, the CRC the
// type and the body. With correct checksums the files below are refused for their content and not
// for a damaged chunk.
std::string crc_chunk(const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    const auto crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    // PNG stores integers with the most significant byte first: 40000 is 0x9C40 and becomes the
    // bytes 00 00 9C 40.
    const auto be = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    return be(static_cast<std::uint32_t>(body.size())) + typed + be(crc);
}

TEST(AtlasPngFiles, DecodesMeasuresAndScalesWhatQtWrote) {
    TempDir dir;
    QImage picture(64, 32, QImage::Format_ARGB32);
    picture.fill(QColor(200, 40, 20));
    // PNG stores density per metre. 11811 × 0.0254 is 299.9994 dots per inch, hence the tolerance
    // in the comparison with 300.
    picture.setDotsPerMeterX(11811);
    picture.setDotsPerMeterY(11811);
    const fs::path file = dir / "map.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
    const PngInfo info = png_file_info(file);
    EXPECT_EQ(info.width, 64U);
    EXPECT_EQ(info.height, 32U);
    // The density is optional in a PNG, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(info.dpi);
    EXPECT_NEAR((*info.dpi)[0], 300, 0.01);
    const QImage loaded = load_png(file);
    EXPECT_EQ(loaded.size(), QSize(64, 32));
    EXPECT_EQ(loaded.pixelColor(10, 10), QColor(200, 40, 20));

    // The picture's 64 by 32 pixels are twice 32 by 16, and a "px" suffix on the SVG's size is
    // accepted. A height of 17 would need 34 pixels.
    EXPECT_EQ(failure_of([&] { check_twice_size(info, read_text(dir, svg_file("", "width=\"32\" height=\"16px\""))); }), "");
    EXPECT_NE(failure_of([&] { check_twice_size(info, read_text(dir, svg_file("", "width=\"32\" height=\"17\""))); }).find("not twice"),
              std::string::npos);

    const fs::path preview = dir / "preview.png";
    // A width of 16 is a quarter of 64, so the height becomes 32 / 4 = 8 and the proportions hold.
    save_scaled(loaded, scaled_to_width(64, 32, 16), preview);
    EXPECT_EQ(load_png(preview).size(), QSize(16, 8));
    // A finished save leaves no partial file beside the picture.
    EXPECT_FALSE(fs::exists(dir / "preview.png.partial"));
    EXPECT_THROW(save_scaled(loaded, {16, 8}, dir / "absent" / "preview.png"), ExportError);

    // A cut file, a header claiming more than the check decodes, and image
    // data that does not inflate are refused.
    const std::string bytes = read_file(file);
    // The first half still has the signature and the header, so the file looks like a PNG until
    // its data ends early.
    write_file(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(load_png(dir / "cut.png"), ExportError);
    const std::string signature("\x89PNG\r\n\x1A\n", 8);
    // The header body is 13 bytes: the width, a fixed height of 4, then bit depth 8, colour type 6
    // (RGB with alpha) and zero for compression, filter and interlace. Only the width varies, so
    // both files below have an otherwise valid header.
    const auto header = [&](std::uint32_t w) {
        std::string body;
        for (const std::uint32_t v : {w, 4U}) body += std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
        return crc_chunk("IHDR", body + std::string{8, 6, 0, 0, 0});
    };
    write_file(dir / "huge.png", signature + header(40000) + crc_chunk("IDAT", "xx") + crc_chunk("IEND", ""));
    try {
        load_png(dir / "huge.png");
        ADD_FAILURE() << "a 40000 px picture was decoded";
    } catch (const ExportError& refused) {
        // The image data "xx" is unusable too, so the message has to show that the claimed size
        // was the reason.
        EXPECT_NE(std::string(refused.what()).find("larger than the check decodes"), std::string::npos) << refused.what();
    }
    // A width of 4 passes the size limit, which leaves the data that is no deflate stream as the
    // reason.
    write_file(dir / "garbage.png", signature + header(4) + crc_chunk("IDAT", "not deflate") + crc_chunk("IEND", ""));
    EXPECT_THROW(load_png(dir / "garbage.png"), ExportError);
}

TEST(AtlasRetainedExports, CopiesUnderTheirNameWithSizeAndDigest) {
    TempDir dir;
    fs::create_directories(dir / "scratch");
    fs::create_directories(dir / "run");
    write_file(dir / "scratch" / "7-研究 工程.json", "{\"view\": {\"zoom\": 8}}");
    // The source name has a space and Chinese characters; the copy takes the given name and keeps
    // only the extension, .json, from the source.
    const json kept = retain_export(dir / "scratch" / "7-研究 工程.json", dir / "run", "jiyuan-district-10km-project");
    const fs::path target = dir / "run" / "jiyuan-district-10km-project.json";
    EXPECT_EQ(kept["path"], target.string());
    EXPECT_EQ(read_file(target), "{\"view\": {\"zoom\": 8}}");
    // The text is plain ASCII, 21 characters and so 21 bytes.
    EXPECT_EQ(kept["bytes"], 21);
    zav_worker::Sha256 digest;
    // The digest is computed from the copy, so it also shows that the reported hash belongs to the
    // retained file.
    digest.update(read_file(target));
    EXPECT_EQ(kept["sha256"], digest.hex());
    EXPECT_THROW(retain_export(dir / "scratch" / "absent.svg", dir / "run", "x"), ExportError);
}

}  // namespace
