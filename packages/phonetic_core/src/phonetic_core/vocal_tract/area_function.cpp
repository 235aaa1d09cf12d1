#include "phonetic_core/vocal_tract/area_function.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace phonetic_core::vocal_tract {

namespace {

constexpr double MALE_LENGTH_CM = 17.0;
constexpr double FEMALE_LENGTH_RATIO = 0.85;

struct Point {
    double at_cm;  // distance from the glottis along the male neutral tract
    double area_cm2;
};

struct ShapeTable {
    const char* name;
    double length_cm;  // this shape's own length (rounded lips lengthen it)
    std::vector<Point> points;
};

// Area functions of the adult male tract from control points, glottis
// (0 cm) to lips (17 cm), in the proportions of published MRI and X-ray
// measurements: the larynx tube, the pharynx, the oral cavity and the lips.
// Positions are on the neutral 17 cm axis and stretch with the shape's
// own length.
const std::vector<ShapeTable>& shape_tables() {
    static const std::vector<ShapeTable> tables = {
        {"a", 17.0, {{0.0, 0.6}, {1.5, 1.2}, {2.5, 1.0}, {4.5, 0.6}, {6.5, 0.5}, {8.0, 0.8}, {9.5, 2.0},
                     {11.0, 4.0}, {13.0, 6.0}, {15.0, 6.5}, {16.0, 5.0}, {17.0, 4.0}}},
        {"i", 17.0, {{0.0, 1.0}, {1.5, 1.4}, {2.5, 3.0}, {4.0, 6.0}, {6.5, 8.0}, {8.5, 7.0}, {10.0, 3.5},
                     {11.5, 1.2}, {12.5, 0.7}, {14.0, 0.65}, {15.0, 0.9}, {16.0, 1.5}, {17.0, 2.2}}},
        {"u", 17.6, {{0.0, 1.0}, {1.5, 1.3}, {2.5, 2.5}, {4.0, 4.0}, {5.5, 5.0}, {7.0, 3.0}, {8.3, 1.0},
                     {9.3, 0.6}, {10.3, 0.75}, {11.5, 3.0}, {12.5, 6.0}, {14.8, 6.0}, {15.4, 1.5}, {15.8, 0.45},
                     {17.0, 0.45}}},
        {"e", 17.0, {{0.0, 0.6}, {1.5, 1.3}, {2.5, 2.5}, {4.0, 4.5}, {6.5, 5.5}, {8.5, 5.0}, {10.0, 3.0},
                     {11.5, 1.6}, {13.0, 1.0}, {14.5, 1.2}, {16.0, 2.5}, {17.0, 3.0}}},
        {"o", 17.6, {{0.0, 1.0}, {1.5, 1.3}, {2.5, 1.6}, {4.5, 1.6}, {6.5, 1.2}, {7.5, 0.9}, {9.0, 1.0},
                     {10.5, 3.0}, {12.0, 6.0}, {14.8, 6.0}, {15.6, 1.8}, {16.2, 0.7}, {17.0, 0.7}}},
        // An alveolar stop during its closure: the tongue tip seals the
        // tube about 1.5 cm behind the lips of an open vowel.
        {"alveolar-closure", 17.0, {{0.0, 0.6}, {1.5, 1.3}, {2.5, 2.0}, {4.5, 2.5}, {6.5, 3.0}, {9.0, 3.5},
                                    {11.0, 3.0}, {13.0, 2.0}, {14.6, 0.8}, {14.9, 0.0}, {15.6, 0.0},
                                    {15.9, 1.0}, {17.0, 1.5}}},
        // An alveolar fricative: a narrow channel at the alveolar ridge, a
        // small front cavity behind the teeth and lips.
        {"alveolar-fricative", 17.0, {{0.0, 0.6}, {1.5, 1.3}, {2.5, 2.0}, {4.5, 3.0}, {6.5, 3.5}, {9.0, 3.5},
                                      {11.0, 2.5}, {13.0, 1.2}, {14.3, 0.4}, {14.6, 0.08}, {15.4, 0.08},
                                      {15.7, 0.8}, {16.4, 1.0}, {17.0, 0.9}}},
    };
    return tables;
}

double area_at(const std::vector<Point>& pts, double x) {
    if (x <= pts.front().at_cm) return pts.front().area_cm2;
    for (std::size_t i = 1; i < pts.size(); ++i)
        if (x <= pts[i].at_cm) {
            const double t = (x - pts[i - 1].at_cm) / (pts[i].at_cm - pts[i - 1].at_cm);
            return pts[i - 1].area_cm2 + t * (pts[i].area_cm2 - pts[i - 1].area_cm2);
        }
    return pts.back().area_cm2;
}

}  // namespace

