#pragma once
// Prepared bundles: how science children hand their result files to the
// worker, and the worker side of TextGrid segmentation.
//
// A prepared bundle is one byte string:
//   [0, 8)        manifest length n, unsigned 64-bit little-endian, 1..MAX_MANIFEST_BYTES
//   [8, 8 + n)    the manifest: one JSON object, UTF-8, with `kind` and `files`
//   then          the bytes of each file of `files`, in that order, back to back
// Each `files` entry names the file (`name`), its `format`, `size_bytes` and
// `sha256`. A child that fails writes the 8-byte length and {"error": code}
// instead (error_record).
//
//   std::vector<std::uint8_t> bytes = pack_bundle(manifest, payloads);   // child side
//   SegmentBundle bundle = unpack_bundle(bytes, limits.output_bytes());  // worker side
//
// unpack_bundle checks framing, names, sizes and digests in one pass and
// raises io::FormatError with one of the codes below, or AcousticFailure
// with the child's code for an error record of a catalogue code.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/io/limits.h"
#include "zav_worker/io/scratch.h"

namespace zav_worker {

inline constexpr std::size_t BUNDLE_LENGTH_BYTES = 8;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 2'000'000;
inline constexpr std::size_t MAX_BUNDLE_FILES = 3000;
inline constexpr std::size_t MAX_BUNDLE_NAME_CHARS = 220;
// Deepest JSON nesting a manifest may have.
inline constexpr int MAX_MANIFEST_DEPTH = 64;
inline constexpr std::string_view REFUSED_NAME_CHARACTERS = "/\\:<>\"|?*";

inline constexpr std::array<std::string_view, 5> BUNDLE_KINDS{
    "prepared_segments", "prepared_analysis", "prepared_spec2wav", "prepared_egg", "prepared_lpc"};
// Each format and the suffix its file names end with (compared with case).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> BUNDLE_FORMATS{{
    {"wav", ".wav"},
    {"xlsx", ".xlsx"},
    {"sqlite", ".zav.sqlite"},
    {"json", ".zav.json"},
    {"png", ".png"},
    {"csv", ".csv"},
}};

inline constexpr std::string_view INVALID_SEGMENT_BUNDLE = "invalid_segment_bundle";
inline constexpr std::string_view INVALID_SEGMENT_MANIFEST = "invalid_segment_manifest";
inline constexpr std::string_view INVALID_SEGMENT_FILE = "invalid_segment_file";
inline constexpr std::string_view SEGMENT_DIGEST_MISMATCH = "segment_digest_mismatch";
inline constexpr std::string_view TRAILING_SEGMENT_BYTES = "trailing_segment_bytes";
inline constexpr std::string_view SEGMENT_INPUT_BUDGET = "segment_input_budget";
inline constexpr std::string_view INVALID_SEGMENT_LAYER = "invalid_segment_layer";
inline constexpr std::string_view INVALID_AUDIO_NAME = "invalid_audio_name";
inline constexpr std::string_view INVALID_LEGACY_SOURCE = "invalid_legacy_source";
inline constexpr std::string_view PARENT_RESULT_BUDGET = "parent_result_budget";
inline constexpr std::string_view SEGMENT_SOURCE_MISMATCH = "segment_source_mismatch";

// The segment child's fixed entry.
inline constexpr std::string_view SEGMENT_ENTRY = "segment";
inline constexpr std::size_t MAX_LAYER_CHARS = 180;
inline constexpr std::size_t MAX_SOURCE_NAME_CHARS = 255;
inline constexpr std::int64_t MAX_PARENT_RESULT_BYTES = 16'000'000;
// Heartbeats during a child run come at most this often.
inline constexpr double SEGMENT_HEARTBEAT_SECONDS = 0.5;

// A verified bundle: the manifest (keys in their written order) and the file
// bytes in manifest order.
class SegmentBundle {
public:
    SegmentBundle(nlohmann::ordered_json manifest, std::vector<std::vector<std::uint8_t>> payloads)
        : manifest_(std::move(manifest)), payloads_(std::move(payloads)) {}
    const nlohmann::ordered_json& manifest() const { return manifest_; }
    const std::vector<std::vector<std::uint8_t>>& payloads() const { return payloads_; }
    // The payloads handed over, leaving none here.
    std::vector<std::vector<std::uint8_t>> take_payloads() { return std::move(payloads_); }

private:
    nlohmann::ordered_json manifest_;
    std::vector<std::vector<std::uint8_t>> payloads_;
};

// The limits of science child runs: input 64,000,000 bytes, 32,000,000
// samples, 32 channels, output 64,000,000 bytes, process memory
// 1,000,000,000 bytes, 60 seconds; the other fields as the defaults.
const io::Limits& segment_limits();

// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string digest(std::span<const std::uint8_t> bytes);

// Checks a bundle of at most `limit` bytes and returns its parts.
SegmentBundle unpack_bundle(std::span<const std::uint8_t> bundle, std::int64_t limit);

// A bundle of `manifest` (whose `files` must already describe `payloads`)
// and the payloads, framed as above. The manifest is written compact.
std::vector<std::uint8_t> pack_bundle(const nlohmann::ordered_json& manifest,
                                      const std::vector<std::span<const std::uint8_t>>& payloads);
// The framed error record {"error": code} (written with ", " and ": ").
std::vector<std::uint8_t> error_record(std::string_view code);

// One run of a fixed science child entry: the entry, the request file in the
// scratch, the limits, the stop function the runner polls and the callback
// told the child's process id. Answers the child's output bytes.
struct ScientificRun {
    std::string_view entry;
    std::filesystem::path request;
    io::Scratch& scratch;
    const io::Limits& limits;
    std::function<bool()> stop;
    std::function<void(long)> on_started;
};
using CollectScientific = std::function<std::vector<std::uint8_t>(const ScientificRun& run)>;

struct SegmentOptions {
    std::string audio_name = "audio.wav";
    // The parent result document, or a legacy table (with its file name).
    std::optional<std::vector<std::uint8_t>> parent_result;
    std::optional<std::vector<std::uint8_t>> legacy_result;
    std::optional<std::string> legacy_name;
    std::optional<io::Limits> limits;  // default: segment_limits()
    std::function<bool()> stop;        // true abandons; default never
    std::function<void(long)> on_started;
    std::function<void()> heartbeat;   // called during the child run
};

// The segment request file's bytes: one compact JSON header line, then the
// audio, TextGrid and parent bytes back to back.
std::vector<std::uint8_t> segment_request(std::span<const std::uint8_t> audio, std::span<const std::uint8_t> textgrid,
                                          std::span<const std::uint8_t> parent, std::string_view layer,
                                          std::string_view audio_name,
                                          const std::optional<std::string>& legacy_name, const io::Limits& limits);

// Writes the segment child's request into `scratch`, runs the child through
// `collect` and returns its verified bundle. Failures: io::Cancelled,
// io::LimitError (segment_input_budget, parent_result_budget), io::FormatError
// (invalid_segment_layer, invalid_audio_name, invalid_legacy_source,
// segment_source_mismatch and those of unpack_bundle) and the runner's own.
// The request file never outlives the call.
SegmentBundle prepare_segments(std::span<const std::uint8_t> audio, std::span<const std::uint8_t> textgrid,
                               std::string_view layer, io::Scratch& scratch, const SegmentOptions& options,
                               const CollectScientific& collect);

}  // namespace zav_worker
