#include "phonetic_core/acoustic/spectrum/formants_praat.h"

#include <cmath>
#include <limits>
#include <string>

#include "phonetic_core/praat/formant.h"

namespace phonetic_core::acoustic {

std::array<std::optional<FormantCandidate>, 4> assign_formant_slots(const std::vector<FormantCandidate>& candidates) {
    std::array<std::optional<FormantCandidate>, 4> slots;
    std::size_t next = 0;
    std::size_t slot = 0;
    while (next < candidates.size() && slot < slots.size()) {
        const FormantCandidate& c = candidates[next];
        if (slot == 0 && c.frequency < FORMANT_SLOT_FLOOR_HZ) {
            ++next;
        } else if (c.frequency <= FORMANT_SLOT_LIMITS_HZ[slot]) {
            slots[slot] = c;
            ++slot;
            ++next;
        } else {
            ++slot;
        }
    }
    return slots;
}

OrderedMap<std::vector<double>> compute_praat_formants(const models::AudioInput& audio, double frameshift_ms,
                                                       double max_formant, std::int64_t num_formants,
                                                       double window_length_s, double pre_emphasis,
                                                       const std::optional<std::vector<double>>& pf0) {
    return compute_praat_formants(audio.praat_sound(), frameshift_ms, max_formant, num_formants, window_length_s,
                                  pre_emphasis, pf0);
}

OrderedMap<std::vector<double>> compute_praat_formants(const praat::Sound& sound, double frameshift_ms,
                                                       double max_formant, std::int64_t num_formants,
                                                       double window_length_s, double pre_emphasis,
                                                       const std::optional<std::vector<double>>& pf0) {
    const double time_step = frameshift_ms / 1000.0;
    praat::FormantSettings settings;
    settings.time_step = time_step;
    settings.max_number_of_formants = static_cast<double>(num_formants);
    settings.maximum_formant = max_formant;
    settings.window_length = window_length_s;
    settings.pre_emphasis_from = pre_emphasis;
    const praat::Formant formant = praat::to_formant_burg(sound, settings);

    const std::size_t n = pf0 ? pf0->size()
                              : static_cast<std::size_t>(std::max(0.0, std::nearbyint(sound.duration() / time_step)));
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::array<std::vector<double>, 4> f, b;
    for (std::size_t s = 0; s < 4; ++s) {
        f[s].assign(n, nan);
        b[s].assign(n, nan);
    }
    std::vector<FormantCandidate> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * time_step;
        candidates.clear();
        for (std::int64_t k = 1; k <= num_formants; ++k) {
            const auto number = static_cast<std::size_t>(k);
            const auto freq = formant.value_at_time(number, t);
            if (!freq || !std::isfinite(*freq)) continue;
            candidates.push_back({*freq, formant.bandwidth_at_time(number, t).value_or(nan)});
        }
        const auto slots = assign_formant_slots(candidates);
        for (std::size_t s = 0; s < 4; ++s) {
            if (!slots[s]) continue;
            f[s][i] = slots[s]->frequency;
            b[s][i] = slots[s]->bandwidth;
        }
    }
    OrderedMap<std::vector<double>> out;
    for (std::size_t s = 0; s < 4; ++s) {
        out.set("pF" + std::to_string(s + 1), std::move(f[s]));
        out.set("pB" + std::to_string(s + 1), std::move(b[s]));
    }
    return out;
}

}  // namespace phonetic_core::acoustic
