#include "zav_contracts/preview_models.h"

#include "zav_contracts/models.h"

namespace zav_api {

using namespace wire;

const WireModel& SpectrogramPreview() {
    static const WireModel model(
        "SpectrogramPreview",
        {
            {"sha256", Hash()},
            {"start", fractional()},
            {"end", fractional()},
            {"frequency_max", fractional()},
            {"x1", fractional()},
            {"dx", fractional()},
            {"y1", fractional()},
            {"dy", fractional()},
            {"width", whole().at_least(1).at_most(SPECTROGRAM_PREVIEW_MAX_WIDTH)},
            {"height", whole().at_least(1).at_most(SPECTROGRAM_PREVIEW_MAX_HEIGHT)},
            {"pixels_base64", text().max_chars(SPECTROGRAM_PIXELS_MAX_CHARS)},
            {"backend", text()},
            {"praat_version", text()},
            {"binding_version", text()},
            {"window_length", fractional()},
            {"dynamic_range", fractional()},
            {"preemphasis", fractional()},
            {"time_step", fractional()},
        });
    return model;
}

}  // namespace zav_api
