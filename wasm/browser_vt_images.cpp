// The browser module has no dynamic loader: the engine binds the entry
// points of the images linked in (browser_vt_image.inc): the synthesis and
// the analysis image of our synthesizer, each with its own state, and the
// geometry library.
#include "phonetic_core/vocal_tract/linked_images.h"

void* zav_vt_synthesis_symbol(const char* name);
void* zav_vt_analysis_symbol(const char* name);
void* zav_vt_geometry_symbol(const char* name);

namespace phonetic_core::vocal_tract {

void* linked_symbol(LinkedImage image, const char* name) {
    switch (image) {
        case LinkedImage::synthesis: return zav_vt_synthesis_symbol(name);
        case LinkedImage::analysis: return zav_vt_analysis_symbol(name);
        case LinkedImage::geometry: return zav_vt_geometry_symbol(name);
    }
    return nullptr;
}

}  // namespace phonetic_core::vocal_tract
