#include "phonetic_core/acoustic/voice/corrections.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "phonetic_core/acoustic/spectrum/spectral_batch.h"
#include "phonetic_core/dsp/convolve.h"

namespace phonetic_core::acoustic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// One formant of one frame: its frequency (NaN when absent) and bandwidth.
struct Formant {
    double F;
    double B;
};

// Per-frame access to one formant's frequency and (given or estimated)
// bandwidth.
class FormantTrack {
public:
    FormantTrack(std::span<const double> F, const std::vector<double>* B, std::size_t loop, const char* name)
        : F_(F), B_(B) {
        if (B_ != nullptr && B_->size() < loop) {
            throw std::out_of_range(std::string("bandwidth ") + name + " needs a value for every frame");
        }
    }
    Formant at(std::size_t i, double f0) const {
        const double F = i < F_.size() ? F_[i] : kNaN;
        return {F, B_ != nullptr ? (*B_)[i] : hawks_miller_bw(F, f0)};
    }

private:
    std::span<const double> F_;
    const std::vector<double>* B_;
};

// amp minus the correction of every present formant at harmonic frequency f.
double corrected(double amp, double f, double fs, std::initializer_list<Formant> formants) {
    double v = amp;
    for (const Formant& fm : formants) {
        if (!std::isnan(fm.F)) v -= iseli_correction(f, fm.F, fm.B, fs);
    }
    return v;
}

void require_frames(std::span<const double> x, std::size_t loop, const char* name) {
    if (x.size() < loop) throw std::out_of_range(std::string(name) + " needs a value for every frame");
}

// Calls body(i, f0) for the frames i < n whose F0 is a value above 0.
template <class Body>
void for_voiced_frames(std::span<const double> F0, std::size_t n, Body body) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(F0[i]) && F0[i] > 0.0) body(i, F0[i]);
    }
}

OrderedMap<std::vector<double>> columns(std::initializer_list<const char*> keys, std::size_t n) {
    OrderedMap<std::vector<double>> out;
    for (const char* key : keys) out.set(key, std::vector<double>(n, kNaN));
    return out;
}

}  // namespace

double iseli_correction(double f, double Fx, double Bx, double fs) {
    if (!positive(f) || !positive(Fx) || !positive(Bx) || !positive(fs)) return kNaN;
    const double pi = std::numbers::pi;
    const double r = std::exp(-pi * Bx / fs);
    const double wx = 2.0 * pi * Fx / fs;
    const double w = 2.0 * pi * f / fs;
    const double r2 = r * r + 1.0;
    const double a = r2 - 2.0 * r * std::cos(wx + w);
    const double b = r2 - 2.0 * r * std::cos(wx - w);
    const double c = r2 - 2.0 * r * std::cos(wx);
    return -10.0 * (std::log10(a) + std::log10(b)) + 20.0 * std::log10(c);
}

double hawks_miller_bw(double Fx, double F0) {
    if (std::isnan(Fx) || !(Fx > 0.0)) return kNaN;
    const double f0 = std::isnan(F0) ? HAWKS_MILLER_REFERENCE_F0_HZ : F0;
    const double s = 1.0 + HAWKS_MILLER_F0_WEIGHT * (f0 - HAWKS_MILLER_REFERENCE_F0_HZ) / HAWKS_MILLER_F0_SPAN_HZ;
    const auto& c = Fx < HAWKS_MILLER_SPLIT_HZ ? HAWKS_MILLER_LOW : HAWKS_MILLER_HIGH;
    double bw = 0.0;
    double power = 1.0;
    for (double ci : c) {
        bw += ci * power;
        power *= Fx;
    }
    return s * bw;
}

OrderedMap<std::vector<double>> compute_H1H2_H2H4_corrected(std::span<const double> H1, std::span<const double> H2,
                                                            std::span<const double> H4, double fs,
                                                            std::span<const double> F0, std::span<const double> F1,
                                                            std::span<const double> F2, const std::vector<double>* B1,
                                                            const std::vector<double>* B2) {
    const std::size_t n = F0.size();
    require_frames(H1, n, "H1");
    require_frames(H2, n, "H2");
    require_frames(H4, n, "H4");
    const FormantTrack t1(F1, B1, n, "B1"), t2(F2, B2, n, "B2");
    auto out = columns({"H1H2c", "H2H4c"}, n);
    auto& h1h2 = out.at("H1H2c");
    auto& h2h4 = out.at("H2H4c");
    for_voiced_frames(F0, n, [&](std::size_t i, double f0) {
        const Formant f1 = t1.at(i, f0), f2 = t2.at(i, f0);
        const double h1 = corrected(H1[i], f0, fs, {f1, f2});
        const double h2 = corrected(H2[i], 2.0 * f0, fs, {f1, f2});
        const double h4 = corrected(H4[i], 4.0 * f0, fs, {f1, f2});
        h1h2[i] = h1 - h2;
        h2h4[i] = h2 - h4;
    });
    return out;
}

