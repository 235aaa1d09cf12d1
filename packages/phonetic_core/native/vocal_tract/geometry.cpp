// The program's own tract-geometry library behind the geometry half of
// vt_native_abi.h: the midsagittal model of the current pose, its
// contours, extruded meshes, sampled sections with cross-section profiles,
// the acoustic tube and its transfer function. One state per image.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "phonetic_core/vocal_tract/midsagittal.h"
#include "phonetic_core/vocal_tract/tube.h"
#include "phonetic_core/vocal_tract/vt_native_abi.h"
#include "speaker_loading.h"

namespace {

using namespace phonetic_core::vocal_tract;

constexpr int GEOMETRY_REVISION = 21;
// Used for a newly opened model and reported by p4_section_count while no model is open.
constexpr int DEFAULT_SECTIONS = 65;
// Equals the largest entry of SECTION_CHOICES, so buffers sized from it fit every allowed count;
// p0_sections then needs 5 * 257 = 1285 doubles for the centre line.
constexpr int SECTION_CAPACITY = 257;
// The only counts p5_sections accepts. All are above 1, which keeps the division by section_count
// - 1 in rebuild() valid.
constexpr int SECTION_CHOICES[] = {33, 65, 129, 257};
// Points of each part's contour and lateral ribs of its mesh.
constexpr int CONTOUR_POINTS[VT_GEOMETRY_PARTS] = {64, 48, 12, 12, 16, 16, 64, 12, 12};
constexpr int MESH_RIBS = 5;
// Half the lateral extent of each part's mesh, in the same part order as CONTOUR_POINTS; p0_mesh
// multiplies it by the speaker's scale.
constexpr double HALF_WIDTH_CM[VT_GEOMETRY_PARTS] = {2.2, 2.0, 1.8, 1.6, 2.0, 2.0, 1.8, 0.5, 0.9};
constexpr double PROFILE_WIDTH_CM = 7.0;
constexpr double NASAL_LENGTH_RATIO_OF_TRACT = 0.66;
constexpr double LIP_WIDTH_MIN = 0.55, LIP_WIDTH_MAX = 1.6;

// Returned by the functions that report a status. Functions that return a count use -1 for failure
// instead, so the two conventions must not be mixed up by callers.
enum Status : int { OK = 0, NOT_OPEN = 1, BAD_ARGUMENT = 2, BAD_SPEAKER_FILE = 5 };

// One sample along the airway. rebuild() uses the type twice: for the raw grid lines plus the
// lips, and for the evenly spaced sections it interpolates from them.
struct Section {
    Point2 at;       // centre-line point
    Point2 normal;   // across the airway, towards the outer wall
    double s = 0.0;  // position along the centre line (cm)
    double distance = 0.0;
    double area = 0.0;
};

// The inputs are speaker, section_count, manual_root, settings and params; picture, contours and
// sections are derived from them by rebuild(). A changed input shows in the derived fields only
// after the next rebuild.
struct Geometry {
    Speaker speaker;
    int section_count = DEFAULT_SECTIONS;
    bool manual_root = false;
    // Lip width, larynx height and the lip and tongue offsets stay here across pose updates until
    // a new model is opened.
    GeometrySettings settings;
    TractVector params{};
    MidsagittalGeometry picture;
    std::array<std::vector<Point2>, VT_GEOMETRY_PARTS> contours;
    std::vector<Section> sections;
};

// Null means no model is open; each function that reads the model checks this first.
std::unique_ptr<Geometry> state;

// Redistributes a polyline into n points at equal arc-length steps, keeping both ends. The line
// must have at least two points, because the walk starts on the segment between points 0 and 1.
std::vector<Point2> resampled(const std::vector<Point2>& line, int n) {
    std::vector<double> at(line.size(), 0.0);
    for (std::size_t i = 1; i < line.size(); ++i)
        at[i] = at[i - 1] + std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
    std::vector<Point2> out(static_cast<std::size_t>(n));
    const double total = at.back();
    std::size_t k = 1;
    for (int i = 0; i < n; ++i) {
        // With a total length of 6 and n = 4 the targets are 0, 2, 4 and 6. They never decrease,
        // so k only moves forward and the line is walked once.
        const double s = n == 1 ? 0.0 : total * i / (n - 1);
        while (k + 1 < line.size() && at[k] < s) ++k;
        const double span = at[k] - at[k - 1];
        // Repeated points give a zero-length span; t = 0 then takes the earlier point instead of
        // dividing by zero.
        const double t = span > 0.0 ? std::clamp((s - at[k - 1]) / span, 0.0, 1.0) : 0.0;
        out[i] = {line[k - 1].x + t * (line[k].x - line[k - 1].x), line[k - 1].y + t * (line[k].y - line[k - 1].y)};
    }
    return out;
}

// The arguments w and h are half extents: 0.25 and 0.5 give a box 0.5 wide and 1.0 high. The first
// corner is repeated at the end so that resampling also covers the closing edge.
std::vector<Point2> box(Point2 c, double w, double h) {
    return {{c.x - w, c.y - h}, {c.x + w, c.y - h}, {c.x + w, c.y + h}, {c.x - w, c.y + h}, {c.x - w, c.y - h}};
}

// Turns a requested pose into the one the model uses. Unless the root is set manually, the
// requested root position is kept only as far as the limits derived from the tongue body and the
// back wall allow.
TractVector limited(const TractVector& raw, const Speaker& sp, bool manual_root) {
    TractVector v = clamped(raw);
    if (!manual_root) {
        // The root follows the tongue body: behind and below it, in front
        // of the posterior pharynx wall.
        const double slope = std::cos(sp.rotation_angle_deg * 3.14159265358979323846 / 180.0) /
                             std::sin(sp.rotation_angle_deg * 3.14159265358979323846 / 180.0);
        // The slope is horizontal change per unit of height, so this is the x of the line through
        // the fulcrum at the root's height.
        const double back = sp.fulcrum_x + (v[TRY] - sp.fulcrum_y) * slope;
        v[TRY] = std::clamp(v[TRY], v[HY] + 0.5, v[TCY] - 0.5 * sp.radius_y);
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // requires. With back = 1.0, TCX = 1.2 and radius_x = 2.0, the upper bound would be 0.6,
        // so both bounds become 1.35 and the root lands there.
        v[TRX] = std::clamp(v[TRX], back + 0.35, std::max(back + 0.35, v[TCX] - 0.3 * sp.radius_x));
        // Both root coordinates may have changed since the first call, so the vector goes through
        // clamped() again.
        v = clamped(v);
    }
    return v;
}

// Recomputes everything derived from the current inputs: first the midsagittal picture, then the
// part contours and the sections, which both read it. The state must exist.
void rebuild() {
    Geometry& g = *state;
    g.picture = build_geometry(g.params, g.speaker, g.settings);
    const MidsagittalGeometry& p = g.picture;
    const auto& inner = p.inner_contour;
    // Inner contour: 3 larynx and hyoid points, the root, 41 arc points,
    // blade, tip, floor, incisor.
    std::vector<Point2> tongue(inner.begin() + 3, inner.end() - 2);
    // The first four points end with the root, where the tongue outline begins, so the two parts
    // meet there. The floor and incisor are then appended, skipping the arc, blade and tip.
    std::vector<Point2> lower_cover(inner.begin(), inner.begin() + 4);
    lower_cover.insert(lower_cover.end(), inner.end() - 2, inner.end());
    const Point2 upper_incisor = p.outer_contour.back();
    const Point2 lower_incisor = inner.back();
    // The tenth point from the end of the outer contour. This index, like the offsets into the
    // inner contour, depends on the point order build_geometry produces.
    const Point2 velum = p.outer_contour[p.outer_contour.size() - 10];
    std::array<std::vector<Point2>, VT_GEOMETRY_PARTS> raw = {
        p.outer_contour,
        lower_cover,
        box({upper_incisor.x - 0.2, upper_incisor.y + 0.5}, 0.25, 0.5),
        box({lower_incisor.x - 0.2, lower_incisor.y - 0.5}, 0.25, 0.5),
        {p.upper_lip.front(), p.upper_lip.back(), {p.upper_lip.back().x, p.upper_lip.back().y + 0.8},
         {p.upper_lip.front().x, p.upper_lip.front().y + 1.0}},
        {p.lower_lip.front(), p.lower_lip.back(), {p.lower_lip.back().x, p.lower_lip.back().y - 0.8},
         {p.lower_lip.front().x, p.lower_lip.front().y - 1.0}},
        tongue,
        box({velum.x + 0.2, velum.y - 0.3}, 0.2, 0.3),
        {inner[2], {inner[2].x - 0.3, inner[2].y + 1.2}, {inner[2].x - 0.6, inner[2].y + 1.8}},
    };
    // The order of raw must match CONTOUR_POINTS and HALF_WIDTH_CM, since all three are indexed by
    // the same part number.
    for (int part = 0; part < VT_GEOMETRY_PARTS; ++part) g.contours[part] = resampled(raw[part], CONTOUR_POINTS[part]);

    // Sections: the grid lines' midpoints resampled along the centre line.
    const auto& grid = p.grid;
    std::vector<Section> lines;
    for (const GridLine& l : grid) {
        Section s;
        s.at = {(l.outer.x + l.inner.x) / 2.0, (l.outer.y + l.inner.y) / 2.0};
        const double dx = l.outer.x - l.inner.x, dy = l.outer.y - l.inner.y, n = std::hypot(dx, dy);
        // The unit vector from inner to outer wall. Where the walls touch there is no direction to
        // normalise, so straight up is used.
        s.normal = n > 0.0 ? Point2{dx / n, dy / n} : Point2{0.0, 1.0};
        s.distance = l.distance_cm;
        s.area = l.area_cm2;
        lines.push_back(s);
    }
    // The lip opening is added as a last line, so the centre line runs past the grid to the lips.
    // It also ensures a second entry when the grid has just one line.
    Section lips;
    lips.at = {(p.upper_lip.back().x + p.lower_lip.back().x) / 2.0, (p.upper_lip.back().y + p.lower_lip.back().y) / 2.0};
    lips.normal = {0.0, 1.0};
    lips.distance = std::fabs(p.upper_lip.back().y - p.lower_lip.back().y);
    lips.area = p.lip_area_cm2;
    lines.push_back(lips);
    for (std::size_t i = 1; i < lines.size(); ++i)
        lines[i].s = lines[i - 1].s + std::hypot(lines[i].at.x - lines[i - 1].at.x, lines[i].at.y - lines[i - 1].at.y);
    const double total = lines.back().s;
    g.sections.assign(static_cast<std::size_t>(g.section_count), Section{});
    std::size_t k = 1;
    for (int i = 0; i < g.section_count; ++i) {
        // Both ends are included: 65 sections on a 16 cm centre line lie 0.25 cm apart.
        const double s = total * i / (g.section_count - 1);
        while (k + 1 < lines.size() && lines[k].s < s) ++k;
        const Section& a = lines[k - 1];
        const Section& b = lines[k];
        const double span = b.s - a.s;
        const double t = span > 0.0 ? std::clamp((s - a.s) / span, 0.0, 1.0) : 0.0;
        Section& o = g.sections[static_cast<std::size_t>(i)];
        o.at = {a.at.x + t * (b.at.x - a.at.x), a.at.y + t * (b.at.y - a.at.y)};
        // The nearer line's normal is taken whole, because a blend of two unit vectors would
        // generally be shorter than one. Position, distance and area are interpolated.
        o.normal = t < 0.5 ? a.normal : b.normal;
        o.s = s;
        o.distance = a.distance + t * (b.distance - a.distance);
        o.area = a.area + t * (b.area - a.area);
    }
}

// Cross-section of a section as 96 points across 7 cm: an ellipse of the
// sagittal distance whose area is the section's (a rounded rectangle when
// the ellipse would be wider than the profile).
void profile(const Section& s, double* upper, double* lower) {
    const double d = s.distance;
    // An ellipse with axes d and w has area pi * d * w / 4, solved here for w. For d = 1 and an
    // area of 3.14, w is about 4. A closed section gets w = 0 and a flat profile.
    const double w = d > 1e-9 ? std::min(PROFILE_WIDTH_CM, 4.0 * s.area / (3.14159265358979323846 * d)) : 0.0;
    for (int j = 0; j < VT_PROFILE_POINTS; ++j) {
        const double z = -PROFILE_WIDTH_CM / 2.0 + PROFILE_WIDTH_CM * j / (VT_PROFILE_POINTS - 1);
        double gap = 0.0;
        // The strict comparison keeps the value under the root positive. With d = 1 and w = 4, z =
        // 1 gives a gap of about 0.87, split evenly above and below zero.
        if (w > 0.0 && std::fabs(z) < w / 2.0) gap = d * std::sqrt(1.0 - (2.0 * z / w) * (2.0 * z / w));
        upper[j] = gap / 2.0;
        lower[j] = -gap / 2.0;
    }
}

}  // namespace

