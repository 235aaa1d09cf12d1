#include "phonetic_core/vocal_tract/tube.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace phonetic_core::vocal_tract {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double RHO = AIR_DENSITY_G_CM3;
constexpr double C = SOUND_SPEED_CM_S;
constexpr double RHO_C = RHO * C;
constexpr double FS = static_cast<double>(OUTPUT_RATE) * OVERSAMPLING;
constexpr double CELL_CM = C / FS;
// Wall and viscous attenuation per cm of a cell of 1 cm² (it scales with
// perimeter over area, so with 1/√area); the nasal cavity's folded walls
// lose several times more.
constexpr double WALL_LOSS = 0.0072;
constexpr double NASAL_LOSS_FACTOR = 3.0;
constexpr double TRACHEA_AREA_CM2 = 2.5;
// Noise source strength relative to ρ v³ / c at a turbulent constriction.
constexpr double FRICATION_GAIN = 1.5;
constexpr double ASPIRATION_GAIN = 0.05;
// Turbulence noise carries most of its power at low frequencies: the draws
// pass a one-pole low-pass at this corner (Hz), scaled back to unit
// variance, before the constriction's filtering and the radiation's rise.
constexpr double NOISE_CORNER_HZ = 8000.0;
// Radiated pressure at this distance (cm) from the mouth is the output, in Pa.
constexpr double LISTENER_CM = 100.0;
constexpr double OUTPUT_SCALE = RHO / (4.0 * PI * LISTENER_CM) / 10.0;  // dPa → Pa
// The air in the narrowest passage delays the flow through it by its
// length over the particle velocity (τ = ρl/A ÷ ρU/A²), within these bounds;
// the moving air reaches beyond both ends of the passage by an end
// correction of this many radii each.
constexpr double PASSAGE_LENGTH_CM = 1.0;
constexpr double END_CORRECTION_RADII = 0.85;
constexpr double MIN_PASSAGE_LAG_S = 2.0e-4, MAX_PASSAGE_LAG_S = 5.0e-3;
// After a silent start the lungs' pressure builds up over this time (s,
// raised cosine), so that a tube never starts with a step of flow.
constexpr double ONSET_SECONDS = 0.005;
// Lattice steps per coefficient update while the tube glides: short, since
// a tube holding the pressure of a voiced closure answers every step of its
// areas with a click.
constexpr int GLIDE_STEP = 4;
// An articulator released from a contact does not clear the passage at
// once: a cell's area grows by at most a rate (cm²/s) that belongs to the
// articulator there, plus its own area over OPENING_SECONDS. The lips are
// the lightest and fastest, the tongue tip and blade slower, the tongue
// body slowest; a released closure so passes through a narrow, turbulent
// passage for some milliseconds (the burst's frication) while a wide cell
// follows its pose freely. Distances (cm) from the lips, at the male
// tract's length, mark where the articulators hand over.
constexpr double LIP_OPENING_RATE = 400.0;
constexpr double TIP_OPENING_RATE = 200.0;
constexpr double BODY_OPENING_RATE = 100.0;
constexpr double LIP_REGION_CM = 1.5;
constexpr double TIP_REGION_CM = 4.0;
constexpr double OPENING_SECONDS = 0.004;
// A jet leaving a constriction keeps its exit velocity along its core,
// about this many exit diameters long, and slows in proportion to the
// distance beyond; it widens by JET_SPREAD cm per cm as it mixes with the
// air around it. The turbulence noise turns down above a corner at a
// Strouhal number times the jet's velocity over its width where the noise
// arises (within the bounds): at the obstacle it strikes, or at the exit
// of a free jet with nothing in its way. The two numbers are set so that
// the fricatives' and bursts' spectra meet the measured ones (the sound
// bench's targets); the obstacle's dipole source also falls below its
// corner.
constexpr double JET_CORE_DIAMETERS = 3.0;
constexpr double JET_SPREAD = 0.8;
constexpr double OBSTACLE_STROUHAL = 2.0;
constexpr double FREE_JET_STROUHAL = 3.0;
constexpr double NOISE_MIN_HZ = 200.0, NOISE_MAX_HZ = 12000.0;
constexpr int NOISE_CORNERS = 128;  // log-spaced corners with precomputed shaping filters
// Half-band decimator taps.
constexpr int FIR_TAPS = 63;
constexpr double FIR_CUTOFF = 0.225;  // of the lattice rate

