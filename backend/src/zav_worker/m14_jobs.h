#pragma once
// The one computation of a phonology job: given the authorised table bytes,
// its file name and the job's configuration, the result files of one action.
//
//   inspect  "m14-preview.json": the raw table preview ("m14-table/1")
//   preview  "m14-preview.json": the analysis with its default configuration, or
//            the merged analysis under the given `settings`
//   export   the three documents, in NAMES order
//
//   M14Files files = m14_jobs::execute(bytes, "表.xlsx", config);
//
// Failures are PhonologyError codes ("m14_..."); cancellation is
// PhonologyCancelled. The same handler runs in the bounded child
// (m14_child.h) and, built for the browser, on the page.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/transcription/phonology/configuration.h"
#include "phonetic_core/transcription/phonology/presentation.h"

namespace zav_worker::m14_jobs {

inline constexpr std::string_view PREVIEW_NAME = "m14-preview.json";
inline constexpr std::string_view PREVIEW_SCHEMA = "m14/1";
inline constexpr std::string_view PENDING_SOURCE = "PENDING-PHONOLOGY";

using M14Files = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// The configuration's `settings` as a configuration record: maps must be
// objects of texts (m14_unknown_symbol), orders lists of texts
// (m14_order_mismatch), tone names texts (m14_invalid_tone_name).
phonetic_core::transcription::phonology::PhonologyConfig settings_from_json(const nlohmann::json& settings);
// The figure font snapshot's families and size (the snapshot's defaults for
// missing keys).
phonetic_core::transcription::phonology::DocumentFonts fonts_from_json(const nlohmann::json& font);

M14Files execute(std::span<const std::uint8_t> raw, std::string_view name, const nlohmann::json& config,
                 const phonetic_core::transcription::phonology::CancelCheck& cancelled = {});

}  // namespace zav_worker::m14_jobs
