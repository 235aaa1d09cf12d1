// The server's recording actions: the request model's rules, every action
// on a three-channel recording (microphone, EGG, other), the failures with
// their exact texts, and the child's answer frame.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "zav_contracts/recording_models.h"
#include "zav_contracts/wire_model.h"
#include "zav_worker/recording_child.h"

namespace {

namespace rc = zav_worker::recording_child;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// One second is 48000 frames, so frame 24000 lies at exactly 0.5 s. The frame ranges in the tests
// below rely on this.
constexpr int RATE = 48000;
constexpr std::size_t FRAMES = 72000;  // 1.5 s
const std::string A = "11111111-1111-4111-8111-111111111111";
const std::string B = "22222222-2222-4222-8222-222222222222";
// 64 lower-case hex digits satisfy the model's rule for hashes. It is not the digest of any audio
// built here, and compute still accepts it, so these tests cover only the form of a hash.
const std::string HASH(64, 'a');

// A 32-bit float WAV written by hand (format 3), independent of the code
// under test.
Bytes float_wav(const std::vector<float>& samples, std::size_t channels, int rate) {
    Bytes out;
    // Writes the lowest byte first, as RIFF needs: put(16, 4) appends 16, 0, 0, 0.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    tag("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's head make 36, plus the samples.
    put(36 + data, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(3, 2);
    put(static_cast<std::uint32_t>(channels), 2);
    put(static_cast<std::uint32_t>(rate), 4);
    put(static_cast<std::uint32_t>(rate * channels * 4), 4);
    put(static_cast<std::uint32_t>(channels * 4), 2);
    put(32, 2);
    tag("data");
    put(data, 4);
    // The floats are copied in the host's byte order, which agrees with put only on a
    // little-endian machine.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    out.insert(out.end(), bytes, bytes + data);
    return out;
}

// Microphone: noise of sd 0.01, a 200 Hz tone of 0.3 after 0.5 s. EGG: a
// 120 Hz square of 0.8. Other: a slow ramp.
std::vector<float> recording_samples() {
    // The fixed seed gives the same noise to each test of a run, so limits on energy do not vary
    // from test to test.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> s(FRAMES * 3);
    for (std::size_t f = 0; f < FRAMES; ++f) {
        const double t = double(f) / RATE;
        // The comparison is strict, so frame 24000 at t = 0.5 is still noise and the first 24000
        // frames hold no tone. The denoise tests use that stretch as their noise sample.
        s[f * 3] = noise(rng) + (t > 0.5 ? float(0.3 * std::sin(2 * M_PI * 200 * t)) : 0.0f);
        s[f * 3 + 1] = std::sin(2 * M_PI * 120 * t) >= 0 ? 0.8f : -0.8f;
        // The ramp rises by 1/72000 a frame, so no two frames share a value. A copy that is off by
        // a single frame therefore shows up in this channel.
        s[f * 3 + 2] = float(f) / float(FRAMES) - 0.5f;
    }
    return s;
}

struct Decoded {
    std::vector<float> samples;
    SF_INFO info{};
};

// Reads the answer back through libsndfile by way of a temporary file. The process id keeps test
// processes that run side by side apart; calls within one process reuse the same path one after
// the other.
Decoded decode(const Bytes& wav) {
    const auto path = std::filesystem::temp_directory_path() / ("recording-child-" + std::to_string(::getpid()) + ".wav");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before sf_open reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    Decoded d;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &d.info);
    EXPECT_NE(f, nullptr);
    // A frame holds one sample per channel, so the buffer needs frames * channels floats, while
    // sf_readf_float is given the count in frames.
    d.samples.resize(std::size_t(d.info.frames * d.info.channels));
    sf_readf_float(f, d.samples.data(), d.info.frames);
    sf_close(f);
    std::filesystem::remove(path);
    return d;
}

// Lays the changes over a minimal valid body and returns what the model makes of it, with defaults
// filled in. A changed key replaces the whole value: a case that sets roles replaces all three. A
// refusal by the model leaves here as an exception.
json config(json changes) {
    json body = {{"inputs", {A}}, {"hashes", {{A, HASH}}}, {"roles", {"microphone", "egg", "other"}}};
    for (auto& [key, value] : changes.items()) body[key] = value;
    return zav_api::RecordingConfig().validate(body);
}

// Turns the outcome of compute into text, so that success and failure can be compared in the same
// table. Callers build cfg before the try block is entered, so a refusal by the model is not
// caught here and fails the test instead of passing for an error of compute.
std::string failure(const std::vector<std::span<const std::uint8_t>>& payloads, const json& cfg) {
    try {
        (void)rc::compute(payloads, cfg);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

// Members are initialised in the order they are declared: wav is encoded from x, and one holds a
// view into wav's bytes. Changing the order, or resizing wav, would leave the view without its
// data.
class RecordingChild : public ::testing::Test {
protected:
    std::vector<float> x = recording_samples();
    Bytes wav = float_wav(x, 3, RATE);
    std::vector<std::span<const std::uint8_t>> one{wav};
    // Samples are interleaved, so channel c of a frame lies at frame * 3 + c.
    float at(std::size_t frame, std::size_t c) const { return x[frame * 3 + c]; }
};

TEST(RecordingConfigModel, DefaultsAndRules) {
    const json filled = config({{"action", "gain"}});
    EXPECT_EQ(filled["start"], 0);
    EXPECT_EQ(filled["end"], nullptr);
    EXPECT_EQ(filled["channels"], json::array());
    EXPECT_EQ(filled["strength"], 1.0);
    EXPECT_EQ(filled["subtype"], "FLOAT");
    EXPECT_EQ(filled["max_output_bytes"], 310'000'000);
    // The message is only a part of the expected error text, looked up with find.
    struct Case {
        json changes;
        std::string message;
    };
    const std::string C = "33333333-3333-4333-8333-333333333333";
    // Each case breaks one rule: three inputs, the same input twice, a hash filed under an id that
    // is no input, upper-case hex, an action without its reference, a repeated channel, index 3
    // with three roles, a gain above the limit, a start written as 1.0 instead of an integer, one
    // byte over the size limit, and an unknown action.
    const Case cases[] = {
        {{{"action", "gain"}, {"inputs", {A, B, C}}, {"hashes", {{A, HASH}, {B, HASH}, {C, HASH}}}}, "inputs"},
        {{{"action", "gain"}, {"inputs", {A, A}}}, "input references"},
        {{{"action", "gain"}, {"hashes", {{B, HASH}}}}, "input references"},
        {{{"action", "gain"}, {"hashes", {{A, std::string(64, 'A')}}}}, "input hashes"},
        {{{"action", "paste"}}, "reference required"},
        {{{"action", "denoise"}}, "reference required"},
        {{{"action", "gain"}, {"channels", {0, 0}}}, "channels"},
        {{{"action", "gain"}, {"channels", {3}}}, "channels"},
        {{{"action", "gain"}, {"gain_db", 24.5}}, "gain_db"},
        {{{"action", "gain"}, {"start", 1.0}}, "start"},
        {{{"action", "gain"}, {"max_output_bytes", 310'000'001}}, "max_output_bytes"},
        {{{"action", "trim"}}, "action"},
    };
    for (const Case& c : cases) {
        try {
            (void)config(c.changes);
            ADD_FAILURE() << "accepted " << c.changes;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << " for " << c.changes;
        }
    }
    // With a single input, paste needs a reference range in the recording itself. Two inputs need
    // none: the paste cases in Refusals pass the model without one.
    EXPECT_NO_THROW(config({{"action", "paste"}, {"reference_end", 10}}));
    // The inner config has already been validated and filled, so the request must also accept a
    // config that carries its defaults.
    EXPECT_NO_THROW(zav_api::RecordingRequest().validate(
        {{"project_id", B}, {"idempotency_key", "take-0001"}, {"config", config({{"action", "keep"}})}}));
}

TEST_F(RecordingChild, DenoiseTakesItsSampleFromTheRecordingAndKeepsOtherChannels) {
    // The noise sample ends at frame 24000, just before the tone starts, so it holds noise alone.
    auto [out, metadata] =
        rc::compute(one, config({{"action", "denoise"}, {"reference_end", 24000}, {"channels", {0}}, {"strength", 1.5}}));
    // compute may answer without audio, so the optional is checked before it is dereferenced.
    ASSERT_TRUE(out);
    const Decoded d = decode(*out);
    ASSERT_EQ(d.info.frames, sf_count_t(FRAMES));
    ASSERT_EQ(d.info.channels, 3);
    EXPECT_EQ(d.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    double before = 0, after = 0;
    for (std::size_t f = 0; f < FRAMES; ++f) {
        // Comparing the 4 bytes demands the identical bit pattern: channels that were not selected
        // must pass through without being recomputed.
        ASSERT_EQ(std::memcmp(&d.samples[f * 3 + 1], &x[f * 3 + 1], 4), 0) << f;
        ASSERT_EQ(std::memcmp(&d.samples[f * 3 + 2], &x[f * 3 + 2], 4), 0) << f;
        // Energy is summed over 19952 frames inside the noise-only stretch, clear of the start of
        // the recording and of the tone. At a deviation of 0.01 the sum before is about 2.0, so
        // the sum after must stay below about 0.5.
        if (f >= 2048 && f < 22000) {
            before += double(at(f, 0)) * at(f, 0);
            after += double(d.samples[f * 3]) * d.samples[f * 3];
        }
    }
    EXPECT_LT(after, 0.25 * before);  // the noise-only stretch loses most of its energy
    // The order of the keys is part of the check. nlohmann::json would sort them by name, so this
    // list can match only if compute returns an object type that keeps insertion order.
    std::vector<std::string> keys;
    for (auto& [key, value] : metadata.items()) keys.push_back(key);
    const std::vector<std::string> expected{"schema_version", "action", "sample_rate", "roles", "source_ids",
                                            "algorithm", "nfft", "hop", "window", "gain_floor",
                                            "energy_ratio_p90_p10", "warning", "processed_channels", "strength",
                                            "gain_db", "boundary", "frames", "channels", "subtype", "quality"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(metadata["schema_version"], "zav-recording-processing/1");
    EXPECT_EQ(metadata["algorithm"], "zav-spectral-subtraction/1");
    EXPECT_EQ(metadata["frames"], FRAMES);
}

TEST_F(RecordingChild, ActionsGiveTheExpectedAudio) {
    struct Case {
        json changes;
        std::size_t frames;
        // Frame i of the output is frame source(i) of the recording.
        std::function<std::size_t(std::size_t)> source;
        std::string subtype;
    };
    // Ranges are half open: keep 100 to 300 gives 200 frames, and after deleting 1000 to 2000,
    // output frame 1000 is source frame 2000. Pasting frames 0 to 1000 at 500 makes output 500
    // source 0, output 1499 source 999, and output 1500 source 500 again.
    const Case cases[] = {
        {{{"action", "keep"}, {"start", 100}, {"end", 300}}, 200, [](std::size_t i) { return i + 100; }, "FLOAT"},
        {{{"action", "delete"}, {"start", 1000}, {"end", 2000}},
         FRAMES - 1000, [](std::size_t i) { return i < 1000 ? i : i + 1000; }, "FLOAT"},
        {{{"action", "cut"}, {"start", 0}, {"end", 10}}, FRAMES - 10, [](std::size_t i) { return i + 10; }, "FLOAT"},
        // One input pastes a range of the recording into itself.
        {{{"action", "paste"}, {"start", 500}, {"reference_start", 0}, {"reference_end", 1000}},
         FRAMES + 1000,
         [](std::size_t i) { return i < 500 ? i : i < 1500 ? i - 500 : i - 1000; },
         "FLOAT"},
        {{{"action", "export"}, {"start", 10}, {"end", 4010}, {"subtype", "PCM_24"}},
         4000, [](std::size_t i) { return i + 10; }, "PCM_24"},
    };
    for (const Case& c : cases) {
        auto [out, metadata] = rc::compute(one, config(c.changes));
        ASSERT_TRUE(out) << c.changes;
        const Decoded d = decode(*out);
        ASSERT_EQ(d.info.frames, sf_count_t(c.frames)) << c.changes;
        EXPECT_EQ(metadata["frames"], c.frames);
        EXPECT_EQ(metadata["subtype"], c.subtype);
        // Float output must be exact. 24-bit samples have a step of 2^-23, about 1.19e-7, so a
        // rounded sample stays within this tolerance.
        const float tolerance = c.subtype == "FLOAT" ? 0.0f : 1.2e-7f;
        // Every thirteenth frame is enough to find a shift, since the ramp in the third channel
        // differs at each frame by far more than the tolerance.
        for (std::size_t i = 0; i < c.frames; i += 13)
            for (std::size_t ch = 0; ch < 3; ++ch)
                ASSERT_NEAR(d.samples[i * 3 + ch], at(c.source(i), ch), tolerance) << c.changes << " frame " << i;
        // Edits report their own name as the operation; for an export nothing is asked of this
        // key.
        if (c.changes["action"] != "export") EXPECT_EQ(metadata["operation"], c.changes["action"]);
    }

    // A gain of +6 dB on the microphone only.
    auto [gained, metadata] = rc::compute(one, config({{"action", "gain"}, {"gain_db", 6.0}, {"channels", {0}}}));
    const Decoded g = decode(*gained);
    for (std::size_t f = 0; f < FRAMES; f += 11) {
        // 6 dB is a factor of 10^(6/20), about 1.995. The expected value is computed in double, so
        // a small tolerance covers the rounding to float.
        ASSERT_NEAR(g.samples[f * 3], at(f, 0) * std::pow(10.0, 6.0 / 20.0), 1e-6) << f;
        ASSERT_EQ(g.samples[f * 3 + 1], at(f, 1));
    }
    EXPECT_EQ(metadata["algorithm"], "linear-gain/1");

    // A noise profile of the whole recording gives metadata only, ending
    // with the profile's details.
    auto [none, profile] = rc::compute(one, config({{"action", "noise"}}));
    EXPECT_FALSE(none);
    // As with denoise, the position of the keys counts, so the first and the last one are checked.
    EXPECT_EQ(profile.items().begin().key(), "schema_version");
    EXPECT_EQ((--profile.end()).key(), "warning");
    EXPECT_FALSE(profile.contains("frames"));
}

TEST_F(RecordingChild, PcmExportBounds) {
    std::vector<float> edge(2000, 0.0f);
    // The two ends of the 16-bit range sit among zeros, so these samples alone decide whether the
    // export is accepted.
    edge[5] = -1.0f;
    edge[6] = float(rc::PCM_16_MAX);
    const Bytes low = float_wav(edge, 1, RATE);
    // The file has one channel, so roles must be cut to one as well, or the export would fail on
    // the roles instead.
    const json mono = {{"action", "export"}, {"roles", {"microphone"}}, {"subtype", "PCM_16"}};
    EXPECT_EQ(failure({low}, config(mono)), "(accepted)");  // exactly -1.0 and 1 - 2^-15 fit
    // float_wav copied the samples, so low keeps its old content and only high contains 1.0.
    edge[7] = 1.0f;
    const Bytes high = float_wav(edge, 1, RATE);
    // A sample beyond the integer range is refused rather than clipped. 1.0 is too large for 24
    // bits as well.
    EXPECT_EQ(failure({high}, config(mono)), rc::PCM_OUT_OF_RANGE);
    EXPECT_EQ(failure({high}, config({{"action", "export"}, {"roles", {"microphone"}}, {"subtype", "PCM_24"}})),
              rc::PCM_OUT_OF_RANGE);
    EXPECT_EQ(failure({high}, config({{"action", "export"}, {"roles", {"microphone"}}})), "(accepted)");  // float keeps 1.0
}

TEST_F(RecordingChild, Refusals) {
    // This has three channels like the recording, so the format differs in its rate alone.
    std::vector<float> other_rate(6000 * 3, 0.1f);
    const Bytes other = float_wav(other_rate, 3, 44100);
    std::vector<float> with_nan(3000, 0.0f);
    with_nan[100] = std::nanf("");
    const Bytes nan_wav = float_wav(with_nan, 1, RATE);
    const Bytes slow = float_wav(std::vector<float>(3000, 0.0f), 1, 4000);
    // Zero bytes are refused with the same text as a payload that is too large, as the table below
    // expects.
    const Bytes empty;
    const Bytes garbage(100, 'x');
    const json mono = {{"roles", {"microphone"}}, {"action", "keep"}};
    // The payloads are views, so the buffers above must outlive the table.
    struct Case {
        std::vector<std::span<const std::uint8_t>> payloads;
        json changes;
        std::string message;
    };
    // The pairs next to a limit matter most: a noise range of 3071 frames is refused and one of
    // 3072 accepted. Gain without channels fails like gain on the EGG alone, because the default
    // selection is empty. In the denoise case with one input, channel 1 names the EGG as noise
    // source.
    const std::vector<Case> cases = {
        {one, {{"action", "delete"}, {"start", 0}, {"end", FRAMES}}, rc::EDIT_EMPTY_OR_LARGE},
        {one, {{"action", "gain"}, {"channels", {1}}}, rc::MICROPHONE_REQUIRED},
        {one, {{"action", "gain"}}, rc::MICROPHONE_REQUIRED},
        {one, {{"action", "keep"}, {"roles", {"microphone", "egg"}}}, rc::ROLES_MISMATCH},
        {one, {{"action", "export"}, {"start", 5}, {"end", 5}}, rc::EXPORT_EMPTY},
        {one, {{"action", "noise"}, {"start", 0}, {"end", 3071}}, rc::NOISE_RANGE_INVALID},
        {one, {{"action", "noise"}, {"start", 0}, {"end", 3072}}, "(accepted)"},
        {one, {{"action", "denoise"}, {"reference_end", 24000}, {"channel", 1}, {"channels", {0}}}, rc::NOISE_SOURCE_INVALID},
        {{wav, other},
         {{"action", "paste"}, {"inputs", {A, B}}, {"hashes", {{A, HASH}, {B, HASH}}}},
         rc::PASTE_MISMATCH},
        {{wav, other},
         {{"action", "denoise"}, {"inputs", {A, B}}, {"hashes", {{A, HASH}, {B, HASH}}}, {"channels", {0}}},
         rc::NOISE_SOURCE_INVALID},
        {{wav, wav},
         {{"action", "paste"}, {"inputs", {A, B}}, {"hashes", {{A, HASH}, {B, HASH}}},
          {"reference_roles", {"microphone", "microphone", "other"}}},
         rc::PASTE_MISMATCH},
        {{empty}, mono, rc::PAYLOAD_TOO_LARGE},
        {{nan_wav}, mono, rc::EMPTY_OR_NOT_FINITE},
        {{slow}, mono, rc::FORMAT_UNSUPPORTED},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.payloads, config(c.changes)), c.message) << c.changes;
    // A start past the end fails every action with the selection's text.
    for (const auto action : zav_api::RECORDING_ACTIONS) {
        // reference_end gets paste and denoise past the model's rule, so that compute is reached.
        // Gain selects no microphone here and still reports the selection, so the selection has to
        // be checked before the channels.
        json changes = {{"action", std::string(action)}, {"start", FRAMES + 1}, {"reference_end", 24000}};
        EXPECT_EQ(failure(one, config(changes)), "选区超出当前版本") << action;
    }
    // What libsndfile cannot read fails with libsndfile's own text.
    const std::string unreadable = failure({garbage}, config(mono));
    // The wording belongs to the library and is not pinned; the test asks only for some text.
    EXPECT_FALSE(unreadable.empty());
    EXPECT_NE(unreadable, "(accepted)");
}

TEST_F(RecordingChild, ChildAnswersWithOneFrame) {
    const auto dir = std::filesystem::temp_directory_path() / ("recording-child-main-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "in.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    // Runs the child's main function inside the test process and splits its answer into the header
    // and the bytes after it.
    auto run = [&](const json& cfg) {
        // The stream closes at the end of the statement, so the request is complete on disk before
        // the child opens it.
        std::ofstream(dir / "request.json") << json{{"paths", {(dir / "in.wav").string()}}, {"config", cfg}}.dump();
        // Opening also truncates, so the frame of an earlier run cannot be read as this one's.
        std::ofstream(dir / "out").close();  // the output channel exists, as the standard output does
        EXPECT_EQ(rc::recording_child_main({std::string(rc::MODULE), (dir / "request.json").string(), (dir / "out").string()}),
                  rc::EXIT_OK);
        std::ifstream in(dir / "out", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // The frame starts with a 4-byte length; with fewer bytes there is nothing to parse, and
        // an empty pair is returned.
        if (bytes.size() < 4) {
            ADD_FAILURE() << "no frame";
            return std::pair(json(), std::string());
        }
        std::uint32_t n = 0;
        // The length is stored lowest byte first, so the loop goes from byte 3 down to 0. The cast
        // to unsigned char prevents sign extension: a byte of 0x80 would otherwise set all the
        // higher bits.
        for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[std::size_t(i)]);
        EXPECT_LE(n, rc::MAX_HEADER_BYTES);
        // n bytes of JSON follow the length, and what remains is the audio.
        return std::pair(json::parse(bytes.substr(4, n)), bytes.substr(4 + n));
    };
    const auto [kept, kept_wav] = run(config({{"action", "keep"}, {"start", 0}, {"end", 480}}));
    EXPECT_EQ(kept["ok"], true);
    EXPECT_EQ(kept["metadata"]["frames"], 480);
    EXPECT_EQ(kept_wav.substr(0, 4), "RIFF");
    // A refused action is an ordinary answer: run still expects EXIT_OK, and the failure is found
    // in the header.
    const auto [refused, nothing] = run(config({{"action", "export"}, {"start", 3}, {"end", 3}}));
    // The whole object is compared, so a refusal must carry no metadata or other keys.
    EXPECT_EQ(refused, (json{{"ok", false}, {"error", rc::EXPORT_EMPTY}}));
    EXPECT_TRUE(nothing.empty());
    // An unreadable request ends the child without an answer.
    EXPECT_EQ(rc::recording_child_main({std::string(rc::MODULE), (dir / "missing.json").string(), (dir / "none").string()}),
              rc::EXIT_UNREPORTED);
    // Without a readable request the child must not even create its output file.
    EXPECT_FALSE(std::filesystem::exists(dir / "none"));
    std::filesystem::remove_all(dir);
}

}  // namespace
