// EGG analyses end to end on the desktop's store: the real worker claims
// each job, copies the recording into the job's scratch, runs the real EGG
// child under the bounded runner and publishes exactly the files of the
// configuration; a bad recording or a bundle with a file too many ends in
// its public code and publishes nothing.
#include <sys/stat.h>

#include <cmath>
#include <sstream>

#include "acoustic_jobs/job_fixture.h"
#include "support/egg_stereo.h"
#include "support/wav_layouts.h"
#include "zav_contracts/egg_models.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/egg_executor.h"
#include "zav_worker/egg_jobs.h"
#include "zav_worker/figures/png.h"
#include "zav_worker/segmentation.h"

namespace acoustic_jobs_test {
namespace {

std::vector<std::string> names_of(const Json& view) {
    std::vector<std::string> names;
    for (const Json& file : view["result_manifest"]["files"]) names.push_back(file["name"].get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const Bytes& bytes) {
    std::vector<std::string> out;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class EggJobs : public AcousticJobs {
protected:
    std::string submit_egg(const Json& audio, const std::string& key, const Json& config = Json::object()) {
        const Json body{{"project_id", zav_worker::LOCAL_PROJECT},
                        {"idempotency_key", key},
                        {"audio", Json{{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}}},
                        {"config", config}};
        return zav_worker::egg_jobs::submit(*store_, std::string(zav_worker::LOCAL_OWNER), body)["id"].get<std::string>();
    }
    Json metadata(const Json& view) {
        const Bytes bytes = result_file(view, "egg.zav.json");
        return Json::parse(std::string(bytes.begin(), bytes.end()));
    }
};

TEST_F(EggJobs, AStereoRecordingIsAnalysedAndItsFiveFilesPublished) {
    start_worker();
    const egg_stereo::Recording recording = egg_stereo::recording(3.0, 44100, 120.0, 0.02);
    const Json audio = import(egg_stereo::wav(recording), "take 1.wav", "audio");
    const Json view = wait(submit_egg(audio, "egg-single"));
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    EXPECT_EQ(view["result_manifest"]["kind"], "managed_egg_files");
    EXPECT_EQ(view["result_manifest"]["format_revision"], "m03/2");
    EXPECT_EQ(names_of(view), (std::vector<std::string>{"egg.zav.json", "egg_CQ_SQ.png", "egg_DATA.csv",
                                                        "egg_SPEC_F0.png", "egg_WAVEFORMS.png"}));

    const Json meta = metadata(view);
    EXPECT_EQ(meta["schema_version"], "m03/1");
    EXPECT_EQ(meta["method_version"], "egg-legacy/1");
    EXPECT_EQ(meta["sample_rate_hz"], 44100);
    EXPECT_EQ(meta["sample_count"], 132300);
    EXPECT_EQ(meta["input_sha256"], audio["sha256"]);
    EXPECT_EQ(meta["channel_roles"], Json::array({"egg", "audio"}));
    EXPECT_EQ(meta["selection"]["end_sample"], 132300);
    EXPECT_EQ(meta["export_names"]["egg_DATA.csv"], "take 1_0_00s_3_00s_DATA.csv");
    EXPECT_EQ(meta["f0_analysis"]["revision"], "legacy/1");
    EXPECT_EQ(meta["source_ids"], Json::array({"PENDING-EGG", "SRC-PRAAT"}));
    EXPECT_TRUE(meta["runtime"].is_object());

    for (const char* name : {"egg_CQ_SQ.png", "egg_SPEC_F0.png", "egg_WAVEFORMS.png"}) {
        const auto pixels = zav_worker::figures::decode_png(result_file(view, name));
        EXPECT_EQ(pixels.width, 1500) << name;
        EXPECT_EQ(pixels.height, 900) << name;
    }

    // Every cycle of the table starts at a true closing instant, within a
    // sample, and the table holds nearly every closing of the recording.
    const std::vector<std::string> lines = lines_of(result_file(view, "egg_DATA.csv"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Time (s),CQ,SQ,F0_Praat (Hz),F0_GCI (Hz)");
    std::size_t cycles = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> cells;
        std::istringstream row(lines[i]);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        ASSERT_EQ(cells.size(), 5u) << lines[i];
        if (cells[1] == "NaN") continue;
        const double t = std::stod(cells[0]) * 44100.0;
        double nearest = 1e9;
        for (double c : recording.closings) nearest = std::min(nearest, std::abs(c - t));
        EXPECT_LE(nearest, 1.0) << lines[i];
        ++cycles;
    }
    EXPECT_GE(cycles + 4, recording.closings.size());
}

TEST_F(EggJobs, ABatchWithImagesDrawsTheWiderFigures) {
    start_worker();
    const Json audio = import(egg_stereo::wav(egg_stereo::recording(2.0, 16000)), "batch.wav", "audio");
    const Json view = wait(submit_egg(audio, "egg-batch", Json{{"mode", "batch"}, {"generate_images", true}}));
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    EXPECT_EQ(lines_of(result_file(view, "egg_DATA.csv"))[0], "Time (s),CQ,SQ,F0_GCI (Hz),F0_Praat (Hz)");
    EXPECT_EQ(metadata(view)["export_names"]["egg_DATA.csv"], "batch_DATA.csv");
    for (const char* name : {"egg_CQ_SQ.png", "egg_SPEC_F0.png", "egg_WAVEFORMS.png"}) {
        const auto pixels = zav_worker::figures::decode_png(result_file(view, name));
        EXPECT_EQ(pixels.width, 1200) << name;
        EXPECT_EQ(pixels.height, 600) << name;
    }
}

TEST_F(EggJobs, ARecordingTheChildRefusesEndsWithItsCode) {
    const egg_stereo::Recording r8k = egg_stereo::recording(0.5, 8000);
    egg_stereo::Recording r4k = r8k;
    r4k.rate = 4000;
    const Json mono = import(egg_stereo::wav(r8k, 1), "mono.wav", "audio");
    const Json slow = import(egg_stereo::wav(r4k), "slow.wav", "audio");
    const std::string mono_id = submit_egg(mono, "egg-mono-1");
    const std::string slow_id = submit_egg(slow, "egg-four-khz");
    start_worker();
    for (const auto& [id, code] : {std::pair{mono_id, "egg_stereo_required"}, std::pair{slow_id, "egg_sample_rate"}}) {
        const Json view = wait(id);
        EXPECT_EQ(view["state"], "failed") << code;
        EXPECT_EQ(view["error_code"], code);
        EXPECT_TRUE(view["result_manifest"].is_null());
    }
}

// An inverse region through the worker: the two FLOAT64 WAVs of the region
// and the metadata are published; a region with two closings publishes
// nothing and fails with the filter's code.
TEST_F(EggJobs, AnInverseRegionPublishesItsTwoFloatWavs) {
    start_worker();
    const Json audio = import(egg_stereo::wav(egg_stereo::flow_vowel(1.0, 16000).recording), "vowel.wav", "audio");
    const Json view = wait(submit_egg(audio, "egg-inverse", Json{{"mode", "inverse"}, {"roi_start", 0.25}, {"roi_end", 0.75}}));
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    EXPECT_EQ(names_of(view), (std::vector<std::string>{"egg.zav.json", "egg_IF.wav", "egg_ORIG.wav"}));
    const Json meta = metadata(view);
    EXPECT_EQ(meta["inverse"]["lp_order"], 22);
    EXPECT_EQ(meta["inverse"]["sample_count"], 8000);
    for (const char* name : {"egg_ORIG.wav", "egg_IF.wav"}) {
        const Bytes wav = result_file(view, name);
        ASSERT_EQ(wav.size(), zav_worker::io::WAV_FLOAT_HEADER_BYTES + 8000u * 8u) << name;
        EXPECT_EQ(wav[20] | wav[21] << 8, zav_worker::io::WAVE_FORMAT_IEEE_FLOAT) << name;
        EXPECT_EQ(wav[34] | wav[35] << 8, 64) << name;
    }
    const Json failed =
        wait(submit_egg(audio, "egg-inverse-two", Json{{"mode", "inverse"}, {"roi_start", 0.005}, {"roi_end", 0.025}}));
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error_code"], "egg_inverse_unavailable");
    EXPECT_TRUE(failed["result_manifest"].is_null());
}

// A preview job through the worker: admitted, run and published with the
// preview's three files, its display payload in the metadata.
TEST_F(EggJobs, APreviewJobPublishesItsThreeFiles) {
    start_worker();
    const Json audio = import(egg_stereo::wav(egg_stereo::recording(1.0, 16000, 120.0, 0.0)), "take.wav", "audio");
    const Json view = wait(submit_egg(audio, "egg-preview", Json{{"mode", "preview"}, {"roi_start", 0.25}, {"roi_end", 0.75}}));
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    EXPECT_EQ(names_of(view), (std::vector<std::string>{"egg.zav.json", "egg_AUDIO.wav", "egg_PSD.png"}));
    const Json meta = metadata(view);
    EXPECT_EQ(meta["preview"]["schema_version"], "egg-preview/1");
    EXPECT_FALSE(meta["preview"]["cq"]["values"].empty());
}

// Hostile recordings through the bounded child, whose address space is
// smaller than 4 GiB: sizes that lie are refused from the headers, before
// anything of their size is allocated, and a NaN sample is refused too.
// A source whose bytes change after admission is not analysed at all.
TEST_F(EggJobs, LyingSizesANaNAndAReplacedSourceAreRefused) {
    using namespace wav_layouts;
    std::vector<double> values;
    for (int i = 0; i < 16000; ++i) values.insert(values.end(), {std::sin(0.05 * i) * 1e6, std::cos(0.01 * i) * 1e6});
    const WavLayout s24{.rate = 16000, .bits = 24};
    const ByteVec good = samples(s24, values);
    ByteVec past_end = wav(s24, good);
    past_end[40] = 0xFF, past_end[41] = 0xFF, past_end[42] = 0xFF, past_end[43] = 0x7F;  // "data" length
    ByteVec wraps = wav({.rate = 16000, .bits = 24, .odd_chunk_first = true}, good);
    wraps[16] = 0xF0, wraps[17] = 0xFF, wraps[18] = 0xFF, wraps[19] = 0xFF;  // the "LIST" length
    const WavLayout f32{.format = 3, .rate = 16000, .bits = 32};
    std::vector<double> floats(values.size(), 0.25);
    floats[1001] = std::nan("");
    struct Case {
        const char* what;
        ByteVec bytes;
    };
    const std::vector<Case> cases{
        {"ds64 of 4 GiB", wav({.kind = "RF64", .rate = 16000, .bits = 24, .ds64 = true, .ds64_size = 1ull << 32,
                               .data_length = 0xFFFFFFFFu},
                              good)},
        {"data past the end", past_end},
        {"chunk length that wraps", wraps},
        {"3-byte frames of two channels", wav({.rate = 16000, .bits = 24, .block = 3}, good)},
        {"NaN sample", wav(f32, samples(f32, floats))},
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ids.push_back(submit_egg(import(cases[i].bytes, "hostile.wav", "audio"), "egg-hostile-" + std::to_string(i)));
    }
    // Admitted, then overwritten in the file store before the worker runs.
    const Json replaced = import(egg_stereo::wav(egg_stereo::recording(0.5, 16000)), "replaced.wav", "audio");
    const std::string replaced_id = submit_egg(replaced, "egg-replaced");
    const fs::path stored = paths_.local_files_root / (replaced["asset_id"].get<std::string>() + ".bin");
    Bytes other = egg_stereo::wav(egg_stereo::recording(0.5, 16000, 150.0));
    std::ofstream(stored, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));

    start_worker();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json view = wait(ids[i]);
        EXPECT_EQ(view["state"], "failed") << cases[i].what;
        EXPECT_EQ(view["error_code"], "invalid_audio") << cases[i].what;
    }
    const Json view = wait(replaced_id);
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["error_code"], "input_unavailable");
    EXPECT_TRUE(view["result_manifest"].is_null());
}

// A recording past 120 s is long: the child reads it from the job's copy
// block by block and stamps the bounded method; a cancel while it runs ends
// the job with nothing published and no temporary file left.
TEST_F(EggJobs, ALongRecordingTakesTheBoundedRoadAndACancelLeavesNothing) {
    start_worker();
    const Json audio = import(egg_stereo::wav(egg_stereo::recording(125.0, 8000)), "long.wav", "audio");
    const Json view = wait(submit_egg(audio, "egg-long-batch", Json{{"mode", "batch"}}));
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    const Json meta = metadata(view);
    EXPECT_EQ(meta["method_version"], "egg-bounded/2");
    EXPECT_EQ(meta["bounded"]["revision"], "egg-bounded/2");
    EXPECT_EQ(meta["sample_count"], 1'000'000);
    const std::vector<std::string> lines = lines_of(result_file(view, "egg_DATA.csv"));
    EXPECT_NEAR(static_cast<double>(lines.size()), 125.0 * 120.0, 125.0 * 120.0 * 0.03);

    const std::string id = submit_egg(audio, "egg-long-single", Json{{"mode", "single"}});
    const Json running = test_support::wait_for_job(
        *store_, id, [](const Json& v) { return v["progress"].get<double>() >= 0.1 || test_support::terminal(v); },
        JOB_SECONDS);
    ASSERT_EQ(running["state"], "running");
    ASSERT_TRUE(child_appears()) << "no child is running";
    store_->cancel(std::string(zav_worker::LOCAL_OWNER), id);
    const Json cancelled = wait(id, 30);
    EXPECT_EQ(cancelled["state"], "cancelled");
    EXPECT_TRUE(cancelled["result_manifest"].is_null());
    EXPECT_TRUE(processes_mentioning(profile_path().string()).empty());
    // What is left in the file store: the input and the first job's results.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(paths_.local_files_root)) files += entry.path().extension() == ".bin";
    EXPECT_EQ(files, 1u + view["result_manifest"]["files"].size());
}

// A stand-in interpreter answering with a well-formed bundle: of the right
// source with one file more than the configuration publishes ("extra"), or
// with exactly the right files of another recording ("foreign"); "right"
// answers the right files of the right source, which the worker publishes.
constexpr const char* EXTRA_FILE_CHILD = R"SH(#!/bin/sh
exec python3 "$(dirname "$0")/extra.py" "$@"
)SH";
constexpr const char* EXTRA_FILE_BUNDLE = R"PY(import hashlib, json, struct, sys
with open(sys.argv[-1], "rb") as f:
    header = json.loads(f.readline())
import os
mode = open(os.path.join(os.path.dirname(sys.argv[0]), "mode")).read().strip()
names = ["egg.zav.json", "egg_DATA.csv", "egg_CQ_SQ.png", "egg_SPEC_F0.png", "egg_WAVEFORMS.png"]
if mode == "extra":
    names.append("egg_EXTRA.csv")
source = "0" * 64 if mode == "foreign" else header["sha256"]
payloads = [(name.encode(), name, name.rsplit(".", 1)[1]) for name in names]
manifest = {"kind": "prepared_egg", "audio_sha256": source,
            "files": [{"name": n, "format": f, "size_bytes": len(b), "sha256": hashlib.sha256(b).hexdigest()}
                      for b, n, f in payloads]}
text = json.dumps(manifest, separators=(",", ":")).encode()
out = sys.stdout.buffer
out.write(struct.pack("<Q", len(text)) + text)
for b, _, _ in payloads:
    out.write(b)
)PY";

