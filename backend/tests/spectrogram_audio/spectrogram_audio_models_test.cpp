// The spectrogram-to-audio wire models: defaults, bounds, the cross-field
// rules in their order, and the snapshot that digests and job rows keep.
#include <gtest/gtest.h>

#include <string>

#include "zav_contracts/spectrogram_audio_job_models.h"

using zav_api::Json;

namespace {

// The validation failure's text, or "" when the config validates.
std::string refusal(const Json& config) {
    // Only a ValidationError counts as a refusal; any other exception leaves this helper and fails
    // the test.
    try {
        zav_api::Spec2WavConfig().validate(config);
    } catch (const zav_api::ValidationError& e) {
        return e.reason();
    }
    return "";
}

// Builds count strokes of points points each, all at the centre, so a case can set the stroke
// count and the total number of points separately. Starting from Json::array keeps a count of 0 an
// empty list rather than null.
Json strokes(int count, int points) {
    Json list = Json::array();
    for (int s = 0; s < count; ++s) {
        Json pts = Json::array();
        for (int p = 0; p < points; ++p) pts.push_back({{"x", 0.5}, {"y", 0.5}});
        list.push_back({{"points", pts}});
    }
    return list;
}

}  // namespace

TEST(Spec2WavModels, CrossFieldRulesInOrder) {
    // Several pairs sit on either side of a limit: a span of 131 - 100 = 31 is refused and 86430 -
    // 86400 = 30 passes; 3 * 4096 = 12288 points are refused and 2 * 4096 = 8192 pass. The last
    // case sets freq_start to 10 so that the rule on a positive lower bound for log frequency does
    // not answer first.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"time_start", 100}, {"time_end", 131}}, "Invalid calibration range"},
        {{{"time_start", 86400}, {"time_end", 86430}}, ""},
        {{{"min_db", -10}, {"max_db", -10}}, "Invalid calibration range"},
        {{{"freq_start", 0}, {"frequency_axis", "log"}}, "Log frequency requires a positive lower bound"},
        {{{"win_length_ms", 500}}, ""},
        {{{"win_length_ms", 500}, {"reconstruction_profile", "calibrated"}}, "Calibrated window exceeds 160 ms"},
        {{{"win_length_ms", 500}, {"reconstruction_profile", "calibrated"}, {"auto_parameters", true}}, ""},
        {{{"win_length_ms", 500}, {"algorithm", "neural_pipeline"}, {"auto_parameters", false}},
         "Neural pipeline window exceeds 160 ms"},
        {{{"inference_device", "cuda"}}, "GPU requires a neural model"},
        {{{"inference_device", "cuda"}, {"vocoder", "bigvgan"}}, ""},
        {{{"mode", "image_draw"}, {"strokes", strokes(3, 4096)}}, "Stroke budget exceeded"},
        {{{"mode", "image_draw"}, {"strokes", strokes(2, 4096)}}, ""},
        {{{"strokes", strokes(1, 1)}}, "Image mode does not accept strokes"},
        {{{"mode", "audio_draw"}, {"corners", Json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 0}}, {{"x", 1}, {"y", 1}}, {{"x", 0}, {"y", 1}}})}},
         "Audio does not accept image calibration"},
        {{{"mode", "audio_draw"}, {"invert_image", true}}, "Audio does not accept image inversion"},
        {{{"mode", "audio_draw"}, {"vocoder", "bigvgan"}}, "Audio editing preserves original phase"},
        {{{"mode", "audio_draw"}, {"frequency_axis", "log"}, {"freq_start", 10}}, "Audio editing preserves original phase"},
    };
    for (const auto& [config, want] : cases) {
        const std::string got = refusal(config);
        // An empty want needs its own comparison: find("") succeeds on any text, so the substring
        // check would let a refusal through.
        if (want.empty()) EXPECT_EQ(got, "") << config.dump();
        else EXPECT_NE(got.find(want), std::string::npos) << config.dump() << " gave " << got;
    }
    // The strict model: undeclared fields, 32.0 for a whole number, 257 strokes.
    EXPECT_NE(refusal({{"hop_ms", 2.5}}), "");
    EXPECT_NE(refusal({{"n_iter", 32.0}}), "");
    EXPECT_NE(refusal({{"mode", "image_draw"}, {"strokes", strokes(257, 1)}}), "");
    EXPECT_NE(refusal({{"target_sr", 12345}}), "");
    // A single corner is refused: the field takes a full set of four or stays null.
    EXPECT_NE(refusal({{"corners", Json::array({{{"x", 0}, {"y", 0}}})}}), "");
}

