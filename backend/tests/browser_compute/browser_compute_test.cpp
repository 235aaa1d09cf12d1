// The in-browser host's entry and Praat bridge, natively: the bridge over a
// module of our own (the library's Praat commands behind the same exports,
// in a memory of its own), and the refusals of execute and dispatch.
#include "zav_worker/browser_compute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "phonetic_core/browser/praat.h"
#include "phonetic_core/sha256.h"
#include "phonetic_core/praat/spectrogram.h"
#include "support/egg_stereo.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/m06_child.h"
#include "zav_worker/parameter_preview.h"
#include "zav_worker/prepared_bundle32.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/spectrogram_preview.h"

namespace bridge = phonetic_core::browser;
namespace browser = zav_worker::browser_compute;
using Json = nlohmann::ordered_json;

namespace {

// A module with its own byte memory: allocations are counted, and the
// spectrogram export runs the library's To Spectrogram on the samples it
// finds in that memory. `fail_with` makes every analysis fail.
class MemoryModule : public bridge::PraatModule {
public:
    // Every address the module hands out is an offset into this vector. It starts zeroed and holds
    // 67,108,864 bytes, so from VALUES on there is room for 51,107,864 bytes, or 6,388,483 doubles
    // of spectrogram power.
    std::vector<std::uint8_t> heap = std::vector<std::uint8_t>(64 << 20);
    // Maps the address of each allocation not yet freed to the byte count asked for. An empty map
    // after a call means the bridge gave back all it took.
    std::map<std::uint32_t, std::size_t> live;
    // Only grows: freed space is not handed out again, so a long run of calls uses up addresses
    // even when each one frees its samples.
    std::uint32_t next = 64;
    // Counts analyses of both kinds, failed ones included, so a test can show that a refusal came
    // before the module was reached.
    int calls = 0;
    std::string fail_with;
    static constexpr std::uint32_t GRID = 8, ERROR = 16'000'000, VALUES = 16'001'000;

    // A bump allocator. Sizes are rounded up to a multiple of 16, so with the start at 64 each
    // address is a multiple of 16 as well: 20 bytes at 64 move `next` to 96. The map keeps the
    // size asked for, 20, not the rounded one.
    std::uint32_t malloc(std::size_t bytes) override {
        const std::uint32_t at = next;
        next += static_cast<std::uint32_t>((bytes + 15) / 16 * 16);
        live[at] = bytes;
        return at;
    }
    // Erasing an unknown address does nothing, so a second free of the same block passes unnoticed
    // here; the tests only see blocks that were left behind.
    void free(std::uint32_t address) override { live.erase(address); }
    void write(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        std::memcpy(heap.data() + address, bytes.data(), bytes.size());
    }
    void read_f64(std::uint32_t address, std::span<double> out) override {
        std::memcpy(out.data(), heap.data() + address, out.size_bytes());
    }
    // Reads up to the first zero byte, so whatever is stored at ERROR must carry its terminator.
    std::string utf8_to_string(std::uint32_t address) override {
        return std::string(reinterpret_cast<const char*>(heap.data() + address));
    }
    int spectrogram(std::uint32_t samples, std::size_t n, double rate, double start, double window_length, double top,
                    double time_step, double frequency_step) override {
        // Counted before the failure branch, so that a failing analysis still shows up as a call.
        ++calls;
        if (!fail_with.empty()) {
            // The extra byte copies the terminating zero. Without it a shorter text written over a
            // longer one would keep the tail of the old one.
            std::memcpy(heap.data() + ERROR, fail_with.c_str(), fail_with.size() + 1);
            return 1;
        }
        // The samples are copied into a vector of their own before any result is written to the
        // heap, so the analysis does not depend on what the result areas overwrite.
        std::vector<double> x(n);
        std::memcpy(x.data(), heap.data() + samples, n * sizeof(double));
        const phonetic_core::praat::Sound sound({x}, rate, start);
        const auto sp = phonetic_core::praat::to_spectrogram(sound, window_length, top, time_step, frequency_step);
        // The two counts travel as doubles beside the origins and steps, so the whole header can
        // be fetched with one kind of read, `read_f64`. The order of these eight values is the
        // layout the bridge reads at `grid()`; changing it here alone would mix up the axes.
        const double head[8] = {double(sp.nx), double(sp.ny), sp.x1, sp.dx, sp.y1, sp.dy, 0, 0};
        std::memcpy(heap.data() + GRID, head, sizeof head);
        // The power values are not allocated through `malloc`: they lie at the fixed VALUES
        // address, stay out of `live`, and are overwritten by the next successful spectrogram.
        std::memcpy(heap.data() + VALUES, sp.power.data(), sp.power.size() * sizeof(double));
        return 0;
    }
    // Fails whatever its input and writes no text itself, so the message read at ERROR is the one
    // the last failed spectrogram left there.
    int pitch(std::uint32_t, std::size_t, double, double, double, double, double) override {
        ++calls;
        return 1;
    }
    std::uint32_t grid() override { return GRID; }
    std::uint32_t values() override { return VALUES; }
    std::uint32_t error() override { return ERROR; }
    std::string version() override { return "memory module"; }
};

// Turns a refusal into a string that can be compared. A run that does not throw gives "(no
// failure)", so a missing refusal shows up as an ordinary text mismatch. Exceptions not derived
// from std::exception pass through to the test framework.
std::string failure_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Fills the process-wide module slot for one scope. The destructor clears it even when an ASSERT
// leaves the test early, so the next test does not inherit this module, its counters or its
// `fail_with`.
struct Slot {
    std::shared_ptr<MemoryModule> module = std::make_shared<MemoryModule>();
    Slot() { bridge::set_module(module); }
    ~Slot() { bridge::set_module(nullptr); }
};

// The span only borrows the bytes, so the vector has to outlive the call; the tests pass named
// locals for that reason.
std::span<const std::uint8_t> span_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

}  // namespace

