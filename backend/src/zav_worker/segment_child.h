#pragma once
// The segment child (worker module "zav_worker.segment_child", child entry
// "segment"): cuts one recording along the labelled intervals of one
// TextGrid tier.
//
// Per labelled interval it writes the interval's audio as a WAV file and,
// when a parameter table of the same recording came with the request (a
// parent result document, or a legacy XLSX/SQLite table the user associated
// with the audio), the table's rows inside the interval as an export pair.
// Rows are copied, never estimated again. Everything goes out as one
// prepared bundle of kind "prepared_segments" (segmentation.h), or as the
// error record of the failure's code.
//
// Command line: the request file (segment_request of segmentation.h), then
// the output path. Exit status 0, or 2 when not even the error record could
// be written.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker {

inline constexpr std::string_view SEGMENT_CHILD_MODULE = "zav_worker.segment_child";
inline constexpr std::string_view PREPARED_SEGMENTS_KIND = "prepared_segments";
inline constexpr std::string_view SEGMENTS_SCHEMA = "m01-segments/1";
inline constexpr std::string_view PARAMETER_TIME_POLICY = "original_frames_rebased_to_first_sample_with_Source_Time_s";
inline constexpr std::string_view LEGACY_PROVENANCE = "user_associated_unverified";
inline constexpr std::size_t SEGMENT_HEADER_MAX_BYTES = 8192;
inline constexpr std::int64_t LEGACY_TABLE_INPUT_BYTES = 16'000'000;
// Longest cleaned name part, in characters.
inline constexpr std::size_t NAME_PART_CHARS = 36;
inline constexpr int SEGMENT_NUMBER_DIGITS = 4;
inline constexpr std::size_t SEGMENT_WRITE_BLOCK_BYTES = 65'536;

// A name part: letters and digits (any script), ".", "_" and "-" kept, "."
// trimmed at both ends, cut to NAME_PART_CHARS characters; `fallback` when
// nothing is left.
std::string clean_name_part(std::string_view text, std::string_view fallback);

// The bundle of one request file (the error record on failure).
std::vector<std::uint8_t> run_segment_request(const std::filesystem::path& request);

// The module entry: argv = {module, request path, output path}.
int segment_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker
