#pragma once
// The in-browser computation host's one entry: the front end's Web Worker
// hands each computation to `dispatch` with the operation's input file and
// its arguments as one JSON text, and gets the result back as compact JSON.
// The same functions as the service's children run here, on bytes in
// memory, under the browser's own bounds; a failure is raised with its text
// (the browser build's JS wrapper turns it into a thrown Error(text)).
//
// Operations now: `lpc_fonts` (the font check over the fonts the front end
// wrote into the module's file system), `lpc` (the LPC child's preparation,
// its figure drawn by the raster backend, the bundle split again and
// checked), `spectrogram` (the display preview, reaching Praat through
// the bridge of phonetic_core/browser/praat.h), `egg_open`, `egg_update`,
// `egg_close` (the interactive EGG session, one at a time),
// `speech_synthesis` (the Klatt child's generate or synthesize on a
// parameter file, at most 3 s of sound), `prediction` (the
// spectrogram-to-audio preview), `reconstruction` (its Griffin-Lim
// reconstruction, without a vocoder), `phonology` (a syllabary table's
// inspection or preview, as the phonology job's m14-preview.json; the
// export's documents stay with the job), `recording_spectrum` (the recording
// view's display spectrogram of a frame range) and `recording_compute` (the
// recording processing child's action on the bytes and Base64 extras) and
// `parameters` (the legacy reader's table of a parameter file, with the
// SHA-256 of its bytes; the browser build reads XLSX workbooks only) and
// `vocal_tract` (the vocal-tract runtime: `op` and `body` of one studio
// operation, answered as {value, checkpoint pieces} or {error}; `op` "open"
// builds a new runtime from an optional whole `checkpoint`).
//
//   std::string reply = browser_compute::dispatch("spectrogram", wav, R"({"channel":0,"start":0.1,"end":0.9,"width":400})");
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker::browser_compute {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view UNSUPPORTED_OPERATION = "Unsupported browser operation";
inline constexpr std::string_view IDENTITY_MISMATCH = "Browser runtime identity mismatch";
inline constexpr std::string_view INVALID_ARGUMENTS = "Invalid browser arguments";
inline constexpr std::string_view MEMORY_EXHAUSTED = "Browser memory exhausted";
inline constexpr std::string_view EGG_EXPIRED = "egg_preview_expired";
inline constexpr std::string_view REAPER_UNAVAILABLE = "Browser REAPER is unavailable";
inline constexpr std::string_view INVALID_TEXTGRID = "invalid_textgrid";
inline constexpr std::string_view LPC_HASH_MISMATCH = "LPC output hash mismatch";
inline constexpr std::string_view LPC_FRAMING_MISMATCH = "LPC output framing mismatch";
inline constexpr std::string_view BROWSER_EXTRACTION_UNAVAILABLE = "Browser extraction is unavailable";
inline constexpr std::string_view SYNTHESIS_DURATION_BUDGET = "Browser synthesis duration budget";
inline constexpr std::string_view INVALID_SYNTHESIS_SEED = "Invalid synthesis seed";
inline constexpr std::string_view SYNTHESIS_INPUT_BUDGET = "m06_input_budget";

inline constexpr std::string_view RECORDING_VIEWPORT_INVALID = "Invalid recording viewport";
inline constexpr std::string_view RECORDING_INPUT_BUDGET = "Recording input budget";
// The recording rows: the display's default width, and the most bytes of
// the main input and the decoded extras together.
inline constexpr std::int64_t RECORDING_WIDTH = 640;
inline constexpr std::uint64_t RECORDING_INPUT_BYTES = 200'000'000;

inline constexpr std::string_view PREDICTION_ROUNDING = "Browser prediction requires canonical rounding";
inline constexpr std::string_view RECONSTRUCTION_GRIFFIN_LIM = "Browser reconstruction requires Griffin-Lim";
// Bounds of the browser on top of those of the reused functions.
inline constexpr std::int64_t SPECTROGRAM_BYTES = 64'000'000;
inline constexpr std::int64_t SPECTROGRAM_SAMPLES = 32'000'000;
inline constexpr std::int64_t SPECTROGRAM_CHANNELS = 32;
// The largest reconstruction bundle read back.
inline constexpr std::int64_t RECONSTRUCTION_BUNDLE_BYTES = 64'000'000;
// The largest TextGrid an `lpc` call takes, in decoded bytes (the child's).
inline constexpr std::int64_t LPC_TEXTGRID_BYTES = 2'000'000;
// The largest parameter text and the longest synthesis in the page.
inline constexpr std::size_t SYNTHESIS_PARAMETER_BYTES = 2'000'000;
inline constexpr double SYNTHESIS_SECONDS = 3.0;

// The identity wire values the front end and the LPC records expect: the
// platform, the array and science library versions of the in-browser
// runtime, and the key of the core version.
inline constexpr std::string_view PLATFORM = "emscripten";
inline constexpr std::string_view ARRAY_LIBRARY_VERSION = "2.2.5";
inline constexpr std::string_view SCIENCE_LIBRARY_VERSION = "1.14.1";
inline constexpr std::string_view CORE_VERSION_KEY = "vadadiro-viru";
inline constexpr std::string_view RECORD_PLATFORM = "browser";

// What the loader measured: the SHA-256 of the .wasm it instantiated, and
// the digest the front end pins for it. Set once by the browser build's
// loader, before the first call.
void set_runtime_digests(std::string measured_sha256, std::string pinned_sha256);

// The identity record (`versions`, `platform` "browser", `runtime` naming
// the real build: compiler version, core version and the .wasm digest).
// Fails with std::runtime_error "Browser runtime identity mismatch" unless
// the wire values are the expected ones and the measured .wasm digest is
// the pinned one (the check that proves something: the library versions
// are fixed texts of this build).
Json browser_runtime();

// The files of an LPC bundle (`files`: name and Base64 data, in bundle
// order), each payload checked against its manifest entry's SHA-256 ("LPC
// output hash mismatch"); the manifest and payloads must fill the bundle
// exactly ("LPC output framing mismatch").
Json lpc_bundle_files(std::span<const std::uint8_t> bundle);

// The LPC view's live envelope while the user drags a selection: the
// spectrum of lpc_child::selection_spectrum as {frequencies_hz,
// magnitude_db, amp_min_db, amp_max_db}. Not a row of the operation table
// (the page's own export beside dispatch); "Compute" still publishes through
// the job.
Json lpc_envelope(std::span<const std::uint8_t> bytes, const Json& settings);

// Whether a predicted window length (ms) lies within 0.001 of a whole
// number plus one half, where rounding in the browser's runtime may differ
// from the service's: `prediction` refuses such a prediction.
bool needs_canonical_rounding(double predicted_window_ms);
// One operation; any other name fails with "Unsupported browser operation".
Json execute(std::string_view operation, std::span<const std::uint8_t> bytes, const Json& arguments);

// execute with the arguments as JSON text (an object; text that is not
// JSON, or holds NaN or infinities, fails with "Invalid browser arguments"),
// the result as compact JSON: "," and ":", non-ASCII as itself, non-finite
// numbers refused.
std::string dispatch(std::string_view operation, std::span<const std::uint8_t> bytes, std::string_view arguments);

// dispatch's outcome as the envelope the JS wrapper reads:
// {"ok":true,"value":<result>} or {"ok":false,"error":<text>}; never throws
// (a memory failure is "Browser memory exhausted", and the module stays
// usable for the next call).
std::string dispatch_envelope(std::string_view operation, std::span<const std::uint8_t> bytes,
                              std::string_view arguments);

// Drops the open EGG session and the vocal-tract runtime (the end of the Worker).
void reset();

// The vocal-tract runtime's resource folder (the speaker files); the
// browser module carries them in VOCAL_RESOURCES.
inline constexpr const char* VOCAL_RESOURCES = "/vocal_tract";
void set_vocal_resources(std::string folder);

}  // namespace zav_worker::browser_compute
