#pragma once
// Replies of the interactive EGG preview: the session a route opens and the
// result of one update (the host's answers, checked before they are sent).
//
//   Json session = EggPreviewSession().validate(host.open(...));    // extra keys dropped
//   Json reply = EggInteractiveResult().validate(host.update(...)); // extra keys refused
#include <cstddef>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::size_t EGG_OVERVIEW_MAX_CHARS = 24'000'000;
inline constexpr std::size_t EGG_PSD_MAX_CHARS = 2'000'000;
inline constexpr std::size_t EGG_AUDIO_MAX_CHARS = 32'000'000;
inline constexpr double EGG_AUDIO_START_MAX_S = 1800.0;

// session_id (UUID), sha256, sample_rate_hz and sample_count (whole numbers
// or null: given for a file source), overview_base64 (at most 24,000,000
// characters, or null). Undeclared keys are dropped.
const WireModel& EggPreviewSession();

// input_sha256, sample_rate_hz, sample_count, config (EggTaskConfig),
// selection (start_s, end_s), preview (EggPreviewData), psd_base64 (at most
// 2,000,000 characters), audio_base64 (at most 32,000,000 characters, or
// null), audio_start_s (0 to 1,800). Undeclared keys are refused.
const WireModel& EggInteractiveResult();

// The host's answer to an update, checked against EggInteractiveResult
// before a route sends it: a misfit is the service's own fault
// (std::runtime_error, a 500), never the caller's 422.
Json checked_interactive_result(const Json& answer);

}  // namespace zav_api
