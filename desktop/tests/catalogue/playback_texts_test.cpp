// Every refusal of the lip playback conversion has its catalogue row, so the
// page shows it in its own language and never the child's raw Chinese text.
#include <gtest/gtest.h>

#include <string_view>

#include "zav_desktop/native_messages_data.h"
#include "zav_worker/m05_playback.h"

namespace zav_desktop {

TEST(PlaybackTexts, EveryPlaybackRefusalHasARowInEachLanguage) {
    const std::string_view texts[] = {
        zav_worker::PLAYBACK_TIMEOUT,          zav_worker::PLAYBACK_OUTPUT_BUDGET,
        zav_worker::PLAYBACK_INPUT_BUDGET,     zav_worker::PLAYBACK_NO_VIDEO,
        zav_worker::PLAYBACK_NO_TIMESTAMP,     zav_worker::PLAYBACK_GEOMETRY,
        zav_worker::PLAYBACK_FRAMES_INVALID,   zav_worker::PLAYBACK_NOT_INCREASING,
        zav_worker::PLAYBACK_FRAME_CHECK,      zav_worker::PLAYBACK_TRACK_CHECK,
        zav_worker::PLAYBACK_AUDIO_START_CHECK, zav_worker::PLAYBACK_AUDIO_LENGTH_CHECK,
    };
    const auto& catalogue = native_messages();
    for (const std::string_view text : texts) {
        const auto key = catalogue.error_key(text);
        ASSERT_TRUE(key.has_value()) << text;
        EXPECT_TRUE(key->starts_with("errors.m05.playback")) << *key;
        for (const char* locale : {"en", "ja"}) {
            const auto shown = catalogue.text(locale, *key);
            ASSERT_TRUE(shown.has_value()) << *key << " " << locale;
            EXPECT_NE(*shown, text) << *key << " " << locale;
        }
    }
}

}  // namespace zav_desktop