TEST(BrowserPraatBridge, RefusesBeforeTheSlotIsFilledAndAnyShapeButGaussian) {
    // Emptied explicitly, so that the two refusals below do not depend on which test ran before.
    bridge::set_module(nullptr);
    const bridge::Sound sound{std::vector<double>(800, 0.1), 8000.0, 0.0};
    EXPECT_EQ(failure_of([&] { bridge::to_spectrogram(sound, 0.005, 4000, 0.002, 20); }),
              "Praat WASM is not initialized");
    EXPECT_EQ(failure_of([&] { bridge::to_pitch(sound, 0.01, 75, 600); }), "Praat WASM is not initialized");
    Slot slot;
    // The match is exact and case-sensitive: even "gaussian" in lower case is refused. Calls that
    // leave the shape out, as in the tests below, do get through to the module.
    for (const char* shape : {"HANNING", "gaussian", ""}) {
        EXPECT_EQ(failure_of([&] { bridge::to_spectrogram(sound, 0.005, 4000, 0.002, 20, shape); }),
                  "Unsupported window shape");
    }
    EXPECT_EQ(slot.module->calls, 0) << "no shape but Gaussian reaches the module";
    // Two channels of one sample each: the refusal concerns the channel count, and `make_sound`
    // gives it itself, before any analysis is asked for.
    EXPECT_EQ(failure_of([] { bridge::make_sound({{1.0}, {2.0}}); }),
              "Browser Praat bridge requires one selected channel");
}

TEST(BrowserPraatBridge, PassesTheModulesTextOnAndFreesTheSamplesEveryTime) {
    Slot slot;
    slot.module->fail_with = "Your sound is too short";
    const bridge::Sound sound{std::vector<double>(100, 0.1), 8000.0, 0.0};
    // The failing path is the one that could leak, since the bridge throws after it has copied the
    // samples in. ASSERT stops at the first mismatch instead of reporting it a thousand times.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(failure_of([&] { bridge::to_spectrogram(sound, 0.005, 4000, 0.002, 20); }), "Your sound is too short");
    }
    EXPECT_TRUE(slot.module->live.empty());
    // The stand-alone `pitch` of the module only returns 1; the expected text is still in memory
    // from the loop above, so this check has to come after it.
    EXPECT_EQ(failure_of([&] { bridge::to_pitch(sound, 0.01, 75, 600); }), "Your sound is too short");
    EXPECT_TRUE(slot.module->live.empty());
}

