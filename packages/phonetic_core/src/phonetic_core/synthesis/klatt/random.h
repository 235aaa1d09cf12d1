#pragma once
// The seeded generator of one Klatt synthesis: the noise source, the pulse
// jitter, the voicing-amplitude perturbation and the post-filter's shimmer
// all draw from the one object the caller hands down, in a fixed order, so
// that a configuration and a seed give the same audio on every platform.
//
// The bits come from the 32-bit Mersenne Twister (fully specified by the
// standard, so libstdc++ and libc++ agree); uniform values take 53 bits from
// two words as numpy's legacy generator does, and normal values come from
// the polar method with its second value kept for the next call. No
// library distribution is used, because those differ between libraries.
#include <cmath>
#include <cstdint>
#include <random>

namespace phonetic_core::synthesis::klatt {

class KlattRandom {
public:
    explicit KlattRandom(std::uint32_t seed = 0) : engine_(seed) {}

    void seed(std::uint32_t value) {
        engine_.seed(value);
        has_spare_ = false;
    }

    // Uniform in [0, 1).
    double uniform() {
        const std::uint32_t a = static_cast<std::uint32_t>(engine_()) >> 5;
        const std::uint32_t b = static_cast<std::uint32_t>(engine_()) >> 6;
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }

    // Standard normal.
    double normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        double x1 = 0.0, x2 = 0.0, r2 = 0.0;
        do {
            x1 = 2.0 * uniform() - 1.0;
            x2 = 2.0 * uniform() - 1.0;
            r2 = x1 * x1 + x2 * x2;
        } while (r2 >= 1.0 || r2 == 0.0);
        const double f = std::sqrt(-2.0 * std::log(r2) / r2);
        spare_ = f * x1;
        has_spare_ = true;
        return f * x2;
    }

private:
    std::mt19937 engine_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

}  // namespace phonetic_core::synthesis::klatt
