#include "phonetic_core/vocal_tract/midsagittal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

namespace phonetic_core::vocal_tract {

namespace {

constexpr double PI = 3.14159265358979323846;

// The measuring grid: centre of the bend and the spacing of the lines.
constexpr Point2 GRID_CENTRE{-1.0, -0.3};
constexpr double GRID_STEP_CM = 0.25;
constexpr int BEND_RAYS = 9;          // rays strictly between 180° and 90°
constexpr double ORAL_END_X = 2.95;   // last vertical line, behind the incisors
constexpr double RAY_BACKSET = 3.0;   // lines start this far inside the tongue
// The blade's rest place ahead of the tongue-body centre and its free play
// about it (cm), how much of the blade's departure beyond that the body
// follows, and the direction of that movement (from the pharynx up and
// forward to the hard palate).
constexpr double BLADE_REST_CM = 1.5;
constexpr double BLADE_SLACK_CM = 0.6;
constexpr double TONGUE_DRAG = 0.8;
constexpr double DRAG_AXIS_RAD = 40.0 * 3.14159265358979323846 / 180.0;
// The dragged root keeps this far in front of the posterior wall (cm).
constexpr double ROOT_WALL_GAP_CM = 0.35;

// Sections of the pharyngeal part of the tube (glottis to the velum); the
// remaining sections form the oral part.
constexpr int PHARYNX_SECTIONS = NASAL_PORT_SECTION;
constexpr int ORAL_SECTIONS = TUBE_SECTIONS - NASAL_PORT_SECTION;

Point2 add(Point2 a, Point2 b) { return {a.x + b.x, a.y + b.y}; }
Point2 scaled(Point2 a, double s) { return {a.x * s, a.y * s}; }

// Parameter t along the ray o + t·d where it crosses the segment a–b, if
// it does.
std::optional<double> ray_segment(Point2 o, Point2 d, Point2 a, Point2 b) {
    const Point2 e{b.x - a.x, b.y - a.y};
    const double den = d.x * e.y - d.y * e.x;
    if (std::fabs(den) < 1e-12) return std::nullopt;
    const Point2 w{a.x - o.x, a.y - o.y};
    const double t = (w.x * e.y - w.y * e.x) / den;
    const double u = (w.x * d.y - w.y * d.x) / den;
    if (u < 0.0 || u > 1.0) return std::nullopt;
    return t;
}

std::vector<double> crossings(Point2 o, Point2 d, const std::vector<Point2>& line) {
    std::vector<double> ts;
    for (std::size_t i = 1; i < line.size(); ++i)
        if (auto t = ray_segment(o, d, line[i - 1], line[i])) ts.push_back(*t);
    return ts;
}

Point2 rotated_about(Point2 p, Point2 pivot, double degrees) {
    const double a = degrees * PI / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double x = p.x - pivot.x, y = p.y - pivot.y;
    return {pivot.x + c * x - s * y, pivot.y + s * x + c * y};
}

// Area of a cross-section from its sagittal distance: A = α d^β with the
// coefficients of the region the grid line lies in.
double area_of(double d, double alpha) { return d <= 0.0 ? 0.0 : alpha * std::pow(d, 1.5); }

const std::vector<std::pair<std::string, TractVector>>& shape_table() {
    //                                  HX    HY     JX    JA    LP     LD    VS   VO    TCX    TCY   TTX   TTY    TBX   TBY   TRX    TRY   TS1  TS2  TS3
    static const std::vector<std::pair<std::string, TractVector>> table = {
        {"a", {0.60, -4.02, -0.10, -5.45, -0.10, 3.19, 0.00, -0.10, -0.66, -2.09, 2.90, -1.55, 1.35, -0.85, -3.42, -3.71, 0.00, 0.00, 0.00}},
        {"i", {1.00, -4.45, -0.10, -1.80, -0.30, 0.89, 0.00, -0.10, 0.58, -0.50, 3.10, -0.70, 2.05, 0.75, -0.30, -3.30, 0.00, 0.00, 0.00}},
        {"u", {0.60, -5.40, -0.20, -1.70, 1.00, 0.22, 0.00, -0.10, -0.68, -1.04, 2.30, -1.45, 0.60, -0.40, -2.82, -2.25, 0.00, 0.00, 0.00}},
        {"e", {0.90, -4.95, -0.10, -2.98, -0.20, 1.72, 0.00, -0.10, 0.29, -0.77, 3.00, -0.90, 1.75, 0.35, -0.80, -3.34, 0.00, 0.00, 0.00}},
        {"o", {0.60, -5.60, -0.20, -4.41, 0.99, 0.88, 0.00, -0.10, -0.87, -1.73, 2.50, -1.60, 0.40, -0.90, -2.49, -3.80, 0.00, 0.00, 0.00}},
        {"E", {0.80, -4.68, -0.10, -4.48, -0.20, 2.53, 0.00, -0.10, 0.22, -1.35, 3.00, -1.20, 1.55, -0.10, -1.68, -3.55, 0.00, 0.00, 0.00}},
        {"y", {1.00, -4.70, -0.10, -1.44, 0.59, 0.29, 0.00, -0.10, 0.36, -0.57, 3.10, -0.70, 2.05, 0.75, -0.26, -3.15, 0.00, 0.00, 0.00}},
        {"2", {0.90, -4.90, -0.10, -2.89, 0.49, 0.52, 0.00, -0.10, -0.01, -1.04, 3.00, -0.90, 1.75, 0.35, -0.81, -3.25, 0.00, 0.00, 0.00}},
        {"O", {0.60, -4.50, -0.10, -5.45, 0.60, 1.60, 0.00, -0.10, -0.80, -2.09, 2.90, -1.55, 1.10, -0.85, -2.85, -3.71, 0.00, 0.00, 0.00}},
        // Tongue tip against the alveolar ridge, the body as for "a" but
        // raised a little; the lateral shape keeps the tip contact (the
        // side channels come from TS3), the fricative leaves a narrow slit.
        // The closure's tip seals on the ridge itself, behind the incisors,
        // so that a released alveolar stop has the short front cavity
        // between tip and lips (its burst's resonance) rather than none.
        {"tt-alveolar-lateral(a)",
         {0.7, -4.8, -0.1, -3.5, -0.1, 1.20, 0.0, -0.1, -0.7, -1.5, 3.0, 1.25, 2.2, 0.9, -2.0, -3.6, 0.0, 0.0, 0.0}},
        {"tt-alveolar-fricative(a)",
         {0.8, -4.8, -0.1, -2.0, -0.1, 0.90, 0.0, -0.1, -0.4, -1.2, 2.75, 0.45, 2.1, 0.5, -1.7, -3.5, 0.0, 0.0, 0.0}},
        {"tt-alveolar-closure(a)",
         {0.7, -4.8, -0.1, -3.0, -0.1, 1.20, 0.0, -0.1, -0.7, -1.5, 2.6, 1.45, 2.3, 1.0, -2.0, -3.6, 0.0, 0.0, 0.0}},
    };
    return table;
}

}  // namespace

const std::array<TractParameterInfo, TRACT_PARAMETER_COUNT>& tract_parameter_info() {
    static const std::array<TractParameterInfo, TRACT_PARAMETER_COUNT> info = {{
        {"HX", 0.0, 1.0, 0.8},    {"HY", -6.0, -3.5, -4.8}, {"JX", -0.5, 0.0, -0.1}, {"JA", -7.0, 0.0, -3.0},
        {"LP", -1.0, 1.0, 0.0},   {"LD", -2.0, 4.0, 1.0},   {"VS", 0.0, 1.0, 0.0},   {"VO", -0.1, 1.0, -0.1},
        {"TCX", -3.0, 4.0, -0.3}, {"TCY", -3.0, 1.0, -1.2}, {"TTX", 1.5, 5.5, 3.0},  {"TTY", -3.0, 2.5, -1.0},
        {"TBX", -3.0, 4.0, 1.6},  {"TBY", -3.0, 5.0, 0.0},  {"TRX", -4.0, 2.0, -1.6}, {"TRY", -6.0, 0.0, -3.5},
        {"TS1", 0.0, 1.0, 0.0},   {"TS2", 0.0, 1.0, 0.0},   {"TS3", -1.0, 1.0, 0.0},
    }};
    return info;
}

TractVector clamped(const TractVector& v) {
    TractVector out{};
    const auto& info = tract_parameter_info();
    for (int i = 0; i < TRACT_PARAMETER_COUNT; ++i) {
        const double x = std::isfinite(v[i]) ? v[i] : info[i].neutral;
        out[i] = std::clamp(x, info[i].minimum, info[i].maximum);
    }
    return out;
}

const Speaker& builtin_speaker(std::string_view name) {
    static const std::vector<Speaker> speakers = {
        {"JD2", 1.0, -3.3, -1.0, 92.0, 2.0, 1.8, 120.0},
        {"M01", 0.96, -3.3, -1.0, 91.0, 1.95, 1.75, 120.0},
        {"W02", 0.85, -3.3, -1.0, 93.0, 2.0, 1.8, 200.0},
    };
    for (const Speaker& s : speakers)
        if (s.name == name) return s;
    throw std::invalid_argument("Unknown speaker");
}

std::string speaker_file_text(const Speaker& s) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<speaker model=\"zav-midsagittal/1\" name=\"%s\">\n"
                  "  <vocal_tract_model>\n"
                  "    <anatomy scale=\"%.6g\" default_f0=\"%.6g\">\n"
                  "      <pharynx fulcrum_x=\"%.6g\" fulcrum_y=\"%.6g\" rotation_angle_deg=\"%.6g\"/>\n"
                  "      <tongue>\n"
                  "        <body radius_x=\"%.6g\" radius_y=\"%.6g\"/>\n"
                  "      </tongue>\n"
                  "    </anatomy>\n"
                  "  </vocal_tract_model>\n"
                  "</speaker>\n",
                  s.name.c_str(), s.scale, s.default_f0, s.fulcrum_x * s.scale, s.fulcrum_y * s.scale,
                  s.rotation_angle_deg, s.radius_x * s.scale, s.radius_y * s.scale);
    return buf;
}

