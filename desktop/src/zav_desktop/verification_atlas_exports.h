#pragma once
// What the atlas page exports, as the atlas check reads it back: the map
// image as SVG (its paths, circles, clip paths and nested panels) and PNG,
// and the project file; and the conditions the check's variants hold those
// files to, against constants of the atlas data edition it runs on and
// values it computes from the data folder itself.
//
//   SvgDocument svg = read_svg(path);          // qt/verification_atlas_files.h
//   const auto presence = check_renderer_svg(svg, ADMIN_FEATURES_CITY);
//   const PngInfo png = read_png_info(bytes);  // header, size, density
//   check_twice_size(png, svg);
//   const Project project = read_project(text);
//
// The readers are bounded (MAX_EXPORT_BYTES) and throw ExportError for a
// file that is not what it claims to be; the conditions throw CheckFailure
// naming the values compared.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/verification_atlas_data.h"

namespace zav_desktop::atlas {

inline constexpr std::uintmax_t MAX_EXPORT_BYTES = 256ULL * 1024 * 1024;
// The largest picture the check decodes (pixels per side).
inline constexpr std::uint32_t MAX_PNG_SIDE = 32768;
inline constexpr std::size_t MAX_SVG_DEPTH = 256;

class ExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- the edition of the atlas data the variants run against --------------

inline constexpr std::size_t FIXED_PATHS = 13;
inline constexpr std::size_t SYMBOL_PATHS = 10;
inline constexpr std::size_t RENDERER_OPEN_PATHS = 3;
inline constexpr std::size_t PROVINCE_FEATURES = 34;
inline constexpr std::size_t CITY_FEATURES = 370;
inline constexpr std::size_t DISTRICT_FEATURES = 2875;
inline constexpr std::size_t TERRITORY_LINE_FEATURES = 5;
inline constexpr std::size_t TAIWAN_PARTS = 14;
inline constexpr std::size_t DATAV_AREA_PATHS = 1;
inline constexpr std::size_t DATAV_LINE_PATHS = 4;
inline constexpr std::string_view SYMBOL_FILL = "#526c78";
inline constexpr std::string_view ADMIN_STROKE = "#9aa9aa";
inline constexpr std::string_view AREA_FILL = "#f8f8f1";
inline constexpr std::string_view HIDDEN_FILL = "#edf0ed";
inline constexpr std::string_view SELECTION_STROKE = "#172c40";
inline constexpr std::string_view DISPUTED_DASH = "4 3";
inline constexpr std::string_view DATAV_CREDIT = "DataV GeoAtlas / 高德开放平台";
inline constexpr std::string_view IPA_FONT_NAME = "ZAV-Map-IPA";
inline constexpr double SELECTION_RADIUS_LIMIT = 5.5;
inline constexpr double SELECTION_STROKE_LIMIT = 1.5;
inline constexpr std::string_view OVERSIZED_SELECTION = "Selection must not become an oversized statistical marker";
inline constexpr double BOUNDS_TOLERANCE = 0.02;
inline constexpr double EXPORT_WIDTH = 1200.0;  // the exported map's width in SVG units
inline constexpr double DISTRICT_SCALE_M = 10000.0;
inline constexpr double FOUR_MAP_SVG_WIDTH = 2420.0;
inline constexpr double CHINA_CENTRE_LONGITUDE = 104.0;

// One open boundary path of the renderer check: its subpath and vertex
// counts, and how many open paths of an export must carry them.
struct Fingerprint {
    std::string_view name;
    std::size_t subpaths;
    std::size_t vertices;
    std::size_t required;
};
inline constexpr Fingerprint BOUNDARY_FINGERPRINTS[] = {
    {"国界", 14, 6392, 1}, {"争议", 1, 105, 1}, {"港澳", 2, 52, 1}, {"海洋", 362, 6267, 0}, {"省界", 94, 18724, 0},
};
// The administrative features of a level ("province", "city", "district").
std::size_t admin_features(std::string_view level);

// ---- SVG ------------------------------------------------------------------

struct SvgPath {
    std::string d;
    std::string fill;    // the attribute, else the style declaration, else ""
    std::string stroke;
    std::string dash;    // stroke-dasharray, its numbers joined by one space
    bool in_clipped_group = false;  // a child of a group with a clip-path
    PathStats stats;
};

struct SvgCircle {
    double r = 0;
    std::string stroke;
    double stroke_width = 1;  // SVG's initial value when unset
};

struct SvgClip {
    std::string id;
    // The attributes of each rect inside it, in order.
    std::vector<std::map<std::string, std::string>> rects;
};

struct SvgPanel {
    std::string width;
    std::string height;
    std::string view_box;
};

struct SvgDocument {
    std::string width;   // the root's attributes as written
    std::string height;
    std::vector<SvgPath> paths;        // every path, in document order
    std::vector<SvgPath> group_paths;  // the path children of the first group
    std::vector<SvgCircle> circles;
    std::vector<SvgClip> clips;
    std::vector<SvgPanel> panels;      // svg children of the root
    SvgTexts texts;
    std::string file_text;
};

// A length attribute ("2420", "2420px", "1200.5") as a number; ExportError otherwise.
double svg_length(std::string_view text);
// Stroke dash text with its numbers joined by one space ("4,3" -> "4 3").
std::string dash_text(std::string_view text);

std::vector<const SvgPath*> open_paths(const SvgDocument& svg);
std::vector<const SvgPath*> closed_paths(const SvgDocument& svg);

// Renderer step: 13 + features group paths, 3 open ones, the features'
// admin strokes, 10 symbols, one disputed dash and the fingerprints' required
// matches; answers the fingerprint name -> number of matching open paths.
nlohmann::ordered_json check_renderer_svg(const SvgDocument& svg, std::size_t features);
// Single-scale step: the paths under clipped groups number features + 13,
// none hidden, 10 symbols; answers that path count.
std::size_t check_single_scale_svg(const SvgDocument& svg, std::size_t features);
// The boundary layers (not province lines) against the group paths:
// geometries, open and closed counts, open paths unfilled.
void check_boundary_paths(const SvgDocument& svg, const GeometryCounts& geometries);
// Painter order of area, lines and symbols; answers their positions.
nlohmann::ordered_json check_painter_priority(const SvgDocument& svg);
// Rings and points of a Polygon or MultiPolygon geometry.
struct PolygonCounts {
    std::size_t polygons = 0;
    std::size_t rings = 0;
    std::size_t points = 0;
};
PolygonCounts polygon_counts(const nlohmann::json& geometry);
// Taiwan's province feature as 14 polygons, matched by exactly one group
// path inside the first clip rectangle, with the DataV credit in the file.
void check_taiwan_parts(const SvgDocument& svg, const nlohmann::json& geometry);

// The territory layer's MultiLineString features, each matched by exactly one
// unfilled open group path; exactly 5 of them. Answers one report row each.
nlohmann::ordered_json check_territory_lines(const SvgDocument& svg, const nlohmann::json& territory);

struct ProjectView {
    double longitude = 0;
    double latitude = 0;
    double zoom = 0;
};
// A geometry's points in export coordinates for a map target `native_width`
// x `native_height` pixels wide showing `view`: [min x, min y, max x, max y].
std::array<double, 4> export_bounds(const nlohmann::json& geometry, const ProjectView& view, double native_width,
                                    double native_height);
// Exactly one closed group path within 0.02 of `expected` in all four values,
// with the admin stroke; answers its bounds.
std::array<double, 4> check_bounds_match(const SvgDocument& svg, const std::array<double, 4>& expected);

// Equal-panel layout: `count` nested panels of one size and `count`
// identical clip rectangles, the long title in the full texts.
void check_panel_layout(const SvgDocument& svg, std::size_t count, const std::string& long_title);
// Four-map export: 4 panels, 4 clip paths with distinct ids, the IPA font,
// the texts of the legends and no combining mark opening a text.
void check_four_maps(const SvgDocument& svg);
// Place names shown: a text "北京", and selection markers of modest size.
void check_place_names(const SvgDocument& svg);

// ---- PNG ------------------------------------------------------------------

struct PngInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    // Dots per inch from the pHYs chunk when it gives metres.
    std::optional<std::array<double, 2>> dpi;
};
// The PNG's signature, chunk structure (CRC-32 of each chunk), IHDR first,
// at least one IDAT and IEND last; ExportError naming what is wrong.
PngInfo read_png_info(std::string_view bytes);
// The PNG exactly twice the SVG's width and height.
void check_twice_size(const PngInfo& png, const SvgDocument& svg);
// Four-map PNG: wider than 1000 px, the SVG 2420 wide, the PNG twice that
// and less than twice as high as wide.
void check_four_map_png(const PngInfo& png, const SvgDocument& svg);

