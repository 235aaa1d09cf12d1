#pragma once
// The phonation science adapter, run inside the phonation child: it
// re-validates the request, decodes the WAV pair, supplies the F0 port
// (Praat's To Pitch (ac) by the core, or the registered REAPER program),
// saves and reloads analysis snapshots and produces the job's files.
//
// Files, in bundle order: "analysis.m07.json" (analyze, apply) or
// "step01.wav" ... "stepNN.wav" and "combined_steps.wav" (generate), then
// "edited_f0.csv" and "m07.zav.json". JSON is compact (no blanks), UTF-8,
// reals in their shortest round-trip form.
//
//   BundleFiles files = m07_science::compute(header, blobs, nullptr);
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/manipulation/m07_api.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/ports/acoustic.h"
#include "zav_worker/prepared_bundle32.h"

namespace zav_worker::m07_science {

using OJson = nlohmann::ordered_json;
namespace manipulation = phonetic_core::manipulation;

inline constexpr std::string_view SNAPSHOT_SCHEMA = "m07-analysis/1";
inline constexpr std::string_view SNAPSHOT_NAME = "analysis.m07.json";
inline constexpr std::string_view CSV_NAME = "edited_f0.csv";
inline constexpr std::string_view METADATA_NAME = "m07.zav.json";
inline constexpr std::string_view COMBINED_NAME = "combined_steps.wav";
inline constexpr std::size_t MAX_SNAPSHOT = 32'000'000;
inline constexpr std::size_t MAX_WAV_BYTES = 8'000'000;
inline constexpr std::size_t MAX_OUTPUT_BYTES = 64'000'000;
inline constexpr std::int64_t MAX_CHANNELS = 8;

// The native REAPER runner: (audio, frame interval s, floor, ceiling, options) -> track.
using ReaperRunner = std::function<phonetic_core::ports::ReaperTrack(
    const phonetic_core::models::AudioInput&, double, double, double, const phonetic_core::ports::ReaperOptions&)>;

// A refusal of the adapter; the text is its code.
class ScienceError : public std::invalid_argument {
public:
    explicit ScienceError(const std::string& code) : std::invalid_argument(code) {}
};

// "step01.wav" ... for generate, then the snapshot or the combined file, the
// table and the metadata.
std::vector<std::string> expected_files(std::string_view action, std::int64_t step_count);

manipulation::F0Estimator estimator(const ReaperRunner* native);
std::pair<long, std::vector<double>> decode_audio(std::string_view raw);
OJson pack_analysis(const manipulation::PhonationAnalysisResult& result);
manipulation::PhonationAnalysisResult unpack_analysis(const OJson& object);
manipulation::PhonationAnalysisConfig config_from_request(const OJson& analysis);
std::string csv_bytes(std::span<const double> source, std::span<const double> target);
std::string encode(const OJson& value);
std::string sha(std::string_view raw);
// A mono 16-bit PCM WAV at 11025 Hz.
std::string wav_bytes(std::span<const std::int16_t> samples);

BundleFiles compute(const nlohmann::json& header, const std::map<std::string, std::string>& blobs,
                    const ReaperRunner* native);

}  // namespace zav_worker::m07_science
