#include "phonetic_core/synthesis/klatt/smoothing_utils.h"

#include <stdexcept>
#include <string>

namespace phonetic_core::synthesis::klatt {

namespace {

double at(std::span<const double> x, long i, std::string_view mode) {
    const long n = static_cast<long>(x.size());
    if (i >= 0 && i < n) return x[static_cast<std::size_t>(i)];
    if (mode == "nearest") return x[static_cast<std::size_t>(i < 0 ? 0 : n - 1)];
    if (mode == "constant") return 0.0;
    if (mode == "wrap") return x[static_cast<std::size_t>(((i % n) + n) % n)];
    if (mode == "reflect") {
        const long period = 2 * n;
        long k = ((i % period) + period) % period;
        if (k >= n) k = period - 1 - k;
        return x[static_cast<std::size_t>(k)];
    }
    throw std::invalid_argument("unknown edge mode: " + std::string(mode));
}

// The moving average of `size` points: window i - size/2 .. i - size/2 + size - 1.
std::vector<double> moving_average(std::span<const double> x, int size, std::string_view mode) {
    std::vector<double> out(x.size());
    const long back = size / 2;
    for (long i = 0; i < static_cast<long>(x.size()); ++i) {
        double sum = 0.0;
        for (long j = i - back; j < i - back + size; ++j) sum += at(x, j, mode);
        out[static_cast<std::size_t>(i)] = sum / size;
    }
    return out;
}

}  // namespace

std::vector<double> smooth_excluding_regions(std::span<const double> data, std::span<const double> t_grid,
                                             const std::vector<std::pair<double, double>>& exclude_regions,
                                             int smooth_size, std::string_view mode) {
    if (smooth_size <= 1 || data.empty()) return {data.begin(), data.end()};
    std::vector<double> out = moving_average(data, smooth_size, mode);
    if (exclude_regions.empty()) return out;
    for (std::size_t i = 0; i < out.size() && i < t_grid.size(); ++i)
        for (const auto& [start, end] : exclude_regions)
            if (t_grid[i] >= start && t_grid[i] <= end) {
                out[i] = data[i];
                break;
            }
    return out;
}

}  // namespace phonetic_core::synthesis::klatt
