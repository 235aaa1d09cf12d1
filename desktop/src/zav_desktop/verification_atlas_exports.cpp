/*
 * Checks exported atlas maps against fixed expectations: parsed SVG documents, raw PNG bytes,
 * project JSON, page measurements and a comparison table. The SVG checks rest on exact counts:
 * paths are split into open and closed ones, then recognised by stroke, fill, dash or by their
 * number of subpaths and vertices. Bytes and text are first turned into plain records by
 * read_png_info and read_project, and later checks compare those records with the SVG or with
 * constants. A check reports by throwing, so the first mismatch ends it, and the functions share
 * no mutable state. Several return what they measured, so that a caller can report it.
 */
#include "zav_desktop/verification_atlas_exports.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>

using nlohmann::json;
using nlohmann::ordered_json;

namespace zav_desktop::atlas {

namespace {

// CheckFailure says that something readable breaks an expectation, while ExportError from refuse
// mainly says that the input cannot be read or used at all. Both helpers are noreturn, which lets
// functions with a return value, such as admin_features, end in a call to one of them.
[[noreturn]] void fail(const std::string& text) { throw CheckFailure(text); }
[[noreturn]] void refuse(const std::string& text) { throw ExportError(text); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool any_contains(const std::vector<std::string>& texts, std::string_view part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return contains(t, part); });
}

// The newline after each text keeps a search from matching across the end of one text and the
// start of the next.
std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) all += t + "\n";
    return all;
}

// Goes through the JSON writer, which gives the shortest text that reads back as the same double,
// such as 0.1 or 12.0, where std::to_string would print six decimals.
std::string number_text(double value) { return json(value).dump(); }

// Takes pointers so that the same counter serves whole documents, through pointers(), and filtered
// lists such as the result of open_paths.
std::size_t count_if_paths(const std::vector<const SvgPath*>& paths, const auto& predicate) {
    return static_cast<std::size_t>(std::count_if(paths.begin(), paths.end(), [&](const SvgPath* p) { return predicate(*p); }));
}

// The pointers refer to elements of the given vector and are valid only while it lives and is not
// resized.
std::vector<const SvgPath*> pointers(const std::vector<SvgPath>& paths) {
    std::vector<const SvgPath*> all;
    for (const SvgPath& p : paths) all.push_back(&p);
    return all;
}

// Wants equality, not a minimum, so a surplus path fails just like a missing one. The message
// reads like "Symbol paths: 3, not 2".
void require_count(std::size_t actual, std::size_t wanted, const std::string& what) {
    if (actual != wanted) fail(what + ": " + std::to_string(actual) + ", not " + std::to_string(wanted));
}

// CRC-32 as PNG chunks carry it (ISO 3309, reflected, polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view bytes) {
    // Built once, on the first call. Entry n is the remainder of the single byte n after eight
    // shift steps, so the loop below handles a whole byte with one lookup.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    // The cast to unsigned char matters: where char is signed, a byte of 0x80 or above would be
    // sign-extended. The mask then keeps the index within 0 to 255.
    for (const char byte : bytes) c = table[(c ^ static_cast<unsigned char>(byte)) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

// The first byte is the most significant: 00 00 01 2C gives 1 * 256 + 44 = 300. The caller must
// make sure that four bytes exist from at onwards.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
    return value;
}

// The points of every ring of a Polygon or MultiPolygon, projected.
void each_point(const json& geometry, const auto& visit) {
    if (!geometry.is_object()) return;
    const std::string type = geometry.value("type", "");
    const json coordinates = geometry.value("coordinates", json::array());
    const auto polygon = [&](const json& rings) {
        for (const json& ring : rings) {
            for (const json& point : ring) {
                // Positions without two leading numbers are skipped, and a third value such as a
                // height is ignored. The visitor gets longitude and latitude as stored;
                // export_bounds projects them in its own lambda.
                if (point.is_array() && point.size() >= 2 && point[0].is_number() && point[1].is_number())
                    visit(point[0].get<double>(), point[1].get<double>());
            }
        }
    };
    if (type == "Polygon") polygon(coordinates);
    if (type == "MultiPolygon") {
        for (const json& p : coordinates) polygon(p);
    }
    // Members of a collection are visited by recursion, so nested collections work too. Lines and
    // points reach none of these branches and add nothing.
    if (type == "GeometryCollection") {
        for (const json& member : geometry.value("geometries", json::array())) each_point(member, visit);
    }
}

}  // namespace

// Gives the number of administrative shapes expected at a level, the figure that the features
// parameter of the SVG checks stands for. An unknown level throws instead of returning zero.
std::size_t admin_features(std::string_view level) {
    if (level == "province") return PROVINCE_FEATURES;
    if (level == "city") return CITY_FEATURES;
    if (level == "district") return DISTRICT_FEATURES;
    fail("No administrative level " + std::string(level));
}

