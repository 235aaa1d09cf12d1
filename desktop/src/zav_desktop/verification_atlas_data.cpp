#include "zav_desktop/verification_atlas_data.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <regex>
#include <tuple>

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::atlas {

namespace {

[[noreturn]] void fail(const std::string& text) { throw CheckFailure(text); }

// A JSON scalar as the page shows it: a text as it is, anything else in
// its JSON form.
std::string as_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string string_field(const json& object, const char* name, const std::string& file) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) throw AtlasDataError(file + ": an entry has no text `" + name + "`");
    return it->get<std::string>();
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Feature read_feature(const json& entry, const std::string& file) {
    if (!entry.is_object()) throw AtlasDataError(file + ": a feature is not an object");
    Feature feature;
    feature.id = string_field(entry, "id", file);
    feature.volume = entry.contains("volume") ? as_text(entry["volume"]) : std::string();
    feature.page = entry.contains("page") && !entry["page"].is_null() ? as_text(entry["page"]) : std::string();
    if (const auto groups = entry.find("groups"); groups != entry.end() && !groups->is_null()) {
        if (!groups->is_array()) throw AtlasDataError(file + ": groups of " + feature.id + " are not a list");
        for (const json& g : *groups) {
            if (!g.is_object()) throw AtlasDataError(file + ": a group of " + feature.id + " is not an object");
            Group group{as_text(g.value("id", json(""))), as_text(g.value("label", json(""))), {}};
            for (const json& code : g.value("codes", json::array())) group.codes.push_back(as_text(code));
            feature.groups.push_back(std::move(group));
        }
    }
    if (const auto review = entry.find("groupReview"); review != entry.end() && review->is_object()) {
        GroupReview r;
        r.complete = review->value("complete", false) == true;
        if (const auto c = review->find("verifiedCodes"); c != review->end() && c->is_number_integer()) r.verified_codes = c->get<long long>();
        if (const auto g = review->find("verifiedGroups"); g != review->end() && g->is_number_integer()) r.verified_groups = g->get<long long>();
        feature.review = r;
    }
    if (const auto exceptions = entry.find("groupExceptions"); exceptions != entry.end() && exceptions->is_object()) {
        for (const auto& [site, listed] : exceptions->items()) {
            std::vector<std::string>& codes = feature.exceptions[site];
            const json items = listed.is_array() ? listed : json::array({listed});
            for (const json& item : items) {
                if (item.is_object() && item.contains("code")) codes.push_back(as_text(item["code"]));
            }
        }
    }
    return feature;
}

Observation read_observation(const json& entry, std::size_t sites, const std::string& id, const std::string& file) {
    if (!entry.is_object()) throw AtlasDataError(file + ": " + id + " is not an object");
    Observation observation;
    const json values = entry.value("values", json::array());
    if (!values.is_array()) throw AtlasDataError(file + ": values of " + id + " are not a list");
    for (const json& value : values) {
        if (value.is_null()) observation.values.emplace_back();
        else observation.values.emplace_back(as_text(value));
    }
    if (const auto raw = entry.find("raw"); raw != entry.end() && raw->is_object()) {
        for (const auto& [key, cell] : raw->items()) {
            if (key.empty() || !std::all_of(key.begin(), key.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
                throw AtlasDataError(file + ": raw entry '" + key + "' of " + id + " is not a site index");
            const std::size_t index = std::stoull(key);
            if (index >= sites) throw AtlasDataError(file + ": raw entry " + key + " of " + id + " lies past the sites");
            if (cell.is_object() && cell.contains("raw")) observation.raw[index] = as_text(cell["raw"]);
            else observation.raw[index] = std::nullopt;
        }
    }
    return observation;
}

}  // namespace

json read_data_json(const fs::path& path) {
    const std::string name = path.filename().string();
    std::error_code error;
    if (!fs::is_regular_file(path, error)) throw AtlasDataError(name + " is missing from the atlas data folder");
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > MAX_DATA_FILE_BYTES) throw AtlasDataError(name + " is larger than the check reads");
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) throw AtlasDataError(name + " cannot be read");
    try {
        return json::parse(text);
    } catch (const json::exception& bad) {
        throw AtlasDataError(name + " is not JSON: " + bad.what());
    }
}

const Feature& AtlasData::feature(std::string_view id) const {
    for (const Feature& f : features) {
        if (f.id == id) return f;
    }
    throw AtlasDataError("catalog.json has no feature " + std::string(id));
}

