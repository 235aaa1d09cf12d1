#pragma once
// What an LPC job leaves for the user beyond its numbers: the spectrum
// figure and the names its three result files are saved under.
//
//   auto names = lpc_exports::export_names("vowel a.wav", "a", 0.1, 0.25);
//   // names["lpc_SPECTRUM.png"] == "LPC_vowel a_a_0.100000-0.250000s_SPECTRUM.png"
//   auto png = lpc_exports::plot_bytes(result, settings, "a", render_fonts);
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/lpc.h"

namespace zav_worker::lpc_exports {

// The figure: 8 × 4.5 inches at 300 dpi.
inline constexpr double FIGURE_WIDTH_IN = 8.0;
inline constexpr double FIGURE_HEIGHT_IN = 4.5;
inline constexpr double FIGURE_DPI = 300.0;
inline constexpr double CURVE_WIDTH_PT = 1.0;
// The longest stem (input name and label) an export name keeps, in characters.
inline constexpr std::size_t EXPORT_STEM_MAX_CHARS = 100;

// The suggested export name of each result (keys in result order:
// "lpc.zav.json", "lpc_SPECTRUM.png", "lpc_AUDIO.wav"). The stem is the input
// name's last path component without its last extension, "_", and the label;
// control characters and / \ : < > " | ? * become "_"; spaces, dots and
// underscores are stripped from both ends; at most 100 characters; "LPC" when
// nothing is left. Base = "LPC_" + stem + "_" + start + "-" + end + "s" with
// six decimals (the settings' times, not the sample-aligned ones); each
// result maps to the base followed by its name without the leading "lpc".
nlohmann::ordered_json export_names(const std::string& input_name, const std::string& label, double start_s,
                                    double end_s);

// The PNG figure of an LPC result: the magnitudes against frequency as a
// black line, x from 0 to the settings' freq_max_hz, y over the result's
// display range, "Frequency (Hz)" and "Amplitude (dB)", a dotted grid, the
// label (when there is one) as the title. `settings` is the validated
// LpcTaskConfig; `fonts` the resolved fonts (zh, latin and ipa each with a
// family, and size_px): text in the families latin, IPA, Chinese at
// size_px × 72 ÷ 96 points, negative ticks with the true minus sign, IPA
// text in the IPA family and then the Chinese one. The reference spectrum is
// not drawn. std::invalid_argument for fonts without those entries.
std::vector<std::uint8_t> plot_bytes(const phonetic_core::lpc::LPCResult& result, const nlohmann::ordered_json& settings,
                                     const std::string& label, const nlohmann::ordered_json& fonts);

}  // namespace zav_worker::lpc_exports
