// The program's own articulatory synthesizer behind the synthesizer half
// of vt_native_abi.h: the midsagittal model gives the tube of a tract
// vector, the lossy reflection-line simulator plays it at 48 kHz. One
// synthesizer per loaded image; nothing is shared between images.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/vocal_tract/midsagittal.h"
#include "phonetic_core/vocal_tract/tube.h"
#include "phonetic_core/vocal_tract/vt_native_abi.h"
#include "speaker_loading.h"

namespace {

using namespace phonetic_core::vocal_tract;

constexpr const char* VERSION_TEXT = "zav-articulatory 1.0 (midsagittal model, reflection-line tube, 48 kHz)";
// Scales the radiated pressure of the simulator into the ±1 range of the
// output: a sustained open vowel at 8000 dPa peaks near 0.3.
constexpr double OUTPUT_GAIN = 1.6;
// No sample ever leaves full scale: above the knee (which a vowel at any
// pressure of the catalogue stays under) the output bends smoothly towards
// the ceiling, so only a release transient of extreme articulation is
// rounded off.
constexpr double OUTPUT_KNEE = 0.7;
constexpr double OUTPUT_CEILING = 0.999;

double within_full_scale(double x) {
    const double m = std::fabs(x);
    if (m <= OUTPUT_KNEE) return x;
    const double room = OUTPUT_CEILING - OUTPUT_KNEE;
    return std::copysign(OUTPUT_KNEE + room * std::tanh((m - OUTPUT_KNEE) / room), x);
}

enum Status : int {
    OK = 0,
    NOT_INITIALISED = 1,
    BAD_ARGUMENT = 2,
    UNKNOWN_SHAPE = 3,
    SYNTHESIS_FAILED = 4,
    BAD_SPEAKER_FILE = 5,
};

struct GlottisInfo {
    const char* name;
    double minimum, maximum, neutral;
};
// Entry 0 is F0, entry 1 the subglottal pressure.
constexpr GlottisInfo GLOTTIS[] = {
    {"f0", 40.0, 600.0, 120.0},         {"pressure", 0.0, 20000.0, 8000.0}, {"x_bottom", -0.05, 0.3, 0.0},
    {"x_top", -0.05, 0.3, 0.0},         {"chink_area", 0.0, 0.25, 0.0},     {"rel_amp", 0.0, 1.0, 1.0},
    {"flutter", 0.0, 100.0, 25.0},      {"aspiration_strength", -40.0, 0.0, -10.0},
};
constexpr int GLOTTIS_COUNT = static_cast<int>(sizeof GLOTTIS / sizeof GLOTTIS[0]);

struct Synthesizer {
    Speaker speaker;
    TubeSynthesizer tube;
    bool restart = true;
    std::vector<double> scratch;
};

std::unique_ptr<Synthesizer> state;

void write_names(char* out, const char* const* names, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) {
        if (i) all += ' ';
        all += names[i];
    }
    std::memcpy(out, all.c_str(), all.size() + 1);
}

bool glottis_of(const double* g, GlottisParams& out) {
    for (int i = 0; i < GLOTTIS_COUNT; ++i)
        if (!std::isfinite(g[i])) return false;
    const auto at = [&](int i) { return std::clamp(g[i], GLOTTIS[i].minimum, GLOTTIS[i].maximum); };
    out.f0_hz = at(0);
    out.pressure_dpa = at(1);
    out.x_bottom_cm = at(2);
    out.x_top_cm = at(3);
    out.chink_area_cm2 = at(4);
    out.rel_amp = at(5);
    out.flutter = at(6);
    return true;
}