std::optional<std::size_t> AtlasData::site_index(std::string_view id) const {
    const auto it = std::find(sites.begin(), sites.end(), id);
    if (it == sites.end()) return std::nullopt;
    return static_cast<std::size_t>(it - sites.begin());
}

std::optional<std::string> AtlasData::value(std::string_view feature, std::size_t site) const {
    const auto it = observations.find(std::string(feature));
    if (it == observations.end() || site >= it->second.values.size()) return std::nullopt;
    return it->second.values[site];
}

AtlasData read_atlas_data(const fs::path& folder) {
    AtlasData data;
    const json manifest = read_data_json(folder / "data-manifest.json");
    if (!manifest.is_object()) throw AtlasDataError("data-manifest.json is not an object");
    if (manifest.contains("profile") && manifest["profile"].is_string()) data.profile = manifest["profile"];
    if (manifest.contains("files")) {
        if (!manifest["files"].is_array()) throw AtlasDataError("data-manifest.json: files is not a list");
        data.manifest_files = manifest["files"].size();
    }
    const json sites = read_data_json(folder / "sites.json");
    if (!sites.is_array()) throw AtlasDataError("sites.json is not a list");
    for (const json& site : sites) {
        if (!site.is_object()) throw AtlasDataError("sites.json: a site is not an object");
        data.sites.push_back(string_field(site, "id", "sites.json"));
    }
    const json catalog = read_data_json(folder / "catalog.json");
    if (!catalog.is_object() || !catalog.contains("features") || !catalog["features"].is_array())
        throw AtlasDataError("catalog.json has no list of features");
    for (const json& entry : catalog["features"]) data.features.push_back(read_feature(entry, "catalog.json"));
    const json observations = read_data_json(folder / "observations.json");
    if (!observations.is_object()) throw AtlasDataError("observations.json is not an object");
    for (const auto& [id, entry] : observations.items()) {
        data.observations.emplace(id, read_observation(entry, data.sites.size(), id, "observations.json"));
    }
    return data;
}

void check_packaged_data(const fs::path& folder, const AtlasData& data) {
    if (data.profile != PACKAGED_PROFILE)
        fail("Packaged atlas data has profile '" + data.profile + "', not '" + std::string(PACKAGED_PROFILE) + "'");
    if (data.manifest_files != PACKAGED_FILE_COUNT)
        fail("Packaged atlas data lists " + std::to_string(data.manifest_files) + " files, not " +
             std::to_string(PACKAGED_FILE_COUNT));
    if (fs::exists(fs::symlink_status(folder / "book"))) fail("Packaged atlas data holds a book entry");
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string extension = it->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
        if (extension == ".jpg" && !it->is_directory()) fail("Packaged atlas data holds a scanned image: " + it->path().string());
    }
}

std::vector<const Feature*> readable_features(const AtlasData& data) {
    std::vector<const Feature*> readable;
    for (const Feature& f : data.features) {
        if (!f.groups.empty()) readable.push_back(&f);
    }
    return readable;
}

std::map<std::string, std::size_t> readable_per_volume(const AtlasData& data) {
    std::map<std::string, std::size_t> counts;
    for (const Feature* f : readable_features(data)) ++counts[f->volume];
    return counts;
}

void check_group_review(const Feature& feature, std::optional<long long> verified_codes,
                        std::optional<long long> verified_groups) {
    const auto shown = [](const std::optional<long long>& n) { return n ? std::to_string(*n) : std::string("none"); };
    if (!feature.review || !feature.review->complete) fail("The group review of " + feature.id + " is not complete");
    if (verified_codes && feature.review->verified_codes != verified_codes)
        fail("The group review of " + feature.id + " verifies " + shown(feature.review->verified_codes) + " codes, not " +
             shown(verified_codes));
    if (verified_groups && feature.review->verified_groups != verified_groups)
        fail("The group review of " + feature.id + " verifies " + shown(feature.review->verified_groups) + " groups, not " +
             shown(verified_groups));
}