// Nasal cavity from the port to the nostrils, adult male (position 0..1, cm²).
constexpr double NASAL_PROFILE[][2] = {{0.0, 1.2}, {0.15, 2.0}, {0.4, 3.8}, {0.65, 3.8}, {0.85, 2.2}, {1.0, 1.3}};
constexpr double MALE_TRACT_CM = 17.0;

double profile_at(double x) {
    const int n = static_cast<int>(std::size(NASAL_PROFILE));
    for (int i = 1; i < n; ++i)
        if (x <= NASAL_PROFILE[i][0]) {
            const double t = (x - NASAL_PROFILE[i - 1][0]) / (NASAL_PROFILE[i][0] - NASAL_PROFILE[i - 1][0]);
            return NASAL_PROFILE[i - 1][1] + t * (NASAL_PROFILE[i][1] - NASAL_PROFILE[i - 1][1]);
        }
    return NASAL_PROFILE[n - 1][1];
}

double attenuation(double area, double factor) { return std::exp(-factor * WALL_LOSS / std::sqrt(area) * CELL_CM); }

double reflection(double a1, double a2) { return (a1 - a2) / (a1 + a2); }

// Strength of a turbulence noise source at an orifice of `area` passing
// `flow`, with hydraulic diameter `diameter` (0 when laminar).
double noise_strength(double flow, double area, double diameter, double gain) {
    if (flow <= 0.0 || area <= MIN_AREA_CM2) return 0.0;
    const double v = flow / area;
    const double re = v * diameter / AIR_VISCOSITY_CM2_S;
    if (re <= CRITICAL_REYNOLDS) return 0.0;
    const double onset = 1.0 - (CRITICAL_REYNOLDS / re) * (CRITICAL_REYNOLDS / re);
    return gain * RHO * v * v * v / C * onset;
}

// The noise shaping filters for NOISE_CORNERS corners: the pole of their
// first-order sections and the gains that give a unit-variance output for
// white input, low-pass only and with the obstacle's high-pass.
struct NoiseFilters {
    double pole[NOISE_CORNERS];
    double low_gain[NOISE_CORNERS], band_gain[NOISE_CORNERS];
    NoiseFilters() {
        for (int k = 0; k < NOISE_CORNERS; ++k) {
            const double hz = NOISE_MIN_HZ * std::pow(NOISE_MAX_HZ / NOISE_MIN_HZ, k / (NOISE_CORNERS - 1.0));
            const double a = std::exp(-2.0 * PI * hz / FS);
            pole[k] = a;
            // Power of the impulse responses (long enough for the lowest corner).
            double hp = 0.0, hp_in = 0.0, l1 = 0.0, l2 = 0.0, b1 = 0.0, b2 = 0.0, low = 0.0, band = 0.0;
            for (int i = 0; i < 20000; ++i) {
                const double x = i == 0 ? 1.0 : 0.0;
                l1 = (1.0 - a) * x + a * l1;
                l2 = (1.0 - a) * l1 + a * l2;
                hp = a * (hp + x - hp_in);
                hp_in = x;
                b1 = (1.0 - a) * hp + a * b1;
                b2 = (1.0 - a) * b1 + a * b2;
                low += l2 * l2;
                band += b2 * b2;
            }
            low_gain[k] = 1.0 / std::sqrt(low);
            band_gain[k] = 1.0 / std::sqrt(band);
        }
    }
};

const NoiseFilters& noise_filters() {
    static const NoiseFilters f;
    return f;
}

}  // namespace

double TubeSynthesizer::NoiseShaper::next(double draw, double corner_hz, bool obstacle) {
    const NoiseFilters& f = noise_filters();
    const double at = std::log(std::clamp(corner_hz, NOISE_MIN_HZ, NOISE_MAX_HZ) / NOISE_MIN_HZ) /
                      std::log(NOISE_MAX_HZ / NOISE_MIN_HZ) * (NOISE_CORNERS - 1);
    const int k = std::clamp(static_cast<int>(std::lround(at)), 0, NOISE_CORNERS - 1);
    const double a = f.pole[k];
    double x = draw;
    if (obstacle) {
        hp = a * (hp + draw - hp_in);
        hp_in = draw;
        x = hp;
    }
    lp1 = (1.0 - a) * x + a * lp1;
    lp2 = (1.0 - a) * lp1 + a * lp2;
    return lp2 * (obstacle ? f.band_gain[k] : f.low_gain[k]);
}