// ---- SVG ------------------------------------------------------------------

double svg_length(std::string_view text) {
    // Accepts an unsigned number with an optional exponent and an optional px, so "2420", "12.5px"
    // and " 1e3 " pass, while "-5", ".5", "100%" and "10mm" are refused. Only the first group, the
    // number without its unit, goes to strtod.
    static const std::regex shape(R"(^\s*([0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?)\s*(px)?\s*$)");
    std::cmatch match;
    if (!std::regex_match(text.begin(), text.end(), match, shape)) refuse("Not an SVG length: \"" + std::string(text) + "\"");
    return std::strtod(match[1].str().c_str(), nullptr);
}

// Brings dash patterns to one spelling so that they can be compared as strings: "4,2", "4, 2" and
// " 4  2 " all become "4 2". The numbers themselves are not normalised, so "4.0 2" stays different
// from "4 2".
std::string dash_text(std::string_view text) {
    std::string out;
    std::string word;
    // Does nothing when no word is pending, so runs of separators and separators at either end
    // leave no extra spaces.
    const auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') flush();
        else word += c;
    }
    // The last word usually has no separator after it and would be lost without this call.
    flush();
    return out;
}

// Together with closed_paths this splits group_paths in two, each path landing in exactly one list
// and keeping its document order. The pointers lead into svg, which must outlive the result.
std::vector<const SvgPath*> open_paths(const SvgDocument& svg) {
    std::vector<const SvgPath*> open;
    for (const SvgPath& p : svg.group_paths) {
        if (!p.stats.closed) open.push_back(&p);
    }
    return open;
}

std::vector<const SvgPath*> closed_paths(const SvgDocument& svg) {
    std::vector<const SvgPath*> closed;
    for (const SvgPath& p : svg.group_paths) {
        if (p.stats.closed) closed.push_back(&p);
    }
    return closed;
}

// Recognises the boundary paths by shape, since each fingerprint is a pair of subpath and vertex
// counts. The total is settled first, then open paths, strokes, symbols and the dashed line, so an
// early message points at the broadest difference. The returned object maps each boundary name to
// the number of paths found for it.
ordered_json check_renderer_svg(const SvgDocument& svg, std::size_t features) {
    const auto group = pointers(svg.group_paths);
    const auto open = open_paths(svg);
    require_count(group.size(), FIXED_PATHS + features, "Group paths");
    require_count(open.size(), RENDERER_OPEN_PATHS, "Open boundary paths");
    require_count(count_if_paths(group, [](const SvgPath& p) { return p.stroke == ADMIN_STROKE; }), features,
                  "Paths with the administrative stroke");
    require_count(count_if_paths(group, [](const SvgPath& p) { return p.fill == SYMBOL_FILL; }), SYMBOL_PATHS, "Symbol paths");
    require_count(count_if_paths(open, [](const SvgPath& p) { return p.dash == DISPUTED_DASH; }), 1, "Dashed open paths");
    ordered_json presence = ordered_json::object();
    for (const Fingerprint& print : BOUNDARY_FINGERPRINTS) {
        const std::size_t matches = count_if_paths(
            open, [&](const SvgPath& p) { return p.stats.subpaths == print.subpaths && p.stats.vertices == print.vertices; });
        // Each fingerprint has its own required number, so a boundary drawn twice fails as surely
        // as one left out.
        require_count(matches, print.required, "Open paths of the boundary " + std::string(print.name));
        presence[std::string(print.name)] = matches;
    }
    return presence;
}

// Starts from all paths of the document and keeps those inside clipped groups, unlike
// check_renderer_svg, which works on group_paths. The expected total is the same sum of features
// and fixed paths. Returns that total for the caller's report.
std::size_t check_single_scale_svg(const SvgDocument& svg, std::size_t features) {
    std::vector<const SvgPath*> clipped;
    for (const SvgPath& p : svg.paths) {
        if (p.in_clipped_group) clipped.push_back(&p);
    }
    require_count(clipped.size(), features + FIXED_PATHS, "Paths in clipped groups");
    // Wanting zero here means that a shape painted with the hidden fill fails the export even when
    // the total is right.
    require_count(count_if_paths(clipped, [](const SvgPath& p) { return p.fill == HIDDEN_FILL; }), 0, "Hidden-fill paths");
    require_count(count_if_paths(clipped, [](const SvgPath& p) { return p.fill == SYMBOL_FILL; }), SYMBOL_PATHS, "Symbol paths");
    return clipped.size();
}