BroadExpectation expect_broad(const AtlasData& data, const Feature& feature, const std::optional<std::set<std::string>>& sites,
                              const std::map<std::string, std::string>& overrides) {
    // Keys: the group's position, or one of these for the other kinds.
    constexpr long PENDING = -1;
    constexpr long CONFLICT = -2;
    constexpr long UNMAPPED = -3;
    std::map<std::string, long> group_of;
    for (std::size_t g = 0; g < feature.groups.size(); ++g) {
        for (const std::string& code : feature.groups[g].codes) group_of.emplace(code, static_cast<long>(g));
    }
    const auto observation = data.observations.find(feature.id);
    std::vector<long long> counts(feature.groups.size(), 0);
    BroadExpectation expected;
    for (std::size_t i = 0; i < data.sites.size(); ++i) {
        const std::string& site = data.sites[i];
        if (sites && !sites->contains(site)) continue;
        std::optional<std::string> stored = data.value(feature.id, i);
        std::optional<std::string> value = stored;
        if (const auto o = overrides.find(site); o != overrides.end()) value = o->second;
        std::vector<long> keys;
        const auto take = [&keys](long key) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        };
        if (!value || blank(*value)) {
            take(PENDING);
        } else {
            const auto listed = feature.exceptions.find(site);
            for (const std::string& code : split(*value, '#')) {
                if (listed != feature.exceptions.end() &&
                    std::find(listed->second.begin(), listed->second.end(), code) != listed->second.end()) {
                    take(CONFLICT);
                } else if (const auto g = group_of.find(code); g != group_of.end()) {
                    take(g->second);
                } else {
                    take(UNMAPPED);
                }
            }
        }
        std::string meaning;
        bool pending = false;
        for (const long key : keys) {
            if (!meaning.empty()) meaning += MEANING_SEPARATOR;
            if (key >= 0) {
                ++counts[static_cast<std::size_t>(key)];
                meaning += feature.groups[static_cast<std::size_t>(key)].label;
                continue;
            }
            pending = true;
            meaning += key == PENDING ? PENDING_MEANING : key == CONFLICT ? CONFLICT_MEANING : UNMAPPED_MEANING;
        }
        if (pending) ++expected.pending_sites;
        // The source column: the raw cell, else the stored (never the
        // overriding) value.
        std::optional<std::string> raw;
        if (observation != data.observations.end()) {
            if (const auto r = observation->second.raw.find(i); r != observation->second.raw.end()) raw = r->second;
        }
        const std::string source = raw ? *raw : stored.value_or("");
        expected.order.push_back(site);
        expected.rows[site] = {value.value_or(""), meaning, source};
    }
    for (std::size_t g = 0; g < feature.groups.size(); ++g) {
        if (counts[g] > 0) expected.groups.emplace_back(feature.groups[g].label, counts[g]);
    }
    return expected;
}

bool has_code_word(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 'A' || c > 'Z') continue;
        if (i > 0 && ascii_alnum(static_cast<unsigned char>(text[i - 1]))) continue;
        std::size_t j = i + 1;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j == i + 1) continue;
        if (j == text.size() || !ascii_alnum(static_cast<unsigned char>(text[j]))) return true;
    }
    return false;
}

void check_broad_legend(const BroadExpectation& expected, const std::vector<LegendEntry>& legend) {
    using Row = std::tuple<std::string, std::string, long long>;
    std::vector<Row> want;
    std::vector<Row> seen;
    for (const auto& [label, count] : expected.groups) want.emplace_back(label, label, count);
    for (const LegendEntry& e : legend) {
        if (has_code_word(e.label) || has_code_word(e.title))
            fail("Broad legend shows a category code: " + e.label + " / " + e.title);
        seen.emplace_back(e.label, e.title, e.count);
    }
    std::sort(want.begin(), want.end());
    std::sort(seen.begin(), seen.end());
    if (want != seen) {
        const auto shown = [](const std::vector<Row>& rows) {
            json list = json::array();
            for (const auto& [l, t, n] : rows) list.push_back({l, t, n});
            return list.dump();
        };
        fail("Broad legend " + shown(seen) + " differs from the data's groups " + shown(want));
    }
}

std::size_t CsvTable::column(std::string_view name) const {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) fail("Exported table has no column " + std::string(name));
    return static_cast<std::size_t>(it - header.begin());
}

CsvTable read_csv(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool any = false;  // the current row has begun
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (any || !field.empty()) {
                row.push_back(std::move(field));
                rows.push_back(std::move(row));
            }
            field.clear();
            row.clear();
            any = false;
        } else {
            field += c;
            any = true;
        }
    }
    if (quoted) fail("Exported table ends inside a quoted field");
    if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    CsvTable table;
    if (rows.empty()) fail("Exported table is empty");
    table.header = std::move(rows.front());
    table.rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
    return table;
}

