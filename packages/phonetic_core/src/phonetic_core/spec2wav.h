#pragma once
// Spectrogram pictures to audio. The package's public entry is the
// earlier-generation reconstruction; the calibrated one, the picture edits
// and the parameter prediction live in the modules under spec2wav/.
#include "phonetic_core/spec2wav/reconstruction.h"

namespace phonetic_core::spec2wav {
using spec2wav::reconstruct;
}  // namespace phonetic_core::spec2wav