TEST_F(EggJobs, ABundleWithAFileTooManyOrOfAnotherRecordingPublishesNothing) {
    const fs::path fake = dir_.path() / "fake-child";
    std::ofstream(fake) << EXTRA_FILE_CHILD;
    std::ofstream(dir_.path() / "extra.py") << EXTRA_FILE_BUNDLE;
    ::chmod(fake.c_str(), 0700);
    write_profile(fake);
    start_worker();
    const Json audio = import(egg_stereo::wav(egg_stereo::recording(0.5, 16000)), "extra.wav", "audio");
    for (const char* mode : {"extra", "foreign"}) {
        std::ofstream(dir_.path() / "mode") << mode;
        const Json view = wait(submit_egg(audio, std::string("egg-fake-") + mode));
        EXPECT_EQ(view["state"], "failed") << mode;
        EXPECT_EQ(view["error_code"], "execution_failed") << mode;
        EXPECT_TRUE(view["result_manifest"].is_null()) << mode;
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(paths_.local_files_root)) files += entry.path().extension() == ".bin";
    EXPECT_EQ(files, 1u) << "only the input is left";
    std::ofstream(dir_.path() / "mode") << "right";
    EXPECT_EQ(wait(submit_egg(audio, "egg-fake-right"))["state"], "succeeded");
}