double TubeSynthesizer::Radiation::reflect(double incoming) {
    const double s = b1 * u_prev - a1 * p_prev;
    const double back = (incoming * (b0 * g - 1.0) + s) / (1.0 + b0 * g);
    p_prev = incoming + back;
    u = g * (incoming - back);
    u_prev = u;
    return back;
}

void TubeSynthesizer::set_radiation(Radiation& r, double area) {
    // Piston in a baffle: R = 128 ρc / (9π² A) in parallel with
    // L = 8ρ / (3π² a), a the radius; bilinear transform at the lattice rate.
    const double radius = std::sqrt(area / PI);
    const double R = 128.0 * RHO_C / (9.0 * PI * PI * area);
    const double L = 8.0 * RHO / (3.0 * PI * PI * radius);
    const double k = 2.0 * FS;
    const double a0 = R + k * L;
    r.b0 = k * L * R / a0;
    r.b1 = -k * L * R / a0;
    r.a1 = (R - k * L) / a0;
    r.g = area / RHO_C;
}

TubeSynthesizer::TubeSynthesizer() : source_(FS) {
    fir_.resize(FIR_TAPS);
    const int mid = FIR_TAPS / 2;
    double sum = 0.0;
    for (int k = 0; k < FIR_TAPS; ++k) {
        const double x = k - mid;
        const double sinc = x == 0.0 ? 2.0 * FIR_CUTOFF : std::sin(2.0 * PI * FIR_CUTOFF * x) / (PI * x);
        const double w = 0.42 - 0.5 * std::cos(2.0 * PI * k / (FIR_TAPS - 1)) + 0.08 * std::cos(4.0 * PI * k / (FIR_TAPS - 1));
        fir_[k] = sinc * w;
        sum += fir_[k];
    }
    for (double& h : fir_) h /= sum;
    history_.assign(2 * FIR_TAPS, 0.0);
}

void TubeSynthesizer::set_perturbation(const SourcePerturbation& p) { source_.set_perturbation(p); }

TubeSynthesizer::Grid TubeSynthesizer::grid_of(const AreaFunction& a, int cells, int nasal_cells) {
    const double length = a.total_length_cm();
    const int n = cells > 0 ? cells : std::max(4, static_cast<int>(std::lround(length / CELL_CM)));
    Grid g;
    g.area.resize(n);
    // Each cell takes the area of the section under its centre.
    std::size_t s = 0;
    double section_end = a.length_cm[0];
    double port_at = 0.0;
    for (int i = 0; i < a.nasal_port_section; ++i) port_at += a.length_cm[i];
    for (int i = 0; i < n; ++i) {
        const double x = (i + 0.5) * length / n;
        while (x > section_end && s + 1 < a.area_cm2.size()) section_end += a.length_cm[++s];
        g.area[i] = std::max(MIN_AREA_CM2, a.area_cm2[s]);
    }
    g.port = std::clamp(static_cast<int>(std::lround(port_at / length * n)), 1, n - 1);
    g.velum = a.velum_area_cm2;
    g.incisor_cm = a.incisor_cm;
    const int m = nasal_cells > 0 ? nasal_cells
                                  : std::max(4, static_cast<int>(std::lround(NASAL_LENGTH_RATIO * length / CELL_CM)));
    const double scale = (length / MALE_TRACT_CM) * (length / MALE_TRACT_CM);
    g.nasal.resize(m);
    for (int i = 0; i < m; ++i) g.nasal[i] = profile_at((i + 0.5) / m) * scale;
    g.nasal[0] = std::max(MIN_AREA_CM2, std::min(g.nasal[0], g.velum));
    return g;
}

