#pragma once
// Time-domain simulation of the vocal tract as a lossy reflection line
// (Kelly–Lochbaum lattice) with a nasal branch, and the frequency response
// of exactly the same line.
//
// The tube runs at twice the output rate (96 kHz for 48 kHz audio), so that
// one cell of the lattice is c / 96000 ≈ 0.365 cm long and the line's
// response is right up to the output's Nyquist frequency; a half-band FIR
// brings the radiated sound down to the output rate. The area function is
// sampled onto cells of that length (the tract length is kept to within half
// a cell). Losses: a frequency-independent attenuation per cell that grows
// as the cell narrows (walls and viscosity), the glottis as a time-varying
// resistance (Bernoulli) at the lower end, a piston-in-a-baffle radiation
// load (parallel R–L, bilinear) at the lips and at the nostrils. The nasal
// branch joins the lattice at the port cell through a three-way junction
// whose third area is the velum opening.
//
// Aerodynamics: the air behind the narrowest supraglottal passage is one
// lumped volume whose pressure rises as flow is stored in it (the air's
// own compressibility and the yielding walls' compliance) and falls as
// flow leaves through the passage (Bernoulli). The glottal flow (area from
// glottis.h) is driven by the subglottal pressure less that supraglottal
// pressure, so that voicing goes on into a closure, weakening as the
// pressure behind it builds, and a released closure lets the stored air
// out at the speed its pressure drop gives. The lattice carries the sound
// of the glottal flow less its slow mean; the slow flow through the
// passage (with the inertia of the air in it) leaves the mouth beside it,
// so that a closure holds no flow in the lattice and its release is a
// transient whose size follows from the pressure drop. Where the flow through the glottis
// or the narrowest oral section is turbulent (Reynolds number above a
// critical value) a noise pressure source whose strength grows with the
// cube of the particle velocity sits at the exit of that constriction; at
// the oral one it drives the lattice in series with the jet's kinetic
// (Bernoulli) resistance. A jet leaving a constriction behind the teeth
// makes its noise where it strikes the incisors instead (an obstacle
// source): it keeps its exit velocity for a few diameters and then slows
// and widens, so the noise of a jet from far back (a velar release) is
// weaker and lower, and the cavity between the constriction and the teeth
// shapes it as a resonator excited at its front. The noise spectrum
// follows the jet where the sound arises: it turns down above a corner at
// a fixed Strouhal number of the jet's velocity over its width there, and
// at an obstacle (whose fluctuating force is a dipole) it also falls below
// that corner. A released closure opens no faster than the
// articulator there can move (the lips fastest, the tongue body slowest),
// so the burst's frication lasts while the passage is narrow. The
// output is the sound pressure radiated from lips and nostrils together
// (the time derivative of their volume velocity, the passage's slow flow
// included) and from the yielding
// walls, which the pressure in the tract moves as a mass with resistance
// and stiffness (the voice bar of a voiced closure).
//
// Typical use (all state is in the instance; two instances never interact):
//   TubeSynthesizer s;
//   s.set_perturbation({0.5, 2.0, 42});
//   s.reset(shape, glottis);                 // silent start at this pose
//   s.render(shape, glottis, 960, out);      // next 960 samples at 48 kHz
//   s.render(next_shape, glottis, 960, out); // glide to the next pose
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "phonetic_core/vocal_tract/area_function.h"
#include "phonetic_core/vocal_tract/glottis.h"
#include "phonetic_core/vocal_tract/random.h"

namespace phonetic_core::vocal_tract {

inline constexpr int OUTPUT_RATE = 48000;
inline constexpr int OVERSAMPLING = 2;
inline constexpr double SOUND_SPEED_CM_S = 35000.0;  // warm moist air
inline constexpr double AIR_DENSITY_G_CM3 = 1.14e-3;
inline constexpr double AIR_VISCOSITY_CM2_S = 0.163;  // kinematic
// Turbulence sets in above this Reynolds number.
inline constexpr double CRITICAL_REYNOLDS = 1800.0;
// Length of the nasal branch (velum to nostrils) relative to the tract.
inline constexpr double NASAL_LENGTH_RATIO = 0.66;
// Compliance of the yielding walls of the supraglottal tract (cm⁵/dyn,
// about 1 cm³ per cm H2O), and their mass, resistance and stiffness per
// unit area (g/cm², dyn·s/cm³, dyn/cm³): soft tissue as in the classic
// measurements of the relaxed cheeks and neck.
inline constexpr double WALL_COMPLIANCE_CM5_DYN = 1.0e-3;
inline constexpr double WALL_MASS_G_CM2 = 1.5;
inline constexpr double WALL_RESISTANCE = 1600.0;
inline constexpr double WALL_STIFFNESS = 3.0e4;

// Frequency response of the tube: volume velocity radiated at lips and
// nostrils over the volume velocity entering at a closed glottis.
struct TransferFunction {
    std::vector<double> frequency_hz;
    std::vector<double> magnitude;
    std::vector<double> phase;
};

// `bins` points at k × top_hz / bins (k = 0 … bins − 1), from the same
// lattice (cells, losses, radiation, nasal branch) the simulator runs.
TransferFunction transfer_function(const AreaFunction& a, int bins = 4096, double top_hz = OUTPUT_RATE / 2.0);

// Frequencies of the magnitude peaks (local maxima of the dB curve standing
// at least `min_prominence_db` above the lower of the nearest minima on both
// sides) between min_hz and max_hz, ascending.
std::vector<double> resonances(const TransferFunction& tf, double min_hz = 100.0, double max_hz = 6000.0,
                               double min_prominence_db = 3.0);

class TubeSynthesizer {
public:
    TubeSynthesizer();

