#pragma once
// The glottal source: a parametric glottal-area pulse per period (a
// Rosenberg-type opening and a faster closing) on top of a rest opening and
// a posterior chink, with F0 flutter and seeded period-to-period jitter and
// shimmer. The flow through the glottis follows from the area and the
// subglottal pressure (Bernoulli) in the tube simulator, which also sees
// the supraglottal constriction in series (tube.h).
//
// Typical use (one instance per simulator; all state lives in it):
//   GlottalSource g(96000.0);
//   g.set_perturbation({1.0, 3.0, 7});   // optional, before reset
//   g.reset();
//   for each sample: double area = g.next_area(params);
#include <cstdint>

#include "phonetic_core/vocal_tract/random.h"

namespace phonetic_core::vocal_tract {

// Settings of the source. Pressure in dPa (dyn/cm²), openings in cm,
// areas in cm².
struct GlottisParams {
    double f0_hz = 120.0;
    double pressure_dpa = 8000.0;  // subglottal pressure
    double rel_amp = 1.0;          // vibration amplitude, 0 (none) to 1 (full)
    double x_bottom_cm = 0.0;      // rest half-opening of the lower fold edge
    double x_top_cm = 0.0;         // rest half-opening of the upper fold edge
    double chink_area_cm2 = 0.0;   // posterior gap, always open
    double flutter = 0.0;          // slow F0 wander, percent-like 0 to 100
};

// Throws std::invalid_argument when a field is non-finite or outside:
// F0 20–1000 Hz, pressure 0–20000 dPa, rel_amp 0–1, openings −0.5–0.5 cm,
// chink 0–1 cm², flutter 0–100.
void validate(const GlottisParams& p);

// Period-to-period perturbation: jitter and shimmer are standard
// deviations in percent of the period and of the pulse amplitude.
struct SourcePerturbation {
    double jitter_percent = 0.0;
    double shimmer_percent = 0.0;
    std::uint32_t seed = 1;
};

// Length of the vibrating folds (cm) and the largest area a full-amplitude
// pulse adds (cm²), for the adult male larynx.
inline constexpr double GLOTTIS_LENGTH_CM = 1.3;
inline constexpr double GLOTTIS_PULSE_AREA_CM2 = 0.16;
// Time constant of the folds' opening and closing movements between
// settings (s).
inline constexpr double GLOTTIS_MOVEMENT_SECONDS = 0.004;

class GlottalSource {
public:
    explicit GlottalSource(double fs);

    // Perturbation for the next reset (and the running source).
    void set_perturbation(const SourcePerturbation& p);
    const SourcePerturbation& perturbation() const { return perturbation_; }

    // Back to the start of a closed phase with the perturbation's seed.
    void reset();

    // Glottal area (cm², never negative) for the next sample.
    double next_area(const GlottisParams& p);
    // The mean over a period of the area the last next_area call took its
    // value from (rest opening, amplitude and shimmer of that moment).
    double mean_area() const;

    double fs() const { return fs_; }

private:
    void start_period(const GlottisParams& p);

    double fs_;
    SourcePerturbation perturbation_{};
    Random rng_{1};
    double phase_ = 0.0;          // 0..1 within the current period
    double period_scale_ = 1.0;   // jitter factor of the current period
    double amp_scale_ = 1.0;      // shimmer factor of the current period
    double time_s_ = 0.0;         // for the flutter
    // The folds' rest opening and the vibration amplitude follow their
    // settings over a few milliseconds (abduction and adduction take
    // time); negative means "not started": the first sample takes them.
    double rest_ = -1.0;
    double amplitude_ = -1.0;
};

}  // namespace phonetic_core::vocal_tract