void TubeSynthesizer::adopt(const Grid& g) {
    const auto resample = [](std::vector<double>& v, std::size_t n) {
        if (v.size() == n) return;
        std::vector<double> out(n, 0.0);
        if (!v.empty())
            for (std::size_t i = 0; i < n; ++i) out[i] = v[std::min(v.size() - 1, i * v.size() / n)];
        v = std::move(out);
    };
    for (auto* v : {&fwd_, &bwd_}) resample(*v, g.area.size());
    for (auto* v : {&nfwd_, &nbwd_}) resample(*v, g.nasal.size());
    if (!opened_.empty()) resample(opened_, g.area.size());
    fwd_next_.assign(g.area.size(), 0.0);
    bwd_next_.assign(g.area.size(), 0.0);
    nfwd_next_.assign(g.nasal.size(), 0.0);
    nbwd_next_.assign(g.nasal.size(), 0.0);
}

void TubeSynthesizer::set_coefficients(const Grid& from, const Grid& to, double t) {
    const std::size_t n = to.area.size(), m = to.nasal.size();
    area_.resize(n);
    att_.resize(n);
    refl_.resize(n);
    nasal_area_.resize(m);
    nasal_att_.resize(m);
    nasal_refl_.resize(m);
    const double dt = static_cast<double>(since_update_) / FS;
    since_update_ = 0;
    const bool limited = opened_.size() == n;
    const double tract_cm = n * CELL_CM;
    opening_ = false;
    for (std::size_t i = 0; i < n; ++i) {
        area_[i] = from.area[i] + t * (to.area[i] - from.area[i]);
        if (limited) {
            const double from_lips = (n - i - 0.5) * CELL_CM * MALE_TRACT_CM / tract_cm;
            const double rate = from_lips < LIP_REGION_CM   ? LIP_OPENING_RATE
                                : from_lips < TIP_REGION_CM ? TIP_OPENING_RATE
                                                            : BODY_OPENING_RATE;
            const double most = opened_[i] + (rate + opened_[i] / OPENING_SECONDS) * dt;
            if (area_[i] > most) {
                area_[i] = most;
                opening_ = true;
            }
        }
        att_[i] = attenuation(area_[i], 1.0);
    }
    opened_.assign(area_.begin(), area_.end());
    for (std::size_t i = 0; i + 1 < n; ++i) refl_[i] = reflection(area_[i], area_[i + 1]);
    for (std::size_t i = 0; i < m; ++i) {
        nasal_area_[i] = from.nasal[i] + t * (to.nasal[i] - from.nasal[i]);
        nasal_att_[i] = attenuation(nasal_area_[i], NASAL_LOSS_FACTOR);
    }
    for (std::size_t i = 0; i + 1 < m; ++i) nasal_refl_[i] = reflection(nasal_area_[i], nasal_area_[i + 1]);
    port_ = to.port;
    velum_ = from.velum + t * (to.velum - from.velum);
    incisor_cm_ = from.incisor_cm + t * (to.incisor_cm - from.incisor_cm);
    min_pharynx_ = *std::min_element(area_.begin(), area_.begin() + port_);
    narrowest_ = static_cast<int>(std::min_element(area_.begin() + port_, area_.end()) - area_.begin());
    min_oral_ = area_[narrowest_];
    wall_surface_.resize(n);
    wall_total_ = 0.0;
    volume_ = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        wall_surface_[i] = 2.0 * std::sqrt(PI * area_[i]) * CELL_CM;
        wall_total_ += wall_surface_[i];
        volume_ += area_[i] * CELL_CM;
    }
    set_radiation(lips_, area_[n - 1]);
    set_radiation(nostrils_, nasal_area_[m - 1]);
}