// The display spectrogram through the bridge equals the service's own
// preview of the same bytes, and the reply names the module it used.
TEST(BrowserCompute, SpectrogramThroughTheBridgeEqualsTheNativePreview) {
    Slot slot;
    const auto wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    const Json args = {{"channel", 1}, {"start", 0.2}, {"end", 0.8}, {"width", 300}};
    // Goes through the bridge and therefore needs the filled slot; the native reply below decodes
    // the same bytes itself and takes the same arguments.
    const Json mine = browser::execute("spectrogram", span_of(wav), args);
    const auto audio = zav_worker::io::decode_wav(
        span_of(wav), zav_worker::io::Limits({.input_bytes = 64'000'000, .samples = 32'000'000, .channels = 32}));
    const Json theirs = zav_worker::spectrogram_reply(audio, args);
    // Comparing the encoded pixels compares the whole picture exactly, with no tolerance, so both
    // paths must agree in every step from decoding to scaling.
    EXPECT_EQ(mine["pixels_base64"], theirs["pixels_base64"]);
    EXPECT_EQ(mine["width"], theirs["width"]);
    EXPECT_EQ(mine["praat_version"], "memory module");
    // Only the length is checked: a SHA-256 digest written in hexadecimal has 64 digits.
    EXPECT_EQ(mine["sha256"].get<std::string>().size(), 64u);
}

TEST(BrowserCompute, RefusalsCarryTheirTexts) {
    // No row has any source bytes. A text about the input, such as "m14_empty_input", therefore
    // shows that the arguments were accepted first, while a text about the arguments shows that
    // they were refused before the input mattered.
    const std::vector<std::uint8_t> none;
    const struct {
        const char* operation;
        const char* arguments;
        const char* text;
    } cases[] = {
        {"nope", "{}", "Unsupported browser operation"},
        // The parameter row needs a name; no bytes are no table.
        {"parameters", "{}", "Invalid browser arguments"},
        {"parameters", "{\"name\":\"a.xlsx\"}", "legacy_input_budget"},
        // Only Griffin-Lim without a vocoder runs in the browser, refused
        // before the source is looked at.
        {"reconstruction", "{\"algorithm\":\"neural_pipeline\"}", "Browser reconstruction requires Griffin-Lim"},
        {"reconstruction", "{\"vocoder\":\"bigvgan\"}", "Browser reconstruction requires Griffin-Lim"},
        {"reconstruction", "{\"vocoder\":\"none\",\"algorithm\":\"griffin_lim\"}", "spectrogram_budget"},
        {"prediction", "{\"mode\":\"painting\"}", "invalid_spectrogram_config"},
        {"lpc", "{\"textgrid\":\"*QQ=\"}", "invalid_textgrid"},
        {"lpc", "{\"textgrid\":false}", "invalid_textgrid"},
        {"lpc", "{\"name\":3}", "Invalid audio name"},
        // The phonology row previews; the documents are the job's.
        {"phonology", "{\"config\":{\"action\":\"inspect\"}}", "Invalid browser arguments"},
        {"phonology", "{\"name\":\"t.csv\",\"config\":{\"action\":\"preview\",\"start_row\":0}}",
         "Invalid browser arguments"},
        {"phonology", "{\"name\":\"t.csv\",\"config\":{\"action\":\"preview\"}}", "m14_empty_input"},
        {"phonology",
         "{\"name\":\"t.csv\",\"config\":{\"action\":\"export\",\"settings\":{\"tone_map\":{},\"tone_order\":[],"
         "\"initial_order\":[],\"final_order\":[]},\"font\":{\"schema_version\":\"font/1\",\"zh\":\"Noto Serif CJK SC\","
         "\"latin\":\"Noto Sans\",\"ipa\":\"Doulos SIL\",\"size_px\":12,\"fallback_policy\":\"strict\"}}}",
         "Unsupported browser operation"},
        {"egg_close", "{\"id\":", "Invalid browser arguments"},
        {"egg_close", "{\"id\":NaN}", "Invalid browser arguments"},
        {"egg_close", "{\"id\":\"a\",\"x\":1e999}", "Invalid browser arguments"},
        {"egg_close", "[]", "Invalid browser arguments"},
        {"egg_update", "{\"id\":\"never\",\"config\":{}}", "egg_preview_expired"},
    };
    for (const auto& c : cases) {
        // `dispatch` takes the arguments as JSON text and throws its refusal. The malformed rows
        // (cut off, NaN, 1e999, an array instead of an object) are therefore refused while that
        // text is read or checked.
        EXPECT_EQ(failure_of([&] { browser::dispatch(c.operation, span_of(none), c.arguments); }), c.text)
            << c.operation << " " << c.arguments;
        // The envelope runs the same call but must not throw: the refusal comes back as data. An
        // ordered_json compares members in order, so "ok" has to stand before "error".
        const Json envelope = Json::parse(browser::dispatch_envelope(c.operation, span_of(none), c.arguments));
        EXPECT_EQ(envelope, Json({{"ok", false}, {"error", c.text}}));
    }
    // Closing a session that was never opened succeeds, unlike the update of an unknown session in
    // the table above, so a caller may close without knowing whether the session still exists.
    EXPECT_EQ(browser::dispatch("egg_close", span_of(none), R"({"id":"never"})"), R"({"closed":true})");
}

