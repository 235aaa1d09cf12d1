// Recording jobs on the server's file store: the claimed job runs the
// recording child of the built program and publishes exactly its outputs.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "server_files/server_fixture.h"
#include "support/runtime_profile.h"
#include "zav_contracts/recording_models.h"
#include "zav_worker/recording_jobs.h"

namespace server_files_test {
namespace {

constexpr int RATE = 16000;
constexpr std::size_t FRAMES = 16000;

// A stereo float WAV, microphone (a tone in noise) and EGG (a square wave).
std::string stereo_take() {
    std::vector<float> s(FRAMES * 2);
    std::uint32_t seed = 5;
    for (std::size_t f = 0; f < FRAMES; ++f) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.02;
        const double t = double(f) / RATE;
        s[2 * f] = float(noise + (t > 0.5 ? 0.2 * std::sin(2 * M_PI * 150 * t) : 0.0));
        s[2 * f + 1] = std::sin(2 * M_PI * 110 * t) >= 0 ? 0.7f : -0.7f;
    }
    std::string out;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
    };
    const auto data = std::uint32_t(s.size() * 4);
    out += "RIFF";
    put(36 + data, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(3, 2);
    put(2, 2);
    put(RATE, 4);
    put(RATE * 8, 4);
    put(8, 2);
    put(32, 2);
    out += "data";
    put(data, 4);
    out.append(reinterpret_cast<const char*>(s.data()), data);
    return out;
}

class RecordingJobs : public ServerFiles {
protected:
    bool acoustic() const override { return true; }

    // Admits one action on `input` and runs it; the job's view.
    Json run(const Json& input, Json config, const std::string& key) {
        const std::string id = input["id"];
        config["inputs"] = {id};
        config["hashes"] = {{id, input["sha256"]}};
        config["roles"] = {"microphone", "egg"};
        const Json request = zav_api::RecordingRequest().validate(
            {{"project_id", PROJECT}, {"idempotency_key", "recording-job-" + key}, {"config", config}});
        const Json job = files_->submit(OWNER, request, std::nullopt);
        EXPECT_EQ(job["state"], "queued");
        return run_next();
    }
    // name -> bytes of the job's published outputs.
    std::map<std::string, std::string> outputs(const Json& job) {
        std::map<std::string, std::string> out;
        for (const db::Row& row :
             sql("SELECT a.id::text AS id, a.name FROM zav_storage.job_assets ja JOIN zav_storage.assets a "
                 "ON a.id::text = ja.asset_id::text WHERE ja.job_id::text = $1 AND ja.role = 'output' "
                 "AND a.state = 'ready'",
                 {job["id"].get<std::string>()}))
            out[row.get<std::string>("name")] = file_bytes(row.get<std::string>("id"));
        return out;
    }