    // Jitter and shimmer of the glottal source; takes effect (from its seed)
    // at the next reset.
    void set_perturbation(const SourcePerturbation& p);

    // Silent restart at a pose: waves, radiation, noise and source back to
    // their initial state (the noise and perturbation generators to their
    // seeds). Validates both arguments (std::invalid_argument).
    void reset(const AreaFunction& shape, const GlottisParams& glottis);

    // The next n output samples while the tube glides linearly from the
    // current pose to `shape` (which is then the current pose). Validates
    // both arguments; throws std::runtime_error on a non-finite sample.
    void render(const AreaFunction& shape, const GlottisParams& glottis, std::size_t n, std::span<double> out);
    std::vector<double> render(const AreaFunction& shape, const GlottisParams& glottis, std::size_t n);

    // Cells of the oral-pharyngeal lattice at the current pose.
    int cells() const { return static_cast<int>(area_.size()); }

    friend TransferFunction transfer_function(const AreaFunction&, int, double);

private:
    struct Grid {
        std::vector<double> area;   // oral-pharyngeal cells
        std::vector<double> nasal;  // nasal cells, the first one the port
        int port = 0;               // first oral cell
        double velum = 0.0;
        double incisor_cm = 0.0;
    };
    // The shape sampled onto lattice cells; cell counts of 0 follow the
    // shape's length.
    static Grid grid_of(const AreaFunction& a, int cells = 0, int nasal_cells = 0);
    void adopt(const Grid& g);  // resize the wave state to the grid's cells
    void set_coefficients(const Grid& from, const Grid& to, double t);
    double step(double glottal_area, double mean_glottal_area, const GlottisParams& g);
    void clear_flow_state();

    GlottalSource source_;
    Random noise_{1};
    AreaFunction current_;
    bool started_ = false;
    // Per-step coefficients.
    std::vector<double> area_, att_, refl_;
    std::vector<double> nasal_area_, nasal_att_, nasal_refl_;
    int port_ = 0;
    double velum_ = 0.0;
    double min_pharynx_ = 1.0, min_oral_ = 1.0;
    int narrowest_ = 0;
    // Areas the cells had at the last coefficient update, the lattice
    // steps since then, and whether a cell still lags its pose's area.
    std::vector<double> opened_;
    long since_update_ = 0;
    bool opening_ = false;
    struct Radiation {
        double g = 0.0;                    // admittance of the last cell
        double b0 = 0.0, b1 = 0.0, a1 = 0.0;  // bilinear parallel R–L
        double u_prev = 0.0, p_prev = 0.0;
        double reflect(double incoming);   // returns the reflected wave, updates the state
        double u = 0.0;                    // volume velocity of the last step
    };
    static void set_radiation(Radiation& r, double area);
    Radiation lips_, nostrils_;
    // Waves: fwd_[i] arrives at the upper end of cell i, bwd_[i] at its lower end.
    std::vector<double> fwd_, bwd_, fwd_next_, bwd_next_;
    std::vector<double> nfwd_, nbwd_, nfwd_next_, nbwd_next_;
    std::vector<double> wall_surface_;  // wall area of each cell (cm²)
    double wall_total_ = 1.0;
    double volume_ = 1.0;  // air volume of the tract (cm³)
    double noise_prev_ = 0.0;
    // The oral turbulence noise's spectral shaping: a first-order high-pass
    // (obstacle sources only) and two first-order low-passes.
    struct NoiseShaper {
        double hp = 0.0, hp_in = 0.0, lp1 = 0.0, lp2 = 0.0;
        double next(double draw, double corner_hz, bool obstacle);
    };
    NoiseShaper frication_;
    double incisor_cm_ = 0.0;  // incisors' distance from the lip opening
    double u_out_prev_ = 0.0;
    // Slow aerodynamics: pressure behind the narrowest passage (dPa), the
    // flow through the passage with its inertia (cm³/s), and the walls'
    // velocity and displacement per unit area.
    double supraglottal_ = 0.0;
    long onset_steps_ = 0;  // lattice steps since the silent start
    double passage_flow_ = 0.0;
    double wall_velocity_ = 0.0, wall_shift_ = 0.0;
    // Half-band decimator.
    std::vector<double> fir_, history_;
    std::size_t history_pos_ = 0;
};

}  // namespace phonetic_core::vocal_tract
