// The Praat module of the in-browser host on this platform: no WebAssembly
// build of Praat exists here, so this separate module carries the science
// library's own implementation of Praat's commands behind the exports that
// the bridge (phonetic_core/browser/praat.h) calls. It names itself as that
// implementation (zav_version), never as Praat.
//
// Each analysis returns 0 and keeps its result until the next call, or
// returns 1 and keeps an error text. The grid record is eight doubles:
// columns, rows, first x, x step, first y, y step, and two zeros.
#include <emscripten/emscripten.h>

#include <exception>
#include <string>
#include <vector>

#include "phonetic_core/praat/pitch.h"
#include "phonetic_core/praat/sound.h"
#include "phonetic_core/praat/spectrogram.h"
#include "phonetic_core/praat/version.h"

namespace {

double grid_record[8];
std::vector<double> result_values;
std::string error_text;
std::string version_text;

phonetic_core::praat::Sound make_sound(const double* samples, int n, double rate, double start) {
    if (n <= 0 || samples == nullptr) throw std::invalid_argument("Sound has no samples");
    if (!(rate > 0.0)) throw std::invalid_argument("Sampling frequency must be positive");
    std::vector<std::vector<double>> channels(1, std::vector<double>(samples, samples + n));
    return phonetic_core::praat::Sound(std::move(channels), rate, start);
}

void keep(double nx, double ny, double x1, double dx, double y1, double dy) {
    const double head[8] = {nx, ny, x1, dx, y1, dy, 0.0, 0.0};
    for (int i = 0; i < 8; ++i) grid_record[i] = head[i];
}

template <class Work>
int guarded(Work&& work) {
    try {
        work();
        error_text.clear();
        return 0;
    } catch (const std::exception& e) {
        error_text = e.what();
    } catch (...) {
        error_text = "Praat analysis failed";
    }
    if (error_text.empty()) error_text = "Praat analysis failed";
    result_values.clear();
    keep(0, 0, 0, 0, 0, 0);
    return 1;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int zav_spectrogram(const double* samples, int n, double rate, double start, double window_length,
                                         double maximum_frequency, double time_step, double frequency_step) {
    return guarded([&] {
        const auto sound = make_sound(samples, n, rate, start);
        auto sp = phonetic_core::praat::to_spectrogram(sound, window_length, maximum_frequency, time_step, frequency_step);
        result_values = std::move(sp.power);
        keep(static_cast<double>(sp.nx), static_cast<double>(sp.ny), sp.x1, sp.dx, sp.y1, sp.dy);
    });
}

EMSCRIPTEN_KEEPALIVE int zav_pitch(const double* samples, int n, double rate, double start, double time_step,
                                   double pitch_floor, double pitch_ceiling) {
    return guarded([&] {
        const auto sound = make_sound(samples, n, rate, start);
        const auto pitch = phonetic_core::praat::to_pitch(sound, time_step, pitch_floor, pitch_ceiling);
        result_values.resize(pitch.frame_count());
        for (std::size_t i = 0; i < pitch.frame_count(); ++i) result_values[i] = pitch.selected_frequency(i);
        keep(static_cast<double>(pitch.frame_count()), 1.0, pitch.x1, pitch.dx, 0.0, 0.0);
    });
}

EMSCRIPTEN_KEEPALIVE const double* zav_grid() { return grid_record; }
EMSCRIPTEN_KEEPALIVE const double* zav_values() { return result_values.data(); }
EMSCRIPTEN_KEEPALIVE const char* zav_error() { return error_text.c_str(); }

EMSCRIPTEN_KEEPALIVE const char* zav_version() {
    version_text = phonetic_core::praat::binding_version() + "; " + phonetic_core::praat::praat_version();
    return version_text.c_str();
}

}  // extern "C"