double TubeSynthesizer::step(double ag, double mean_ag, const GlottisParams& gp) {
    const int n = static_cast<int>(area_.size());
    const bool nasal = velum_ > MIN_AREA_CM2;
    const double nasal_path = nasal ? std::min(velum_, nasal_area_[0]) : 0.0;
    const double ac = std::min(min_pharynx_, min_oral_ + nasal_path);
    // Flow through the glottis (Bernoulli) from the drop between the lungs
    // and the air behind the narrowest passage, and its mean over the
    // glottal period.
    double lungs = gp.pressure_dpa;
    if (onset_steps_ < ONSET_SECONDS * FS) {
        lungs *= 0.5 - 0.5 * std::cos(PI * onset_steps_ / (ONSET_SECONDS * FS));
        ++onset_steps_;
    }
    const double drop = std::max(0.0, lungs - supraglottal_);
    const double speed = std::sqrt(2.0 * drop / RHO);
    const double ug = ag * speed;
    const double mean_flow = mean_ag * speed;
    // The air behind the passage stores the mean flow in its compliance
    // and lets it out through the passage: C dP/dt = Ū − ac √(2P/ρ), one
    // implicit step solved for √P (a quadratic, stable however small or
    // large the passage).
    {
        const double compliance = volume_ / (RHO * C * C) + WALL_COMPLIANCE_CM5_DYN;
        const double qa = compliance * FS, qb = ac * std::sqrt(2.0 / RHO), qc = qa * supraglottal_ + mean_flow;
        const double root = (-qb + std::sqrt(qb * qb + 4.0 * qa * qc)) / (2.0 * qa);
        supraglottal_ = root * root;
        const double velocity = std::sqrt(2.0 * supraglottal_ / RHO);
        const double length = PASSAGE_LENGTH_CM + 2.0 * END_CORRECTION_RADII * std::sqrt(ac / PI);
        const double lag = std::clamp(length / std::max(velocity, 1e-9), MIN_PASSAGE_LAG_S, MAX_PASSAGE_LAG_S);
        passage_flow_ += (1.0 - std::exp(-1.0 / (lag * FS))) * (ac * velocity - passage_flow_);
    }
    // The glottis as seen from the tract: the orifice's differential
    // resistance ρ U / A² in series with the trachea (a matched line of
    // area TRACHEA_AREA_CM2), as a conductance across the lower end.
    const double gg = ag > 0.0 ? 1.0 / (RHO * std::max(ug, 1e-3) / (ag * ag) + RHO_C / TRACHEA_AREA_CM2) : 0.0;
    const double y0 = area_[0] / RHO_C;

    // Turbulence noise: a fresh draw, low-passed (unit variance kept).
    static const double pole = std::exp(-2.0 * PI * NOISE_CORNER_HZ / FS);
    static const double norm = std::sqrt((1.0 + pole) / (1.0 - pole));
    noise_prev_ = (1.0 - pole) * noise_.gaussian() + pole * noise_prev_;
    const double noise = norm * noise_prev_;
    const double slit_diameter = 2.0 * ag / GLOTTIS_LENGTH_CM;
    const double p_asp = noise * noise_strength(ug, ag, slit_diameter, ASPIRATION_GAIN);
    const double oral_flow = nasal ? passage_flow_ * min_oral_ / (min_oral_ + nasal_path) : passage_flow_;

    // The walls: the mean pressure over their surface moves them.
    double wall_pressure = 0.0;
    for (int i = 0; i < n; ++i) wall_pressure += wall_surface_[i] * (fwd_[i] + bwd_[i]);
    wall_pressure /= wall_total_;
    wall_velocity_ += (wall_pressure - WALL_RESISTANCE * wall_velocity_ - WALL_STIFFNESS * wall_shift_) /
                      (WALL_MASS_G_CM2 * FS);
    wall_shift_ += wall_velocity_ / FS;

    // Glottal end: the glottal flow less its mean (the pulses). The mean
    // flow never enters the lattice (a closure holds it back, and a tube
    // whose areas change under a standing flow would jump): it leaves the
    // mouth as the flow through the passage.
    const double b0 = bwd_[0];
    const double wall_flow = wall_total_ * wall_velocity_;
    fwd_next_[0] = att_[0] * (ug - mean_flow + (y0 - gg) * b0) / (y0 + gg);

    // Junctions between cells j and j + 1.
    const int port_junction = port_ - 1;
    // The narrowest oral section's exit: the frication source sits there, in
    // series with the kinetic (Bernoulli) resistance ρ U / A² of the jet
    // leaving the section, which damps the resonances of a narrow channel
    // and parts the cavities behind it from the front one. (Where the exit
    // is the nasal port's junction, the source is injected without it.)
    const int source_junction = std::min(narrowest_, n - 2);
    const bool resistive = source_junction != port_junction || !nasal;
    const double kinetic = RHO * std::max(oral_flow, 0.0) / (min_oral_ * min_oral_);
    // The frication noise: at the incisors when they stand downstream of
    // the exit, else at the exit, shaped by the jet where it arises.
    int obstacle = -1;
    double travel_cm = 0.0;
    if (incisor_cm_ > 0.0) {
        const int teeth = n - 1 - static_cast<int>(std::lround(incisor_cm_ / CELL_CM));
        if (teeth > source_junction && teeth <= n - 2) {
            obstacle = teeth;
            travel_cm = (teeth - source_junction) * CELL_CM;
        }
    }
    const double jet_diameter = std::sqrt(4.0 * min_oral_ / PI);
    const double kept = travel_cm > 0.0 ? std::min(1.0, JET_CORE_DIAMETERS * jet_diameter / travel_cm) : 1.0;
    const double jet_velocity = std::max(oral_flow, 0.0) / min_oral_ * kept;
    const double corner_hz = (obstacle >= 0 ? OBSTACLE_STROUHAL : FREE_JET_STROUHAL) * jet_velocity /
                             (jet_diameter + JET_SPREAD * travel_cm);
    const double shaped = frication_.next(noise_.gaussian(), corner_hz, obstacle >= 0);
    const double p_fric = shaped * kept * noise_strength(oral_flow, min_oral_, jet_diameter, FRICATION_GAIN);
    const double p_exit = obstacle >= 0 ? 0.0 : p_fric;
    for (int j = 0; j + 1 < n; ++j) {
        const double fa = fwd_[j], bb = bwd_[j + 1];
        if (j == source_junction && resistive) {
            const double z1 = RHO_C / area_[j], z2 = RHO_C / area_[j + 1];
            const double u = (2.0 * (fa - bb) + p_exit) / (z1 + z2 + kinetic);
            bwd_next_[j] = att_[j] * (fa - z1 * u);
            fwd_next_[j + 1] = att_[j + 1] * (bb + z2 * u);
        } else if (j == port_junction && nasal) {
            const double a1 = area_[j], a2 = area_[j + 1], a3 = nasal_area_[0];
            const double nb = nbwd_[0];
            const double pj = 2.0 * (a1 * fa + a2 * bb + a3 * nb) / (a1 + a2 + a3);
            bwd_next_[j] = att_[j] * (pj - fa);
            fwd_next_[j + 1] = att_[j + 1] * (pj - bb);
            nfwd_next_[0] = nasal_att_[0] * (pj - nb);
        } else {
            const double w = refl_[j] * (fa - bb);
            bwd_next_[j] = att_[j] * (bb + w);
            fwd_next_[j + 1] = att_[j + 1] * (fa + w);
        }
    }
    // Noise pressure sources at the exits of the glottis and of the
    // narrowest oral section: a series source splits into the two
    // neighbouring cells by their admittances.
    const auto inject = [this](int j, double p) {
        if (p == 0.0) return;
        const double a1 = area_[j], a2 = area_[j + 1];
        fwd_next_[j + 1] += att_[j + 1] * p * a1 / (a1 + a2);
        bwd_next_[j] -= att_[j] * p * a2 / (a1 + a2);
    };
    inject(0, p_asp);
    if (obstacle >= 0) inject(obstacle, p_fric);
    else if (!resistive) inject(source_junction, p_fric);

    // Lips.
    bwd_next_[n - 1] = att_[n - 1] * lips_.reflect(fwd_[n - 1]);
    double u_out = lips_.u + wall_flow + passage_flow_;

    // Nasal branch (left at rest while the port is shut).
    if (nasal) {
        const int m = static_cast<int>(nasal_area_.size());
        for (int j = 0; j + 1 < m; ++j) {
            const double fa = nfwd_[j], bb = nbwd_[j + 1];
            const double w = nasal_refl_[j] * (fa - bb);
            nbwd_next_[j] = nasal_att_[j] * (bb + w);
            nfwd_next_[j + 1] = nasal_att_[j + 1] * (fa + w);
        }
        nbwd_next_[m - 1] = nasal_att_[m - 1] * nostrils_.reflect(nfwd_[m - 1]);
        u_out += nostrils_.u;
        std::swap(nfwd_, nfwd_next_);
        std::swap(nbwd_, nbwd_next_);
    }
    std::swap(fwd_, fwd_next_);
    std::swap(bwd_, bwd_next_);

    const double y = (u_out - u_out_prev_) * FS * OUTPUT_SCALE;
    u_out_prev_ = u_out;
    return y;
}

