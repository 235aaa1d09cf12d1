#pragma once
// The acoustic tube of one pose: the area function of the oral-pharyngeal
// tract from the glottis to the lips, and the opening of the velopharyngeal
// port into the nasal branch. A geometry model (the midsagittal model of the
// tract) produces this record; the tube simulator and the transfer function
// consume it. Units are CGS throughout: lengths in cm, areas in cm².
//
// Typical use:
//   AreaFunction a = tract_shape("a", TractSize::adult_male);
//   TubeSynthesizer synth;            // tube.h
//   synth.reset(a, glottis);
//   synth.render(a, glottis, 4800, out);
#include <string>
#include <string_view>
#include <vector>

namespace phonetic_core::vocal_tract {

// Sections of the tract tube a shape is given in (glottis first).
inline constexpr int TUBE_SECTIONS = 40;
// The nasal port opens between the pharyngeal and the oral part of the
// tube: the section of this index is the first oral one.
inline constexpr int NASAL_PORT_SECTION = 16;
// Areas below this count as closed (cm²); the simulator never divides by
// a smaller area.
inline constexpr double MIN_AREA_CM2 = 1e-4;

struct AreaFunction {
    std::vector<double> length_cm;  // per section, glottis to lips
    std::vector<double> area_cm2;   // per section
    double velum_area_cm2 = 0.0;    // opening of the nasal port (0 = closed)
    int nasal_port_section = NASAL_PORT_SECTION;
    // Distance of the upper incisors' edge from the lip opening (cm): the
    // obstacle that a jet from a constriction behind the teeth strikes.
    // 0 means no teeth in front of the tract (a bare tube).
    double incisor_cm = 0.0;

    double total_length_cm() const;
    // Smallest area from `first` to the end (the lips).
    double min_area_cm2(int first = 0) const;
    // Index of the narrowest section among the oral ones.
    int narrowest_oral_section() const;
};

// Throws std::invalid_argument unless both vectors have the same size of at
// least 2, every length is finite and positive, every area finite and not
// negative, the velum area finite and not negative, the port section
// inside the tube and the incisors finite, not negative and inside it.
void validate(const AreaFunction& a);

// A tract with all sections' lengths (and the incisors' distance from the
// lips) multiplied by `factor` (areas kept).
AreaFunction scaled_length(const AreaFunction& a, double factor);

enum class TractSize { adult_male, adult_female };

// Length of the neutral tract of a size, glottis to lips (cm).
double neutral_tract_length_cm(TractSize size);

// The names tract_shape accepts: the vowels "a", "i", "u", "e", "o", an
// alveolar closure "alveolar-closure" and an alveolar fricative
// "alveolar-fricative".
const std::vector<std::string>& tract_shape_names();

// The area function of a named shape for a tract size, in TUBE_SECTIONS
// sections of equal length, without teeth (incisor_cm 0); throws
// std::invalid_argument for an unknown name. The female tract is the male one shortened (about 15 %) with its
// areas narrowed in proportion to the square of the length ratio.
AreaFunction tract_shape(std::string_view name, TractSize size);

}  // namespace phonetic_core::vocal_tract