namespace {

// The value of attribute `name` in the first element `tag` that follows
// `from` in the text.
std::optional<std::string> attribute(std::string_view xml, std::string_view tag, std::string_view name,
                                     std::size_t from = 0) {
    const std::string open = "<" + std::string(tag);
    std::size_t at = from;
    while ((at = xml.find(open, at)) != std::string_view::npos) {
        const char next = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
        if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/' || next == '>') break;
        at += open.size();
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = xml.find('>', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view element = xml.substr(at, end - at);
    const std::string key = " " + std::string(name) + "=\"";
    std::size_t k = element.find(key);
    if (k == std::string_view::npos) {
        const std::string key2 = "\n" + std::string(name) + "=\"";
        k = element.find(key2);
        if (k == std::string_view::npos) return std::nullopt;
    }
    const std::size_t v = k + key.size();
    const std::size_t q = element.find('"', v);
    if (q == std::string_view::npos) return std::nullopt;
    return std::string(element.substr(v, q - v));
}

double number_attribute(std::string_view xml, std::string_view tag, std::string_view name, std::size_t from = 0) {
    const auto text = attribute(xml, tag, name, from);
    if (!text) throw std::invalid_argument("Invalid speaker file");
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !std::isfinite(v)) throw std::invalid_argument("Invalid speaker file");
    return v;
}

}  // namespace

Speaker parse_speaker_file(std::string_view xml) {
    const std::size_t model = xml.find("<vocal_tract_model");
    if (model == std::string_view::npos) throw std::invalid_argument("Invalid speaker file");
    const std::size_t anatomy = xml.find("<anatomy", model);
    if (anatomy == std::string_view::npos) throw std::invalid_argument("Invalid speaker file");
    Speaker s;
    const auto name = attribute(xml, "speaker", "name");
    s.name = name ? *name : std::string();
    s.scale = number_attribute(xml, "anatomy", "scale", anatomy);
    s.default_f0 = number_attribute(xml, "anatomy", "default_f0", anatomy);
    if (!(s.scale >= 0.5 && s.scale <= 1.5)) throw std::invalid_argument("Invalid speaker file");
    s.fulcrum_x = number_attribute(xml, "pharynx", "fulcrum_x", anatomy) / s.scale;
    s.fulcrum_y = number_attribute(xml, "pharynx", "fulcrum_y", anatomy) / s.scale;
    s.rotation_angle_deg = number_attribute(xml, "pharynx", "rotation_angle_deg", anatomy);
    const std::size_t tongue = xml.find("<tongue", anatomy);
    if (tongue == std::string_view::npos) throw std::invalid_argument("Invalid speaker file");
    s.radius_x = number_attribute(xml, "body", "radius_x", tongue) / s.scale;
    s.radius_y = number_attribute(xml, "body", "radius_y", tongue) / s.scale;
    if (!(s.radius_x > 0.5 && s.radius_y > 0.5 && s.rotation_angle_deg > 45.0 && s.rotation_angle_deg < 135.0))
        throw std::invalid_argument("Invalid speaker file");
    return s;
}

const std::vector<std::string>& named_shape_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& [n, _] : shape_table()) v.push_back(n);
        return v;
    }();
    return names;
}