// Expects one path per source geometry, open for a line and closed for a polygon. With 3 lines and
// 5 polygons the document must hold 8 group paths, 3 of them open and 5 closed.
void check_boundary_paths(const SvgDocument& svg, const GeometryCounts& geometries) {
    const auto open = open_paths(svg);
    require_count(svg.group_paths.size(), geometries.lines + geometries.polygons, "Group paths for the boundary geometries");
    require_count(open.size(), geometries.lines, "Open paths for the line geometries");
    require_count(closed_paths(svg).size(), geometries.polygons, "Closed paths for the polygon geometries");
    for (const SvgPath* p : open) {
        // SVG fills an open path as if its ends were joined, so a boundary line with a fill would
        // show up as a coloured area.
        if (p->fill != "none") fail("An open boundary path has fill \"" + p->fill + "\"");
    }
}

// SVG paints in document order, with later paths covering earlier ones. The positions in
// group_paths therefore show whether lines lie above areas and symbols above lines.
ordered_json check_painter_priority(const SvgDocument& svg) {
    std::vector<std::size_t> area;
    std::vector<std::size_t> lines;
    std::vector<std::size_t> symbols;
    for (std::size_t k = 0; k < svg.group_paths.size(); ++k) {
        const SvgPath& p = svg.group_paths[k];
        // The three tests are independent, so one path can enter two lists. An open path with the
        // area fill does so, and its shared position then makes the order test below fail.
        if (p.fill == AREA_FILL) area.push_back(k);
        if (!p.stats.closed) lines.push_back(k);
        if (p.fill == SYMBOL_FILL) symbols.push_back(k);
    }
    require_count(area.size(), DATAV_AREA_PATHS, "Area paths");
    require_count(lines.size(), DATAV_LINE_PATHS, "Line paths");
    require_count(symbols.size(), SYMBOL_PATHS, "Symbol paths");
    const ordered_json positions = {{"area", area}, {"lines", lines}, {"symbols", symbols}};
    // Positions were collected in ascending order, so comparing the ends of the lists is enough.
    // Areas at 0 to 2, lines at 3 to 5 and symbols from 6 pass; a line at 1 fails because the last
    // area, 2, is not before it.
    if (area.back() >= lines.front() || lines.back() >= symbols.front())
        fail("Paths are not painted area, lines, symbols: " + positions.dump());
    require_count(count_if_paths(open_paths(svg), [](const SvgPath& p) { return p.dash == DISPUTED_DASH; }), 1,
                  "Dashed open paths");
    ordered_json priority = positions;
    priority["disputedDashPaths"] = 1;
    return priority;
}

// Counts positions as stored, including the one that closes a ring by repeating its start. A
// MultiPolygon with one polygon of rings 5 and 4 and another of a single ring of 6 gives 2
// polygons, 3 rings and 15 points. Other geometry types, and anything that is not an object, give
// zeros.
PolygonCounts polygon_counts(const json& geometry) {
    PolygonCounts counts;
    if (!geometry.is_object()) return counts;
    const std::string type = geometry.value("type", "");
    const json coordinates = geometry.value("coordinates", json::array());
    const auto polygon = [&](const json& rings) {
        if (!rings.is_array()) return;
        ++counts.polygons;
        for (const json& ring : rings) {
            ++counts.rings;
            if (ring.is_array()) counts.points += ring.size();
        }
    };
    if (type == "Polygon") polygon(coordinates);
    if (type == "MultiPolygon" && coordinates.is_array()) {
        for (const json& p : coordinates) polygon(p);
    }
    return counts;
}

// Finds the path by its size rather than by a name: one subpath per ring and one vertex per stored
// point. This holds only while the export draws the geometry without simplifying it, and while no
// other path has the same two counts.
void check_taiwan_parts(const SvgDocument& svg, const json& geometry) {
    const PolygonCounts counts = polygon_counts(geometry);
    require_count(counts.polygons, TAIWAN_PARTS, "Polygons of Taiwan's province feature");
    std::vector<const SvgPath*> matching;
    for (const SvgPath& p : svg.group_paths) {
        if (p.stats.subpaths == counts.rings && p.stats.vertices == counts.points) matching.push_back(&p);
    }
    require_count(matching.size(), 1, "Paths with Taiwan's " + std::to_string(counts.rings) + " rings and " +
                                          std::to_string(counts.points) + " points");
    // Only the first rectangle of the first clip is used, so its presence is checked before
    // front() is called.
    if (svg.clips.empty() || svg.clips.front().rects.empty()) fail("The export has no clip rectangle");
    const auto& rect = svg.clips.front().rects.front();
    const auto attribute = [&](const char* name) {
        const auto found = rect.find(name);
        if (found == rect.end()) fail(std::string("The clip rectangle has no ") + name);
        return svg_length(found->second);
    };
    const double w = attribute("width");
    const double h = attribute("height");
    const auto& bounds = matching.front()->stats.bounds;
    // The bounds are left, top, right and bottom, and touching the edge is allowed. A path without
    // bounds also fails, and the message then says "no numbers".
    if (!bounds || (*bounds)[0] < 0 || (*bounds)[2] > w || (*bounds)[1] < 0 || (*bounds)[3] > h)
        fail("Taiwan's path leaves the clip rectangle " + number_text(w) + " x " + number_text(h) + ": " +
             (bounds ? json(*bounds).dump() : std::string("no numbers")));
    if (!contains(svg.file_text, DATAV_CREDIT)) fail("The export does not credit " + std::string(DATAV_CREDIT));
}

