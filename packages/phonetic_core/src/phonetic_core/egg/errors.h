#pragma once
// Coded failures of the EGG analysis and the argument checks every EGG
// operation makes before it works.
//
// An EggError is an invalid-argument failure whose message is its snake_case
// code and nothing else: no path and no sample value ever reaches it.
#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace phonetic_core::egg {

class EGGConfig;

class EggError : public std::invalid_argument {
public:
    explicit EggError(const std::string& code) : std::invalid_argument(code), code_(code) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// The failure of an analysis whose cancel flag was found set.
class EggCancelled : public EggError {
public:
    EggCancelled() : EggError("egg_cancelled") {}
};

// A cancel flag the caller may set from another thread; absent: never set.
using CancelFlag = std::atomic<bool>;

// Throws EggCancelled when the flag is present and set.
void check_cancel(const CancelFlag* cancel);

// The rate must be above 0: "invalid_sample_rate".
std::int64_t sample_rate(std::int64_t rate);

// True for a finite number.
bool finite_number(double value);

// Every value finite, and at least one unless allow_empty: "invalid_signal".
std::span<const double> vector(std::span<const double> x, bool allow_empty = false);

// Both finite, end not before start: "invalid_roi".
void roi(double start, double end);

// sample_rate(rate), then 0 < highpass < lowpass < rate / 2: "filter_cutoff".
void cutoffs(const EGGConfig& config, std::int64_t rate);

}  // namespace phonetic_core::egg
