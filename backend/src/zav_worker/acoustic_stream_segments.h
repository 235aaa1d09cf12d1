#pragma once
// The segmentation pass of the streaming child: cuts a long recording along
// the labelled intervals of one TextGrid tier, slicing a committed parent
// bundle (m01-bundle/2) of the same audio instead of estimating anything
// again.
//
// Working-folder files read: input.wav, textgrid.bin, parent_table.bin (the
// parent bundle) and request.json (layer, audio_name, audio_sha256). Per
// labelled interval it writes, in this order, the interval's WAV (same rate,
// channels and sample encoding as the source), the XLSX copy of its bundle
// and its bundle, named
//   <stem>_<tier>_<label>_<start>_<end>_<index+1>.{wav,xlsx,zav.sqlite}
// (parts cleaned as clean_name_part with the fallback "label", times with
// three decimals, the index zero-padded to four digits); then
// segments.zav.json. Each segment bundle keeps both native time grids of
// the parent (frames and glottal cycles), rebased to the segment's first
// sample, with the source times in one more column Source_Time_s.
//
//   std::vector<std::string> names = run_segments(folder, request);
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::string_view SEGMENTS_DOCUMENT_FILE = "segments.zav.json";
inline constexpr std::string_view PARENT_TABLE_FILE = "parent_table.bin";
inline constexpr std::string_view SEGMENT_NAME_FALLBACK = "label";
inline constexpr std::string_view SEGMENT_TIME_POLICY = "source_frames_and_cycles_rebased_to_first_sample";
inline constexpr std::string_view SOURCE_TIME_COLUMN_NAME = "Source_Time_s";
// The time columns rebased to the segment's first sample.
inline constexpr std::string_view REBASED_COLUMNS[] = {"Time_s", "GCI_s", "GOI_s", "Next_GCI_s", "F0_Time_s"};
// A segment's audio is copied in blocks of this many frames; its tables in
// batches of this many rows.
inline constexpr std::int64_t SEGMENT_COPY_FRAMES = 65'536;
inline constexpr std::int64_t SEGMENT_SLICE_ROWS = 2000;
// status.json after each segment: first + span x (segments done / segments).
inline constexpr double SEGMENTS_PROGRESS_FIRST = 0.1;
inline constexpr double SEGMENTS_PROGRESS_SPAN = 0.83;

// Runs the segmentation of the folder's request; answers every segment
// file name in order, then SEGMENTS_DOCUMENT_FILE. Failures propagate with
// the codes no_labelled_segments, parent_result_source_mismatch and
// legacy_parameter_time_mismatch, or as the failures of the bundle reader,
// the planner and the writer.
std::vector<std::string> run_segments(const std::filesystem::path& folder, const nlohmann::ordered_json& request);

}  // namespace zav_worker