void check_broad_table(const BroadExpectation& expected, const Feature& feature, const CsvTable& table) {
    const std::size_t site = table.column(COLUMN_SITE);
    const std::size_t code = table.column(COLUMN_CODE);
    const std::size_t meaning = table.column(COLUMN_MEANING);
    const std::size_t source = table.column(COLUMN_SOURCE);
    const std::size_t level = table.column(COLUMN_LEVEL);
    const std::size_t page = table.column(COLUMN_PAGE);
    if (table.rows.size() != expected.rows.size())
        fail("Exported table of " + feature.id + " has " + std::to_string(table.rows.size()) + " rows, not " +
             std::to_string(expected.rows.size()));
    std::set<std::string> seen;
    for (const auto& row : table.rows) {
        if (row.size() != table.header.size()) fail("Exported table row has " + std::to_string(row.size()) + " cells");
        const std::string& id = row[site];
        if (!seen.insert(id).second) fail("Exported table repeats site " + id);
        const auto want = expected.rows.find(id);
        if (want == expected.rows.end()) fail("Exported table has site " + id + ", which the data does not expect");
        const json got = {row[code], row[meaning], row[source]};
        const json wanted = {want->second.value, want->second.meaning, want->second.source};
        if (got != wanted) fail("Exported row of " + id + " is " + got.dump() + ", not " + wanted.dump());
        if (row[level] != BROAD_LEVEL_TEXT) fail("Exported row of " + id + " has level " + row[level]);
        if (row[page] != feature.page) fail("Exported row of " + id + " has PDF page " + row[page] + ", not " + feature.page);
    }
}

void check_broad_svg(const BroadExpectation& expected, const Feature& feature, const SvgTexts& texts,
                     const std::string& pending_element) {
    std::string full;
    for (const std::string& t : texts.full) full += t + "\n";
    const auto need = [&](const std::string& part) {
        if (!contains(full, part)) fail("Exported SVG of " + feature.id + " lacks '" + part + "'");
    };
    need("大类分布");
    need("PDF 第 " + feature.page + " 页");
    if (std::find(texts.direct.begin(), texts.direct.end(), "北京") != texts.direct.end()) fail(std::string(PLACE_NAME_LEAK));
    if (has_code_word(full)) fail("Exported SVG of " + feature.id + " shows a category code");
    for (std::size_t at = full.find("（大类 "); at != std::string::npos; at = full.find("（大类 ", at + 1)) {
        const std::size_t next = at + std::string_view("（大类 ").size();
        if (next < full.size() && full[next] >= 'A' && full[next] <= 'Z')
            fail("Exported SVG of " + feature.id + " names a group by its letter");
    }
    for (const auto& [label, count] : expected.groups) need(label + " · " + std::to_string(count) + " 个地点");
    if (contains(full, std::string(UNMAPPED_GROUP_TEXT))) fail("Exported SVG of " + feature.id + " shows an unmapped group");
    if (expected.pending_sites > 0) {
        const std::string n = std::to_string(expected.pending_sites);
        need(n + " 个地点含待核记录");
        if (!contains(pending_element, n + " 个地点"))
            fail("The page's pending records read '" + pending_element + "', not " + n + " 个地点");
    }
}

PathStats path_stats(std::string_view d) {
    PathStats stats;
    std::vector<double> numbers;
    const std::string text(d);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == 'M') ++stats.subpaths, ++stats.vertices;
        if (c == 'L') ++stats.vertices;
        if (c == 'Z') stats.closed = true;
        const bool starts = (c >= '0' && c <= '9') || ((c == '-' || c == '+' || c == '.') && i + 1 < text.size() &&
                                                       ((text[i + 1] >= '0' && text[i + 1] <= '9') || text[i + 1] == '.'));
        if (starts) {
            char* end = nullptr;
            const double value = std::strtod(text.c_str() + i, &end);
            const auto used = static_cast<std::size_t>(end - (text.c_str() + i));
            if (used > 0) {
                numbers.push_back(value);
                i += used;
                continue;
            }
        }
        ++i;
    }
    if (numbers.size() >= 2) {
        std::array<double, 4> b{numbers[0], numbers[1], numbers[0], numbers[1]};
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            const std::size_t axis = k % 2;
            b[axis] = std::min(b[axis], numbers[k]);
            b[axis + 2] = std::max(b[axis + 2], numbers[k]);
        }
        stats.bounds = b;
    }
    return stats;
}

PairCounts compare_sites(const AtlasData& data, std::size_t a, std::size_t b) {
    PairCounts counts;
    for (const Feature& f : data.features) {
        const auto x = data.value(f.id, a);
        const auto y = data.value(f.id, b);
        if (!x || !y) ++counts.missing;
        else if (*x == *y) ++counts.same;
        else ++counts.different;
    }
    return counts;
}

std::vector<Region> read_map_index(const fs::path& folder) {
    const json index = read_data_json(folder / "map-index.json");
    if (!index.is_array()) throw AtlasDataError("map-index.json is not a list");
    std::vector<Region> regions;
    for (const json& entry : index) {
        if (!entry.is_object()) throw AtlasDataError("map-index.json: a region is not an object");
        Region region;
        region.id = string_field(entry, "id", "map-index.json");
        if (entry.contains("source") && entry["source"].is_string()) region.source = entry["source"];
        const json extent = entry.value("extent", json());
        if (!extent.is_array() || extent.size() != 4 ||
            !std::all_of(extent.begin(), extent.end(), [](const json& v) { return v.is_number(); }))
            throw AtlasDataError("map-index.json: " + region.id + " has no extent of four numbers");
        for (std::size_t k = 0; k < 4; ++k) region.extent[k] = extent[k].get<double>();
        region.level = entry.value("level", json());
        region.parent = entry.value("parent", json());
        regions.push_back(std::move(region));
    }
    return regions;
}

bool has_datav_regions(const std::vector<Region>& regions) {
    return std::any_of(regions.begin(), regions.end(), [](const Region& r) { return r.source.starts_with(DATAV_SOURCE_PREFIX); });
}

std::array<double, 2> mercator(double longitude, double latitude) {
    return {EARTH_RADIUS_M * longitude * std::numbers::pi / 180.0,
            EARTH_RADIUS_M * std::log(std::tan(std::numbers::pi / 4.0 + latitude * std::numbers::pi / 360.0))};
}

double resolution(double zoom) { return ZOOM0_RESOLUTION / std::pow(2.0, zoom); }

std::array<std::array<double, 2>, 2> extent_frame(const std::array<double, 4>& extent, const MapView& view, double w,
                                                  double h) {
    const auto centre = mercator(view.longitude, view.latitude);
    const double res = resolution(view.zoom);
    std::array<std::array<double, 2>, 2> corners{};
    const std::array<std::array<double, 2>, 2> lonlat{{{extent[0], extent[1]}, {extent[2], extent[3]}}};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto p = mercator(lonlat[k][0], lonlat[k][1]);
        corners[k] = {(p[0] - centre[0]) / res + w / 2.0, (centre[1] - p[1]) / res + h / 2.0};
        if (!(corners[k][0] >= 0 && corners[k][0] <= w && corners[k][1] >= 0 && corners[k][1] <= h)) {
            fail("Extent " + json(extent).dump() + " leaves the map: view " +
                 json({view.longitude, view.latitude, view.zoom}).dump() + ", size " + json({w, h}).dump() + ", point " +
                 json(corners[k]).dump());
        }
    }
    return corners;
}

std::string automatic_level(double zoom) {
    if (zoom < CITY_ZOOM) return "province";
    if (zoom < DISTRICT_ZOOM) return "city";
    return "district";
}

std::optional<double> scale_metres(std::string_view text) {
    static const std::regex shape(R"(^\s*([0-9]+(?:\.[0-9]+)?)\s*(km|m)\s*$)");
    std::cmatch match;
    if (!std::regex_match(text.begin(), text.end(), match, shape)) return std::nullopt;
    const double number = std::strtod(match[1].str().c_str(), nullptr);
    return match[2] == "km" ? number * 1000.0 : number;
}

GeometryCounts flatten(const json& geometry) {
    GeometryCounts counts;
    if (!geometry.is_object()) return counts;
    const std::string type = geometry.value("type", "");
    if (type == "GeometryCollection") {
        for (const json& member : geometry.value("geometries", json::array())) {
            const GeometryCounts inner = flatten(member);
            counts.lines += inner.lines;
            counts.polygons += inner.polygons;
        }
    } else if (type == "LineString" || type == "MultiLineString") {
        counts.lines = 1;
    } else if (type == "Polygon" || type == "MultiPolygon") {
        counts.polygons = 1;
    }
    return counts;
}

GeometryCounts boundary_geometries(const fs::path& folder) {
    GeometryCounts counts;
    for (const char* layer : {"world.json", "territory.json", "province.json"}) {
        const json collection = read_data_json(folder / "maps" / layer);
        for (const json& feature : collection.value("features", json::array())) {
            const json properties = feature.value("properties", json::object());
            if (properties.is_object() && properties.value("boundaryType", json()) == "省界") continue;
            const GeometryCounts inner = flatten(feature.value("geometry", json()));
            counts.lines += inner.lines;
            counts.polygons += inner.polygons;
        }
    }
    return counts;
}

}  // namespace zav_desktop::atlas
