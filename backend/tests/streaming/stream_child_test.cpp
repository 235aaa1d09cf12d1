// The streaming child on its own, in this process: its answer for each
// kind of bad recording or request, and the channel rules of its analysis.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "acoustic_jobs/job_fixture.h"
#include "streaming/stream_signals.h"
#include "zav_worker/acoustic_stream_child.h"
#include "zav_worker/io/parameter_bundle.h"

namespace acoustic_jobs_test {
namespace {

using nlohmann::ordered_json;

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& out, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A WAV file of 32-bit float samples (format 3), written byte by byte so
// that it may hold what no decoder would produce.
Bytes float_wav(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels) {
    Bytes out;
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put32(out, 36 + data_bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 3);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 4);
    put16(out, static_cast<std::uint16_t>(channels * 4));
    put16(out, 32);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, data_bytes);
    for (float s : samples) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &s, 4);
        put32(out, bits);
    }
    return out;
}

// A silent 16-bit WAV of `frames` frames.
Bytes silent_wav(std::int64_t frames, std::int64_t rate, std::int64_t channels) {
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames * channels), 0);
    return zav_worker::io::encode_wav(AudioInput(SampleArray::interleaved(std::move(pcm), channels), rate), LARGE);
}

// A 16-bit mono WAV of quiet noise (REAPER refuses pure digital silence).
Bytes quiet_wav(std::int64_t frames, std::int64_t rate) {
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames));
    std::uint32_t state = 12345;
    for (auto& v : pcm) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 25) - 64);
    }
    return zav_worker::io::encode_wav(AudioInput(SampleArray::mono(pcm), rate), LARGE);
}