// The `config` member of a recording_compute call on inputs A (and B).
std::string recording_config(const char* action, const char* roles, bool two_inputs = false) {
    // The result is a fragment, the member `"config":{...}` without outer braces, which callers
    // place beside `"extra"` and wrap themselves. `action` is put between quotes, but `roles` is
    // inserted as it stands and must already be a JSON array.
    const std::string a = "11111111-1111-4111-8111-111111111111", b = "22222222-2222-4222-8222-222222222222";
    // One made-up digest of the right length serves both inputs.
    const std::string hash(64, 'a');
    return R"("config":{"inputs":[")" + a + (two_inputs ? R"(",")" + b : std::string()) + R"("],"hashes":{")" + a +
           R"(":")" + hash + (two_inputs ? R"(",")" + b + R"(":")" + hash : std::string()) + R"("},"action":")" +
           action + R"(","roles":)" + roles + "}";
}

// The recording rows decode first, then check their arguments: each
// refusal on a real two-channel recording of 8,000 frames.
TEST(BrowserCompute, RecordingRowsRefuseWithTheirTexts) {
    // Half a second at 16,000 Hz gives the 8,000 frames, so an `end` of 8000 is the last valid
    // bound and 8001 is one past it.
    const auto wav = egg_stereo::wav(egg_stereo::recording(0.5, 16000), 2);
    const auto mono = zav_worker::io::base64_encode(egg_stereo::wav(egg_stereo::recording(0.5, 16000), 1));
    const std::string keep = recording_config("keep", R"(["microphone","egg"])");
    // The viewport bounds must be JSON integers: 0.0, 8000.0 and false are refused though their
    // values would fit. The range must not be empty, so 100 to 100 fails. Channel 2 does not exist
    // in a two-channel recording, because channels count from 0. `extra` must be an array of valid
    // base64 strings: a bare string, a number inside the array and a stray `*` each fail.
    const struct {
        const char* operation;
        std::string arguments;
        std::string text;
    } cases[] = {
        {"recording_spectrum", R"({"start":0.0,"end":8000})", "Invalid recording viewport"},
        {"recording_spectrum", R"({"start":0,"end":8000.0})", "Invalid recording viewport"},
        {"recording_spectrum", R"({"start":false,"end":8000})", "Invalid recording viewport"},
        {"recording_spectrum", R"({"end":8000})", "Invalid recording viewport"},
        {"recording_spectrum", R"({"start":-1,"end":8000})", "Invalid recording viewport"},
        {"recording_spectrum", R"({"start":100,"end":100})", "Invalid recording viewport"},
        {"recording_spectrum", R"({"start":0,"end":8001})", "Invalid recording viewport"},
        {"recording_spectrum", R"({"start":0,"end":8000,"channel":2})", "语谱通道不存在"},
        {"recording_spectrum", R"({"start":0,"end":8000,"width":1.5})", "Invalid browser arguments"},
        {"recording_compute", R"({"extra":["*QQ="],)" + keep + "}", "Invalid browser arguments"},
        {"recording_compute", R"({"extra":"QUJD",)" + keep + "}", "Invalid browser arguments"},
        {"recording_compute", R"({"extra":[3],)" + keep + "}", "Invalid browser arguments"},
        // A paste of a clip with another channel structure.
        {"recording_compute",
         R"({"extra":[")" + mono + R"("],)" + recording_config("paste", R"(["microphone","egg"])", true) + "}",
         "仅允许同采样率、通道结构和角色粘贴"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { browser::dispatch(c.operation, span_of(wav), c.arguments); }), c.text)
            << c.operation << " " << c.arguments;
    }
}