// The child's output channel carries the bundle and nothing else: the
// bounded runner hands back exactly a bundle (nothing trailing) or exactly
// the error record, whatever the child writes to its diagnostics.
TEST_F(EggJobs, TheChildsOutputChannelHoldsExactlyTheBundle) {
    const auto request = [&](const Bytes& wav, const std::string& name) {
        const fs::path path = dir_.path() / name;
        std::string header = Json{{"config", Json::object()}, {"sha256", zav_worker::digest(wav)},
                                  {"input_name", "take.wav"}}.dump() + "\n";
        std::ofstream out(path, std::ios::binary);
        out << header;
        out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        return path;
    };
    const egg_stereo::Recording r = egg_stereo::recording(0.5, 16000);
    const zav_worker::io::Limits limits = zav_worker::egg_executor::child_limits(true);
    const auto run = [&](const fs::path& path) {
        return zav_worker::collect_scientific({.entry = zav_worker::egg_child::ENTRY,
                                               .request = path,
                                               .cwd = dir_.path(),
                                               .limits = limits,
                                               .stop = [] { return false; }});
    };
    const Bytes good = run(request(egg_stereo::wav(r), "good.json"));
    const zav_worker::SegmentBundle bundle = zav_worker::unpack_bundle(good, limits.output_bytes());
    EXPECT_EQ(bundle.manifest()["kind"], "prepared_egg");
    EXPECT_EQ(bundle.manifest()["files"][0]["name"], "egg.zav.json");
    EXPECT_EQ(bundle.manifest()["files"].size(), 5u);

    const Bytes refused = run(request(egg_stereo::wav(r, 1), "mono.json"));
    EXPECT_EQ(refused, zav_worker::error_record("egg_stereo_required"));
}

}  // namespace
}  // namespace acoustic_jobs_test
