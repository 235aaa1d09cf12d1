#pragma once
// The Praat bridge of the in-browser computation host: in the browser the
// science code reaches Praat's analysis commands only through here, and the
// bridge reaches a Praat WebAssembly module loaded by the front end and
// stored in its slot. The module is seen through the few exports it must
// have (PraatModule), so that any build offering them plugs in unchanged.
//
// One call (to_spectrogram, to_pitch):
//   1. no module in the slot: std::runtime_error "Praat WASM is not initialized";
//   2. _malloc N * 8 bytes, copy the samples there (little-endian doubles, HEAPU8);
//   3. call the export with that address, N, rate, start time and the call's
//      numbers; a non-zero status fails (std::invalid_argument) with the
//      text at _zav_error();
//   4. read nx, ny, x1, dx, y1, dy from the eight doubles at _zav_grid();
//   5. copy nx * ny doubles from _zav_values(), row by row;
//   6. _free the samples, also on failure; return the copied Grid.
//
//   browser::set_module(loaded);
//   Grid g = browser::to_spectrogram(browser::Sound{samples, 16000.0}, 0.005, 5000, 0.002, 20);
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace phonetic_core::browser {

// The version of the Praat interface whose names the bridge offers, and the
// Praat release the front end pins.
inline constexpr std::string_view BRIDGE_VERSION = "0.4.7";
inline constexpr std::string_view PRAAT_VERSION = "6.1.38";

// The only window shape of a bridged spectrogram.
struct SpectralAnalysisWindowShape {
    static constexpr std::string_view GAUSSIAN = "GAUSSIAN";
};

inline constexpr std::string_view NOT_INITIALIZED = "Praat WASM is not initialized";
inline constexpr std::string_view UNSUPPORTED_WINDOW = "Unsupported window shape";
inline constexpr std::string_view ONE_CHANNEL = "Browser Praat bridge requires one selected channel";

// The surface of a loaded Praat WebAssembly module. Addresses are byte
// addresses in the module's memory.
class PraatModule {
public:
    virtual ~PraatModule() = default;
    virtual std::uint32_t malloc(std::size_t bytes) = 0;                       // _malloc
    virtual void free(std::uint32_t address) = 0;                              // _free
    virtual void write(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;  // HEAPU8
    // out.size() doubles from HEAPF64[address / 8] on.
    virtual void read_f64(std::uint32_t address, std::span<double> out) = 0;
    virtual std::string utf8_to_string(std::uint32_t address) = 0;             // UTF8ToString
    // _zav_spectrogram(samples, n, rate, start, window length, top, time step, frequency step)
    virtual int spectrogram(std::uint32_t samples, std::size_t n, double rate, double start, double window_length,
                            double maximum_frequency, double time_step, double frequency_step) = 0;
    // _zav_pitch(samples, n, rate, start, time step, floor, ceiling)
    virtual int pitch(std::uint32_t samples, std::size_t n, double rate, double start, double time_step,
                      double pitch_floor, double pitch_ceiling) = 0;
    virtual std::uint32_t grid() = 0;    // _zav_grid
    virtual std::uint32_t values() = 0;  // _zav_values
    virtual std::uint32_t error() = 0;   // _zav_error
    // How the module names itself (its own version text); the pinned Praat
    // release when it does not say.
    virtual std::string version() { return std::string(PRAAT_VERSION); }
};

// The slot: empty until the front end stores the loaded module.
void set_module(std::shared_ptr<PraatModule> module);
std::shared_ptr<PraatModule> module();

struct Sound {
    std::vector<double> samples;
    double rate = 44100.0;
    double start = 0.0;
};

// A sound from values given as channels: exactly one, else
// std::invalid_argument "Browser Praat bridge requires one selected channel".
Sound make_sound(const std::vector<std::vector<double>>& values, double sampling_frequency = 44100.0,
                 double start_time = 0.0);

struct Grid {
    double x1 = 0.0, dx = 0.0, y1 = 0.0, dy = 0.0;
    std::size_t nx = 0, ny = 0;
    std::vector<double> values;  // ny rows of nx values
    // For a pitch result "frequency" -> one value per frame; empty otherwise.
    std::map<std::string, std::vector<double>> selected_array;

    std::vector<double> xs() const;
    std::vector<double> ys() const;
};

// Only the Gaussian window: any other shape fails with "Unsupported window
// shape" before the module is touched.
Grid to_spectrogram(const Sound& sound, double window_length, double maximum_frequency, double time_step,
                    double frequency_step, std::string_view window_shape = SpectralAnalysisWindowShape::GAUSSIAN);
Grid to_pitch(const Sound& sound, double time_step, double pitch_floor, double pitch_ceiling);

}  // namespace phonetic_core::browser
