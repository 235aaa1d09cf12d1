// The pitch manipulation child with the real praat program: the streams of
// a preview and of a linear continuum, and a table of refusals, each ending
// in an error frame with its code and no file after the failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_contracts/sha256.h"
#include "zav_worker/m08_child.h"
#include "zav_worker/m08_stream.h"
#include "zav_worker/praat_runner.h"

namespace {

namespace fs = std::filesystem;
namespace pm = phonetic_core::manipulation;
using namespace zav_worker;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

void put(Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// 16-bit PCM of a vowel-like 120 Hz tone in every channel; `declared`
// overrides the data size in the header.
Bytes vowel_wav(double seconds, int channels = 1, int rate = 44100, std::int64_t declared = -1) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    const std::uint64_t data = frames * channels * 2;
    Bytes out{'R', 'I', 'F', 'F'};
    put(out, 36 + data, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, channels, 2);
    put(out, rate, 4);
    put(out, rate * channels * 2, 4);
    put(out, channels * 2, 2);
    put(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(out, declared >= 0 ? static_cast<std::uint64_t>(declared) : data, 4);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0;
        for (int k = 1; k <= 25; ++k) v += std::sin(2 * M_PI * 120 * k * t) / k * (k == 6 ? 3 : 1);
        for (int c = 0; c < channels; ++c) put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 5000)), 2);
    }
    return out;
}

class MemoryFiles final : public m08_stream::ResultFiles {
public:
    std::map<std::string, std::string> by_name;
    std::vector<std::string> order;
    std::map<std::string, std::string> names;
    std::string output(const std::string& name, std::int64_t) override {
        const std::string id = std::to_string(names.size());
        names[id] = name;
        order.push_back(name);
        return id;
    }
    void write(const std::string& id, std::int64_t, std::span<const std::uint8_t> bytes) override {
        by_name[names.at(id)].append(bytes.begin(), bytes.end());
    }
    void seal(const std::string&) override {}
};

struct Outcome {
    std::string code;  // "" on success
    MemoryFiles files;
};

// A praat program that works until its `fail_from`-th run, then is handed
// a broken sound (so Praat itself refuses).
class BreakingPraat final : public pm::PraatRunner {
public:
    BreakingPraat(pm::PraatRunner& real, int fail_from) : real_(real), fail_from_(fail_from) {}
    void run(const pm::PraatScript& script, const std::vector<pm::PraatInput>& inputs,
             const std::vector<std::string>& values, const pm::LineHandler& on_line) override {
        static const std::uint8_t junk[] = {'j', 'u', 'n', 'k'};
        std::vector<pm::PraatInput> given = inputs;
        if (++runs_ >= fail_from_) given[0].bytes = std::span(junk);
        real_.run(script, given, values, on_line);
    }
    std::string version() override { return real_.version(); }

private:
    pm::PraatRunner& real_;
    int fail_from_;
    int runs_ = 0;
};

class M08Child : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("m08-child-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    Outcome run(const json& config, const Bytes& audio, const std::string& name = "v.wav",
                std::string sha = "", pm::PraatRunner* praat = nullptr, bool slot_empty = true) {
        const fs::path audio_path = folder_ / "source.wav";
        std::ofstream(audio_path, std::ios::binary).write(reinterpret_cast<const char*>(audio.data()),
                                                          static_cast<std::streamsize>(audio.size()));
        const fs::path slot = folder_ / "m08-native.wav";
        std::ofstream(slot, std::ios::binary) << (slot_empty ? "" : "x");
        if (sha.empty()) sha = sha256_hex(std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
        const fs::path request = folder_ / "request.json";
        std::ofstream(request) << m08_child::request_file(config, sha, audio_path, slot, name);
        std::string stream;
        m08_child::run(request, [&](std::string_view bytes) { stream.append(bytes); }, praat);
        // The worker's part: the child's praat folder goes after the run.
        const fs::path praat_folder = m08_child::praat_folder_of(slot);
        if (praat == nullptr) {
            EXPECT_TRUE(fs::is_directory(praat_folder));
            EXPECT_TRUE(fs::is_empty(praat_folder)) << "a praat run folder left behind";
        }
        fs::remove_all(praat_folder);
        Outcome out;
        try {
            m08_stream::Receiver receiver(out.files, sha);
            receiver.write(std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
            receiver.finish();
        } catch (const std::exception& e) {
            out.code = e.what();
        }
        EXPECT_EQ(fs::file_size(slot), slot_empty ? 0u : 1u) << "the slot is left empty";
        return out;
    }

    fs::path folder_;
};

json linear_config() {
    return {{"action", "linear"},
            {"start", 0.2},
            {"end", 1.0},
            {"points",
             {{{"time", 0.3}, {"freqs", {120, 100}}, {"mode", "order"}},
              {{"time", 0.5}, {"freqs", {150}}, {"mode", "full"}},
              {{"time", 0.8}, {"freqs", {90, 110}}, {"mode", "order"}}}}};
}

}  // namespace