int add_tube(int n, double* audio, const AreaFunction& shape, const double* glottis) {
    if (!state) return NOT_INITIALISED;
    if (n < 0 || (n > 0 && !audio) || !glottis) return BAD_ARGUMENT;
    GlottisParams g;
    if (!glottis_of(glottis, g)) return BAD_ARGUMENT;
    try {
        validate(shape);
        if (state->restart) {
            state->tube.reset(shape, g);
            state->restart = false;
        }
        if (n == 0) {
            state->tube.render(shape, g, 0, std::span<double>());
            return OK;
        }
        state->tube.render(shape, g, static_cast<std::size_t>(n), std::span<double>(audio, static_cast<std::size_t>(n)));
        for (int i = 0; i < n; ++i) audio[i] = within_full_scale(audio[i] * OUTPUT_GAIN);
        return OK;
    } catch (const std::invalid_argument&) {
        return BAD_ARGUMENT;
    } catch (const std::exception&) {
        return SYNTHESIS_FAILED;
    }
}

TractVector vector_of(const double* p) {
    TractVector v{};
    std::copy(p, p + TRACT_PARAMETER_COUNT, v.begin());
    return v;
}

}  // namespace

extern "C" {

int vtlInitialize(const char* speaker_file) {
    if (!speaker_file) return BAD_ARGUMENT;
    try {
        auto s = std::make_unique<Synthesizer>();
        s->speaker = zav_native::load_speaker(speaker_file);
        state = std::move(s);
        return OK;
    } catch (const std::exception&) {
        return BAD_SPEAKER_FILE;
    }
}

int vtlClose(void) {
    if (!state) return NOT_INITIALISED;
    state.reset();
    return OK;
}

void vtlGetVersion(char* version) {
    if (!version) return;
    std::snprintf(version, VT_VERSION_BUFFER, "%s", VERSION_TEXT);
}

int vtlGetConstants(int* sample_rate, int* tube_sections, int* tract_params, int* glottis_params) {
    if (!state) return NOT_INITIALISED;
    if (!sample_rate || !tube_sections || !tract_params || !glottis_params) return BAD_ARGUMENT;
    *sample_rate = OUTPUT_RATE;
    *tube_sections = TUBE_SECTIONS;
    *tract_params = TRACT_PARAMETER_COUNT;
    *glottis_params = GLOTTIS_COUNT;
    return OK;
}

int vtlGetTractParamInfo(char* names, double* minimum, double* maximum, double* neutral) {
    if (!state) return NOT_INITIALISED;
    if (!names || !minimum || !maximum || !neutral) return BAD_ARGUMENT;
    const auto& info = tract_parameter_info();
    const char* n[TRACT_PARAMETER_COUNT];
    for (int i = 0; i < TRACT_PARAMETER_COUNT; ++i) {
        n[i] = info[i].name;
        minimum[i] = info[i].minimum;
        maximum[i] = info[i].maximum;
        neutral[i] = info[i].neutral;
    }
    write_names(names, n, TRACT_PARAMETER_COUNT);
    return OK;
}

int vtlGetGlottisParamInfo(char* names, double* minimum, double* maximum, double* neutral) {
    if (!state) return NOT_INITIALISED;
    if (!names || !minimum || !maximum || !neutral) return BAD_ARGUMENT;
    const char* n[GLOTTIS_COUNT];
    for (int i = 0; i < GLOTTIS_COUNT; ++i) {
        n[i] = GLOTTIS[i].name;
        minimum[i] = GLOTTIS[i].minimum;
        maximum[i] = GLOTTIS[i].maximum;
        neutral[i] = GLOTTIS[i].neutral;
    }
    write_names(names, n, GLOTTIS_COUNT);
    return OK;
}

int vtlGetTractParams(const char* shape_name, double* tract_params) {
    if (!state) return NOT_INITIALISED;
    if (!shape_name || !tract_params) return BAD_ARGUMENT;
    try {
        const TractVector v = named_shape(shape_name);
        std::copy(v.begin(), v.end(), tract_params);
        return OK;
    } catch (const std::exception&) {
        return UNKNOWN_SHAPE;
    }
}

int vtlTractToTube(double* tract_params, double* tube_lengths, double* tube_areas, int* articulators,
                   double* incisor_position, double* tongue_tip_side_elevation, double* velum_opening) {
    if (!state) return NOT_INITIALISED;
    if (!tract_params || !tube_lengths || !tube_areas || !articulators || !incisor_position ||
        !tongue_tip_side_elevation || !velum_opening)
        return BAD_ARGUMENT;
    const TractVector v = vector_of(tract_params);
    const MidsagittalGeometry g = build_geometry(v, state->speaker);
    double at = 0.0;
    for (int i = 0; i < TUBE_SECTIONS; ++i) {
        tube_lengths[i] = g.tube.length_cm[i];
        tube_areas[i] = g.tube.area_cm2[i];
        articulators[i] = i < NASAL_PORT_SECTION ? 0 : (i >= TUBE_SECTIONS - 3 ? 3 : 1);
        at += g.tube.length_cm[i];
    }
    *incisor_position = at - g.lip_length_cm;
    *tongue_tip_side_elevation = clamped(v)[TS3];
    *velum_opening = g.tube.velum_area_cm2;
    return OK;
}

int vtlGetTransferFunction(double* tract_params, int spectrum_samples, double* magnitude, double* phase) {
    if (!state) return NOT_INITIALISED;
    if (!tract_params || spectrum_samples < 1 || !magnitude || !phase) return BAD_ARGUMENT;
    const MidsagittalGeometry g = build_geometry(vector_of(tract_params), state->speaker);
    const TransferFunction tf = transfer_function(g.tube, spectrum_samples, OUTPUT_RATE);
    std::copy(tf.magnitude.begin(), tf.magnitude.end(), magnitude);
    std::copy(tf.phase.begin(), tf.phase.end(), phase);
    return OK;
}

int vtlResetTractSynthesis(void) {
    if (!state) return NOT_INITIALISED;
    state->restart = true;
    return OK;
}

int vtlSynthesisAddTract(int samples, double* audio, double* tract_params, double* glottis_params) {
    if (!state) return NOT_INITIALISED;
    if (!tract_params) return BAD_ARGUMENT;
    for (int i = 0; i < TRACT_PARAMETER_COUNT; ++i)
        if (!std::isfinite(tract_params[i])) return BAD_ARGUMENT;
    const MidsagittalGeometry g = build_geometry(vector_of(tract_params), state->speaker);
    return add_tube(samples, audio, g.tube, glottis_params);
}

int vtlSynthesisAddTube(int samples, double* audio, double* tube_lengths, double* tube_areas, int* articulators,
                        double incisor_position, double velum_opening, double aspiration_strength,
                        double* glottis_params) {
    (void)articulators;
    (void)aspiration_strength;
    if (!state) return NOT_INITIALISED;
    if (!tube_lengths || !tube_areas || !std::isfinite(velum_opening)) return BAD_ARGUMENT;
    AreaFunction shape;
    shape.length_cm.assign(tube_lengths, tube_lengths + TUBE_SECTIONS);
    shape.area_cm2.assign(tube_areas, tube_areas + TUBE_SECTIONS);
    shape.velum_area_cm2 = std::max(0.0, velum_opening);
    shape.nasal_port_section = NASAL_PORT_SECTION;
    // The incisors' position is counted from the glottis; a value outside
    // the tube leaves the tract without teeth in front of it.
    const double length = shape.total_length_cm();
    if (std::isfinite(incisor_position) && incisor_position > 0.0 && incisor_position < length)
        shape.incisor_cm = length - incisor_position;
    return add_tube(samples, audio, shape, glottis_params);
}

int vtlSetSourcePerturbation(int enabled, double jitter, double shimmer, uint32_t seed, int restart) {
    (void)restart;  // the generator starts again from its seed at every synthesis reset
    if (!state) return NOT_INITIALISED;
    if (!std::isfinite(jitter) || !std::isfinite(shimmer) || jitter < 0.0 || jitter > 100.0 || shimmer < 0.0 ||
        shimmer > 100.0)
        return BAD_ARGUMENT;
    SourcePerturbation p;
    p.seed = seed;
    if (enabled) {
        // Strengths on the 0–100 scale of the settings, as the percent
        // standard deviations of the source: 100 is 5 % jitter, 20 % shimmer.
        p.jitter_percent = jitter * 0.05;
        p.shimmer_percent = shimmer * 0.2;
    }
    state->tube.set_perturbation(p);
    return OK;
}

}  // extern "C"