class StreamChild : public ::testing::Test {
protected:
    // Runs the child over a folder holding `audio` and a request of `config`;
    // answers response.json.
    Json run(const Bytes& audio, const Json& config, std::int64_t index = 0, bool cancelled = false,
             bool with_lip = false) {
        prepare(audio, config, index, cancelled, with_lip);
        return invoke();
    }
    // A new folder holding `audio` and a request of `config`.
    void prepare(const Bytes& audio, const Json& config, std::int64_t index = 0, bool cancelled = false,
                 bool with_lip = false) {
        folder_ = dir_.path() / ("run-" + std::to_string(++runs_));
        fs::create_directories(folder_);
        std::ofstream(folder_ / "input.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
        ordered_json request;
        request["config"] = config;
        request["index"] = index;
        request["operation"] = "acoustic_analysis";
        request["layer"] = nullptr;
        request["audio_name"] = "take.wav";
        request["audio_sha256"] = zav_worker::sha256_hex(std::string(audio.begin(), audio.end()));
        request["reaper_binary"] = "";
        std::ofstream(folder_ / "request.json") << request.dump();
        if (cancelled) std::ofstream(folder_ / "cancel").close();
        if (with_lip) std::ofstream(folder_ / "lip.bin") << "lip";
    }
    // Runs the child over the prepared folder; answers response.json.
    Json invoke() {
        // The child makes the folder its temporary directory; this process goes on.
        const char* tmpdir = std::getenv("TMPDIR");
        const std::optional<std::string> saved = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
        const int status = zav_worker::acoustic_stream_child_main(
            {std::string(zav_worker::ACOUSTIC_STREAM_CHILD_MODULE), folder_.string()});
        if (saved) {
            ::setenv("TMPDIR", saved->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        EXPECT_EQ(status, zav_worker::STREAM_CHILD_EXIT_OK);
        return Json::parse(read_text(folder_ / "response.json"));
    }
    static Json extended(const Json& block, const Json& settings = Json::object()) {
        Json config{{"extended", block}};
        if (!settings.empty()) config["settings"] = settings;
        return config;
    }

    db_test::TempDir dir_;
    fs::path folder_;
    int runs_ = 0;
};

TEST_F(StreamChild, EachBadRecordingOrRequestAnswersItsCode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> with_nan(8000, 0.1f);
    with_nan[4000] = static_cast<float>(nan);
    Bytes truncated = silent_wav(16000, 16000, 1);
    truncated.resize(truncated.size() - 1000);  // the data chunk claims more than the file holds
    const Bytes full_length = silent_wav(1800 * 8000, 8000, 1);
    const Bytes one_more = silent_wav(1800 * 8000 + 1, 8000, 1);
    const Bytes stereo = silent_wav(8000, 8000, 2);
    const Json egg_wide{{"audio_channel", 1}, {"egg", {{"egg_channel", 0}, {"lowpass_cutoff", 4000.0}}}};

    struct Case {
        const char* name;
        Bytes audio;
        Json config;
        bool cancelled = false;
        bool lip = false;
        const char* code;
    };
    const Case cases[] = {
        {"nan sample", float_wav(with_nan, 8000, 1), extended(Json::object()), false, false, "m01_invalid_source"},
        {"truncated", truncated, extended(Json::object()), false, false, "m01_invalid_source"},
        {"one sample too long", one_more, extended(Json::object()), false, false, "m01_duration_limit"},
        {"frame budget", full_length, extended(Json::object(), {{"frameshift_ms", 0.5}}), false, false,
         "m01_frame_budget"},
        {"channel", stereo, extended({{"audio_channel", 3}}), false, false, "m01_channel_invalid"},
        {"egg filter", stereo, extended(egg_wide), false, false, "m01_egg_filter_range"},
        {"shorter than a frame", silent_wav(10, 16000, 1), extended(Json::object()), false, false,
         "no_parameter_frames"},
        {"cancel file", silent_wav(16000, 16000, 1), extended(Json::object()), true, false, "execution_failed"},
        {"lip", silent_wav(16000, 16000, 1), extended(Json::object()), false, true, "invalid_lip"},
        {"not extended", silent_wav(16000, 16000, 1), Json::object(), false, false, "execution_failed"},
    };
    for (const Case& c : cases) {
        const Json response = run(c.audio, c.config, 0, c.cancelled, c.lip);
        EXPECT_EQ(response["success"], false) << c.name;
        EXPECT_EQ(response["error"], c.code) << c.name;
        EXPECT_TRUE(response["type"].is_string()) << c.name;
        EXPECT_TRUE(fs::exists(folder_ / "diagnostic.json")) << c.name;
        EXPECT_FALSE(fs::exists(folder_ / "result.zav.json")) << c.name;
    }
}

TEST_F(StreamChild, ARecordingOfTheLongestDurationIsAdmittedAndReadToItsEnd) {
    // 1800 s at 8 kHz, the longest recording the road takes (one sample
    // more answers m01_duration_limit above). Once the scan has read all of
    // it and the analysis has begun, the run is cancelled: the whole
    // analysis of half an hour is the benchmark's to time.
    prepare(quiet_wav(1800 * 8000, 8000), extended(Json::object()));
    Json response;
    std::thread child([&] { response = invoke(); });
    std::string stage;
    for (int i = 0; i < 3000 && stage != "analysis" && !fs::exists(folder_ / "response.json"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        try {
            stage = Json::parse(read_text(folder_ / "status.json")).value("stage", "");
        } catch (const std::exception&) {
            // not written yet
        }
    }
    std::ofstream(folder_ / "cancel").close();
    child.join();
    EXPECT_EQ(stage, "analysis");
    EXPECT_EQ(response["success"], false);
    EXPECT_EQ(response["error"], "execution_failed");  // the child's own "cancelled"
    EXPECT_NE(read_text(folder_ / "diagnostic.json").find("cancelled"), std::string::npos);
}

TEST_F(StreamChild, EggOnAMonoRecordingIsSkippedAndAChannelOverrideSwapsTheChannels) {
    const Json egg_block{{"audio_channel", 1}, {"egg", {{"egg_channel", 0}}}, {"channel_overrides", {{"4", 0}}}};

    const Json mono = run(vowel_wav(1.0, 16000), extended(egg_block));
    ASSERT_EQ(mono["success"], true) << mono.dump();
    EXPECT_EQ(mono["files"], (Json{"result.xlsx", "result.zav.sqlite", "result.zav.json"}));
    const Json skipped = Json::parse(read_text(folder_ / "result.zav.json"));
    EXPECT_EQ(skipped["egg_skipped"], "mono_source");
    EXPECT_TRUE(skipped["egg"].is_null());
    EXPECT_EQ(skipped["source_ids"].size(), 12u);
    EXPECT_FALSE(skipped["tables"].contains("egg_cycles"));
    EXPECT_EQ(Json::parse(read_text(folder_ / "status.json"))["stage"], "xlsx");

    // Item 4 of its batch: audio from channel 0, EGG from channel 1.
    const Bytes stereo = egg_stereo_wav(1.0, 16000);
    const Json swapped = run(stereo, extended(egg_block), 4);
    ASSERT_EQ(swapped["success"], true) << swapped.dump();
    const Json document = Json::parse(read_text(folder_ / "result.zav.json"));
    EXPECT_EQ(document["audio_channel"], 0);
    EXPECT_EQ(document["egg"]["egg_channel"], 1);
    EXPECT_EQ(document["source_ids"].back(), "PENDING-EGG");
    // Any other item keeps the configured channels.
    const Json plain = run(stereo, extended(egg_block), 3);
    ASSERT_EQ(plain["success"], true) << plain.dump();
    EXPECT_EQ(Json::parse(read_text(folder_ / "result.zav.json"))["audio_channel"], 1);
}

}  // namespace
}  // namespace acoustic_jobs_test
