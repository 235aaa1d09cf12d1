/*
 * Declares the result manifest of a spectrogram-to-audio job on top of the shared managed_manifest
 * builder. Equal minimum and maximum file counts and one closing rule make a result complete or
 * refused.
 */
#include "zav_contracts/spectrogram_audio_models.h"

#include "zav_contracts/acoustic_batch_models.h"

namespace zav_api {

const WireModel& SpectrogramAudioManifest() {
    static const WireModel model = managed_manifest({
        .name = "SpectrogramAudioManifest",
        .kind = std::string(SPECTROGRAM_AUDIO_MANIFEST_KIND),
        .operation = "spectrogram_to_audio",
        .file = &AcousticManagedFile(),
        .min_files = SPECTROGRAM_AUDIO_NAMES.size(),
        .max_files = SPECTROGRAM_AUDIO_NAMES.size(),
        .rules = {[](Json& m) {
            // The total may be exactly 64,000,000 bytes; one more is refused.
            if (!same_name_set(file_names(m), SPECTROGRAM_AUDIO_NAMES) || !distinct_file_ids(m) ||
                total_file_bytes(m) > SPECTROGRAM_AUDIO_RESULT_BUDGET_BYTES) {
                throw RuleViolation("Incomplete reconstruction");
            }
        }},
    });
    return model;
}

}  // namespace zav_api
