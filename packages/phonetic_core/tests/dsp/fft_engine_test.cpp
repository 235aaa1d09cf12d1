// The portable transform (the WebAssembly build's only FFT) against FFTW,
// which the native build's dsp::fft runs on.
#include "phonetic_core/dsp/fft_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "phonetic_core/dsp/fft.h"

namespace dsp = phonetic_core::dsp;
using dsp::cplx;

namespace {

std::vector<cplx> random_signal(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<cplx> x(n);
    for (auto& v : x) v = cplx(normal(rng), normal(rng));
    return x;
}

// The largest error relative to the largest magnitude of the reference.
double relative_error(const std::vector<cplx>& got, const std::vector<cplx>& want) {
    double worst = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < want.size(); ++k) {
        worst = std::max(worst, std::abs(got[k] - want[k]));
        scale = std::max(scale, std::abs(want[k]));
    }
    return scale > 0.0 ? worst / scale : worst;
}

}  // namespace

// Powers of two and of small primes, mixed radices, primes below and above
// the Bluestein threshold, products with a large prime, and long lengths of
// both kinds.
TEST(FftEngine, AgreesWithFftwForEveryKindOfLength) {
    const std::size_t lengths[] = {1,   2,    3,    4,    5,    6,    7,    8,    9,     12,    16,    25,
                                   27,  30,   49,   60,   61,   64,   67,   97,   100,   127,   128,   210,
                                   221, 256,  331,  480,  500,  512,  601,  1000, 1009,  1024,  1331,  2048,
                                   2310, 4096, 4099, 5000, 7919, 8192, 44100, 65536, 65537, 100003, 262144};
    for (const std::size_t n : lengths) {
        const auto x = random_signal(n, static_cast<unsigned>(n));
        const dsp::FftEngine engine(n);
        std::vector<cplx> forward(n), backward(n);
        engine.transform(x.data(), forward.data(), false);
        engine.transform(x.data(), backward.data(), true);
        EXPECT_LT(relative_error(forward, dsp::fft(x)), 1e-12) << "n=" << n;
        // dsp::ifft divides by n; the engine does not.
        auto want = dsp::ifft(x);
        for (auto& v : want) v *= static_cast<double>(n);
        EXPECT_LT(relative_error(backward, want), 1e-12) << "n=" << n;
        EXPECT_EQ(engine.uses_bluestein(), n == 67 || n == 97 || n == 127 || n == 331 || n == 601 ||
                                               n == 1009 || n == 4099 || n == 7919 || n == 65537 || n == 100003)
            << "n=" << n;
    }
}

TEST(FftEngine, InPlaceEqualsOutOfPlaceAndRoundTrips) {
    for (const std::size_t n : {12u, 97u, 1000u, 4099u}) {
        const auto x = random_signal(n, 7);
        const dsp::FftEngine engine(n);
        std::vector<cplx> out(n), in_place = x;
        engine.transform(x.data(), out.data(), false);
        engine.transform(in_place.data(), in_place.data(), false);
        EXPECT_EQ(out, in_place) << "n=" << n;
        engine.transform(in_place.data(), in_place.data(), true);
        for (auto& v : in_place) v /= static_cast<double>(n);
        EXPECT_LT(relative_error(in_place, x), 1e-13) << "n=" << n;
    }
}

// One engine, used from several threads at once, gives each the serial
// answer (its working memory is per thread).
TEST(FftEngine, SharedAcrossThreads) {
    for (const std::size_t n : {480u, 4099u}) {
        const dsp::FftEngine engine(n);
        std::vector<std::vector<cplx>> inputs, serial, parallel(4, std::vector<cplx>(n));
        for (unsigned t = 0; t < 4; ++t) {
            inputs.push_back(random_signal(n, t + 100));
            serial.emplace_back(n);
            engine.transform(inputs[t].data(), serial[t].data(), t % 2 == 1);
        }
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int repeat = 0; repeat < 20; ++repeat)
                    engine.transform(inputs[t].data(), parallel[t].data(), t % 2 == 1);
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(parallel, serial) << "n=" << n;
    }
}

TEST(FftEngine, RefusesZeroLength) { EXPECT_THROW(dsp::FftEngine(0), std::invalid_argument); }