double AreaFunction::total_length_cm() const {
    double sum = 0.0;
    for (double l : length_cm) sum += l;
    return sum;
}

double AreaFunction::min_area_cm2(int first) const {
    double m = area_cm2.empty() ? 0.0 : area_cm2.back();
    for (std::size_t i = static_cast<std::size_t>(std::max(0, first)); i < area_cm2.size(); ++i)
        m = std::min(m, area_cm2[i]);
    return m;
}

int AreaFunction::narrowest_oral_section() const {
    const auto begin = area_cm2.begin() + std::clamp(nasal_port_section, 0, static_cast<int>(area_cm2.size()) - 1);
    return static_cast<int>(std::min_element(begin, area_cm2.end()) - area_cm2.begin());
}

void validate(const AreaFunction& a) {
    const auto bad = [] { throw std::invalid_argument("Invalid area function"); };
    if (a.length_cm.size() != a.area_cm2.size() || a.length_cm.size() < 2) bad();
    for (double l : a.length_cm)
        if (!std::isfinite(l) || l <= 0.0) bad();
    for (double s : a.area_cm2)
        if (!std::isfinite(s) || s < 0.0) bad();
    if (!std::isfinite(a.velum_area_cm2) || a.velum_area_cm2 < 0.0) bad();
    if (a.nasal_port_section < 1 || a.nasal_port_section >= static_cast<int>(a.area_cm2.size())) bad();
    if (!std::isfinite(a.incisor_cm) || a.incisor_cm < 0.0 || a.incisor_cm >= a.total_length_cm()) bad();
}

AreaFunction scaled_length(const AreaFunction& a, double factor) {
    if (!std::isfinite(factor) || factor <= 0.0) throw std::invalid_argument("Invalid length factor");
    AreaFunction out = a;
    for (double& l : out.length_cm) l *= factor;
    out.incisor_cm *= factor;
    return out;
}

double neutral_tract_length_cm(TractSize size) {
    return size == TractSize::adult_female ? MALE_LENGTH_CM * FEMALE_LENGTH_RATIO : MALE_LENGTH_CM;
}

const std::vector<std::string>& tract_shape_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& t : shape_tables()) v.emplace_back(t.name);
        return v;
    }();
    return names;
}

AreaFunction tract_shape(std::string_view name, TractSize size) {
    const auto& tables = shape_tables();
    const auto it = std::find_if(tables.begin(), tables.end(), [&](const ShapeTable& t) { return name == t.name; });
    if (it == tables.end()) throw std::invalid_argument("Unknown tract shape");
    const double ratio = size == TractSize::adult_female ? FEMALE_LENGTH_RATIO : 1.0;
    AreaFunction a;
    a.length_cm.assign(TUBE_SECTIONS, it->length_cm * ratio / TUBE_SECTIONS);
    a.area_cm2.resize(TUBE_SECTIONS);
    for (int i = 0; i < TUBE_SECTIONS; ++i) {
        const double x = (i + 0.5) * MALE_LENGTH_CM / TUBE_SECTIONS;
        a.area_cm2[i] = area_at(it->points, x) * ratio * ratio;
    }
    return a;
}

}  // namespace phonetic_core::vocal_tract
