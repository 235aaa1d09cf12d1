#pragma once
// Phonology-table job wire models: the result manifest.
#include <array>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// The one file of an "inspect" or "preview" job.
inline constexpr std::string_view M14_PREVIEW_NAME = "m14-preview.json";
// The three files of an "export" job, in the phonology package's order.
inline constexpr std::array<std::string_view, 3> M14_EXPORT_NAMES{
    "同音字表_韵母到声母.docx", "同音字表_声母到韵母.docx", "同音字表_二维表.xlsx"};

// The manifest of phonology_induction jobs (kind "managed_m14_files", 1 to 3
// files). Rule "m14_incomplete_output": the names are exactly
// ["m14-preview.json"] or, in any order, M14_EXPORT_NAMES.
const WireModel& M14Manifest();

}  // namespace zav_api