TractVector named_shape(std::string_view name) {
    for (const auto& [n, v] : shape_table())
        if (n == name) return v;
    throw std::invalid_argument("Unknown tract shape");
}

MidsagittalGeometry build_geometry(const TractVector& raw, const Speaker& sp, const GeometrySettings& settings) {
    const TractVector v = clamped(raw);
    const double slope = std::cos(sp.rotation_angle_deg * PI / 180.0) / std::sin(sp.rotation_angle_deg * PI / 180.0);
    const auto back = [&](double y) { return sp.fulcrum_x + (y - sp.fulcrum_y) * slope; };
    const double larynx = std::isfinite(settings.larynx_height_cm) ? settings.larynx_height_cm / sp.scale : 0.0;
    const double glottis_y = v[HY] - 4.0 + larynx;

    MidsagittalGeometry g;

    // Outer wall: posterior pharynx wall, velum, hard palate, incisors.
    const double velum_drop = 0.3 * v[VS] + 0.35 * std::max(0.0, v[VO]);
    const double top = 0.0;
    for (double y = glottis_y; y < top; y += 0.5) g.outer_contour.push_back({back(y), y});
    g.outer_contour.push_back({back(top), top});
    g.outer_contour.push_back({back(top) + 0.25, 0.7 - velum_drop});
    g.outer_contour.push_back({back(top) + 0.85, 1.15 - velum_drop});
    g.outer_contour.push_back({-1.6, 1.4 - 0.5 * velum_drop});
    for (Point2 p : {Point2{-1.0, 1.55}, Point2{0.0, 1.75}, Point2{1.0, 1.75}, Point2{1.8, 1.55}, Point2{2.4, 1.15},
                     Point2{2.75, 0.55}, Point2{3.05, 0.0}, Point2{3.4, -0.45}})
        g.outer_contour.push_back(p);

    // Inner contour: larynx front, hyoid, tongue root, body, blade, tip,
    // mouth floor and lower incisors (moved by the jaw).
    const Point2 pivot{-5.0, 1.5};
    const Point2 incisor = add(rotated_about({3.25, -0.55}, pivot, v[JA]), {v[JX], 0.0});
    const Point2 tongue_shift{settings.tongue_offsets[0] / sp.scale, settings.tongue_offsets[1] / sp.scale};
    // The tongue moves as one body: the blade moves freely within its
    // slack about its rest place in front of the body; a blade beyond it
    // drags the body and its root along the axis from the pharynx to the
    // hard palate, never through the posterior pharynx wall.
    const double lead = v[TBX] - v[TCX] - BLADE_REST_CM;
    const double drag = TONGUE_DRAG * std::copysign(std::max(0.0, std::fabs(lead) - BLADE_SLACK_CM), lead);
    Point2 body_shift{drag * std::cos(DRAG_AXIS_RAD), drag * std::sin(DRAG_AXIS_RAD)};
    {
        const Point2 c = add({v[TCX], v[TCY]}, body_shift);
        const double wall = back(c.y) + std::sqrt(sp.radius_x * sp.radius_x + slope * slope * sp.radius_y * sp.radius_y);
        if (c.x < wall && body_shift.x < 0.0) {
            const double keep = std::clamp((wall - v[TCX]) / body_shift.x, 0.0, 1.0);
            body_shift = {body_shift.x * keep, body_shift.y * keep};
        }
    }
    const Point2 centre = add(add({v[TCX], v[TCY]}, tongue_shift), body_shift);
    g.inner_contour.push_back({back(glottis_y) + 1.0, glottis_y});
    g.inner_contour.push_back({back(glottis_y + 1.5) + 1.1, glottis_y + 1.5});
    g.inner_contour.push_back({back(v[HY]) + 1.1 + 0.8 * v[HX], v[HY]});
    Point2 root = add({v[TRX], v[TRY]}, body_shift);
    root.x = std::max(root.x, std::min(v[TRX], back(root.y) + ROOT_WALL_GAP_CM));
    g.inner_contour.push_back(add(root, tongue_shift));
    const Point2 blade = add({v[TBX], v[TBY]}, tongue_shift);
    double end_angle = std::atan2((blade.y - centre.y) / sp.radius_y, (blade.x - centre.x) / sp.radius_x);
    end_angle = std::clamp(end_angle, -PI / 3.0, PI / 2.0);
    const double start_angle = 1.3 * PI;
    const int arc_points = 40;
    for (int k = 0; k <= arc_points; ++k) {
        const double a = start_angle + (end_angle - start_angle) * k / arc_points;
        g.inner_contour.push_back({centre.x + sp.radius_x * std::cos(a), centre.y + sp.radius_y * std::sin(a)});
    }
    g.inner_contour.push_back(blade);
    const Point2 tip = add({v[TTX], v[TTY]}, tongue_shift);
    g.inner_contour.push_back(tip);
    g.inner_contour.push_back({incisor.x - 0.7, incisor.y - 1.2});
    g.inner_contour.push_back(incisor);

    // The grid: horizontal lines in the pharynx (pointing back), rays in
    // the bend, vertical lines in the mouth (pointing up).
    struct Line {
        Point2 origin, dir;
        double alpha;
    };
    std::vector<Line> lines;
    for (double y = glottis_y + 0.15; y < GRID_CENTRE.y - 1e-9; y += GRID_STEP_CM) {
        const double alpha = y < glottis_y + 2.0 ? 1.3 : 1.6;
        lines.push_back({{GRID_CENTRE.x + RAY_BACKSET, y}, {-1.0, 0.0}, alpha});
    }
    const int port = static_cast<int>(lines.size());
    for (int k = 0; k <= BEND_RAYS + 1; ++k) {
        const double a = PI - (PI / 2.0) * k / (BEND_RAYS + 1);
        const Point2 d{std::cos(a), std::sin(a)};
        lines.push_back({add(GRID_CENTRE, scaled(d, -RAY_BACKSET)), d, 1.8});
    }
    for (double x = GRID_CENTRE.x + GRID_STEP_CM; x <= ORAL_END_X + 1e-9; x += GRID_STEP_CM)
        lines.push_back({{x, GRID_CENTRE.y - RAY_BACKSET}, {0.0, 1.0}, x < 1.2 ? 1.8 : 2.0});

    const double tip_lo = std::min(blade.x, tip.x) - 0.5, tip_hi = std::max(blade.x, tip.x) + 0.4;
    for (const Line& l : lines) {
        GridLine gl;
        double t_out = std::numeric_limits<double>::infinity();
        for (double t : crossings(l.origin, l.dir, g.outer_contour))
            if (t > 0.0) t_out = std::min(t_out, t);
        if (!std::isfinite(t_out)) t_out = RAY_BACKSET + 4.0;  // open to the nasopharynx: capped
        double t_in = 0.0;
        bool crossed = false;
        for (double t : crossings(l.origin, l.dir, g.inner_contour))
            if (t < t_out + 2.0) {
                t_in = std::max(t_in, t);
                crossed = true;
            }
        if (!crossed) {
            // The line passes over the tongue without meeting it (a body
            // just below a line of the bend): the tongue's nearest point
            // to the line bounds the airway there, as it does when the
            // line grazes it.
            double nearest = std::numeric_limits<double>::infinity();
            for (const Point2& p : g.inner_contour) {
                const Point2 w{p.x - l.origin.x, p.y - l.origin.y};
                const double along = w.x * l.dir.x + w.y * l.dir.y;
                const double off = std::fabs(w.x * l.dir.y - w.y * l.dir.x);
                if (along > 0.0 && along < t_out && off < nearest) {
                    nearest = off;
                    t_in = along;
                }
            }
        }
        const double d = std::max(0.0, t_out - t_in);
        gl.outer = add(l.origin, scaled(l.dir, t_out));
        gl.inner = add(l.origin, scaled(l.dir, std::min(t_in, t_out)));
        double area = area_of(d, l.alpha);
        const Point2 mid{(gl.outer.x + gl.inner.x) / 2.0, (gl.outer.y + gl.inner.y) / 2.0};
        // Side elevation of the tongue: back, middle and tip regions.
        if (mid.y < GRID_CENTRE.y + 1.0 && mid.x < GRID_CENTRE.x) area *= 1.0 - 0.3 * v[TS1];
        else if (mid.x < 1.2) area *= 1.0 - 0.3 * v[TS2];
        if (mid.x >= tip_lo && mid.x <= tip_hi && l.dir.y > 0.5) {
            if (v[TS3] < 0.0) area += -v[TS3] * 0.35;
            else area *= 1.0 - 0.6 * v[TS3];
        }
        gl.distance_cm = d * sp.scale;
        gl.area_cm2 = area * sp.scale * sp.scale;
        gl.outer = scaled(gl.outer, sp.scale);
        gl.inner = scaled(gl.inner, sp.scale);
        g.grid.push_back(gl);
    }
    g.port_grid_line = port;

    // Lips.
    const double protrusion = v[LP] + settings.lip_offsets[0] / sp.scale;
    const double lip_length = std::max(0.3, 0.9 + 0.5 * protrusion);
    const double opening = v[LD] + settings.lip_offsets[1] / sp.scale;
    const double width = std::max(0.3, 2.4 * settings.lip_width * (1.0 - 0.3 * std::max(0.0, protrusion)) +
                                            settings.lip_offsets[2] / sp.scale);
    const double lip_area = std::max(0.0, opening) * width * 0.85;
    const double lip_x = 3.4;
    const double lip_mid = (-0.45 + incisor.y) / 2.0;
    g.upper_lip = {scaled({lip_x, lip_mid + 0.5 * std::max(0.0, opening)}, sp.scale),
                   scaled({lip_x + lip_length, lip_mid + 0.5 * std::max(0.0, opening)}, sp.scale)};
    g.lower_lip = {scaled({lip_x, lip_mid - 0.5 * std::max(0.0, opening)}, sp.scale),
                   scaled({lip_x + lip_length, lip_mid - 0.5 * std::max(0.0, opening)}, sp.scale)};
    g.lip_length_cm = lip_length * sp.scale;
    g.lip_area_cm2 = lip_area * sp.scale * sp.scale;
    for (Point2& p : g.outer_contour) p = scaled(p, sp.scale);
    for (Point2& p : g.inner_contour) p = scaled(p, sp.scale);

    // Centre line: the midpoints of the grid lines, then the lips. Each
    // grid line's area holds from halfway to its predecessor to halfway
    // to its successor.
    const std::size_t n = g.grid.size();
    std::vector<double> at(n, 0.0);  // centre-line position of each line
    for (std::size_t i = 1; i < n; ++i) {
        const auto mid = [&](std::size_t k) {
            return Point2{(g.grid[k].outer.x + g.grid[k].inner.x) / 2.0, (g.grid[k].outer.y + g.grid[k].inner.y) / 2.0};
        };
        const Point2 a = mid(i - 1), b = mid(i);
        at[i] = at[i - 1] + std::max(0.05 * sp.scale, std::hypot(b.x - a.x, b.y - a.y));
    }
    // Piecewise constant area along the centre line: line i covers
    // [edge[i], edge[i+1]); the lips cover the last stretch.
    std::vector<double> edge(n + 2, 0.0), piece(n + 1, 0.0);
    edge[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i) edge[i] = (at[i - 1] + at[i]) / 2.0;
    const double incisors = at[n - 1] + 0.6 * sp.scale;  // from the last line to the incisor edge
    edge[n] = incisors;
    edge[n + 1] = incisors + g.lip_length_cm;
    for (std::size_t i = 0; i < n; ++i) piece[i] = g.grid[i].area_cm2;
    piece[n] = g.lip_area_cm2;
    const double port_at = edge[static_cast<std::size_t>(port)];

    // Sections: harmonic mean of the area over each section's stretch (the
    // acoustic mass of the stretch is kept; a closed piece closes it).
    const auto section = [&](double from, double to) {
        double inverse = 0.0;
        for (std::size_t i = 0; i <= n; ++i) {
            const double lo = std::max(from, edge[i]), hi = std::min(to, edge[i + 1]);
            if (hi <= lo) continue;
            inverse += (hi - lo) / std::max(piece[i], 1e-7);
        }
        const double a = (to - from) / inverse;
        return a < MIN_AREA_CM2 ? 0.0 : a;
    };
    AreaFunction& tube = g.tube;
    tube.nasal_port_section = NASAL_PORT_SECTION;
    for (int k = 0; k < PHARYNX_SECTIONS; ++k) {
        const double from = port_at * k / PHARYNX_SECTIONS, to = port_at * (k + 1) / PHARYNX_SECTIONS;
        tube.length_cm.push_back(to - from);
        tube.area_cm2.push_back(section(from, to));
    }
    const double oral = edge[n + 1] - port_at;
    for (int k = 0; k < ORAL_SECTIONS; ++k) {
        const double from = port_at + oral * k / ORAL_SECTIONS, to = port_at + oral * (k + 1) / ORAL_SECTIONS;
        tube.length_cm.push_back(to - from);
        tube.area_cm2.push_back(section(from, to));
    }
    tube.velum_area_cm2 = std::max(0.0, v[VO]) * 1.6 * sp.scale * sp.scale;
    tube.incisor_cm = g.lip_length_cm;  // the lip tube starts at the incisors' edge
    return g;
}

}  // namespace phonetic_core::vocal_tract