void TubeSynthesizer::reset(const AreaFunction& shape, const GlottisParams& glottis) {
    validate(shape);
    validate(glottis);
    current_ = shape;
    const Grid g = grid_of(shape);
    fwd_.assign(g.area.size(), 0.0);
    bwd_.assign(g.area.size(), 0.0);
    nfwd_.assign(g.nasal.size(), 0.0);
    nbwd_.assign(g.nasal.size(), 0.0);
    opened_.clear();
    since_update_ = 0;
    adopt(g);
    set_coefficients(g, g, 0.0);
    source_.reset();
    noise_.seed_with(0x5EEDULL ^ (static_cast<std::uint64_t>(source_.perturbation().seed) << 17));
    noise_prev_ = 0.0;
    frication_ = NoiseShaper{};
    clear_flow_state();
    lips_.u = lips_.u_prev = lips_.p_prev = 0.0;
    nostrils_.u = nostrils_.u_prev = nostrils_.p_prev = 0.0;
    u_out_prev_ = 0.0;
    std::fill(history_.begin(), history_.end(), 0.0);
    history_pos_ = 0;
    started_ = true;
}

void TubeSynthesizer::clear_flow_state() {
    onset_steps_ = 0;
    supraglottal_ = 0.0;
    passage_flow_ = 0.0;
    wall_velocity_ = wall_shift_ = 0.0;
}

