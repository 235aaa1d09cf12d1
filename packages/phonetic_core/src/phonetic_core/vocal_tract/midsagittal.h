#pragma once
// The midsagittal articulatory model: 19 tract parameters place the jaw,
// the tongue (a body ellipse around TCX/TCY with the speaker's radii, the
// root, blade and tip), the lips, the velum and the hyoid; the model draws
// the outer wall (posterior pharynx wall, velum, hard palate, upper
// incisors) and the inner contour (larynx front, tongue, mouth floor,
// lower incisors) in the midsagittal plane, measures the sagittal
// distance between them along a semipolar grid (horizontal lines in the
// pharynx, rays from a centre in the bend, vertical lines in the mouth)
// and turns distances into areas with a power law per region. The lips
// add a short tube whose area follows the lip opening, the protrusion and
// the lip width.
//
// The acoustic tube has TUBE_SECTIONS sections: the first
// NASAL_PORT_SECTION run from the glottis to the velum (the pharynx), the
// rest from the velum to the lip opening (the oral part), so that the
// oral part always begins at the same section index.
//
// Coordinates are cm, x forwards (towards the lips), y upwards; the
// origin lies between the tongue body and the hard palate of the adult
// male speaker. Speakers scale the whole picture.
//
// Typical use:
//   const Speaker& sp = builtin_speaker("JD2");
//   TractVector v = named_shape("i");
//   MidsagittalGeometry g = build_geometry(v, sp);
//   // g.tube: the area function the tube simulator (tube.h) plays.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "phonetic_core/vocal_tract/area_function.h"

namespace phonetic_core::vocal_tract {

inline constexpr int TRACT_PARAMETER_COUNT = 19;
using TractVector = std::array<double, TRACT_PARAMETER_COUNT>;

// Positions of the parameters in a tract vector.
enum TractParameter : int {
    HX, HY, JX, JA, LP, LD, VS, VO, TCX, TCY, TTX, TTY, TBX, TBY, TRX, TRY, TS1, TS2, TS3
};

struct TractParameterInfo {
    const char* name;
    double minimum;
    double maximum;
    double neutral;
};

// The catalogue in vector order (names HX … TS3).
const std::array<TractParameterInfo, TRACT_PARAMETER_COUNT>& tract_parameter_info();

// Each element clamped to its catalogue range.
TractVector clamped(const TractVector& v);

// Anatomy of a speaker model. Every length of the male reference picture
// is multiplied by `scale`; the posterior pharynx wall passes through the
// fulcrum and leans by its rotation angle; the tongue body is an ellipse
// of the two radii.
struct Speaker {
    std::string name;
    double scale = 1.0;
    double fulcrum_x = -3.3;
    double fulcrum_y = -1.0;
    double rotation_angle_deg = 92.0;
    double radius_x = 2.0;
    double radius_y = 1.8;
    double default_f0 = 120.0;
};

// The speakers shipped with the program: "JD2" and "M01" (adult male,
// M01 a little smaller) and "W02" (adult female, a tract about 15 %
// shorter). Throws std::invalid_argument for another name.
const Speaker& builtin_speaker(std::string_view name);

// The speaker file text (XML) of a built-in speaker, and the speaker read
// back from such a text (std::invalid_argument on a malformed file or a
// missing element or attribute).
std::string speaker_file_text(const Speaker& speaker);
Speaker parse_speaker_file(std::string_view xml);

// Named shapes: the vowels "a", "i", "u", "e", "o", "E", "O", "y", "2" and the
// consonant shapes "tt-alveolar-lateral(a)", "tt-alveolar-fricative(a)",
// "tt-alveolar-closure(a)"; tract vectors of the reference picture (the
// speaker's scale applies when the geometry is built).
const std::vector<std::string>& named_shape_names();
// Throws std::invalid_argument for an unknown name.
TractVector named_shape(std::string_view name);

struct Point2 {
    double x = 0.0;
    double y = 0.0;
};

// One line of the measuring grid: where it meets the outer wall and the
// inner contour, the sagittal distance between them and the area of the
// cross-section there.
struct GridLine {
    Point2 outer;
    Point2 inner;
    double distance_cm = 0.0;
    double area_cm2 = 0.0;
};

// Settings beside the tract vector: the lip width factor (1 = the
// speaker's own) and the larynx raised (positive) or lowered (cm).
struct GeometrySettings {
    double lip_width = 1.0;
    double larynx_height_cm = 0.0;
    // Additional lip offsets (protrusion, opening, width, corner; cm) and
    // tongue offsets (body forward, body up; cm).
    std::array<double, 4> lip_offsets{};
    std::array<double, 2> tongue_offsets{};
};

struct MidsagittalGeometry {
    std::vector<Point2> outer_contour;  // glottis (back) → upper incisors
    std::vector<Point2> inner_contour;  // glottis (front) → lower incisors
    std::vector<Point2> upper_lip;      // the lip tube's upper edge
    std::vector<Point2> lower_lip;      // and its lower edge
    std::vector<GridLine> grid;         // glottis → incisors
    int port_grid_line = 0;             // first grid line of the oral part
    double lip_length_cm = 0.0;
    double lip_area_cm2 = 0.0;
    AreaFunction tube;                  // TUBE_SECTIONS sections
};

// Builds the picture and the tube of a pose; values outside the catalogue
// are clamped first. Deterministic and free of state.
MidsagittalGeometry build_geometry(const TractVector& v, const Speaker& speaker, const GeometrySettings& settings = {});

}  // namespace phonetic_core::vocal_tract
