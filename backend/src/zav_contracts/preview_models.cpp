/*
 * Describes the answers of the preview displays: a spectrogram as one encoded pixel grid with its
 * axes and settings, and a TextGrid as tiers that nest intervals. The size limits sit on the
 * individual fields, so they bound each list or text separately.
 */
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

const WireModel& PreviewInterval() {
    static const WireModel model("PreviewInterval", {{"xmin", fractional()}, {"xmax", fractional()}, {"text", text()}});
    return model;
}

const WireModel& PreviewTier() {
    // The interval limit counts per tier, not over the whole TextGrid.
    static const WireModel model(
        "PreviewTier",
        {{"name", text()}, {"intervals", list_of(nested(PreviewInterval())).max_items(TEXTGRID_PREVIEW_MAX_INTERVALS)}});
    return model;
}

const WireModel& TextGridPreview() {
    static const WireModel model("TextGridPreview",
                                 {{"asset_id", Identifier()},
                                  {"sha256", Hash()},
                                  {"tiers", list_of(nested(PreviewTier())).max_items(TEXTGRID_PREVIEW_MAX_TIERS)}});
    return model;
}

}  // namespace zav_api