void TubeSynthesizer::render(const AreaFunction& shape, const GlottisParams& glottis, std::size_t n,
                             std::span<double> out) {
    validate(shape);
    validate(glottis);
    if (out.size() < n) throw std::invalid_argument("Output buffer too small");
    if (!started_) reset(shape, glottis);
    const Grid to = grid_of(shape);
    const Grid from = grid_of(current_, static_cast<int>(to.area.size()), static_cast<int>(to.nasal.size()));
    adopt(to);
    const bool gliding = from.area != to.area || from.nasal != to.nasal || from.velum != to.velum || opening_;
    const std::size_t steps = n * OVERSAMPLING;
    if (!gliding) set_coefficients(from, to, 1.0);
    const std::size_t taps = fir_.size();
    for (std::size_t k = 0; k < steps; ++k) {
        if (gliding && k % GLIDE_STEP == 0)
            set_coefficients(from, to, std::min(1.0, (k + GLIDE_STEP) / static_cast<double>(steps)));
        const double area = source_.next_area(glottis);
        const double y = step(area, source_.mean_area(), glottis);
        ++since_update_;
        history_[history_pos_] = y;
        history_[history_pos_ + taps] = y;
        history_pos_ = (history_pos_ + 1) % taps;
        if (k % OVERSAMPLING == OVERSAMPLING - 1) {
            // history_[history_pos_ .. + taps) holds the last `taps` values, oldest first.
            const double* h = &history_[history_pos_];
            double acc = 0.0;
            for (std::size_t t = 0; t < taps; ++t) acc += fir_[t] * h[t];
            if (!std::isfinite(acc)) throw std::runtime_error("Nonfinite synthesis");
            out[k / OVERSAMPLING] = acc;
        }
    }
    if (gliding) set_coefficients(to, to, 1.0);
    current_ = shape;
}

std::vector<double> TubeSynthesizer::render(const AreaFunction& shape, const GlottisParams& glottis, std::size_t n) {
    std::vector<double> out(n);
    render(shape, glottis, n, out);
    return out;
}

