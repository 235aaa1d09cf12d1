// The parent side of the spectrogram-to-audio preview: the header line and
// the reading of the child's output (process-id line, then one answer).
#include <gtest/gtest.h>

#include <string>

#include "zav_contracts/coded_error.h"
#include "zav_worker/spectrogram_audio_preview.h"

namespace preview = zav_worker::spectrogram_audio_preview;
using Json = nlohmann::ordered_json;

namespace {
std::pair<std::string, int> refusal(std::string_view output) {
    try {
        preview::parse_output(output);
    } catch (const zav_worker::CodedError& e) {
        return {e.code(), e.status()};
    }
    return {"", 0};
}
}  // namespace

TEST(Spec2WavPreviewOutput, ProcessIdLineThenOneAnswer) {
    EXPECT_EQ(preview::header_line(5, Json{{"n_iter", 2}}), "{\"size\":5,\"config\":{\"n_iter\":2}}\n");
    const Json ok = preview::parse_output("4242\n{\"width\":3,\"height\":2}");
    EXPECT_EQ(ok["width"], 3);
    const std::vector<std::pair<std::string, std::pair<std::string, int>>> cases = {
        {"4242\n{\"error\":\"invalid_image_corners\"}", {"invalid_image_corners", 422}},
        {"{\"width\":3}", {"preview_resource_failed", 503}},              // no process-id line
        {"\n{\"width\":3}", {"preview_resource_failed", 503}},            // an empty one
        {"12a\n{\"width\":3}", {"preview_resource_failed", 503}},         // not digits
        {"123456789012345678901\n{}", {"preview_resource_failed", 503}},  // 21 digits
        {"42\n{\"width\":", {"preview_resource_failed", 503}},            // JSON cut short
        {"42\n[1, 2]", {"preview_resource_failed", 503}},                 // no object
        {"42\n{\"error\":5}", {"preview_resource_failed", 503}},          // a code that is no text
    };
    for (const auto& [output, want] : cases) EXPECT_EQ(refusal(output), want) << output;
}
