/*
 * Checks what the interactive EGG host answers, both when a session opens and after each update.
 * The session model drops undeclared keys, while the result model refuses them and reuses the
 * settings and preview models of the EGG jobs. The checking function runs an update through the
 * result model and turns a misfit into an internal failure.
 */
#include "zav_contracts/egg_interactive_models.h"

#include <stdexcept>
#include <string>

#include "zav_contracts/egg_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

using namespace wire;

const WireModel& EggPreviewSession() {
    static const WireModel model("EggPreviewSession",
                                 {
                                     {"session_id", Identifier()},
                                     {"sha256", Hash()},
                                     {"sample_rate_hz", whole().nullable(), nullptr},
                                     {"sample_count", whole().nullable(), nullptr},
                                     {"overview_base64", text().max_chars(EGG_OVERVIEW_MAX_CHARS).nullable(), nullptr},
                                 },
                                 {}, WireModel::Extra::ignore);
    return model;
}

const WireModel& EggInteractiveResult() {
    static const WireModel model(
        "EggInteractiveResult",
        {
            {"input_sha256", Hash()},
            {"sample_rate_hz", whole()},
            {"sample_count", whole()},
            {"config", nested(EggTaskConfig())},
            {"selection", map_of(text(), fractional())},
            {"preview", nested(EggPreviewData())},
            {"psd_base64", text().max_chars(EGG_PSD_MAX_CHARS)},
            {"audio_base64", text().max_chars(EGG_AUDIO_MAX_CHARS).nullable(), nullptr},
            {"audio_start_s", fractional().at_least(0).at_most(EGG_AUDIO_START_MAX_S), 0.0},
        });
    return model;
}

Json checked_interactive_result(const Json& answer) {
    try {
        // Returns the validated value rather than the answer itself, so a missing audio_start_s
        // arrives as 0.0 and a missing audio_base64 as null.
        return EggInteractiveResult().validate(answer);
    } catch (const ValidationError& e) {
        // Only ValidationError is translated, with its text kept for the message; other exceptions
        // pass through unchanged.
        throw std::runtime_error(std::string("EGG preview answer misfit: ") + e.what());
    }
}

}  // namespace zav_api
