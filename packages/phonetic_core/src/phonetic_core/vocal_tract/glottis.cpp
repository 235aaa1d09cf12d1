#include "phonetic_core/vocal_tract/glottis.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace phonetic_core::vocal_tract {

namespace {

constexpr double PI = 3.14159265358979323846;
// Pulse shape over one period, which starts at a glottal closure (so that
// jitter moves the excitation instants themselves): the folds touch for
// CLOSED of the period, then the area rises over OPEN (raised cosine) and
// falls over CLOSE (quarter cosine, the steeper flank that excites the
// tract).
constexpr double OPEN = 0.40;
constexpr double CLOSE = 0.18;
constexpr double CLOSED = 1.0 - OPEN - CLOSE;
// Perturbation draws are clipped to this many standard deviations.
constexpr double MAX_DEVIATION = 3.0;

// Mean of pulse() over one period.
constexpr double PULSE_MEAN = 0.5 * OPEN + 2.0 / PI * CLOSE;

bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

double pulse(double phase) {
    const double x = phase - CLOSED;
    if (x <= 0.0) return 0.0;
    if (x < OPEN) return 0.5 * (1.0 - std::cos(PI * x / OPEN));
    return std::cos(0.5 * PI * std::min(1.0, (x - OPEN) / CLOSE));
}

}  // namespace

void validate(const GlottisParams& p) {
    if (!within(p.f0_hz, 20.0, 1000.0) || !within(p.pressure_dpa, 0.0, 20000.0) || !within(p.rel_amp, 0.0, 1.0) ||
        !within(p.x_bottom_cm, -0.5, 0.5) || !within(p.x_top_cm, -0.5, 0.5) || !within(p.chink_area_cm2, 0.0, 1.0) ||
        !within(p.flutter, 0.0, 100.0))
        throw std::invalid_argument("Invalid glottis parameters");
}

GlottalSource::GlottalSource(double fs) : fs_(fs) {
    if (!(fs > 0.0) || !std::isfinite(fs)) throw std::invalid_argument("Invalid sample rate");
}

void GlottalSource::set_perturbation(const SourcePerturbation& p) {
    if (!within(p.jitter_percent, 0.0, 100.0) || !within(p.shimmer_percent, 0.0, 100.0))
        throw std::invalid_argument("Invalid source perturbation");
    perturbation_ = p;
}

void GlottalSource::reset() {
    rng_.seed_with(perturbation_.seed);
    // Start at a closure so that a reset tract starts silent.
    phase_ = 0.0;
    period_scale_ = 1.0;
    amp_scale_ = 1.0;
    time_s_ = 0.0;
    rest_ = -1.0;
    amplitude_ = -1.0;
}

void GlottalSource::start_period(const GlottisParams&) {
    const auto draw = [this](double percent) {
        if (percent <= 0.0) return 1.0;
        const double g = std::clamp(rng_.gaussian(), -MAX_DEVIATION, MAX_DEVIATION);
        return std::max(0.05, 1.0 + percent / 100.0 * g);
    };
    period_scale_ = draw(perturbation_.jitter_percent);
    amp_scale_ = draw(perturbation_.shimmer_percent);
}

double GlottalSource::next_area(const GlottisParams& p) {
    // Flutter: three slow incommensurate sines, as in formant synthesizers.
    double f0 = p.f0_hz;
    if (p.flutter > 0.0) {
        const double t = time_s_;
        const double wander =
            std::sin(2 * PI * 12.7 * t) + std::sin(2 * PI * 7.1 * t) + std::sin(2 * PI * 4.7 * t);
        f0 *= 1.0 + p.flutter / 50.0 * (p.f0_hz / 100.0) * wander / 100.0;
    }
    time_s_ += 1.0 / fs_;

    phase_ += f0 / (fs_ * period_scale_);
    if (phase_ >= 1.0) {
        phase_ -= std::floor(phase_);
        start_period(p);
    }
    // The folds oscillate about their rest positions: in full vibration
    // they still meet in the closed phase, so the rest opening leaks only
    // in proportion to how little they vibrate (all of it when they do not).
    const double rest_target = GLOTTIS_LENGTH_CM * (p.x_bottom_cm + p.x_top_cm) * (1.0 - p.rel_amp) + p.chink_area_cm2;
    const double follow = 1.0 - std::exp(-1.0 / (GLOTTIS_MOVEMENT_SECONDS * fs_));
    rest_ = rest_ < 0.0 ? rest_target : rest_ + follow * (rest_target - rest_);
    amplitude_ = amplitude_ < 0.0 ? p.rel_amp : amplitude_ + follow * (p.rel_amp - amplitude_);
    const double vib = amplitude_ * GLOTTIS_PULSE_AREA_CM2 * amp_scale_ * pulse(phase_);
    return std::max(0.0, rest_ + vib);
}

double GlottalSource::mean_area() const {
    if (rest_ < 0.0) return 0.0;
    return rest_ + amplitude_ * GLOTTIS_PULSE_AREA_CM2 * amp_scale_ * PULSE_MEAN;
}

}  // namespace phonetic_core::vocal_tract