// The main bytes and the decoded extras together may hold 200,000,000
// bytes; one more is refused before any decoding.
TEST(BrowserCompute, RecordingInputBudgetCountsTheExtras) {
    const std::string keep = recording_config("keep", R"(["microphone"])");
    // Never read: every case is refused on sizes alone (and the memory
    // left untouched costs no time).
    const std::unique_ptr<std::uint8_t[]> main(new std::uint8_t[200'000'000]);
    // `bytes` sets only the length of the span over the shared buffer, and `extra` is the base64
    // text of a single additional recording.
    const auto run = [&](std::size_t bytes, const char* extra) {
        return failure_of([&] {
            browser::dispatch("recording_compute", std::span<const std::uint8_t>(main.get(), bytes),
                              R"({"extra":[")" + std::string(extra) + R"("],)" + keep + "}");
        });
    };
    // Four base64 characters hold three bytes, so the sum is 199,999,997 + 3 = 200,000,000 and the
    // shared budget lets it through. The text expected here is the next check, the 100 MB limit,
    // which proves that the budget itself did not refuse.
    EXPECT_EQ(run(199'999'997, "AAAA"), "录音超过100 MB处理上限");  // three bytes: exactly the budget
    // Eight characters with two padding signs hold four bytes: 199,999,997 + 4 = 200,000,001, one
    // over.
    EXPECT_EQ(run(199'999'997, "AAAAAA=="), "Recording input budget");
    // The same overrun reached from the other side: 199,999,998 + 3 = 200,000,001.
    EXPECT_EQ(run(199'999'998, "AAAA"), "Recording input budget");
    // Here the main bytes alone are already one over the budget.
    EXPECT_EQ(run(200'000'001, ""), "Recording input budget");
}