TEST(Spec2WavModels, SnapshotLeavesOutInertFields) {
    Json s = zav_api::spectrogram_audio_config_snapshot({{"algorithm", "neural_pipeline"}});
    EXPECT_EQ(s["algorithm"], "neural_pipeline");
    // For neural_pipeline auto_parameters defaults to true, so the snapshot drops it and
    // validation puts it back. An explicit false differs from that default and is kept, as is an
    // explicit true under the default algorithm.
    EXPECT_FALSE(s.contains("auto_parameters"));
    EXPECT_EQ(zav_api::Spec2WavConfig().validate(s)["auto_parameters"], true);
    s = zav_api::spectrogram_audio_config_snapshot({{"algorithm", "neural_pipeline"}, {"auto_parameters", false}});
    EXPECT_EQ(s["auto_parameters"], false);
    s = zav_api::spectrogram_audio_config_snapshot({{"auto_parameters", true}});
    EXPECT_EQ(s["auto_parameters"], true);

    // A channel set by the caller is still dropped, because image mode does not use it. The other
    // names in the list are dropped at their defaults.
    s = zav_api::spectrogram_audio_config_snapshot({{"channel", 1}});
    for (const char* gone : {"mode", "channel", "strokes", "audio_fft", "dynamic_range", "invert_image", "vocoder",
                             "algorithm", "reconstruction_profile", "inference_device", "phase_initialization",
                             "frequency_axis", "auto_parameters"})
        EXPECT_FALSE(s.contains(gone)) << gone;
    EXPECT_TRUE(s.contains("corners"));
    // Unset corners stay in the snapshot as null, unlike an unset canvas_height in a stroke, which
    // is left out.
    EXPECT_TRUE(s["corners"].is_null());
    EXPECT_EQ(s["time_end"], 1.0);

    s = zav_api::spectrogram_audio_config_snapshot({{"mode", "audio_draw"}});
    for (const char* kept : {"mode", "channel", "strokes", "audio_fft", "dynamic_range"}) EXPECT_TRUE(s.contains(kept)) << kept;
    EXPECT_TRUE(s["strokes"].empty());

    Json drawn = strokes(1, 2);
    drawn[0]["size_unit"] = "px";
    drawn[0]["canvas_width"] = 400;
    s = zav_api::spectrogram_audio_config_snapshot({{"mode", "image_draw"}, {"strokes", drawn}});
    EXPECT_EQ(s["strokes"][0]["size_unit"], "px");
    EXPECT_EQ(s["strokes"][0]["canvas_width"], 400);
    EXPECT_FALSE(s["strokes"][0].contains("canvas_height"));
    // Validating the snapshot again gives the same config, and the same snapshot.
    const Json full = zav_api::Spec2WavConfig().validate({{"mode", "image_draw"}, {"strokes", drawn}});
    EXPECT_EQ(zav_api::Spec2WavConfig().validate(s), full);
    // The snapshot has to be a fixed point: if a second pass changed it, the same config could get
    // two digests.
    EXPECT_EQ(zav_api::spectrogram_audio_config_snapshot(s), s);
}

TEST(Spec2WavModels, RequestAndManifest) {
    const Json request = zav_api::Spec2WavRequest().validate(
        {{"project_id", "00000000-0000-4000-8000-000000000001"},
         {"idempotency_key", "key-12345"},
         {"image", {{"asset_id", "00000000-0000-4000-8000-00000000000a"}, {"sha256", std::string(64, 'a')}}},
         {"config", Json::object()}});
    // The request names no schema version and its config is empty, so both values here are filled
    // in by validation.
    EXPECT_EQ(request["schema_version"], "m09/1");
    EXPECT_EQ(request["config"]["n_iter"], 32);
}