    test_support::RuntimeProfileFile profile_;
};

TEST_F(RecordingJobs, ActionsPublishTheirOutputsOrFailWithTheirCode) {
    const std::string take = stereo_take();
    const Json input = upload(take, "take.wav");

    // Denoise of the microphone with the first 0.4 s as the noise sample.
    const Json denoised = run(input, {{"action", "denoise"}, {"reference_end", 6400}, {"channels", {0}}}, "denoise");
    ASSERT_EQ(denoised["state"], "succeeded") << denoised;
    auto files = outputs(denoised);
    ASSERT_EQ(files.size(), 2u);
    const std::string& wav = files.at("录音-denoise.wav");
    const Json metadata = Json::parse(files.at("录音处理.json"));
    EXPECT_EQ(metadata["frames"], FRAMES);
    EXPECT_EQ(metadata["processed_channels"], Json::array({0}));
    // The EGG channel comes back bit for bit: libsndfile writes the float
    // samples after its header, whatever its chunks.
    const std::size_t data = wav.find("data") + 8;
    ASSERT_EQ(wav.size() - data, FRAMES * 8);
    for (std::size_t f = 0; f < FRAMES; ++f)
        ASSERT_EQ(std::memcmp(wav.data() + data + f * 8 + 4, take.data() + 44 + f * 8 + 4, 4), 0) << f;

    // A noise profile publishes only the metadata.
    const Json noise = run(input, {{"action", "noise"}, {"start", 0}, {"end", 6400}}, "noise");
    ASSERT_EQ(noise["state"], "succeeded") << noise;
    files = outputs(noise);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(Json::parse(files.at("录音处理.json")).contains("frames"));

    struct Failing {
        Json config;
        std::string code;
    };
    const Failing failing[] = {
        {{{"action", "export"}, {"start", 10}, {"end", 10}}, "recording_invalid_input"},
        {{{"action", "keep"}, {"max_output_bytes", 1000}}, "output_budget_exceeded"},
    };
    int n = 0;
    for (const Failing& c : failing) {
        const Json failed = run(input, c.config, "failing-" + std::to_string(++n));
        EXPECT_EQ(failed["state"], "failed") << c.config;
        EXPECT_EQ(failed["error_code"], c.code) << c.config;
        EXPECT_TRUE(outputs(failed).empty()) << c.config;
    }
}

// The recording page's take and the job request of each of its actions
// (written by the page's code; frontend/tests/unit/data/make-recording-fixtures.mjs)
// pass the request model and run in the real child.
std::string page_fixture(const std::string& name) {
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/frontend/tests/unit/data/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(RecordingJobs, TheRequestsOfTheRecordingPageRun) {
    const std::string take = page_fixture("recording_page_take.wav");
    const Json input = upload(take, "录音-1f2e3d4c.wav");
    std::string text = page_fixture("recording_page_jobs.json");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@TAKE_ID@", input["id"]},
                                   {"@TAKE_SHA256@", input["sha256"]}}) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    // Frames of each action's WAV (4,000 in the take); the noise profile has none.
    const std::map<std::string, std::int64_t> frames = {{"delete", 3000}, {"paste", 4500}, {"denoise", 4000},
                                                        {"gain", 4000},   {"export", 1000}};
    int n = 0;
    for (const Json& config : Json::parse(text)) {
        const std::string action = config["action"];
        const Json request = zav_api::RecordingRequest().validate(
            {{"project_id", PROJECT}, {"idempotency_key", "page-request-" + std::to_string(++n)}, {"config", config}});
        files_->submit(OWNER, request, std::nullopt);
        const Json job = run_next();
        ASSERT_EQ(job["state"], "succeeded") << action << " " << job;
        const auto files = outputs(job);
        const Json metadata = Json::parse(files.at("录音处理.json"));
        if (action == "noise") {
            EXPECT_EQ(files.size(), 1u);
            continue;
        }
        EXPECT_EQ(metadata["frames"], frames.at(action)) << action;
        EXPECT_EQ(metadata["subtype"], action == "export" ? "PCM_16" : "FLOAT") << action;
        EXPECT_TRUE(files.count("录音-" + action + ".wav")) << action;
    }
    EXPECT_EQ(n, 6);
}

TEST(RecordingFrame, LengthFieldBounds) {
    namespace rj = zav_worker::recording_jobs;
    auto framed = [](std::uint32_t n, const std::string& rest) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[std::size_t(i)] = char((n >> (8 * i)) & 0xFF);
        return out + rest;
    };
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const std::string header = R"({"ok":true})";
    const auto [parsed, wav] = rj::split_frame(bytes(framed(std::uint32_t(header.size()), header + "RIFF")));
    EXPECT_EQ(parsed["ok"], true);
    EXPECT_EQ(wav.size(), 4u);
    const std::string padded = header + std::string(10'001 - header.size(), ' ');
    for (const std::string& bad : {std::string("abc"), framed(0, header), framed(10'001, padded),
                                   framed(std::uint32_t(header.size() + 1), header), framed(3, "[1]")})
        EXPECT_THROW((void)rj::split_frame(bytes(bad)), std::exception) << bad.size();
    // The largest header fits.
    const std::string widest = header + std::string(10'000 - header.size(), ' ');
    EXPECT_NO_THROW((void)rj::split_frame(bytes(framed(10'000, widest))));
}

}  // namespace
}  // namespace server_files_test
