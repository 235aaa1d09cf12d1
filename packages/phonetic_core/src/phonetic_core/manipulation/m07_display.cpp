/*
 * Rebuilds the F0 curve of each continuum step from a metadata document and returns the curves as
 * JSON for plotting. Each role is read into a partly filled PhonationAnalysisResult, the two are
 * swapped for a reversed run, and interpolate_target_f0 turns them into one track per step. Each
 * track is then sampled over its own voiced range, on a percent or a millisecond axis. Values out
 * of range end in refuse().
 */
#include "phonetic_core/manipulation/m07_display.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "phonetic_core/manipulation/m07_api.h"

namespace phonetic_core::manipulation {

namespace {

[[noreturn]] void refuse() { throw PhonationError("m07_display_snapshot"); }

// A whole number stored as an integer (not a truth value, not a real).
std::int64_t integer(const nlohmann::json& value) {
    if (!value.is_number_integer()) refuse();
    return value.get<std::int64_t>();
}

// The light record the F0 continuum needs of one role.
PhonationAnalysisResult role(const nlohmann::json& metadata, const char* f0_key, const char* bounds_key,
                             const char* samples_key) {
    const nlohmann::json& f0 = metadata.at(f0_key);
    // 110250 samples at 11025 Hz make a 10001-entry grid, which fits under this cap.
    if (!f0.is_array() || f0.size() < 2 || f0.size() > 10002) refuse();
    PhonationAnalysisResult r;
    for (const auto& v : f0) {
        if (!v.is_number()) refuse();
        const double x = v.get<double>();
        // Zero is accepted because it marks an unvoiced millisecond.
        if (!std::isfinite(x) || x < 0.0 || x > 1000.0) refuse();
        r.f0_hz.push_back(x);
    }
    if (integer(metadata.at("sample_rate_hz")) != M07_SAMPLE_RATE) refuse();
    const nlohmann::json& bounds = metadata.at(bounds_key);
    if (!bounds.is_array() || bounds.size() != 2) refuse();
    const std::int64_t first = integer(bounds[0]), second = integer(bounds[1]);
    const std::int64_t samples = integer(metadata.at(samples_key));
    // Both bounds are inclusive sample indices, so second must stay below the sample count; an
    // empty recording therefore fails.
    if (!(0 <= first && first <= second && second < samples && samples <= static_cast<std::int64_t>(MAX_SAMPLES)))
        refuse();
    // Residual, pulses and coefficients stay empty, so this record suits interpolate_target_f0 but
    // not synthesis.
    r.start_sample = first;
    r.end_sample = second;
    return r;
}

}  // namespace

nlohmann::json synthesis_f0_display(const nlohmann::json& metadata) {
    if (!metadata.is_object() || metadata.at("action") != "generate" || metadata.at("algorithm") != ALGORITHM_VERSION)
        refuse();
    const std::int64_t steps = integer(metadata.at("generation").at("step_count"));
    // Two steps at least, since the blend divides by step_count - 1.
    if (steps < 2 || steps > MAX_STEPS) refuse();
    PhonationAnalysisResult source = role(metadata, "source_f0", "source_bounds", "source_samples");
    PhonationAnalysisResult target = role(metadata, "target_f0", "target_bounds", "target_samples");
    const nlohmann::json& reverse = metadata.at("reverse_direction");
    // Swapping before the interpolation makes step01 start from the original target.
    if (reverse.is_boolean() && reverse.get<bool>()) std::swap(source, target);
    const nlohmann::json& type = metadata.at("continuum_type");
    if (!type.is_number_integer() || type.get<std::int64_t>() < 1 || type.get<std::int64_t>() > 3) refuse();
    const nlohmann::json& alignment = metadata.at("alignment");
    if (!alignment.is_string()) refuse();
    const F0AlignmentMode mode = alignment_from_text(alignment.get<std::string>());
    const auto count = static_cast<std::size_t>(steps);
    // Type 1 keeps the source track in every step; types 2 and 3 move towards the target.
    const Matrix tracks = type.get<std::int64_t>() == 1 ? Matrix(count, source.f0_hz)
                                                       : interpolate_target_f0(source, target, count);
    nlohmann::json curves = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const auto range = voiced_range(tracks[i]);
        std::vector<double> axis;
        if (!range) {
            // With nothing voiced, a two-point axis still gives a drawable curve of zeros.
            axis = {0.0, mode == F0AlignmentMode::normalized ? 100.0 : 1.0};
        } else {
            const std::size_t span = range->second - range->first;
            // One point per millisecond up to the cap: voiced from 100 to 350 gives span 250 and
            // 251 points, while span 900 gives 600.
            const std::size_t points = std::min<std::size_t>(MAX_DISPLAY_POINTS, std::max<std::size_t>(2, span + 1));
            const double stop =
                mode == F0AlignmentMode::normalized ? 100.0 : std::max(1.0, static_cast<double>(span));
            axis = linspace(0.0, stop, points);
        }
        char name[16];
        std::snprintf(name, sizeof name, "step%02zu", i + 1);
        curves.push_back({{"name", name}, {"axis", axis}, {"values", sample_f0_on_axis(tracks[i], axis, mode)}});
    }
    return {{"kind", "synthesis-control-f0"}, {"alignment", alignment_text(mode)}, {"curves", curves}};
}

}  // namespace phonetic_core::manipulation