TEST_F(M08Child, PreviewStream) {
    const Outcome out = run({{"action", "preview"}}, vowel_wav(2.0));
    ASSERT_EQ(out.code, "");
    ASSERT_EQ(out.files.order, (std::vector<std::string>{"m08-preview.wav", "m08.zav.json"}));
    EXPECT_EQ(out.files.by_name.at("m08-preview.wav").size(), 88'200u * 8 + 58);
    const json meta = json::parse(out.files.by_name.at("m08.zav.json"));
    EXPECT_EQ(meta["results"], json::array());
    EXPECT_FALSE(meta.contains("outputs"));
    EXPECT_EQ(meta["source_frames"], 88'200);
    EXPECT_EQ(meta["config"]["speed"], 1.0);
    EXPECT_EQ(meta["times"].size(), meta["original_f0"].size());
    EXPECT_GT(meta["times"].size(), 190u);
}

TEST_F(M08Child, LinearContinuumStream) {
    const Outcome out = run(linear_config(), vowel_wav(2.0));
    ASSERT_EQ(out.code, "");
    const std::string first =
        "v_0.20_1.00_modified_seg_0.30-0.80_kn1_lin_Fpath_100.0-150.0-90.0_k0.50_150.0Hz_combo1_1.wav";
    const std::string second =
        "v_0.20_1.00_modified_seg_0.30-0.80_kn1_lin_Fpath_120.0-150.0-110.0_k0.50_150.0Hz_combo2_2.wav";
    ASSERT_EQ(out.files.order, (std::vector<std::string>{first, second, "m08.zav.json"}));
    const json meta = json::parse(out.files.by_name.at("m08.zav.json"));
    ASSERT_EQ(meta["results"].size(), 2u);
    EXPECT_EQ(meta["results"][1]["name"], second);
    EXPECT_EQ(meta["results"][0]["start"], 0.2);
    EXPECT_EQ(meta["outputs"], json({first, second}));
    // The stored output is the 0.8 s segment as Praat's 16-bit WAV.
    EXPECT_NEAR(static_cast<double>(out.files.by_name.at(first).size() - 44), 0.8 * 44100 * 2, 4);
}

TEST_F(M08Child, Refusals) {
    BoundedPraat real;
    BreakingPraat breaks_at_synthesis(real, 2);
    json too_many = linear_config();
    too_many["points"] = {{{"time", 0.3}, {"freqs", std::vector<double>(15, 100.0)}, {"mode", "full"}},
                          {{"time", 0.8}, {"freqs", std::vector<double>(20, 120.0)}, {"mode", "full"}}};
    // Two points between neighbouring pitch frames.
    const Outcome preview = run({{"action", "preview"}}, vowel_wav(2.0));
    const double frame = json::parse(preview.files.by_name.at("m08.zav.json"))["times"][40].get<double>();
    json no_frame = linear_config();
    no_frame["points"] = {{{"time", frame + 0.001}, {"freqs", {100}}}, {{"time", frame + 0.008}, {"freqs", {120}}}};
    json huge = linear_config();
    huge["points"][1]["freqs"] = {1e308};
    const json synth_no_end{{"action", "synthesize"}, {"modified_f0", {100, 100}}};
    const json partial{{"action", "transform"}, {"start", 0.1}, {"speed", 2}};
    const json short_curve{{"action", "synthesize"}, {"end", 1.0}, {"modified_f0", {100, 100}}};
    const Bytes two_seconds = vowel_wav(2.0);
    struct Case {
        const char* what;
        json config;
        Bytes audio;
        std::string name;
        std::string sha;
        pm::PraatRunner* praat;
        bool slot_empty;
        std::string code;
    };
    const std::vector<Case> cases{
        {"synthesize without end", synth_no_end, two_seconds, "v.wav", "", nullptr, true, "m08_range_required"},
        {"partial transform", partial, two_seconds, "v.wav", "", nullptr, true, "m08_transform_requires_whole"},
        {"curve of another length", short_curve, two_seconds, "v.wav", "", nullptr, true, "m08_curve_length"},
        {"300 combinations", too_many, two_seconds, "v.wav", "", nullptr, true, "m08_output_budget"},
        {"no pitch frame in the segment", no_frame, two_seconds, "v.wav", "", nullptr, true, "m08_execution_failed"},
        {"a praat failure", {{"action", "transform"}, {"speed", 2}}, two_seconds, "v.wav", "", &breaks_at_synthesis,
         true, "m08_praat_error"},
        {"a control frequency of 1e308", huge, two_seconds, "v.wav", "", nullptr, true, "m08_praat_error"},
        {"stem of 101 characters", {{"action", "preview"}}, two_seconds, std::string(101, 's') + ".wav", "", nullptr,
         true, "m08_invalid_stem"},
        {"stem with a backslash", {{"action", "preview"}}, two_seconds, "a\\b.wav", "", nullptr, true,
         "m08_invalid_stem"},
        {"nine channels", {{"action", "preview"}}, vowel_wav(0.2, 9), "v.wav", "", nullptr, true, "m08_input_budget"},
        {"a lying header", {{"action", "preview"}}, vowel_wav(0.2, 1, 44100, 10'000'000), "v.wav", "", nullptr, true,
         "m08_audio_decode_failed"},
        {"another digest", {{"action", "preview"}}, two_seconds, "v.wav", std::string(64, '0'), nullptr, true,
         "m08_input_changed"},
        {"a used native slot", {{"action", "preview"}}, two_seconds, "v.wav", "", nullptr, false, "m08_native_scratch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out = run(c.config, c.audio, c.name, c.sha, c.praat, c.slot_empty);
        EXPECT_EQ(out.code, c.code);
        EXPECT_TRUE(out.files.order.empty()) << "a file before the failure";
    }
    // Nothing of the praat program is left beside the request.
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_FALSE(entry.path().filename().string().find("praat") != std::string::npos) << entry.path();
    }
}
