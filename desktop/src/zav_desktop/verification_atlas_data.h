#pragma once
// The atlas check's side of the atlas data folder: the files and fields it
// reads, and the values it computes from them on its own to hold the page's
// legends, tables, maps and exports against.
//
//   const AtlasData data = read_atlas_data(folder);
//   const Feature& f120 = data.feature("F120_P");
//   const BroadExpectation want = expect_broad(data, f120);
//   check_broad_legend(want, legend_read_from_page);
//   check_broad_table(want, f120, read_csv(exported_csv_text));
//   check_broad_svg(want, f120, svg_texts, pending_element_text);
//
// Sites index the observation values by their position in sites.json (site
// "S49" at 48 in that data's order). A broad key is one of a site's groups,
// or "pending" (no value), "conflict" (a code the feature lists as a source
// exception for the site) or "unmapped" (a code of no group); each key is
// taken once per site. Every check throws CheckFailure naming the values
// compared; a data file that cannot be read or has the wrong shape throws
// AtlasDataError naming the file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop::atlas {

inline constexpr std::uintmax_t MAX_DATA_FILE_BYTES = 512ULL * 1024 * 1024;
inline constexpr std::string_view DATA_MISSING = "Local geolinguistics data directory is missing";
inline constexpr std::string_view PACKAGED_PROFILE = "interactive-data";
inline constexpr std::size_t PACKAGED_FILE_COUNT = 16;

inline constexpr std::string_view PENDING_MEANING = "原值待核";
inline constexpr std::string_view CONFLICT_MEANING = "原图对应待核";
inline constexpr std::string_view UNMAPPED_MEANING = "此记录的大类尚待对应";
inline constexpr std::string_view MEANING_SEPARATOR = "；";
inline constexpr std::string_view BROAD_LEVEL_TEXT = "大类";
inline constexpr std::string_view UNMAPPED_GROUP_TEXT = "尚未对应的大类";
inline constexpr std::string_view PLACE_NAME_LEAK = "Selected location label must follow the place-name switch";

// Exported table columns.
inline constexpr std::string_view COLUMN_SITE = "地点编号";
inline constexpr std::string_view COLUMN_CODE = "类别编码";
inline constexpr std::string_view COLUMN_MEANING = "具体含义";
inline constexpr std::string_view COLUMN_SOURCE = "原始值";
inline constexpr std::string_view COLUMN_LEVEL = "显示层级";
inline constexpr std::string_view COLUMN_PAGE = "原书PDF页";

// Web Mercator of the map checks.
inline constexpr double EARTH_RADIUS_M = 6378137.0;
inline constexpr double ZOOM0_RESOLUTION = 156543.03392804097;
inline constexpr double CITY_ZOOM = 6.0;
inline constexpr double DISTRICT_ZOOM = 8.0;
inline constexpr std::string_view DATAV_SOURCE_PREFIX = "datav-";

class AtlasDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A condition of the check that does not hold.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Group {
    std::string id;
    std::string label;
    std::vector<std::string> codes;
};

struct GroupReview {
    bool complete = false;
    std::optional<long long> verified_codes;
    std::optional<long long> verified_groups;
};

struct Feature {
    std::string id;
    std::string volume;  // "P", "L" or "S"
    std::string page;    // the source PDF page, as text
    std::vector<Group> groups;
    std::optional<GroupReview> review;
    // Site id -> the codes listed as source exceptions for it.
    std::map<std::string, std::vector<std::string>> exceptions;
};

struct Observation {
    std::vector<std::optional<std::string>> values;  // one per site
    // Site index -> the raw entry's `raw` as text, or nothing when the entry
    // exists without one.
    std::map<std::size_t, std::optional<std::string>> raw;
};

struct AtlasData {
    std::string profile;
    std::size_t manifest_files = 0;
    std::vector<Feature> features;  // catalogue order
    std::vector<std::string> sites;
    std::map<std::string, Observation> observations;

    // AtlasDataError when the catalogue has no such feature.
    const Feature& feature(std::string_view id) const;
    std::optional<std::size_t> site_index(std::string_view id) const;
    // The value of `feature` at `site`: nothing when absent or null.
    std::optional<std::string> value(std::string_view feature, std::size_t site) const;
};

// Reads data-manifest.json, catalog.json, sites.json and observations.json
// (each bounded by MAX_DATA_FILE_BYTES).
AtlasData read_atlas_data(const std::filesystem::path& folder);
// A packaged program's data: the interactive profile with exactly 16 files,
// no `book` entry and no ".jpg" file at any depth; CheckFailure otherwise.
void check_packaged_data(const std::filesystem::path& folder, const AtlasData& data);

