#include "phonetic_core/acoustic/frames/annotations.h"

#include <algorithm>
#include <cmath>

namespace phonetic_core::acoustic {

OrderedMap<std::vector<std::string>> align_annotations(const std::vector<models::Tier>& tiers, const FrameGrid& grid) {
    OrderedMap<std::vector<std::string>> columns;
    const auto len = static_cast<std::int64_t>(grid.count());
    const auto origin = static_cast<double>(grid.origin());
    for (const models::Tier& tier : tiers) {
        std::vector<std::string> column(static_cast<std::size_t>(len));
        for (const models::Interval& iv : tier.intervals()) {
            // Global frames, then counted from the grid's origin.
            const double first_f = grid.first_frame_at_or_after(iv.xmin) - origin;
            const double end_f = grid.first_frame_at_or_after(iv.xmax) - origin;
            if (std::isnan(first_f) || std::isnan(end_f)) continue;
            const double first_c = std::max(first_f, 0.0);
            const double end_c = std::min(end_f, static_cast<double>(len));
            if (!(end_c > first_c)) continue;
            const auto first = static_cast<std::int64_t>(first_c);
            const auto end = static_cast<std::int64_t>(end_c);
            for (std::int64_t k = first; k < end; ++k) column[static_cast<std::size_t>(k)] = iv.text;
        }
        columns.set("text_" + tier.name(), std::move(column));
    }
    return columns;
}

}  // namespace phonetic_core::acoustic
