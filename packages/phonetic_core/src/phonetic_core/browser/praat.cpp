#include "phonetic_core/browser/praat.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace phonetic_core::browser {
namespace {

// The grid record: nx, ny, x1, dx, y1, dy and two values not used.
constexpr std::size_t GRID_DOUBLES = 8;
// The most values one result may hold (a 2 GB copy); a larger or malformed
// count is the module's fault, not a result.
constexpr double MAX_GRID_VALUES = 268'435'456.0;

std::mutex slot_mutex;
std::shared_ptr<PraatModule> slot;

std::size_t whole_count(double v) {
    if (!std::isfinite(v) || v < 0.0 || v != std::floor(v) || v > MAX_GRID_VALUES) {
        throw std::runtime_error("Praat WASM returned a malformed grid");
    }
    return static_cast<std::size_t>(v);
}

// Reserves the samples in the module's memory and frees them on leaving,
// also when the call fails.
class ModuleSamples {
public:
    ModuleSamples(PraatModule& module, const std::vector<double>& samples) : module_(module) {
        std::vector<std::uint8_t> bytes(samples.size() * sizeof(double));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, &samples[i], sizeof bits);
            for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
        address_ = module_.malloc(bytes.size());
        if (address_ == 0 && !bytes.empty()) throw std::bad_alloc();
        try {
            module_.write(address_, bytes);
        } catch (...) {
            module_.free(address_);
            throw;
        }
    }
    ~ModuleSamples() { module_.free(address_); }
    ModuleSamples(const ModuleSamples&) = delete;
    ModuleSamples& operator=(const ModuleSamples&) = delete;
    std::uint32_t address() const { return address_; }

private:
    PraatModule& module_;
    std::uint32_t address_ = 0;
};

std::shared_ptr<PraatModule> loaded() {
    auto m = module();
    if (!m) throw std::runtime_error(std::string(NOT_INITIALIZED));
    return m;
}

template <class Call>
Grid call(const Sound& sound, Call&& export_call) {
    const auto m = loaded();
    Grid grid;
    {
        ModuleSamples samples(*m, sound.samples);
        const int status = export_call(*m, samples.address());
        if (status != 0) throw std::invalid_argument(m->utf8_to_string(m->error()));
        double head[GRID_DOUBLES];
        m->read_f64(m->grid(), head);
        grid.nx = whole_count(head[0]);
        grid.ny = whole_count(head[1]);
        if (static_cast<double>(grid.nx) * static_cast<double>(grid.ny) > MAX_GRID_VALUES) {
            throw std::runtime_error("Praat WASM returned a malformed grid");
        }
        grid.x1 = head[2];
        grid.dx = head[3];
        grid.y1 = head[4];
        grid.dy = head[5];
        grid.values.resize(grid.nx * grid.ny);
        if (!grid.values.empty()) m->read_f64(m->values(), grid.values);
    }
    return grid;
}

}  // namespace

void set_module(std::shared_ptr<PraatModule> module) {
    std::lock_guard lock(slot_mutex);
    slot = std::move(module);
}

std::shared_ptr<PraatModule> module() {
    std::lock_guard lock(slot_mutex);
    return slot;
}

Sound make_sound(const std::vector<std::vector<double>>& values, double sampling_frequency, double start_time) {
    if (values.size() != 1) throw std::invalid_argument(std::string(ONE_CHANNEL));
    return Sound{values.front(), sampling_frequency, start_time};
}

std::vector<double> Grid::xs() const {
    std::vector<double> out(nx);
    for (std::size_t i = 0; i < nx; ++i) out[i] = x1 + static_cast<double>(i) * dx;
    return out;
}

std::vector<double> Grid::ys() const {
    std::vector<double> out(ny);
    for (std::size_t j = 0; j < ny; ++j) out[j] = y1 + static_cast<double>(j) * dy;
    return out;
}

Grid to_spectrogram(const Sound& sound, double window_length, double maximum_frequency, double time_step,
                    double frequency_step, std::string_view window_shape) {
    if (window_shape != SpectralAnalysisWindowShape::GAUSSIAN) throw std::invalid_argument(std::string(UNSUPPORTED_WINDOW));
    return call(sound, [&](PraatModule& m, std::uint32_t address) {
        return m.spectrogram(address, sound.samples.size(), sound.rate, sound.start, window_length, maximum_frequency,
                             time_step, frequency_step);
    });
}

Grid to_pitch(const Sound& sound, double time_step, double pitch_floor, double pitch_ceiling) {
    Grid grid = call(sound, [&](PraatModule& m, std::uint32_t address) {
        return m.pitch(address, sound.samples.size(), sound.rate, sound.start, time_step, pitch_floor, pitch_ceiling);
    });
    grid.selected_array["frequency"] = grid.values;
    return grid;
}

}  // namespace phonetic_core::browser