// The features with groups, and how many of them each volume holds.
std::vector<const Feature*> readable_features(const AtlasData& data);
std::map<std::string, std::size_t> readable_per_volume(const AtlasData& data);
// CheckFailure unless the feature's review is complete with the given counts.
void check_group_review(const Feature& feature, std::optional<long long> verified_codes,
                        std::optional<long long> verified_groups);

// ---- broad classification ------------------------------------------------

struct ExpectedRow {
    std::string value;    // the shown value ("" when absent)
    std::string meaning;  // the keys' meanings joined by "；"
    std::string source;   // the raw cell, else the observation value, else ""
};

struct BroadExpectation {
    std::vector<std::string> order;             // site ids in sites.json order
    std::map<std::string, ExpectedRow> rows;    // site id -> row
    std::vector<std::pair<std::string, long long>> groups;  // label, site count (counted groups, catalogue order)
    long long pending_sites = 0;
};

// `sites`: nothing for every site; `overrides`: site id -> shown value.
BroadExpectation expect_broad(const AtlasData& data, const Feature& feature,
                              const std::optional<std::set<std::string>>& sites = std::nullopt,
                              const std::map<std::string, std::string>& overrides = {});

struct LegendEntry {
    std::string label;
    std::string title;
    long long count = 0;
};

// Whether `text` holds a word made of a capital letter and digits ("A1", "F120").
bool has_code_word(std::string_view text);
// The legend against the counted groups, as sorted (label, title, count).
void check_broad_legend(const BroadExpectation& expected, const std::vector<LegendEntry>& legend);

// ---- exported files ----------------------------------------------------

struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // CheckFailure when the header lacks the column.
    std::size_t column(std::string_view name) const;
};
// UTF-8 CSV (a leading byte-order mark dropped), quoted fields with "" as a
// quote, CRLF or LF rows; the first row is the header.
CsvTable read_csv(std::string_view text);

void check_broad_table(const BroadExpectation& expected, const Feature& feature, const CsvTable& table);

// The texts of an exported SVG: the full text of every text element and
// each one's own text before its first child element.
struct SvgTexts {
    std::vector<std::string> full;
    std::vector<std::string> direct;
};
// `pending_element`: the page's pending-records text (needed when sites are pending).
void check_broad_svg(const BroadExpectation& expected, const Feature& feature, const SvgTexts& texts,
                     const std::string& pending_element);

// Statistics of an SVG path's `d`.
struct PathStats {
    std::size_t subpaths = 0;  // "M"
    std::size_t vertices = 0;  // "M" and "L"
    bool closed = false;       // holds "Z"
    std::optional<std::array<double, 4>> bounds;  // min x, min y, max x, max y
};
PathStats path_stats(std::string_view d);

// ---- two sites -----------------------------------------------------------

struct PairCounts {
    long long same = 0;
    long long different = 0;
    long long missing = 0;
};
// Over every catalogue feature: missing when either value is null.
PairCounts compare_sites(const AtlasData& data, std::size_t a, std::size_t b);

// ---- regions and maps --------------------------------------------------

struct Region {
    std::string id;
    std::string source;
    std::array<double, 4> extent{};  // west, south, east, north
    nlohmann::json level;
    nlohmann::json parent;
};
std::vector<Region> read_map_index(const std::filesystem::path& folder);
// Whether any region comes from the DataV GeoAtlas source.
bool has_datav_regions(const std::vector<Region>& regions);

struct MapView {
    double longitude = 0;
    double latitude = 0;
    double zoom = 0;
};
std::array<double, 2> mercator(double longitude, double latitude);
double resolution(double zoom);
// Screen points of an extent's (west, south) and (east, north) corners in a
// map target of w x h pixels; CheckFailure when one lies outside it.
std::array<std::array<double, 2>, 2> extent_frame(const std::array<double, 4>& extent, const MapView& view, double w,
                                                  double h);
// "province" below zoom 6, "city" below 8, else "district".
std::string automatic_level(double zoom);
// A scale line's text ("10 km", "500 m") in metres; nothing for another shape.
std::optional<double> scale_metres(std::string_view text);

struct GeometryCounts {
    std::size_t lines = 0;     // LineString, MultiLineString
    std::size_t polygons = 0;  // Polygon, MultiPolygon
};
// A geometry with collections flattened into their members.
GeometryCounts flatten(const nlohmann::json& geometry);
// The features of maps/world.json, territory.json and province.json whose
// boundaryType is not "省界", flattened.
GeometryCounts boundary_geometries(const std::filesystem::path& folder);

// A bounded JSON read of one data file; AtlasDataError naming it.
nlohmann::json read_data_json(const std::filesystem::path& path);

}  // namespace zav_desktop::atlas
