// Prepared bundles and the worker side of segmentation.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "results/fixtures.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/segmentation.h"

namespace {

using namespace zav_worker;
using nlohmann::ordered_json;
using results_test::outcome;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

ordered_json entry(const std::string& name, const std::string& format, const Bytes& payload) {
    return ordered_json{{"name", name}, {"format", format}, {"size_bytes", payload.size()}, {"sha256", digest(payload)}};
}

Bytes bundle_of(const ordered_json& files, const std::vector<Bytes>& payloads, const char* kind = "prepared_segments") {
    ordered_json manifest{{"kind", kind}, {"files", files}};
    std::vector<std::span<const std::uint8_t>> spans(payloads.begin(), payloads.end());
    return pack_bundle(manifest, spans);
}

Bytes framed(std::string_view manifest) {
    Bytes out(8, 0);
    const std::uint64_t n = manifest.size();
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    out.insert(out.end(), manifest.begin(), manifest.end());
    return out;
}

std::string unpack(const Bytes& bundle, std::int64_t limit = 1'000'000) {
    return outcome([&] { unpack_bundle(bundle, limit); });
}

TEST(PreparedBundle, GoodBundlesUnpackInOrder) {
    const Bytes wav = bytes_of("RIFF....WAVE");
    const Bytes json = bytes_of("{}");
    const Bytes bundle = bundle_of({entry("a_0001.wav", "wav", wav), entry("segments.zav.json", "json", json)}, {wav, json});
    const SegmentBundle unpacked = unpack_bundle(bundle, static_cast<std::int64_t>(bundle.size()));
    EXPECT_EQ(unpacked.payloads(), (std::vector<Bytes>{wav, json}));
    EXPECT_EQ(unpacked.manifest()["files"][1]["name"], "segments.zav.json");
    EXPECT_EQ(unpacked.manifest().begin().key(), "kind");  // written order kept
    EXPECT_EQ(digest(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PreparedBundle, FramingAndEntriesAreRefused) {
    const Bytes wav = bytes_of("RIFF");
    const auto one = [&](ordered_json e, Bytes payload = {}) {
        if (payload.empty()) payload = wav;
        return unpack(bundle_of(ordered_json::array({e}), {payload}));
    };
    EXPECT_EQ(unpack(Bytes(7, 0)), "format:invalid_segment_bundle");
    EXPECT_EQ(unpack(Bytes(8, 0)), "format:invalid_segment_manifest");  // a length of 0
    const Bytes good = bundle_of(ordered_json::array({entry("a.wav", "wav", wav)}), {wav});
    EXPECT_EQ(unpack(good), "ok");
    EXPECT_EQ(unpack(good, static_cast<std::int64_t>(good.size()) - 1), "format:invalid_segment_bundle");
    Bytes over(8 + MAX_MANIFEST_BYTES + 1, ' ');
    over[0] = static_cast<std::uint8_t>((MAX_MANIFEST_BYTES + 1) & 0xFF);
    over[1] = static_cast<std::uint8_t>(((MAX_MANIFEST_BYTES + 1) >> 8) & 0xFF);
    over[2] = static_cast<std::uint8_t>(((MAX_MANIFEST_BYTES + 1) >> 16) & 0xFF);
    EXPECT_EQ(unpack(over, 4'000'000), "format:invalid_segment_manifest");
    EXPECT_EQ(unpack(framed("{\"kind\":")), "format:invalid_segment_manifest");
    EXPECT_EQ(unpack(framed("[1]")), "format:invalid_segment_manifest");
    EXPECT_EQ(unpack(framed("{\"kind\":\"prepared_other\",\"files\":[{}]}")), "format:invalid_segment_manifest");
    EXPECT_EQ(unpack(framed("{\"kind\":\"prepared_egg\",\"files\":[]}")), "format:invalid_segment_manifest");
    EXPECT_EQ(unpack(framed(std::string(100, '[') + std::string(100, ']'))), "format:invalid_segment_manifest");

    // Error records: a catalogue code is the child's failure, anything else a bad manifest.
    try {
        unpack_bundle(error_record("no_labelled_segments"), 100);
        ADD_FAILURE() << "no failure";
    } catch (const AcousticFailure& e) {
        EXPECT_EQ(e.code(), "no_labelled_segments");
    }
    const Bytes record = error_record("x");
    EXPECT_EQ(std::string(record.begin() + 8, record.end()), "{\"error\": \"x\"}");
    EXPECT_EQ(unpack(error_record("not_a_code")), "format:invalid_segment_manifest");

    EXPECT_EQ(one(entry("a.wav", "wav", wav)), "ok");
    EXPECT_EQ(one(entry("a.WAV", "wav", wav)), "format:invalid_segment_file");
    EXPECT_EQ(one(entry("a.wav", "mp3", wav)), "format:invalid_segment_file");
    EXPECT_EQ(one(entry("a.sqlite", "sqlite", wav)), "format:invalid_segment_file");
    EXPECT_EQ(one(entry("a.zav.sqlite", "sqlite", wav)), "ok");
    EXPECT_EQ(one(entry(std::string(216, 'n') + ".wav", "wav", wav)), "ok");
    EXPECT_EQ(one(entry(std::string(217, 'n') + ".wav", "wav", wav)), "format:invalid_segment_file");
    EXPECT_EQ(one(entry(std::string(214, 'n') + "元.wav", "wav", wav)), "ok");  // characters, not bytes
    for (const char* bad : {"a/b.wav", "a\\b.wav", "a:b.wav", "a<b.wav", "a|b.wav", "a?.wav", "a*.wav", "a\tb.wav"}) {
        EXPECT_EQ(one(entry(bad, "wav", wav)), "format:invalid_segment_file") << bad;
    }
    auto sized = entry("a.wav", "wav", wav);
    sized["size_bytes"] = true;
    EXPECT_EQ(one(sized), "format:invalid_segment_file");
    sized["size_bytes"] = 0;
    EXPECT_EQ(one(sized), "format:invalid_segment_file");
    sized["size_bytes"] = 4.0;
    EXPECT_EQ(one(sized), "format:invalid_segment_file");
    sized["size_bytes"] = 5;  // beyond the payload
    EXPECT_EQ(one(sized), "format:invalid_segment_file");
    auto wrong = entry("a.wav", "wav", wav);
    wrong["sha256"] = digest(bytes_of("RIFX"));
    EXPECT_EQ(one(wrong), "format:segment_digest_mismatch");
    wrong["sha256"] = 7;
    EXPECT_EQ(one(wrong), "format:segment_digest_mismatch");

    EXPECT_EQ(unpack(bundle_of({entry("Straße.wav", "wav", wav), entry("STRASSE.wav", "wav", wav)}, {wav, wav})),
              "format:invalid_segment_file");
    EXPECT_EQ(unpack(bundle_of({entry("a.wav", "wav", wav), entry("A.wav", "wav", wav)}, {wav, wav})),
              "format:invalid_segment_file");
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(unpack(trailing), "format:trailing_segment_bytes");
}

// A stand-in for the segment child: reads the request file the way the child
// does and answers a bundle naming the digests it found.
struct FakeChild {
    std::string header;
    Bytes body;
    int polls = 0;
    bool exists_during_run = false;
    std::string audio_sha_override;

    std::vector<std::uint8_t> operator()(const ScientificRun& run) {
        EXPECT_EQ(run.entry, "segment");
        exists_during_run = std::filesystem::exists(run.request);
        std::ifstream in(run.request, std::ios::binary);
        std::getline(in, header);
        body.assign(std::istreambuf_iterator<char>(in), {});
        for (int i = 0; i < 4; ++i) {
            ++polls;
            if (run.stop()) break;
        }
        if (run.on_started) run.on_started(1234);
        const auto parsed = ordered_json::parse(header);
        const Bytes wav = bytes_of("RIFF");
        ordered_json manifest{{"kind", "prepared_segments"},
                              {"audio_sha256", audio_sha_override.empty() ? parsed["audio_sha256"].get<std::string>()
                                                                          : audio_sha_override},
                              {"textgrid_sha256", parsed["textgrid_sha256"]},
                              {"files", ordered_json::array({entry("a_0001.wav", "wav", wav)})}};
        return pack_bundle(manifest, {wav});
    }
};

TEST(PrepareSegments, WritesTheRequestRunsTheChildAndChecksItsSources) {
    results_test::TempDir dir;
    io::Scratch scratch(dir.path(), 10'000'000);
    const Bytes audio = bytes_of("AUDIO"), grid = bytes_of("GRID"), legacy = bytes_of("LEGACYTABLE");
    FakeChild child;
    int beats = 0;
    long started = 0;
    SegmentOptions options;
    options.legacy_result = legacy;
    options.legacy_name = "Old.XLSX";
    options.heartbeat = [&] { ++beats; };
    options.on_started = [&](long pid) { started = pid; };
    const SegmentBundle bundle = prepare_segments(audio, grid, "phones", scratch, options, std::ref(child));
    EXPECT_EQ(bundle.payloads().size(), 1u);
    EXPECT_TRUE(child.exists_during_run);
    EXPECT_TRUE(scratch.files().empty());  // the request is gone
    EXPECT_EQ(started, 1234);
    EXPECT_EQ(beats, 2);  // the first poll, then once after the run (polls within 0.5 s are throttled)
    EXPECT_EQ(child.polls, 4);
    EXPECT_EQ(child.header,
              "{\"audio_size\":5,\"grid_size\":4,\"parent_size\":11,\"audio_sha256\":\"" + digest(audio) +
                  "\",\"textgrid_sha256\":\"" + digest(grid) +
                  "\",\"layer\":\"phones\",\"audio_name\":\"audio.wav\",\"legacy_name\":\"Old.XLSX\",\"limits\":{"
                  "\"input_bytes\":64000000,\"samples\":32000000,\"channels\":32,\"text_bytes\":2000000,"
                  "\"text_items\":100000,\"tiers\":64,\"cells\":200000,\"output_bytes\":64000000,"
                  "\"xml_bytes\":32000000,\"process_bytes\":1000000000,\"timeout_seconds\":60.0}}");
    EXPECT_EQ(std::string(child.body.begin(), child.body.end()), "AUDIOGRIDLEGACYTABLE");

    const auto prepare = [&](SegmentOptions o, std::string layer = "phones", FakeChild fake = {}) {
        return outcome([&] { prepare_segments(audio, grid, layer, scratch, o, std::ref(fake)); });
    };
    EXPECT_EQ(prepare({}), "ok");
    EXPECT_EQ(prepare({}, std::string(181, 'l')), "format:invalid_segment_layer");
    EXPECT_EQ(prepare({}, std::string(180, 'l')), "ok");
    EXPECT_EQ(prepare({}, ""), "format:invalid_segment_layer");
    SegmentOptions name;
    name.audio_name = "";
    EXPECT_EQ(prepare(name), "format:invalid_audio_name");
    SegmentOptions both;
    both.parent_result = legacy;
    both.legacy_result = legacy;
    both.legacy_name = "a.xlsx";
    EXPECT_EQ(prepare(both), "format:invalid_legacy_source");
    SegmentOptions plain;
    plain.legacy_result = legacy;
    plain.legacy_name = "a.sqlite";
    EXPECT_EQ(prepare(plain), "format:invalid_legacy_source");
    SegmentOptions big;
    big.parent_result = Bytes(MAX_PARENT_RESULT_BYTES + 1, 0);
    EXPECT_EQ(prepare(big), "limit:parent_result_budget");
    SegmentOptions small;
    small.limits = io::Limits({.text_bytes = std::int64_t{3}});
    EXPECT_EQ(prepare(small), "limit:segment_input_budget");
    SegmentOptions stop;
    stop.stop = [] { return true; };
    EXPECT_EQ(prepare(stop), "other:cancelled");
    int calls = 0;
    SegmentOptions late;
    late.stop = [&] { return ++calls > 2; };  // stops during the run
    EXPECT_EQ(prepare(late), "other:cancelled");
    FakeChild foreign;
    foreign.audio_sha_override = digest(bytes_of("other"));
    EXPECT_EQ(prepare({}, "phones", foreign), "format:segment_source_mismatch");
    EXPECT_TRUE(scratch.files().empty());
}

}  // namespace
