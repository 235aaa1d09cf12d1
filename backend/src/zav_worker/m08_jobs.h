#pragma once
// The pitch manipulation handler: one job's configuration checked once
// more against its source, the source's F0 track, the run record, and the
// action's outputs (a preview, a segment resynthesis, a whole-file
// transform or a linear continuum) handed to a writer one at a time.
// It runs inside the M08 child; the writer stores each output and answers
// the name it used. Nothing here writes a file or keeps a batch.
//
//   BoundedPraat praat({.scratch = folder});
//   M08Source source = m08_jobs::read_authorized(praat, audio_path, sha256);
//   ordered_json record = m08_jobs::execute(praat, source, config, "vowel", {}, writer);
//
// Failures are ManipulationError texts: the codes of the rules and of the
// bounds below, m08_praat_error for any failure of the praat program.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "phonetic_core/manipulation/m08_synthesis.h"
#include "phonetic_core/models/audio.h"

namespace zav_worker::m08_jobs {

inline constexpr std::int64_t INPUT_BYTES = 64'000'000;
inline constexpr std::int64_t MAX_SOURCE_FRAMES = 8'000'000;
inline constexpr std::int64_t MAX_SOURCE_CHANNELS = 8;
inline constexpr double MAX_OUTPUT_SAMPLES = 32'000'000;
inline constexpr std::size_t MAX_STEM_CHARS = 100;
inline constexpr std::size_t MAX_VARIANT_CHARS = 180;
inline constexpr std::string_view BACKEND = "praat program through zav BoundedPraat";
inline constexpr std::string_view PRAAT_SOURCE = "SRC-PRAAT";

// An authorised source: Praat's view of it (sound and F0 track) and its
// samples at Praat's scale (-1 .. 1), frames x channels.
struct M08Source {
    phonetic_core::manipulation::Output praat;
    phonetic_core::models::ChannelMatrix samples;
    std::int64_t rate_hz = 0;
};

// Stores one output (its suggested name, the sound, the run record) and
// answers the name it used.
using Emit = std::function<std::string(const std::string& name, phonetic_core::manipulation::Output&& output,
                                       const nlohmann::ordered_json& record)>;

// Reads the source at `path`: at most INPUT_BYTES (m08_input_budget), the
// SHA-256 `sha256` (m08_input_changed), a WAV Praat and this program both
// decode (m08_audio_decode_failed), at most 8 channels of 8,000,000 frames
// (m08_input_budget), finite samples (m08_nonfinite_audio).
M08Source read_authorized(phonetic_core::manipulation::PraatRunner& praat, const std::filesystem::path& path,
                          const std::string& sha256);

// Runs one job and answers its run record (with `outputs` for every action
// but "preview"). `cancelled` may be empty.
nlohmann::ordered_json execute(phonetic_core::manipulation::PraatRunner& praat, const M08Source& source,
                               const nlohmann::json& config, const std::string& stem,
                               const std::function<bool()>& cancelled, const Emit& emit);

// The suggested name of a single-output action under `config`.
std::string variant_name(const std::string& name, const nlohmann::json& config);

// A number as "%.15g" writes it (`sign`: with a leading + for positives).
std::string general_number(double value, bool sign = false);

// The code of a failure inside the handler: an m08_ code below 80
// characters as it is, a Praat failure as m08_praat_error, anything else
// m08_execution_failed.
std::string failure_code(const std::exception_ptr& failure);

}  // namespace zav_worker::m08_jobs