// Matches each MultiLineString feature to an open path by its number of lines and of vertices, and
// returns one report row per feature. Two features with equal counts would each find both paths
// and fail, so the pairs must differ between features.
ordered_json check_territory_lines(const SvgDocument& svg, const json& territory) {
    const auto open = open_paths(svg);
    ordered_json rows = ordered_json::array();
    for (const json& feature : territory.value("features", json::array())) {
        const json geometry = feature.value("geometry", json());
        // Features of other types are passed over without an error; the row count at the end
        // catches a territory line lost this way.
        if (!geometry.is_object() || geometry.value("type", "") != "MultiLineString") continue;
        const json lines = geometry.value("coordinates", json::array());
        std::size_t vertices = 0;
        for (const json& line : lines) vertices += line.is_array() ? line.size() : 0;
        // A feature id may be a string or a number. A string is taken without quotes, anything
        // else as its JSON text, so 12 gives "12" and a missing id gives "null".
        const std::string id = feature.value("id", json()).is_string() ? feature["id"].get<std::string>() : feature.value("id", json()).dump();
        std::vector<const SvgPath*> matching;
        for (const SvgPath* p : open) {
            if (p->stats.subpaths == lines.size() && p->stats.vertices == vertices) matching.push_back(p);
        }
        require_count(matching.size(), 1, "Open paths matching the territory line " + id);
        if (matching.front()->fill != "none") fail("The territory line " + id + " is filled " + matching.front()->fill);
        const json properties = feature.value("properties", json::object());
        // Properties that the feature lacks appear as null, so the rows keep the same keys. The
        // match count can be written as 1 because any other number has already thrown.
        rows.push_back({{"id", id},
                        {"boundaryType", properties.value("boundaryType", json())},
                        {"renderRole", properties.value("renderRole", json())},
                        {"line", properties.value("line", json())},
                        {"segments", lines.size()},
                        {"vertices", vertices},
                        {"actualSvgMatches", 1},
                        {"stroke", matching.front()->stroke},
                        {"dash", matching.front()->dash}});
    }
    require_count(rows.size(), TERRITORY_LINE_FEATURES, "Territory line features");
    return rows;
}

// Predicts where a region should lie in the exported SVG, as left, top, right and bottom. The
// result has the form that check_bounds_match expects.
std::array<double, 4> export_bounds(const json& geometry, const ProjectView& view, double native_width,
                                    double native_height) {
    // Written as a negated comparison so that NaN is caught along with zero and negative sizes,
    // before the width is used as a divisor.
    if (!(native_width > 0) || !(native_height > 0)) fail("The native map size is empty");
    const auto centre = mercator(view.longitude, view.latitude);
    const double res = resolution(view.zoom);
    // Scales the on-screen map to the export width; the height follows with the same factor. A
    // native size of 1000 x 500 with factor 2 puts the centre's y at 500 * 2 / 2 = 500.
    const double factor = EXPORT_WIDTH / native_width;
    std::optional<std::array<double, 4>> bounds;
    each_point(geometry, [&](double lon, double lat) {
        const auto p = mercator(lon, lat);
        // Distance from the centre, divided by the resolution, gives native pixels, and the factor
        // turns these into export units. A point 1000 projected units east at resolution 10 and
        // factor 2 lies 200 to the right of the middle.
        const double x = (p[0] - centre[0]) / res * factor + EXPORT_WIDTH / 2.0;
        // The subtraction is reversed compared with x, because projected y grows northwards and
        // SVG y grows downwards.
        const double y = (centre[1] - p[1]) / res * factor + native_height * factor / 2.0;
        // The first point seeds all four sides; starting from zeros would stretch the box to the
        // origin.
        if (!bounds) bounds = std::array<double, 4>{x, y, x, y};
        (*bounds)[0] = std::min((*bounds)[0], x);
        (*bounds)[1] = std::min((*bounds)[1], y);
        (*bounds)[2] = std::max((*bounds)[2], x);
        (*bounds)[3] = std::max((*bounds)[3], y);
    });
    if (!bounds) fail("The region's geometry has no polygon points");
    return *bounds;
}

