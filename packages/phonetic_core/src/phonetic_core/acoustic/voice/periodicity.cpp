#include "phonetic_core/acoustic/voice/periodicity.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "phonetic_core/acoustic/frames/frame_cache.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/voice/cpp.h"
#include "phonetic_core/acoustic/voice/hnr.h"

namespace phonetic_core::acoustic {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Added to the magnitude before the logarithm of both measures.
constexpr double kMagnitudeFloor = 1e-12;
}  // namespace

CppHnrResult compute_cpp_and_hnr(std::span<const double> y, const FrameGrid& grid, std::span<const double> F0,
                                 double N_periods, const FrameMask* voiced_mask, bool want_cpp,
                                 std::span<const double> hnr_bands_hz, const MeasureProgress& progress) {
    const double fs = grid.fs();
    const std::size_t n_frames = F0.size();
    CppHnrResult result;
    if (want_cpp) result.cpp.assign(n_frames, kNaN);
    std::vector<std::vector<double>> bands(hnr_bands_hz.size(), std::vector<double>(n_frames, kNaN));
    std::vector<double> band_values(hnr_bands_hz.size());

    if (!want_cpp && bands.empty()) return result;

    const std::size_t search_start = cpp_search_start(fs);
    FrameCache cache;
    HnrScratch scratch;
    std::vector<double> seg, log_mag, half, c_db;
    std::vector<dsp::cplx> spectrum;
    const std::vector<FrameSegment> frames = frames_by_segment_length(y.size(), grid, F0, N_periods, voiced_mask);
    const FrameProgress tick(progress, frames.size());
    std::size_t done = 0;
    for (const FrameSegment& frame : frames) {
        tick(done++);
        const std::size_t k = frame.frame;
        const std::size_t L = frame.range.size();
        cache.windowed(y.subspan(frame.range.start, L), seg);
        dsp::ZoomDft& dft = cache.dft(L);
        dft.half_spectrum(seg, spectrum);
        log_mag.resize(spectrum.size());
        for (std::size_t j = 0; j < spectrum.size(); ++j) {
            log_mag[j] = log10_of(std::sqrt(std::norm(spectrum[j])) + kMagnitudeFloor);
        }
        // The log spectrum is real and even, so its inverse transform is its
        // forward transform over L, real and even too.
        dft.even_bins(log_mag, L / 2 + 1, half);
        const double scale = 1.0 / static_cast<double>(L);
        for (double& v : half) v *= scale;

        if (want_cpp) {
            // The cepstrum of ln|Y| is ln(10) times that of log10|Y|. The
            // search reads c_dB from cpp_search_start on, so the logarithms
            // below it are not taken; those points stay 0.
            c_db.resize(L / 2);
            for (std::size_t j = search_start; j < c_db.size(); ++j) {
                const double c = half[j] * std::numbers::ln10;
                c_db[j] = 10.0 * log10_of(c * c + CPP_POWER_FLOOR);
            }
            result.cpp[k] = cpp_from_cepstrum(c_db, fs, F0[k]);
        }
        if (!bands.empty()) {
            hnr_of_frame(log_mag, half, L, fs, F0[k], hnr_bands_hz, dft, scratch, band_values);
            for (std::size_t b = 0; b < bands.size(); ++b) bands[b][k] = band_values[b];
        }
    }
    for (std::size_t b = 0; b < bands.size(); ++b) result.hnr.set(hnr_band_key(hnr_bands_hz[b]), std::move(bands[b]));
    return result;
}

}  // namespace phonetic_core::acoustic