TEST(BrowserCompute, PredictionsHalfWayBetweenWholeMillisecondsNeedCanonicalRounding) {
    // The refused values lie close to a half on either side: 14.4995 and 14.5005 are 0.0005 away
    // and 127.5009 is 0.0009 away, while 14.498 and 14.502, at 0.002, pass. The tolerance must
    // therefore stay between 0.0009 and 0.002. NaN is not refused here.
    const struct {
        double window_ms;
        bool refused;
    } cases[] = {
        {14.5, true},     {14.5005, true}, {14.4995, true}, {0.5, true},      {127.5009, true},
        {14.502, false},  {14.498, false}, {14.0, false},   {14.25, false},   {14.999, false},
        {std::nan(""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(browser::needs_canonical_rounding(c.window_ms), c.refused) << c.window_ms;
}

// An LPC bundle: the length-prefixed manifest listing `payloads`, then
// `stored` (the payloads as they really stand in the bundle).
std::vector<std::uint8_t> bundle_of(const std::vector<std::string>& payloads, const std::string& stored) {
    Json files = Json::array();
    // Size and digest come from `payloads`, not from `stored`, so a test can make the manifest
    // disagree with the bytes that follow it.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        phonetic_core::Sha256 digest;
        digest.update(payloads[i]);
        files.push_back(Json{{"name", "f" + std::to_string(i)},
                             {"size_bytes", payloads[i].size()},
                             {"sha256", digest.hex_digest()}});
    }
    const std::string manifest = Json{{"kind", "prepared_lpc"}, {"files", files}}.dump();
    std::vector<std::uint8_t> out;
    // The length goes first as eight bytes, lowest byte first: a manifest of 300 bytes gives 44, 1
    // and six zeros.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(manifest.size() >> (8 * i)));
    out.insert(out.end(), manifest.begin(), manifest.end());
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

TEST(BrowserCompute, AnLpcBundleIsSplitOnlyWhenEveryPayloadMatchesAndFillsItExactly) {
    // The payloads stand back to back without separators, and only the sizes in the manifest, 2
    // and 3, tell where to cut "{}png". Each piece is returned in base64: "{}" as "e30=" and "png"
    // as "cG5n".
    const Json files = browser::lpc_bundle_files(bundle_of({"{}", "png"}, "{}png"));
    EXPECT_EQ(files, (Json{{"files", {{{"name", "f0"}, {"data", "e30="}}, {{"name", "f1"}, {"data", "cG5n"}}}}}));
    // A changed byte at the same length fails on the hash; one byte too many or too few fails on
    // the framing. Three bytes cannot hold the length prefix. Eight bytes of 255 claim a manifest
    // of 2^64 - 1 bytes, a length to which nothing can be added without wrapping around, so it
    // must be refused as well.
    const struct {
        std::vector<std::uint8_t> bundle;
        const char* text;
    } cases[] = {
        {bundle_of({"{}", "png"}, "{}pnG"), "LPC output hash mismatch"},
        {bundle_of({"{}", "png"}, "{}png!"), "LPC output framing mismatch"},
        {bundle_of({"{}", "png"}, "{}pn"), "LPC output framing mismatch"},
        {std::vector<std::uint8_t>{1, 0, 0}, "LPC output framing mismatch"},
        {std::vector<std::uint8_t>{255, 255, 255, 255, 255, 255, 255, 255, '{'}, "LPC output framing mismatch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { browser::lpc_bundle_files(c.bundle); }), c.text);
    }
}

TEST(BrowserCompute, OneEggSessionAtATimeAndTheRuntimeCheckGuardsIt) {
    const auto wav = egg_stereo::wav(egg_stereo::recording(0.5, 16000));
    browser::set_runtime_digests("", "");
    EXPECT_EQ(failure_of([&] { browser::execute("egg_open", span_of(wav), {{"id", "a"}}); }),
              "Browser runtime identity mismatch");
    const std::string digest(64, 'a');
    // Two digests of proper length that differ: `browser_runtime` refuses on the mismatch itself.
    browser::set_runtime_digests(digest, std::string(64, 'b'));
    EXPECT_EQ(failure_of([] { browser::browser_runtime(); }), "Browser runtime identity mismatch");
    // The digests have to agree from here on, because opening a session below goes through the
    // runtime check.
    browser::set_runtime_digests(digest, digest);
    const Json identity = browser::browser_runtime();
    EXPECT_EQ(identity["platform"], "browser");
    EXPECT_TRUE(identity["versions"].contains("vadadiro-viru"));

    const Json opened = browser::execute("egg_open", span_of(wav), {{"id", "a"}});
    EXPECT_EQ(opened["sample_count"], 8000);
    // Opening "b" displaces "a", which is why the update of "a" that follows is answered as
    // expired although nobody closed it.
    browser::execute("egg_open", span_of(wav), {{"id", "b"}});
    const Json config = {{"mode", "preview"}, {"roi_start", 0.1}, {"roi_end", 0.4}};
    EXPECT_EQ(failure_of([&] { browser::execute("egg_update", {}, {{"id", "a"}, {"config", config}}); }),
              "egg_preview_expired");
    // A copy, so that `config` stays free of the flag for the successful update. The refusal also
    // leaves session "b" open, as that update goes on to show.
    Json keep = config;
    keep["keep_reaper_f0"] = true;
    EXPECT_EQ(failure_of([&] { browser::execute("egg_update", {}, {{"id", "b"}, {"config", keep}}); }),
              "Browser REAPER is unavailable");
    const Json update = browser::execute("egg_update", {}, {{"id", "b"}, {"config", config}, {"needAudio", true}});
    EXPECT_FALSE(update["audio_base64"].is_null());
    EXPECT_EQ(browser::execute("egg_close", {}, {{"id", "b"}}), Json({{"closed", true}}));
    // The very update that worked before the close now fails, so closing really ends the session.
    EXPECT_EQ(failure_of([&] { browser::execute("egg_update", {}, {{"id", "b"}, {"config", config}}); }),
              "egg_preview_expired");
    browser::reset();
}

// The page's Klatt synthesis is the job child's computation: generate, then
// synthesize the generated parameters for the longest the page allows, and
// every file equals the child's answer to the same request, byte for byte.
TEST(BrowserCompute, SpeechSynthesisIsTheChildsComputationWithinThePagesBounds) {
    namespace klatt = phonetic_core::synthesis::klatt;
    namespace child = zav_worker::m06_child;
    klatt::Json config = klatt::defaults();
    config["duration"] = 3.0;
    config["sample_rate"] = 22050;
    config["sequence"] = "a i";
    // The second point of each curve is moved to 3.0 s, so the curves end where the new duration
    // does.
    for (auto& [name, curve] : config["curves"].items()) curve["points"][1][0] = 3.0;
    const std::vector<std::uint8_t> none;
    // The child's files of one request, through its own bundle.
    auto child_files = [&](const std::string& parameters, const std::string& action, std::uint32_t seed) {
        // Request, answer and bundle are all built by the child's own functions; reading the
        // bundle checks its kind, input digest and file list before the files are compared with
        // the browser's.
        const std::string bundle = child::answer(child::request_file(parameters, action, seed, ""));
        return zav_worker::read_prepared_bundle(bundle, {child::BUNDLE_KIND, "input_sha256", zav_worker::sha256_hex("")},
                                                child::expected_files(action), bundle.size(),
                                                zav_worker::M06_BUNDLE_CODES);
    };
    // Takes a wider seed than `child_files`, as the seed travels through JSON. It gives back name
    // and content pairs in reply order, so comparing the two lists also compares the order of the
    // files.
    auto browser_files = [&](const std::string& parameters, const std::string& action, std::uint64_t seed) {
        const Json arguments{{"action", action}, {"parameters", parameters}, {"seed", seed}};
        const Json reply = Json::parse(browser::dispatch("speech_synthesis", span_of(none), arguments.dump()));
        zav_worker::BundleFiles files;
        for (const Json& f : reply["files"]) {
            const auto bytes = zav_worker::io::base64_decode_strict(f["data"].get<std::string>());
            // An ASSERT cannot be used in a lambda that returns a value, so a failed decode is
            // reported here and the file left out; the missing entry then makes the comparison
            // fail too.
            EXPECT_TRUE(bytes.has_value());
            if (bytes) files.emplace_back(f["name"].get<std::string>(), std::string(bytes->begin(), bytes->end()));
        }
        return files;
    };
    const std::string text = klatt::export_parameters(config);
    const auto generated = browser_files(text, "generate", 9);
    // ASSERT rather than EXPECT, since the lines below index into this list.
    ASSERT_EQ(generated, child_files(text, "generate", 9));
    ASSERT_EQ(generated.size(), 2u);
    // The second generated file holds the parameters, and it feeds the synthesis below, so both
    // steps are tested as a chain.
    const std::string parameters = generated[1].second;
    // 4,294,967,295 is 2^32 - 1, the largest seed accepted; 4,294,967,296 is refused in the table
    // further down.
    const auto synthesized = browser_files(parameters, "synthesize", 4'294'967'295ULL);
    ASSERT_EQ(synthesized.size(), 3u);
    EXPECT_EQ(synthesized[0].first, "synthesis.wav");
    // A WAV header of 44 bytes, then 3.0 s at 22,050 Hz, which is 66,150 samples of two bytes
    // each: 132,344 bytes in all.
    EXPECT_EQ(synthesized[0].second.size(), 44u + 2u * 66150u);
    EXPECT_EQ(synthesized, child_files(parameters, "synthesize", 4'294'967'295U));
    // The seed reaches the computation (and its record).
    EXPECT_EQ(Json::parse(synthesized[1].second)["seed"], 4'294'967'295ULL);
    // Zero is the lowest seed and must be kept as a real value, not treated as if no seed had been
    // given.
    EXPECT_EQ(Json::parse(browser_files(parameters, "synthesize", 0)[1].second)["seed"], 0);

    klatt::Json longer = klatt::import_parameters(parameters);
    longer["duration"] = 3.01;
    // The last point of each curve is moved along with the duration, whatever the number of
    // points, so that the duration budget is the only thing left to refuse.
    for (auto& [name, curve] : longer["curves"].items()) curve["points"].back()[0] = 3.01;
    klatt::Json bad_ipa = klatt::defaults();
    bad_ipa["sequence"] = "+a";
    // Blank text is no parameter table either, so the budget text expected for it shows that the
    // length is checked before the content is read.
    const std::string big(2'000'001, ' ');
    // A seed has to be a JSON integer from 0 to 2^32 - 1: true, -1, 2^32 and 1.0 all get the same
    // refusal. A request without an action is answered like an extraction.
    const struct {
        const char* name;
        Json arguments;
        std::string text;
    } cases[] = {
        {"extraction", {{"action", "extract"}, {"parameters", text}, {"seed", 1}}, "Browser extraction is unavailable"},
        {"no action", {{"parameters", text}, {"seed", 1}}, "Browser extraction is unavailable"},
        {"3.01 s", {{"action", "synthesize"}, {"parameters", klatt::export_parameters(longer)}, {"seed", 1}},
         "Browser synthesis duration budget"},
        {"seed true", {{"action", "generate"}, {"parameters", text}, {"seed", true}}, "Invalid synthesis seed"},
        {"seed -1", {{"action", "generate"}, {"parameters", text}, {"seed", -1}}, "Invalid synthesis seed"},
        {"seed 2^32", {{"action", "generate"}, {"parameters", text}, {"seed", 4'294'967'296ULL}}, "Invalid synthesis seed"},
        {"seed 1.0", {{"action", "generate"}, {"parameters", text}, {"seed", 1.0}}, "Invalid synthesis seed"},
        {"text budget", {{"action", "generate"}, {"parameters", big}, {"seed", 1}}, "m06_input_budget"},
        {"sequence", {{"action", "generate"}, {"parameters", klatt::export_parameters(bad_ipa)}, {"seed", 1}},
         "m06_invalid_ipa:1:+"},
    };
    for (const auto& c : cases) {
        const std::string failure =
            failure_of([&] { browser::dispatch("speech_synthesis", span_of(none), c.arguments.dump()); });
        EXPECT_EQ(failure, c.text) << c.name;
    }
    // Generating a longer configuration is no synthesis: the page may do it.
    EXPECT_NO_THROW(browser_files(klatt::export_parameters(longer), "generate", 1));
}

// The parameter row answers the table the service's preview child answers
// for the same bytes: natively for both formats here (the browser build's
// own ZIP and XML readers are compared in Node).
TEST(BrowserCompute, TheParameterRowAnswersThePreviewChildsTable) {
    using namespace zav_worker::io;
    ExportTable table;
    table.columns = {"Time_s", "F0 - Praat", "textgrid_words"};
    table.kinds = {std::string(NUMBER_KIND), std::string(NUMBER_KIND), std::string(TEXT_KIND)};
    // The rows hold the values most easily lost between formats: an infinity kept as text in a
    // number column, an empty cell, a non-ASCII word, and characters that XML must escape.
    table.rows = {{0.0, 120.5, std::string("ma")}, {0.01, std::string(POSITIVE_INFINITY_TEXT), std::string("妈")},
                  {0.02, std::monostate{}, std::string("a&b<c>")}};
    // Both files are written from the same table, so each format is tested with the same content.
    const ExportPair pair = build_pair(table, Limits());
    for (const auto& [bytes, name] : {std::pair{pair.xlsx, std::string("表.xlsx")}, std::pair{pair.sqlite, std::string("t.zav.sqlite")}}) {
        const Json mine = Json::parse(browser::dispatch("parameters", bytes, Json{{"name", name}}.dump()));
        const Json preview = zav_worker::parameter_answer(bytes, name);
        // `at` throws when a key is absent, whereas `[]` on a constant JSON object requires the
        // key to exist. Only these four members are compared; others may differ between the
        // replies.
        for (const char* key : {"columns", "kinds", "rows", "sha256"}) EXPECT_EQ(mine.at(key), preview.at(key)) << name << key;
    }
    // One byte over the limit, and filled with bytes that form no workbook, so the budget text
    // shows that the size is checked before any parsing.
    const std::vector<std::uint8_t> over(zav_worker::PARAMETER_PREVIEW_MAX_BYTES + 1, 'x');
    EXPECT_EQ(Json::parse(browser::dispatch_envelope("parameters", over, R"({"name":"a.xlsx"})")).at("error"),
              "parameter_input_budget");
}
