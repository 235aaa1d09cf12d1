#pragma once
// TextGrid interval tiers as per-frame label columns.
#include <cstdint>
#include <string>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/models/associations.h"
#include "phonetic_core/ordered_map.h"

namespace phonetic_core::acoustic {

// One column of labels per tier, keyed "text_" + tier name. An
// interval labels frames ceil(xmin*1000/shift) .. ceil(xmax*1000/shift) - 1,
// clipped to the grid; later intervals overwrite earlier ones; a later tier of
// the same name replaces the column but keeps its first position.
// Interval times are global, and the column covers the grid's count() frames
// from its origin.
OrderedMap<std::vector<std::string>> align_annotations(const std::vector<models::Tier>& tiers, const FrameGrid& grid);

}  // namespace phonetic_core::acoustic
