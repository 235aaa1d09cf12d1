#include "zav_worker/lpc_exports.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "zav_worker/figures/figure.h"

namespace zav_worker::lpc_exports {
namespace {

constexpr std::array<std::string_view, 3> RESULT_NAMES{"lpc.zav.json", "lpc_SPECTRUM.png", "lpc_AUDIO.wav"};
constexpr std::string_view RESERVED = "/\\:<>\"|?*";
constexpr std::string_view STRIPPED = " ._";
constexpr std::string_view FALLBACK_STEM = "LPC";

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a
// byte that starts none, so that any text is walked to its end).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

std::string stem_of(const std::string& input_name) {
    const std::size_t slash = input_name.find_last_of("/\\");
    std::string last = slash == std::string::npos ? input_name : input_name.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 != last.size()) last.erase(dot);
    return last;
}

std::string safe_stem(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x20 || RESERVED.find(c) != std::string_view::npos ? '_' : c);
    }
    const std::size_t first = out.find_first_not_of(STRIPPED);
    if (first == std::string::npos) return std::string(FALLBACK_STEM);
    out = out.substr(first, out.find_last_not_of(STRIPPED) - first + 1);
    // Cut at a character boundary, counting characters, not bytes.
    std::size_t at = 0;
    for (std::size_t count = 0; at < out.size() && count < EXPORT_STEM_MAX_CHARS; ++count) {
        at += sequence_length(static_cast<unsigned char>(out[at]));
    }
    out.resize(std::min(at, out.size()));
    return out.empty() ? std::string(FALLBACK_STEM) : out;
}

std::string six_decimals(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

}  // namespace

nlohmann::ordered_json export_names(const std::string& input_name, const std::string& label, double start_s,
                                    double end_s) {
    const std::string base =
        "LPC_" + safe_stem(stem_of(input_name) + "_" + label) + "_" + six_decimals(start_s) + "-" + six_decimals(end_s) + "s";
    nlohmann::ordered_json names = nlohmann::ordered_json::object();
    for (std::string_view name : RESULT_NAMES) names[std::string(name)] = base + std::string(name.substr(3));
    return names;
}

std::vector<std::uint8_t> plot_bytes(const phonetic_core::lpc::LPCResult& result, const nlohmann::ordered_json& settings,
                                     const std::string& label, const nlohmann::ordered_json& fonts) {
    figures::Style style = figures::style_for_fonts(fonts);
    // The title's own families: the IPA face first, then the Chinese one.
    // The figure layer applies them to texts that hold IPA; other titles are
    // drawn in the page's families, whose second is the same IPA face.
    style.ipa_families = {"Doulos SIL", fonts.at("zh").at("family").get<std::string>()};
    figures::Figure figure(FIGURE_WIDTH_IN, FIGURE_HEIGHT_IN, FIGURE_DPI, style);
    figure.set_layout(figures::Layout::tight);
    figures::Axes& axes = figure.add_axes();
    axes.plot(result.frequencies_hz, result.magnitude_db, figures::BLACK, CURVE_WIDTH_PT);
    axes.set_xlim(0.0, settings.at("freq_max_hz").get<double>());
    axes.set_ylim(result.amp_min_db, result.amp_max_db);
    axes.set_xlabel("Frequency (Hz)");
    axes.set_ylabel("Amplitude (dB)");
    if (!label.empty()) axes.set_title(label);
    axes.set_grid(true);
    return figure.png();
}

}  // namespace zav_worker::lpc_exports
