/*
 * Passes one set of knobs to the synthetic base at construction: a fixed pause for pacing, and no
 * keeping of written output.
 */
#include "zav_desktop/m16_test_backend.h"

namespace zav_desktop::m16_test_backend {

namespace {

recording::SyntheticKnobs test_device() {
    recording::SyntheticKnobs knobs;
    knobs.pacing = recording::SyntheticKnobs::Pacing::fixed_pause;
    knobs.pause_seconds = BLOCK_PAUSE_SECONDS;
    knobs.keep_output = false;
    return knobs;
}

}  // namespace

Backend::Backend() : recording::SyntheticBackend(test_device()) {}

}  // namespace zav_desktop::m16_test_backend
