#include "phonetic_core/synthesis/klatt/source_levels.h"

#include <cmath>
#include <list>
#include <mutex>
#include <numbers>
#include <utility>

namespace phonetic_core::synthesis::klatt {

double source_gain(double db) {
    if (!(db > 0.0)) return 0.0;
    return std::pow(10.0, (db - REFERENCE_DB) / 20.0);
}

std::vector<double> source_gain(std::span<const double> db) {
    std::vector<double> out(db.size());
    for (std::size_t i = 0; i < db.size(); ++i) out[i] = source_gain(db[i]);
    return out;
}

namespace {

struct Coefficients {
    double a, b, c;
};

Coefficients resonator_coefficients(double f, double bw, double rate) {
    const double pi = std::numbers::pi;
    const double c = -std::exp(-2.0 * pi * bw / rate);
    const double b = 2.0 * std::exp(-pi * bw / rate) * std::cos(2.0 * pi * f / rate);
    return {1.0 - b - c, b, c};
}

void resonate(std::vector<double>& x, double f, double bw, double rate) {
    const auto [a, b, c] = resonator_coefficients(f, bw, rate);
    double y1 = 0.0, y2 = 0.0;
    for (double& v : x) {
        const double y = a * v + b * y1 + c * y2;
        y2 = y1;
        y1 = y;
        v = y;
    }
}

void antiresonate(std::vector<double>& x, double f, double bw, double rate) {
    const auto [a, b, c] = resonator_coefficients(f, bw, rate);
    double x1 = 0.0, x2 = 0.0;
    for (double& v : x) {
        const double in = v;
        v = (in - b * x1 - c * x2) / a;
        x2 = x1;
        x1 = in;
    }
}

double compute_reference(double rate, bool sinusoidal) {
    const auto period = static_cast<std::size_t>(std::max(1.0, std::nearbyint(rate / REFERENCE_F0)));
    std::vector<double> x(REFERENCE_PERIODS * period, 0.0);
    for (std::size_t n = 0; n < x.size(); n += period) x[n] = 1.0;
    resonate(x, 0.0, 100.0, rate);
    if (sinusoidal)
        resonate(x, 0.0, 200.0, rate);
    else
        antiresonate(x, 1500.0, 6000.0, rate);
    const std::size_t tail = REFERENCE_TAIL_PERIODS * period;
    double sum = 0.0;
    for (std::size_t n = x.size() - tail; n < x.size(); ++n) sum += x[n] * x[n];
    return std::sqrt(sum / static_cast<double>(tail));
}

std::mutex cache_lock;
std::list<std::pair<std::pair<double, bool>, double>> cache;  // most recent first

}  // namespace

double voice_reference_rms(double rate, bool sinusoidal) {
    const std::pair<double, bool> key{rate, sinusoidal};
    {
        std::lock_guard<std::mutex> guard(cache_lock);
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->first == key) {
                cache.splice(cache.begin(), cache, it);
                return cache.front().second;
            }
        }
    }
    const double value = compute_reference(rate, sinusoidal);
    std::lock_guard<std::mutex> guard(cache_lock);
    cache.emplace_front(key, value);
    while (cache.size() > REFERENCE_CACHE_SIZE) cache.pop_back();
    return value;
}

}  // namespace phonetic_core::synthesis::klatt
