// Spectrogram pictures to audio: wall-clock time of the calibrated and the
// earlier-generation reconstructions at 32 and 128 iterations on a 5 s
// picture (513 x 1000, a gliding harmonic voice), and the spectral
// convergence ||F(y)| - M| / |M| of each calibrated run on its own grid.
//
//   build/bench/spec2wav_bench [picture.pgm]
//
// With a path it also writes the picture (binary PGM) for
// bench/spec2wav_numpy.py, which times plain Griffin-Lim and FGLA written
// in numpy/scipy on the same magnitude and seed.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "phonetic_core/spec2wav/adaptive.h"
#include "phonetic_core/spec2wav/reconstruction.h"

namespace s2w = phonetic_core::spec2wav;

namespace {

constexpr double SECONDS = 5.0;
constexpr std::size_t ROWS = 513, COLUMNS = 1000;

// A voice: harmonics of an f0 gliding 110 -> 220 Hz with three formant
// peaks, 60 dB of range, drawn straight onto gray levels.
s2w::Gray voice_picture() {
    s2w::Gray g(ROWS, COLUMNS, 255);
    for (std::size_t c = 0; c < COLUMNS; ++c) {
        const double t = SECONDS * static_cast<double>(c) / (COLUMNS - 1);
        const double f0 = 110.0 * std::pow(2.0, t / SECONDS);
        const bool voiced = std::fmod(t, 1.0) < 0.8;
        for (std::size_t r = 0; r < ROWS; ++r) {
            const double f = 11025.0 * static_cast<double>(ROWS - 1 - r) / (ROWS - 1);
            double level = -60.0;
            if (voiced) {
                const double h = f / f0, near = std::abs(h - std::round(h)) * f0;
                double env = -6.0 * std::log2(1.0 + f / 500.0);
                for (double fm : {700.0, 1200.0, 2600.0}) env += 12.0 / (1.0 + std::pow((f - fm) / 150.0, 2));
                level = std::max(-60.0, env - near * near / 400.0);
            }
            g.at(r, c) = static_cast<std::uint8_t>(std::lround(-level / 60.0 * 255.0));
        }
    }
    return g;
}

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const s2w::Gray picture = voice_picture();
    if (argc > 1) {
        std::ofstream out(argv[1], std::ios::binary);
        out << "P5\n" << COLUMNS << " " << ROWS << "\n255\n";
        out.write(reinterpret_cast<const char*>(picture.data.data()), static_cast<std::streamsize>(picture.size()));
    }
    std::printf("%-28s %6s %10s %12s\n", "reconstruction", "iter", "seconds", "convergence");
    for (std::int64_t iterations : {32, 128}) {
        s2w::CalibratedOptions o{.time_end = SECONDS, .min_db = -60.0, .n_iter = iterations, .target_sr = 24000,
                                 .seed = 0, .phase_initialization = "random"};
        s2w::Reconstruction r;
        const double t = seconds_of([&] { r = s2w::reconstruct_calibrated(picture, o); });
        const s2w::CalibratedGrid g = s2w::calibrated_grid(o);
        const std::vector<double> M = s2w::target_magnitude(picture, o, g);
        std::vector<double> native = r.audio;
        for (double& v : native) v /= std::get<double>(r.metadata.at("output_gain"));
        const s2w::Spectrum S = s2w::calibrated_forward(native, g);
        double num = 0.0, den = 0.0;
        for (std::size_t i = 0; i < M.size(); ++i) {
            const double d = std::abs(S.data[i]) - M[i];
            num += d * d;
            den += M[i] * M[i];
        }
        std::printf("%-28s %6lld %10.3f %12.4f\n", "calibrated (FGLA, 24 kHz)", static_cast<long long>(iterations), t,
                    std::sqrt(num / den));
        s2w::LegacyOptions l{.time_end = SECONDS, .min_db = -60.0, .n_iter = iterations, .target_sr = 0};
        const double tl = seconds_of([&] { s2w::reconstruct(picture, l); });
        std::printf("%-28s %6lld %10.3f %12s\n", "earlier generation (GL)", static_cast<long long>(iterations), tl, "-");
    }
    return 0;
}
