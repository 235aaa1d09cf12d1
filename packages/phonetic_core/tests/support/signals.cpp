#include "support/signals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

namespace test_support {

std::vector<double> synthetic_vowel(double fs, double seconds, double f0_start, double f0_end,
                                    const std::vector<Resonance>& formants, double peak) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * fs));
    std::vector<double> x(n, 0.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f0 = f0_start + (f0_end - f0_start) * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1));
        phase += f0 / fs;
        if (phase >= 1.0) {
            phase -= 1.0;
            x[i] = 1.0;
        }
    }
    for (const Resonance& r : formants) {
        const double c = -std::exp(-2.0 * std::numbers::pi * r.bandwidth / fs);
        const double b = 2.0 * std::exp(-std::numbers::pi * r.bandwidth / fs) * std::cos(2.0 * std::numbers::pi * r.frequency / fs);
        const double a = 1.0 - b - c;
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x) {
            const double y = a * v + b * y1 + c * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double mx = 0.0;
    for (double v : x) mx = std::max(mx, std::fabs(v));
    if (mx > 0.0) {
        for (double& v : x) v *= peak / mx;
    }
    return x;
}

std::vector<double> harmonic_vowel(double seconds, std::int64_t rate, double f0) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<double> x(n, 0.0);
    const double formants[3] = {700.0, 1200.0, 2600.0};
    for (int k = 1; k * f0 < std::min(4000.0, rate / 2.0); ++k) {
        const double f = k * f0;
        double gain = 0.0;
        for (double fm : formants) gain += 1.0 / (1.0 + std::pow((f - fm) / 120.0, 2));
        gain = (gain + 0.05) / k;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] += gain * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / rate);
        }
    }
    return x;
}

std::vector<double> tones(double fs, double seconds, const std::vector<std::pair<double, double>>& partials) {
    std::vector<double> x(static_cast<std::size_t>(std::llround(seconds * fs)), 0.0);
    for (const auto& [f, a] : partials) {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += a * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / fs);
    }
    return x;
}

std::vector<double> impulse_train(double fs, double seconds, std::size_t period, std::size_t offset, double amplitude) {
    std::vector<double> x(static_cast<std::size_t>(std::llround(seconds * fs)), 0.0);
    for (std::size_t i = offset; i < x.size(); i += period) x[i] = amplitude;
    return x;
}

std::vector<double> white_noise(double fs, double seconds, double sd, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, sd);
    std::vector<double> x(static_cast<std::size_t>(std::llround(seconds * fs)));
    for (double& v : x) v = std::clamp(dist(gen), -1.0, 32767.0 / 32768.0);
    return x;
}

std::vector<double> quantise16(const std::vector<double>& x) {
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = std::clamp(std::nearbyint(x[i] * 32768.0), -32768.0, 32767.0) / 32768.0;
    }
    return y;
}

bool write_wav16(const std::string& path, const std::vector<std::vector<double>>& channels, int fs) {
    if (channels.empty()) return false;
    const std::uint16_t nch = static_cast<std::uint16_t>(channels.size());
    const std::uint32_t frames = static_cast<std::uint32_t>(channels.front().size());
    const std::uint32_t data_bytes = frames * nch * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(nch);
    u32(static_cast<std::uint32_t>(fs));
    u32(static_cast<std::uint32_t>(fs) * nch * 2);
    u16(static_cast<std::uint16_t>(nch * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (const auto& c : channels) {
            const auto v = static_cast<std::int16_t>(std::clamp(std::nearbyint(c[i] * 32768.0), -32768.0, 32767.0));
            out.write(reinterpret_cast<const char*>(&v), 2);
        }
    }
    return static_cast<bool>(out);
}

bool read_wav16(const std::string& path, std::vector<std::vector<double>>& channels, int& fs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return false;
    std::size_t nch = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        // A writer that streams may leave the data size open: take what is there.
        const std::size_t size = std::min<std::size_t>(u32(at + 4), bytes.size() - at - 8);
        if (id == "fmt " && size >= 16) {
            if (u16(at + 8) != 1 || u16(at + 22) != 16) return false;
            nch = u16(at + 10);
            fs = static_cast<int>(u32(at + 12));
        } else if (id == "data") {
            if (nch == 0) return false;
            const std::size_t frames = size / (2 * nch);
            channels.assign(nch, std::vector<double>(frames));
            for (std::size_t i = 0; i < frames; ++i) {
                for (std::size_t c = 0; c < nch; ++c) {
                    const auto v = static_cast<std::int16_t>(u16(at + 8 + 2 * (i * nch + c)));
                    channels[c][i] = static_cast<double>(v) / 32768.0;
                }
            }
            return true;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

}  // namespace test_support