// Wants exactly one closed path whose four sides each lie within the tolerance, so the tolerance
// must stay small enough to tell neighbouring regions apart. Returns the bounds measured in the
// SVG, not the expected ones.
std::array<double, 4> check_bounds_match(const SvgDocument& svg, const std::array<double, 4>& expected) {
    std::vector<const SvgPath*> matching;
    for (const SvgPath* p : closed_paths(svg)) {
        if (!p->stats.bounds) continue;
        bool near = true;
        for (std::size_t k = 0; k < 4; ++k) near = near && std::abs((*p->stats.bounds)[k] - expected[k]) <= BOUNDS_TOLERANCE;
        if (near) matching.push_back(p);
    }
    require_count(matching.size(), 1, "Closed paths with the bounds " + json(expected).dump());
    if (matching.front()->stroke != ADMIN_STROKE) fail("The region's path has stroke " + matching.front()->stroke);
    return *matching.front()->stats.bounds;
}

// Sizes and view boxes are compared as text, so "400" and "400px" count as different. Clip
// rectangles are compared with all their attributes, gathered from every clip, which means
// position has to agree as well as size.
void check_panel_layout(const SvgDocument& svg, std::size_t count, const std::string& long_title) {
    require_count(svg.panels.size(), count, "Nested map panels");
    std::vector<const std::map<std::string, std::string>*> rects;
    for (const SvgClip& clip : svg.clips) {
        for (const auto& rect : clip.rects) rects.push_back(&rect);
    }
    require_count(rects.size(), count, "Clip rectangles");
    for (const SvgPanel& panel : svg.panels) {
        const SvgPanel& first = svg.panels.front();
        if (panel.width != first.width || panel.height != first.height || panel.view_box != first.view_box)
            fail("Panels differ: " + first.width + "x" + first.height + " [" + first.view_box + "] / " + panel.width + "x" +
                 panel.height + " [" + panel.view_box + "]");
    }
    for (const auto* rect : rects) {
        if (*rect != *rects.front()) fail("Clip rectangles differ: " + json(*rects.front()).dump() + " / " + json(*rect).dump());
    }
    // The title must lie whole within one entry of the full texts; pieces spread over several
    // entries do not count.
    if (!any_contains(svg.texts.full, long_title)) fail("The export lacks the long title " + long_title);
}

void check_four_maps(const SvgDocument& svg) {
    require_count(svg.panels.size(), 4, "Nested map panels");
    require_count(svg.clips.size(), 4, "Clip paths");
    std::set<std::string> ids;
    // The set drops repeated ids. Ids are shared by the whole SVG document, so two panels with the
    // same clip id would refer to the same clip path.
    for (const SvgClip& clip : svg.clips) ids.insert(clip.id);
    require_count(ids.size(), 4, "Distinct clip path ids");
    // Looks for the font's name anywhere in the raw file text.
    if (!contains(svg.file_text, IPA_FONT_NAME)) fail("The export does not embed " + std::string(IPA_FONT_NAME));
    const std::string direct = joined(svg.texts.direct);
    for (const char* part : {"有[y]韵和[y-]介音韵", "手", "蜀"}) {
        if (!contains(direct, part)) fail(std::string("The export's texts lack ") + part);
    }
    if (contains(direct, "释义待核")) fail("The export still marks meanings pending");
    // A combining mark attaches to the character before it, so at the start of a text it has no
    // base letter to sit on.
    for (const std::string& text : svg.texts.direct) {
        // U+0303 and U+0329 in UTF-8
        if (text.starts_with("\xCC\x83") || text.starts_with("\xCC\xA9"))
            fail("A text begins with a combining mark: " + text);
    }
}

void check_place_names(const SvgDocument& svg) {
    // Compares whole texts, so a longer label that merely contains the name does not satisfy it.
    if (std::find(svg.texts.direct.begin(), svg.texts.direct.end(), "北京") == svg.texts.direct.end())
        fail("No place name 北京 in the export");
    std::size_t selected = 0;
    // Markers of the selected site are told from other circles by their stroke alone. Several may
    // exist, each within both limits, and the count afterwards makes sure there is at least one.
    for (const SvgCircle& c : svg.circles) {
        if (c.stroke != SELECTION_STROKE) continue;
        ++selected;
        if (c.r > SELECTION_RADIUS_LIMIT || c.stroke_width > SELECTION_STROKE_LIMIT)
            fail(std::string(OVERSIZED_SELECTION) + ": r " + number_text(c.r) + ", stroke width " + number_text(c.stroke_width));
    }
    if (selected == 0) fail("The selected site has no marker in the export");
}

// ---- PNG ------------------------------------------------------------------

