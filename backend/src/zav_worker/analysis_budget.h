#pragma once
// The output budget of a one-file analysis, checked at admission.
//
// The analysis child builds the whole per-frame table in memory and refuses
// one of more than the cell limit (200,000 cells with the child's limits).
// A recording whose table cannot fit is refused when it is submitted, from
// its WAV header alone, instead of failing minutes later in the child: with
// the default selection (77 columns) that is any recording longer than about
// 13 s. Longer recordings belong to the extended (bounded) analysis.
//
//   check_analysis_budget(config, layout, false);   // throws CodedError analysis_output_limit
#include <cstdint>

#include "zav_contracts/wire_model.h"
#include "zav_worker/io/wav_file.h"

namespace zav_worker {

inline constexpr std::string_view ANALYSIS_OUTPUT_LIMIT = "analysis_output_limit";
inline constexpr std::string_view ANALYSIS_OUTPUT_LIMIT_MESSAGE =
    "The recording is too long for a one-file analysis table; use the extended analysis for long recordings";

// The numeric columns (Time_s included) the table of `config` (a validated
// configuration snapshot) holds; the lip columns only with a lip input.
std::int64_t analysis_columns(const zav_api::Json& config, bool with_lip);
// The frames of a recording of this layout on the configuration's grid.
std::int64_t analysis_rows(const zav_api::Json& config, const io::WavFileInfo& layout);
// Fails with CodedError ANALYSIS_OUTPUT_LIMIT (413, message
// ANALYSIS_OUTPUT_LIMIT_MESSAGE) when (rows + 1) x columns passes the cell
// limit of the analysis child.
void check_analysis_budget(const zav_api::Json& config, const io::WavFileInfo& layout, bool with_lip);

}  // namespace zav_worker