OrderedMap<std::vector<double>> compute_H1A1A2A3_corrected(
    std::span<const double> H1, std::span<const double> A1, std::span<const double> A2, std::span<const double> A3,
    double fs, std::span<const double> F0, std::span<const double> F1, std::span<const double> F2,
    std::span<const double> F3, const std::vector<double>* B1, const std::vector<double>* B2,
    const std::vector<double>* B3) {
    const std::size_t n = H1.size();
    require_frames(F0, n, "F0");
    require_frames(A1, n, "A1");
    require_frames(A2, n, "A2");
    require_frames(A3, n, "A3");
    const FormantTrack t1(F1, B1, n, "B1"), t2(F2, B2, n, "B2"), t3(F3, B3, n, "B3");
    auto out = columns({"H1A1c", "H1A2c", "H1A3c"}, n);
    auto& h1a1 = out.at("H1A1c");
    auto& h1a2 = out.at("H1A2c");
    auto& h1a3 = out.at("H1A3c");
    for_voiced_frames(F0, n, [&](std::size_t i, double f0) {
        const Formant f1 = t1.at(i, f0), f2 = t2.at(i, f0), f3 = t3.at(i, f0);
        const double h1 = corrected(H1[i], f0, fs, {f1, f2});
        h1a1[i] = h1 - corrected(A1[i], f1.F, fs, {f1, f2});
        h1a2[i] = h1 - corrected(A2[i], f2.F, fs, {f1, f2});
        h1a3[i] = h1 - corrected(A3[i], f3.F, fs, {f1, f2, f3});
    });
    return out;
}

OrderedMap<std::vector<double>> compute_corrections_H2KH5K(
    std::span<const double> H4, std::span<const double> H2K, std::span<const double> H5K, double fs,
    std::span<const double> F0, std::span<const double> F1, std::span<const double> F2, std::span<const double> F3,
    std::span<const double> /*F4*/, const std::vector<double>* B1, const std::vector<double>* B2,
    const std::vector<double>* B3, const std::vector<double>* /*B4*/) {
    const std::size_t n = F0.size();
    require_frames(H4, n, "H4");
    require_frames(H2K, n, "H2K");
    require_frames(H5K, n, "H5K");
    const FormantTrack t1(F1, B1, n, "B1"), t2(F2, B2, n, "B2"), t3(F3, B3, n, "B3");
    auto out = columns({"H42Kc", "H2KH5Kc"}, n);
    auto& h42k = out.at("H42Kc");
    auto& h2kh5k = out.at("H2KH5Kc");
    for_voiced_frames(F0, n, [&](std::size_t i, double f0) {
        const Formant f1 = t1.at(i, f0), f2 = t2.at(i, f0), f3 = t3.at(i, f0);
        const double h4 = corrected(H4[i], 4.0 * f0, fs, {f1, f2});
        const double f2k = nearest_harmonic_number(H2K_TARGET_HZ, f0) * f0;
        const double h2k = corrected(H2K[i], f2k, fs, {f1, f2, f3});
        h42k[i] = h4 - h2k;
        h2kh5k[i] = h2k - H5K[i];
    });
    return out;
}

OrderedMap<std::vector<double>> correct_formants(const OrderedMap<std::vector<double>>& formants,
                                                 std::size_t window_length) {
    const std::size_t width = window_length % 2 == 1 ? window_length : window_length + 1;
    OrderedMap<std::vector<double>> out;
    for (const auto& [key, track] : formants) {
        const bool formant_track = key.rfind("pF", 0) == 0 || key.rfind("pB", 0) == 0;
        if (!formant_track || track.empty()) {
            out.set(key, track);
            continue;
        }
        out.set(key, dsp::medfilt(track, width));
    }
    return out;
}

}  // namespace phonetic_core::acoustic
