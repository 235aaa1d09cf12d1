#pragma once
// Phonology-table job wire models: the request, its configuration and
// settings, and the result manifest.
#include <array>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// The one file of an "inspect" or "preview" job.
inline constexpr std::string_view M14_PREVIEW_NAME = "m14-preview.json";
// The three files of an "export" job, in the phonology package's order.
inline constexpr std::array<std::string_view, 3> M14_EXPORT_NAMES{
    "同音字表_韵母到声母.docx", "同音字表_声母到韵母.docx", "同音字表_二维表.xlsx"};

inline constexpr std::string_view M14_SCHEMA_VERSION = "m14/1";
inline constexpr std::size_t M14_SETTINGS_MAX_ITEMS = 10'000;
inline constexpr std::string_view M14_COLUMN_SELECTION = "m14_column_selection";
inline constexpr std::string_view M14_EXPORT_CONFIG_REQUIRED = "m14_export_config_required";

// tone_map, tone_order, initial_order, final_order (required), initial_map
// and final_map (default empty); at most 10,000 entries each.
const WireModel& M14Settings();
// action, computation_revision, the table options, skip_first_row,
// consonant_only_as_zero_initial, settings and font. Rules: in revision
// "m14/2" an action other than "inspect" needs distinct columns
// (m14_column_selection); "export" needs settings and font
// (m14_export_config_required).
const WireModel& M14Config();
// schema_version "m14/1", project_id, idempotency_key, table (an asset
// reference), config.
const WireModel& M14Request();

// The manifest of phonology_induction jobs (kind "managed_m14_files", 1 to 3
// files). Rule "m14_incomplete_output": the names are exactly
// ["m14-preview.json"] or, in any order, M14_EXPORT_NAMES.
const WireModel& M14Manifest();

}  // namespace zav_api