PngInfo read_png_info(std::string_view bytes) {
    // Walks the chunks from start to end, checking structure and checksums but not decompressing
    // the image data. The size limit comes first, so an oversized input is refused before any of
    // it is read.
    static constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1A\n", 8);
    if (bytes.size() > MAX_EXPORT_BYTES) refuse("PNG larger than the check reads");
    if (!bytes.starts_with(SIGNATURE)) refuse("Not a PNG: no signature");
    // The dpi is filled in only from a pHYs chunk of 9 bytes whose unit byte is 1. The conversion
    // rarely gives round numbers: 11811 pixels per metre become 11811 * 0.0254 = 299.9994 per
    // inch, so compare it with a tolerance.
    PngInfo info;
    bool header = false;
    bool data = false;
    bool end = false;
    std::size_t at = SIGNATURE.size();
    while (at < bytes.size()) {
        if (end) refuse("PNG has bytes after IEND");
        // A chunk has 12 bytes besides its body: length, type and CRC, 4 each. This test must
        // precede the next one, whose unsigned subtraction of 12 would otherwise wrap around.
        if (bytes.size() - at < 12) refuse("PNG chunk cut short");
        const std::uint32_t length = big_endian(bytes, at);
        if (length > 0x7FFFFFFFU || length > bytes.size() - at - 12) refuse("PNG chunk longer than the file");
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::string_view body = bytes.substr(at + 8, length);
        // The CRC covers type and body but not the length field, hence the start at at + 4 and the
        // 4 extra bytes.
        if (crc32(bytes.substr(at + 4, 4 + std::size_t{length})) != big_endian(bytes, at + 8 + length))
            refuse("PNG chunk " + std::string(type) + " fails its CRC");
        // Tested for every chunk until the header has been seen, which forces IHDR to be the first
        // one.
        if (!header && type != "IHDR") refuse("PNG does not begin with IHDR");
        if (type == "IHDR") {
            if (header) refuse("PNG has a second IHDR");
            // The fixed length is checked before the body is indexed up to byte 12.
            if (length != 13) refuse("PNG IHDR is not 13 bytes");
            header = true;
            info.width = big_endian(body, 0);
            info.height = big_endian(body, 4);
            info.bit_depth = static_cast<unsigned char>(body[8]);
            info.colour_type = static_cast<unsigned char>(body[9]);
            if (info.width == 0 || info.height == 0 || info.width > 0x7FFFFFFFU || info.height > 0x7FFFFFFFU)
                refuse("PNG size out of range");
            static const std::map<int, std::set<int>> depths{
                {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
            const auto allowed = depths.find(info.colour_type);
            if (allowed == depths.end() || !allowed->second.contains(info.bit_depth))
                refuse("PNG colour type " + std::to_string(info.colour_type) + " with bit depth " +
                       std::to_string(info.bit_depth));
            if (body[10] != 0 || body[11] != 0 || static_cast<unsigned char>(body[12]) > 1)
                refuse("PNG compression, filter or interlace method unknown");
        } else if (type == "IDAT") {
            data = true;
        } else if (type == "pHYs" && length == 9 && body[8] == 1) {
            // pixels per metre -> per inch
            info.dpi = std::array<double, 2>{big_endian(body, 0) * 0.0254, big_endian(body, 4) * 0.0254};
        } else if (type == "IEND") {
            // Only sets a flag; if bytes follow, the next turn of the loop refuses them.
            end = true;
        }
        at += 12 + std::size_t{length};
    }
    if (!header) refuse("PNG has no IHDR");
    if (!data) refuse("PNG has no image data");
    if (!end) refuse("PNG does not end with IEND");
    return info;
}

void check_twice_size(const PngInfo& png, const SvgDocument& svg) {
    const double w = svg_length(svg.width);
    const double h = svg_length(svg.height);
    if (png.width != 2 * w || png.height != 2 * h)
        fail("PNG " + std::to_string(png.width) + " x " + std::to_string(png.height) + " is not twice the SVG's " +
             svg.width + " x " + svg.height);
}

// Ties only the width to the SVG, which must be exactly doubled. The height is merely kept below
// twice the PNG's width, so a layout stacked into one tall column fails.
void check_four_map_png(const PngInfo& png, const SvgDocument& svg) {
    if (png.width <= 1000) fail("Four-map PNG only " + std::to_string(png.width) + " px wide");
    const double w = svg_length(svg.width);
    if (w != FOUR_MAP_SVG_WIDTH) fail("Four-map SVG is " + svg.width + " wide, not 2420");
    if (png.width != 2 * w) fail("Four-map PNG " + std::to_string(png.width) + " px wide for an SVG " + svg.width + " wide");
    if (!(png.height < 2.0 * png.width))
        fail("Four-map PNG " + std::to_string(png.width) + " x " + std::to_string(png.height) + " is twice as high as wide");
}

// Keeps the proportions: 300 x 200 at target 150 gives 200 * 150 / 300 = 100. Multiplying as
// double avoids 32-bit overflow. A very flat picture keeps a height of at least 1, so 1000 x 1 at
// target 100 gives 100 x 1.
std::array<std::uint32_t, 2> scaled_to_width(std::uint32_t width, std::uint32_t height, std::uint32_t target) {
    if (width == 0 || height == 0 || target == 0) refuse("Cannot scale an empty picture");
    const double h = std::nearbyint(static_cast<double>(height) * target / width);
    return {target, static_cast<std::uint32_t>(std::max(1.0, h))};
}

// Makes the longer side equal to the box, enlarging smaller pictures too. For an upright picture
// the sides are swapped before and after scaling: 200 x 400 into 100 is computed as 400 x 200,
// giving 100 x 50, and returned as 50 x 100.
std::array<std::uint32_t, 2> fitted_into(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
    if (width == 0 || height == 0 || box == 0) refuse("Cannot scale an empty picture");
    if (width >= height) return scaled_to_width(width, height, box);
    const auto turned = scaled_to_width(height, width, box);
    return {turned[1], turned[0]};
}

// ---- project --------------------------------------------------------------

Project read_project(std::string_view text) {
    // View, settings and customSites are optional, and an absent one leaves its fields at their
    // defaults. One that is present with the wrong type is refused rather than ignored.
    if (text.size() > MAX_EXPORT_BYTES) refuse("Project larger than the check reads");
    Project project;
    try {
        project.document = ordered_json::parse(text);
    } catch (const json::exception& bad) {
        refuse(std::string("Project is not JSON: ") + bad.what());
    }
    const ordered_json& doc = project.document;
    if (!doc.is_object()) refuse("Project is not a JSON object");
    if (doc.contains("view")) {
        const ordered_json& view = doc["view"];
        // The order of these tests matters: indexing a missing key of a const JSON object is
        // undefined behaviour, so each contains() and type test has to come before the access that
        // relies on it.
        if (!view.is_object() || !view.contains("center") || !view["center"].is_array() || view["center"].size() != 2 ||
            !view["center"][0].is_number() || !view["center"][1].is_number() || !view.contains("zoom") ||
            !view["zoom"].is_number())
            refuse("Project view is not {center: [longitude, latitude], zoom}: " + view.dump());
        project.view = ProjectView{view["center"][0].get<double>(), view["center"][1].get<double>(), view["zoom"].get<double>()};
    }
    if (doc.contains("settings")) {
        const ordered_json& settings = doc["settings"];
        if (!settings.is_object()) refuse("Project settings are not an object");
        const auto text_of = [&](const char* name) -> std::string {
            // A missing setting and a null one both read as empty text, so callers cannot tell
            // them apart.
            if (!settings.contains(name) || settings[name].is_null()) return "";
            if (!settings[name].is_string()) refuse(std::string("Project settings.") + name + " is not text");
            return settings[name].get<std::string>();
        };
        project.region = text_of("region");
        project.level = text_of("level");
        project.matrix_name = text_of("matrixName");
    }
    if (doc.contains("customSites")) {
        if (!doc["customSites"].is_array()) refuse("Project customSites is not a list");
        project.custom_sites = doc["customSites"].size();
    }
    project.has_feature_detail = doc.contains("featureDetail");
    return project;
}

// Produces the same project without its featureDetail key, working on a copy so that the given
// project is unchanged. The ordered JSON type keeps the remaining keys in their original order.
std::string legacy_project(const Project& project) {
    ordered_json older = project.document;
    older.erase("featureDetail");
    return older.dump(-1, ' ', false);
}

// The longitude must match closely, while the latitude only has to lie strictly between 25 and 40.
void check_china_centre(const Project& project) {
    if (!project.view) fail("The project has no view");
    const ProjectView& v = *project.view;
    if (std::abs(v.longitude - CHINA_CENTRE_LONGITUDE) > 0.001 || !(v.latitude > 25 && v.latitude < 40))
        fail("The China overview is centred at " + number_text(v.longitude) + ", " + number_text(v.latitude));
}

// ---- map levels -----------------------------------------------------------

double level_floor(std::string_view level) {
    if (level == "province") return 0;
    if (level == "city") return CITY_ZOOM;
    if (level == "district") return DISTRICT_ZOOM;
    fail("No automatic level " + std::string(level));
}

// Tells which way to change the zoom to reach a level: 1 for in, -1 for out, 0 when it is already
// there. The floor is looked up first, so an unknown level throws before anything is compared.
int zoom_step(double zoom, std::string_view wanted) {
    const double floor = level_floor(wanted);
    if (automatic_level(zoom) == wanted) return 0;
    // Below the level's lowest zoom the only way is in; at or above it, a different automatic
    // level means that the zoom is too high.
    return zoom < floor ? 1 : -1;
}

// Plays the same part for the scale in metres, with the sign reversed against zoom: a larger
// distance means a map too far out, hence 1. The result is 0 only on an exact match, so metres
// should be one of the scale's fixed values.
int scale_step(double metres) {
    if (metres == DISTRICT_SCALE_M) return 0;
    return metres > DISTRICT_SCALE_M ? 1 : -1;
}

// ---- page measurements ----------------------------------------------------

void check_map_cells(const std::vector<MapCell>& cells, std::size_t count, const std::string& long_title) {
    require_count(cells.size(), count, "Map cells");
    if (!contains(cells.front().title, long_title)) fail("The first panel's title lacks the long title: " + cells.front().title);
    const MapCell& first = cells.front();
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const MapCell& c = cells[k];
        const std::string at = "Map cell " + std::to_string(k + 1) + ": ";
        // The two tolerances differ at the edge: a heading exactly 1 px off the first one fails,
        // while a map exactly 1 px off passes.
        if (c.heading.height < 30 || std::abs(c.heading.height - first.heading.height) >= 1)
            fail(at + "heading " + number_text(c.heading.height) + " px high, first " + number_text(first.heading.height));
        if (std::abs(c.map.width - first.map.width) > 1 || std::abs(c.map.height - first.map.height) > 1)
            fail(at + "map " + number_text(c.map.width) + " x " + number_text(c.map.height) + ", first " +
                 number_text(first.map.width) + " x " + number_text(first.map.height));
        if (c.map.height < 100) fail(at + "map only " + number_text(c.map.height) + " px high");
        // One pixel of slack allows for fractional layout positions.
        if (c.map.bottom > c.grid_bottom + 1)
            fail(at + "map bottom " + number_text(c.map.bottom) + " below the grid's " + number_text(c.grid_bottom));
    }
}

void check_source_popup(bool datav, const std::vector<std::string>& links, const std::string& text) {
    // The list fixes both the number of links and the names that the text must contain. The empty
    // entry stands for the citation, which is recognised by its form instead of a fixed name.
    const std::vector<std::string> sources =
        datav ? std::vector<std::string>{std::string(DATAV_CREDIT), "内政部国土测绘中心", "Natural Earth"}
              : std::vector<std::string>{"© OpenStreetMap contributors", "内政部国土测绘中心", "© 香港特别行政区政府", "", "Natural Earth"};
    require_count(links.size(), sources.size(), "Source links");
    for (const std::string& source : sources) {
        if (!source.empty()) {
            if (!contains(text, source)) fail("The source list lacks " + source + ": " + text);
            continue;
        }
        // the citation: one link reading a surname and " 等"
        static const std::regex citation(R"(^\s*[^\s]+ 等\s*$)");
        // The pattern has to match a whole link text, so a longer text that only contains the
        // citation does not count.
        if (std::none_of(links.begin(), links.end(), [](const std::string& l) { return std::regex_match(l, citation); }))
            fail("No source link cites a surname with \" 等\": " + text);
    }
}

// Rows are matched to features by position, so the table must list the phonology features in the
// same order as the data. Here a belongs to the first code column and b to the second; exchanging
// the two sites fails wherever their values differ.
void check_comparison_table(const AtlasData& data, const CsvTable& table, std::size_t a, std::size_t b) {
    std::vector<const Feature*> phonology;
    for (const Feature& f : data.features) {
        if (f.volume == "P") phonology.push_back(&f);
    }
    require_count(table.rows.size(), phonology.size(), "Comparison rows");
    const std::size_t volume = table.column("卷");
    std::vector<std::size_t> codes;
    for (std::size_t k = 0; k < table.header.size(); ++k) {
        // The code columns are found by the ending of their headers, because the part before it
        // varies.
        if (table.header[k].ends_with(" · 编码")) codes.push_back(k);
    }
    require_count(codes.size(), 2, "Site code columns");
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        // A row shorter than the header reads as empty cells instead of being indexed past its
        // end.
        const auto cell = [&](std::size_t k) { return k < row.size() ? row[k] : std::string(); };
        if (cell(volume) != "语音") fail("Comparison row " + std::to_string(r + 1) + " is in volume " + cell(volume));
        const std::string& id = phonology[r]->id;
        // A site without a value for the feature is expected as an empty cell.
        const std::string want_a = data.value(id, a).value_or("");
        const std::string want_b = data.value(id, b).value_or("");
        if (cell(codes[0]) != want_a || cell(codes[1]) != want_b)
            fail("Comparison row of " + id + ": " + cell(codes[0]) + " / " + cell(codes[1]) + ", data " + want_a + " / " + want_b);
    }
}

}  // namespace zav_desktop::atlas