extern "C" {

// Loads a speaker and starts from the shape "a" with default settings. Any earlier model is lost,
// both on success and when loading or building throws; a null path leaves it untouched.
int p0_open(const char* speaker_file) {
    if (!speaker_file) return BAD_ARGUMENT;
    try {
        auto g = std::make_unique<Geometry>();
        g->speaker = zav_native::load_speaker(speaker_file);
        g->params = named_shape("a");
        // Must come before rebuild(), which works on the global state.
        state = std::move(g);
        rebuild();
        return OK;
    } catch (const std::exception&) {
        state.reset();
        return BAD_SPEAKER_FILE;
    }
}

void p0_close(void) { state.reset(); }

// Sets the pose and lip width, then rebuilds. All input is checked before anything is stored, so a
// rejected call leaves the model as it was. The values written to limited_out, which may be null,
// can differ from those requested.
int p2_update(double* tract_params, double lip_width, double* limited_out) {
    if (!state) return NOT_OPEN;
    if (!tract_params || !std::isfinite(lip_width) || lip_width < LIP_WIDTH_MIN || lip_width > LIP_WIDTH_MAX)
        return BAD_ARGUMENT;
    // Working on a copy lets limited_out point to the same array as tract_params.
    TractVector v{};
    for (int i = 0; i < TRACT_PARAMETER_COUNT; ++i) {
        if (!std::isfinite(tract_params[i])) return BAD_ARGUMENT;
        v[i] = tract_params[i];
    }
    state->params = limited(v, state->speaker, state->manual_root);
    state->settings.lip_width = lip_width;
    rebuild();
    if (limited_out) std::copy(state->params.begin(), state->params.end(), limited_out);
    return OK;
}

// Keeps the current lip width. The 1.0 is only a placeholder when no model is open, as p2_update
// then returns NOT_OPEN before looking at it.
int p0_update(double* tract_params, double* limited_out) {
    return p2_update(tract_params, state ? state->settings.lip_width : 1.0, limited_out);
}

int p3_profile(int section, double* upper, double* lower) {
    if (!state) return -1;
    if (section < 0 || section >= state->section_count || !upper || !lower) return -1;
    profile(state->sections[static_cast<std::size_t>(section)], upper, lower);
    return VT_PROFILE_POINTS;
}

// Every failure of p3_profile becomes BAD_ARGUMENT, including the case where no model is open.
int p0_profile(int section, double* upper, double* lower) { return p3_profile(section, upper, lower) < 0 ? BAD_ARGUMENT : OK; }

// Extrudes a part's contour sideways into a grid of ribs. The counts are filled in first, so a
// call with null vertices and triangles serves to learn the buffer sizes. Part 0, with 64 points,
// has 5 * 64 = 320 vertices and 2 * 4 * 63 = 504 triangles, three numbers each.
int p0_mesh(int part, double* vertices, int32_t* triangles, int32_t* counts) {
    if (!state) return NOT_OPEN;
    if (part < 0 || part >= VT_GEOMETRY_PARTS || !counts) return BAD_ARGUMENT;
    const int points = CONTOUR_POINTS[part];
    counts[0] = MESH_RIBS * points;
    counts[1] = 2 * (MESH_RIBS - 1) * (points - 1);
    counts[2] = MESH_RIBS;
    counts[3] = points;
    const auto& c = state->contours[static_cast<std::size_t>(part)];
    const double half = HALF_WIDTH_CM[part] * state->speaker.scale;
    if (vertices)
        for (int r = 0; r < MESH_RIBS; ++r) {
            const double z = -half + 2.0 * half * r / (MESH_RIBS - 1);
            // Grows with the square of the distance from the midline: 0 on the middle rib, 0.0375
            // on the next and 0.15 on the outermost.
            const double drop = 0.15 * (z / half) * (z / half);  // the sides curve away from the midline
            for (int i = 0; i < points; ++i) {
                // Vertices are stored rib by rib; the triangle indices below rely on this same r *
                // points + i numbering.
                double* v = vertices + 3 * (r * points + i);
                v[0] = c[static_cast<std::size_t>(i)].x;
                v[1] = c[static_cast<std::size_t>(i)].y - drop;
                v[2] = z;
            }
        }
    if (triangles) {
        int t = 0;
        for (int r = 0; r + 1 < MESH_RIBS; ++r)
            for (int i = 0; i + 1 < points; ++i) {
                // The corners of one grid cell: a and b on this rib, c2 and d opposite them on the
                // next.
                const int a = r * points + i, b = a + 1, c2 = a + points, d = c2 + 1;
                int32_t* tri = triangles + 6 * t++;
                // The two triangles share the edge between b and c2 and run through it in opposite
                // directions, so their winding agrees.
                tri[0] = a, tri[1] = c2, tri[2] = b;
                tri[3] = b, tri[4] = c2, tri[5] = d;
            }
    }
    return OK;
}

// Writes five numbers per section to centerline (position, normal, distance along the line), one
// area per section, and the areas of the acoustic tube, whose number does not depend on the
// section count. Returns the section count, or -1.
int p0_sections(double* centerline, double* section_areas, double* tube_areas) {
    if (!state) return -1;
    if (!centerline || !section_areas || !tube_areas) return -1;
    for (std::size_t i = 0; i < state->sections.size(); ++i) {
        const Section& s = state->sections[i];
        double* row = centerline + 5 * i;
        row[0] = s.at.x, row[1] = s.at.y, row[2] = s.normal.x, row[3] = s.normal.y, row[4] = s.s;
        section_areas[i] = s.area;
    }
    const auto& a = state->picture.tube.area_cm2;
    std::copy(a.begin(), a.end(), tube_areas);
    return state->section_count;
}

// Returns the part's point count, or -1; with null points it only reports the count. Otherwise x
// and y are written in pairs, two doubles per point.
int p1_contour(int part, double* points) {
    if (!state || part < 0 || part >= VT_GEOMETRY_PARTS) return -1;
    const auto& c = state->contours[static_cast<std::size_t>(part)];
    if (points)
        for (std::size_t i = 0; i < c.size(); ++i) {
            points[2 * i] = c[i].x;
            points[2 * i + 1] = c[i].y;
        }
    return static_cast<int>(c.size());
}

int p1_nasal(double* lengths, double* areas, double* port) {
    if (!state) return -1;
    if (!lengths || !areas || !port) return -1;
    const AreaFunction& t = state->picture.tube;
    const double total = t.total_length_cm();
    // Areas grow with the square of a linear scale.
    const double scale = state->speaker.scale * state->speaker.scale;
    for (int i = 0; i < VT_NASAL_SECTIONS; ++i) {
        // The middle of the section as a fraction of the nasal length. The port formula gives 1.8
        // at x = 0.1 and reaches 2.2 at x = 0.15, where the cavity formula starts.
        const double x = (i + 0.5) / VT_NASAL_SECTIONS;
        lengths[i] = NASAL_LENGTH_RATIO_OF_TRACT * total / VT_NASAL_SECTIONS;
        // Narrow port, wide turbinate cavity, narrowing to the nostrils.
        areas[i] = scale * (x < 0.15 ? 1.0 + 8.0 * x : x < 0.7 ? 2.2 + 1.5 * std::sin((x - 0.15) * 5.7) : 3.0 - 3.0 * (x - 0.7));
    }
    double at = 0.0;
    // Adds up the sections before the port, giving its distance from the start of the tube.
    for (int i = 0; i < t.nasal_port_section; ++i) at += t.length_cm[static_cast<std::size_t>(i)];
    port[0] = at;
    port[1] = t.velum_area_cm2;
    return VT_NASAL_SECTIONS;
}

int p2_tube(double* lengths, double* areas, int* articulators, double* extras) {
    if (!state) return NOT_OPEN;
    if (!lengths || !areas || !articulators || !extras) return BAD_ARGUMENT;
    const MidsagittalGeometry& p = state->picture;
    double at = 0.0;
    for (int i = 0; i < TUBE_SECTIONS; ++i) {
        lengths[i] = p.tube.length_cm[static_cast<std::size_t>(i)];
        areas[i] = p.tube.area_cm2[static_cast<std::size_t>(i)];
        // Sections before the nasal port get 0, the last three get 3 and those between get 1.
        articulators[i] = i < NASAL_PORT_SECTION ? 0 : (i >= TUBE_SECTIONS - 3 ? 3 : 1);
        at += lengths[i];
    }
    // The tube length without the lip part.
    extras[0] = at - p.lip_length_cm;
    extras[1] = p.tube.velum_area_cm2;
    extras[2] = -40.0;
    return OK;
}

// Computes the response of the tube from the latest rebuild, so offsets stored since then are not
// yet heard in it.
int p2_transfer(int bins, double* magnitude, double* phase) {
    if (!state) return NOT_OPEN;
    if (bins < 1 || !magnitude || !phase) return BAD_ARGUMENT;
    const TransferFunction tf = transfer_function(state->picture.tube, bins, OUTPUT_RATE);
    std::copy(tf.magnitude.begin(), tf.magnitude.end(), magnitude);
    std::copy(tf.phase.begin(), tf.phase.end(), phase);
    return OK;
}

// Only limited() reads this flag, so the present root stays where it is until the next pose
// update.
int p3_manual_root(int manual) {
    if (!state) return NOT_OPEN;
    state->manual_root = manual != 0;
    return OK;
}

void p3_lateral_fit(int mode) { (void)mode; }

// Stores the height without rebuilding; it takes effect with the next p2_update, p0_update or
// p5_sections. The same holds for the lip and tongue offsets below.
int p4_larynx(double height_cm) {
    if (!state) return NOT_OPEN;
    if (!std::isfinite(height_cm) || height_cm < -1.0 || height_cm > 1.0) return BAD_ARGUMENT;
    state->settings.larynx_height_cm = height_cm;
    return OK;
}

double p4_uvula_contact(void) {
    if (!state) return 0.0;
    // How far the tongue back lifts towards the uvula: the narrowing of the
    // first oral section below 1 cm².
    const double a = state->picture.tube.area_cm2[NASAL_PORT_SECTION];
    // An area of 0.25 gives 0.75; 1 cm² or more gives 0.
    return std::max(0.0, 1.0 - a);
}

// Reads the stored pose, so after an update this is the limited value, not the requested one.
double p4_blade_rib(void) { return state ? state->params[TBY] : 0.0; }
double p8_surface_rib(void) { return state ? state->params[TCY] + state->speaker.radius_y : 0.0; }

// Indexes upwards from TS1, so the three parameters must stay consecutive in the tract vector.
double p6_side_rib(int k) {
    if (!state || k < 0 || k > 2) return 0.0;
    return state->params[TS1 + k];
}

int p6_floor_rib(void) { return CONTOUR_POINTS[1]; }
int p6_geometry_revision(void) { return GEOMETRY_REVISION; }

int p10_lip_shape(double upper_x, double upper_y, double lower_x, double lower_y) {
    if (!state) return NOT_OPEN;
    for (double v : {upper_x, upper_y, lower_x, lower_y})
        if (!std::isfinite(v) || std::fabs(v) > 2.0) return BAD_ARGUMENT;
    // The model's lips move together: protrusion is the mean forward
    // offset, the opening grows as the lips part.
    state->settings.lip_offsets = {(upper_x + lower_x) / 2.0, upper_y - lower_y, 0.0, 0.0};
    return OK;
}

int p8_tongue_shape(double forward, double up) {
    if (!state) return NOT_OPEN;
    if (!std::isfinite(forward) || !std::isfinite(up) || std::fabs(forward) > 2.0 || std::fabs(up) > 2.0)
        return BAD_ARGUMENT;
    state->settings.tongue_offsets = {forward, up};
    return OK;
}

int p4_section_count(void) { return state ? state->section_count : DEFAULT_SECTIONS; }

// Changes the resolution of the centre line while keeping the pose.
int p5_sections(int count) {
    if (!state) return NOT_OPEN;
    if (std::find(std::begin(SECTION_CHOICES), std::end(SECTION_CHOICES), count) == std::end(SECTION_CHOICES))
        return BAD_ARGUMENT;
    state->section_count = count;
    // Needed at once: p3_profile checks its index against section_count, so the sections vector
    // must have that size before any other call.
    rebuild();
    return OK;
}

int p5_section_capacity(void) { return SECTION_CAPACITY; }
int p9_web_sections(void) { return 1; }

}  // extern "C"
