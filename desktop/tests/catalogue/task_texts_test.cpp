// The task bridge's tables: each `op` dispatched once, and every text an
// operation refuses with written in each locale of the catalogue.
#include <gtest/gtest.h>

#include <set>

#include "zav_desktop/m05_bridge.h"
#include "zav_desktop/native_messages_data.h"
#include "zav_desktop/task_bridge.h"

namespace zav_desktop {
namespace {

TEST(TaskTexts, EveryRefusalKeyHasATextInEachLocale) {
    std::vector<std::string_view> keys(std::begin(TASK_TEXT_KEYS), std::end(TASK_TEXT_KEYS));
    for (const auto& [detail, key] : PARAMETER_WINDOW_TEXTS) keys.push_back(key);
    for (const auto& [detail, key] : PARAMETER_TABLE_TEXTS) keys.push_back(key);
    for (const auto& [detail, key] : LIP_CONVERSION_TEXTS) keys.push_back(key);
    for (const auto& [code, key] : NATIVE_CAPTURE_TEXTS) keys.push_back(key);
    keys.push_back(NATIVE_CAPTURE_FAILED);
    for (const auto key : keys) {
        // An error key, so that the window finds the text again in any language.
        EXPECT_TRUE(key.starts_with(ERROR_FAMILY_PREFIX)) << key;
        for (const auto locale : SUPPORTED_LOCALES) {
            EXPECT_TRUE(native_messages().text(locale, key).has_value()) << key << " in " << locale;
        }
    }
    // The two refusals that name the recording.
    EXPECT_EQ(native_text(nullptr, AUDIO_FORMAT_UNSUPPORTED, {{"name", "a{name}.wav"}}),
              "a{name}.wav：音频采样率或声道格式不受支持。");
}

TEST(TaskTexts, EachOperationHasOneRowInTheDispatchTable) {
    std::set<std::string_view> seen;
    for (const auto& row : TaskBridge::operations()) {
        EXPECT_FALSE(row.op.empty());
        EXPECT_NE(row.run, nullptr) << row.op;
        EXPECT_TRUE(seen.insert(row.op).second) << row.op;
    }
}

}  // namespace
}  // namespace zav_desktop