TransferFunction transfer_function(const AreaFunction& a, int bins, double top_hz) {
    validate(a);
    if (bins < 1 || !(top_hz > 0.0) || !std::isfinite(top_hz)) throw std::invalid_argument("Invalid transfer function grid");
    TubeSynthesizer t;
    const auto g = TubeSynthesizer::grid_of(a);
    t.set_coefficients(g, g, 0.0);
    using cplx = std::complex<double>;
    TransferFunction tf;
    tf.frequency_hz.resize(bins);
    tf.magnitude.resize(bins);
    tf.phase.resize(bins);
    const bool nasal = t.velum_ > MIN_AREA_CM2;
    // Chain matrices, walked from the radiating end towards the glottis; a
    // cell is a delay of one lattice sample each way with its attenuation:
    // e^{γΔ} = z / att, so cosh γΔ and sinh γΔ follow from z alone.
    struct Cell {
        double att, inv_att, zc, inv_zc;
    };
    const auto cells_of = [](const std::vector<double>& area, const std::vector<double>& att) {
        std::vector<Cell> out(area.size());
        for (std::size_t i = 0; i < area.size(); ++i)
            out[i] = {att[i], 1.0 / att[i], RHO_C / area[i], area[i] / RHO_C};
        return out;
    };
    const std::vector<Cell> oral = cells_of(t.area_, t.att_);
    const std::vector<Cell> nose = nasal ? cells_of(t.nasal_area_, t.nasal_att_) : std::vector<Cell>{};
    const auto walk = [](double zr, double zi, const Cell& c, cplx& p, cplx& u) {
        // e = z / att, 1/e = conj(z) att (|z| = 1).
        const double ch_r = 0.5 * zr * (c.inv_att + c.att), ch_i = 0.5 * zi * (c.inv_att - c.att);
        const double sh_r = 0.5 * zr * (c.inv_att - c.att), sh_i = 0.5 * zi * (c.inv_att + c.att);
        const double pr = p.real(), pi = p.imag(), ur = u.real(), ui = u.imag();
        p = {ch_r * pr - ch_i * pi + c.zc * (sh_r * ur - sh_i * ui), ch_r * pi + ch_i * pr + c.zc * (sh_r * ui + sh_i * ur)};
        u = {c.inv_zc * (sh_r * pr - sh_i * pi) + ch_r * ur - ch_i * ui, c.inv_zc * (sh_r * pi + sh_i * pr) + ch_r * ui + ch_i * ur};
    };
    const auto load = [](const TubeSynthesizer::Radiation& r, cplx zinv) {
        return (r.b0 + r.b1 * zinv) / (1.0 + r.a1 * zinv);
    };
    const int n = static_cast<int>(oral.size());
    for (int k = 0; k < bins; ++k) {
        const double f = k * top_hz / bins;
        const double w = 2.0 * PI * f / FS;
        const double zr = std::cos(w), zi = std::sin(w);
        const cplx zinv(zr, -zi);
        // Oral part: unit flow out of the lips.
        cplx u = 1.0, p = load(t.lips_, zinv);
        cplx radiated = u;
        for (int i = n - 1; i >= 0; --i) {
            walk(zr, zi, oral[i], p, u);
            if (i == t.port_ && nasal) {
                cplx un = 1.0, pn = load(t.nostrils_, zinv);
                for (int j = static_cast<int>(nose.size()) - 1; j >= 0; --j) walk(zr, zi, nose[j], pn, un);
                const cplx s = p / pn;  // the same pressure at the junction
                u += un * s;
                radiated += s;
            }
        }
        const cplx h = radiated / u;
        tf.frequency_hz[k] = f;
        tf.magnitude[k] = std::abs(h);
        tf.phase[k] = std::arg(h);
    }
    return tf;
}

std::vector<double> resonances(const TransferFunction& tf, double min_hz, double max_hz, double min_prominence_db) {
    const std::size_t n = tf.magnitude.size();
    std::vector<double> db(n);
    for (std::size_t i = 0; i < n; ++i) db[i] = 20.0 * std::log10(std::max(tf.magnitude[i], 1e-10));
    std::vector<double> out;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (!(db[i] > db[i - 1] && db[i] >= db[i + 1])) continue;
        const double f = tf.frequency_hz[i];
        if (f < min_hz || f > max_hz) continue;
        double left = db[i], right = db[i];
        for (std::size_t j = i; j-- > 0 && db[j] <= db[i];) left = std::min(left, db[j]);
        for (std::size_t j = i + 1; j < n && db[j] <= db[i]; ++j) right = std::min(right, db[j]);
        if (db[i] - std::max(left, right) < min_prominence_db) continue;
        // Parabolic refinement on the dB values.
        const double d = db[i - 1] - 2.0 * db[i] + db[i + 1];
        const double shift = d < 0.0 ? 0.5 * (db[i - 1] - db[i + 1]) / d : 0.0;
        const double df = tf.frequency_hz[1] - tf.frequency_hz[0];
        out.push_back(f + shift * df);
    }
    return out;
}

}  // namespace phonetic_core::vocal_tract