// The size of a preview: `width` wide, or fitted into a `box` square, the
// aspect ratio kept (at least one pixel per side).
std::array<std::uint32_t, 2> scaled_to_width(std::uint32_t width, std::uint32_t height, std::uint32_t target);
std::array<std::uint32_t, 2> fitted_into(std::uint32_t width, std::uint32_t height, std::uint32_t box);

// ---- project --------------------------------------------------------------

struct Project {
    nlohmann::ordered_json document;  // the whole file, key order kept
    std::optional<ProjectView> view;
    std::string region;       // settings.region ("" when absent)
    std::string level;        // settings.level
    std::string matrix_name;  // settings.matrixName
    std::size_t custom_sites = 0;
    bool has_feature_detail = false;
};
Project read_project(std::string_view text);
// The project in its older form: without `featureDetail`, non-ASCII as is.
std::string legacy_project(const Project& project);
// The China overview's centre: longitude within 0.001 of 104, latitude in (25, 40).
void check_china_centre(const Project& project);

// ---- map levels -----------------------------------------------------------

// The lowest zoom of a level: province 0, city 6, district 8.
double level_floor(std::string_view level);
// Renderer zoom loop: 0 when the automatic level at `zoom` is `wanted`,
// +1 to zoom in, -1 to zoom out.
int zoom_step(double zoom, std::string_view wanted);
// District-scale loop on a scale line's metres: 0 at exactly 10 km, +1 to
// zoom in (above), -1 to zoom out (below).
int scale_step(double metres);

// ---- page measurements ----------------------------------------------------

struct Box {
    double width = 0;
    double height = 0;
    double bottom = 0;
};
struct MapCell {
    double grid_bottom = 0;
    Box heading;
    Box map;
    std::string title;
};
// Equal panels: `count` cells, the long title in the first, headings at
// least 30 px and within 1 px of the first, maps within 1 px of the first,
// at least 100 px high and not below their grid.
void check_map_cells(const std::vector<MapCell>& cells, std::size_t count, const std::string& long_title);

// The map-source popup of the first toggle: as many links as sources, every
// source text in it (the DataV list, or the five-source list, one of whose
// links is a citation: a surname and " 等").
void check_source_popup(bool datav, const std::vector<std::string>& links, const std::string& text);

// The comparison table of two sites over the phonology features.
void check_comparison_table(const AtlasData& data, const CsvTable& table, std::size_t a, std::size_t b);

}  // namespace zav_desktop::atlas
