#pragma once
// The Klatt synthesis API: one configuration document ("m06/2") in, a new
// validated configuration or audio out. No call keeps state or touches a
// device, file or process; each works on its own copy of the configuration.
// Refusals are KlattError values whose text is the public code (vowel-input
// refusals may carry ":position:character" after it).
//
//   Json config = defaults();
//   config["sequence"] = "a i";
//   config = generate(config);                      // F1-F3 follow the vowels
//   KlattRandom rng(seed);
//   auto [audio, info] = synthesize_with_info(config, rng);
//   std::string csv = export_parameters(config);     // import_parameters(csv) == validate(config)
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/synthesis/klatt/config_json.h"
#include "phonetic_core/synthesis/klatt/engine.h"
#include "phonetic_core/synthesis/klatt/random.h"

namespace phonetic_core::synthesis::klatt {

inline constexpr const char* VERSION = "m06/2";
inline constexpr const char* LEGACY_VERSION = "m06/1";
inline constexpr double MAX_DURATION = 100.0;   // s
inline constexpr double MIN_DURATION = 0.1;     // s
inline constexpr long MAX_SAMPLES = 4'800'000;
inline constexpr long MIN_SAMPLE_RATE = 8000;
inline constexpr long MAX_SAMPLE_RATE = 192000;
inline constexpr std::size_t MAX_SEQUENCE_CHARS = 2048;
inline constexpr long MAX_FADE_MS = 1000;
inline constexpr long MIN_SMOOTH = 1;
inline constexpr long MAX_SMOOTH = 50;
inline constexpr double MIN_F0_HZ = 1.0;
inline constexpr double MAX_F0_HZ = 3000.0;
inline constexpr double MAX_F0_OFFSET_HZ = 2999.0;
inline constexpr std::size_t MAX_CURVE_POINTS = 10001;
inline constexpr std::size_t MAX_SILENCES = 2048;
inline constexpr std::size_t MAX_BOUNDARIES = 2048;
inline constexpr std::size_t MAX_PARAMETER_BYTES = 8'000'000;
inline constexpr const char* PRESET_FALSETTO = "\u5047\u58f0";  // 假声
inline constexpr const char* PRESET_CREAK = "\u560e\u88c2";     // 嘎裂
inline constexpr const char* SNAPSHOT_RECORD = "__ZAV_CONFIG__";
inline constexpr const char* DURATION_RECORD = "__DURATION__";
inline constexpr const char* VOWEL_INPUT_RECORD = "__VOWEL_INPUT__";

// A refusal of the Klatt API: the text is a public code, sometimes followed
// by ":"-separated details.
class KlattError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The caller's cancellation; m06_cancelled is raised as this, not as a KlattError.
class KlattCancelled : public std::runtime_error {
public:
    KlattCancelled() : std::runtime_error("m06_cancelled") {}
};

using Cancelled = std::function<bool()>;

// The 13 keys of a configuration, in order.
const std::vector<std::string>& config_keys();

Json defaults();
bool finite(const Json& value);
Json validate(const Json& config);

std::string export_parameters(const Json& config);
// UTF-8 text; invalid UTF-8 counts as "not text".
Json import_parameters(std::string_view text);

void validate_sequence(std::string_view text);

Json generate(const Json& config);

struct SynthesisResult {
    std::vector<double> audio;
    Json info;  // the calibration facts
};
SynthesisResult synthesize_with_info(const Json& config, KlattRandom& rng, const Cancelled& cancelled = {});
std::vector<double> synthesize(const Json& config, KlattRandom& rng, const Cancelled& cancelled = {});

// The recording measured into a complete configuration: its rate and
// duration, every curve a measured track on a 10 ms grid; the sequence,
// fades, smoothing, F0 range and F0 method keep their values. `reaper` is
// needed only for the "reaper" F0 method; `diagnostics`, when given,
// receives the extraction facts.
Json extract(const Json& config, const models::AudioInput& audio, const Cancelled& cancelled = {},
             const ReaperTracker* reaper = nullptr, Json* diagnostics = nullptr);

// The recording's channels at full scale 1.0, rounded to single precision
// and averaged in single precision, as extraction reads them.
std::vector<double> extraction_mono(const models::AudioInput& audio);

}  // namespace phonetic_core::synthesis::klatt
