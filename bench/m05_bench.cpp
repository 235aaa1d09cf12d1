// Lip analysis timing on one video, stage by stage: the frame stream with
// the stand-in tracker, the frame stream without tracking (decode, RGB
// conversion, records, sink), the audio export, the offset suggestion and
// the tables, then the whole lip child as a job runs it (its runtime lock
// check included), with and without a 720p animation. Run by
// bench/m05_bench.sh, which makes the video and times ffmpeg on the same
// file.
//
//   build/bench/m05_bench input.mp4 scratch-folder
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "phonetic_core/lip/alignment.h"
#include "zav_worker/m05_alignment.h"
#include "zav_worker/m05_audio.h"
#include "zav_worker/m05_child.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_results.h"
#include "zav_worker/m05_video.h"

namespace fs = std::filesystem;

namespace {

// Finds nothing: the analysis without the cost of tracking.
class NoTracker : public zav_worker::FaceTracker {
public:
    std::optional<phonetic_core::lip::Landmarks> track(std::span<const std::uint8_t>, int, int) override {
        return std::nullopt;
    }
    std::vector<std::pair<int, int>> connections() const override { return {}; }
    std::string backend() const override { return "none"; }
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

nlohmann::ordered_json frames(const fs::path& input, const fs::path& out, zav_worker::FaceTracker& tracker) {
    fs::remove(out);
    std::ofstream o(out, std::ios::binary);
    zav_worker::JsonLinesSink sink(o, zav_worker::M05_CHILD_OUTPUT_BYTES);
    return zav_worker::analyze_video(input, sink, phonetic_core::lip::LipConfig(), tracker);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: m05_bench input scratch-folder\n");
        return 2;
    }
    const fs::path input = argv[1];
    const fs::path dir = argv[2];
    fs::create_directories(dir);

    NoTracker none;
    auto t0 = std::chrono::steady_clock::now();
    const auto bare = frames(input, dir / "bare.jsonl", none);
    const double bare_s = since(t0);
    std::printf("frames without tracking: %.2f s (decode+convert %.2f s), %lld frames\n", bare_s,
                bare["resource"]["decode_seconds"].get<double>(),
                static_cast<long long>(bare["timing"]["decoded_frames"].get<std::int64_t>()));

    zav_worker::SyntheticFaceTracker tracker;
    t0 = std::chrono::steady_clock::now();
    auto meta = frames(input, dir / "frames.jsonl", tracker);
    const double full_s = since(t0);
    const double decode = meta["resource"]["decode_seconds"].get<double>();
    const double track = meta["resource"]["inference_seconds"].get<double>();
    std::printf("frames with the stand-in tracker: %.2f s (decode+convert %.2f, track %.2f, measures+sink %.2f), "
                "%lld bytes\n",
                full_s, decode, track, full_s - decode - track,
                static_cast<long long>(meta["resource"]["output_bytes"].get<std::int64_t>()));

    fs::remove_all(dir / "results");
    fs::create_directories(dir / "results");
    fs::rename(dir / "frames.jsonl", dir / "results" / "frames.jsonl");
    t0 = std::chrono::steady_clock::now();
    const auto audio = zav_worker::extract_audio(input, dir / "results");
    std::printf("audio export: %.2f s\n", since(t0));
    meta["audio"] = audio.summary;
    t0 = std::chrono::steady_clock::now();
    meta["offset_suggestion"] = zav_worker::suggest_offset(dir / "results", meta);
    std::printf("offset suggestion: %.3f s (%s)\n", since(t0), meta["offset_suggestion"].dump().c_str());
    t0 = std::chrono::steady_clock::now();
    zav_worker::export_tables(dir / "results" / "frames.jsonl", dir / "results", meta);
    std::printf("tables, preview, lip JSON: %.2f s\n", since(t0));

    // The runtime lock check, then the whole child in an attempt folder of
    // its own, as the executor starts it (here in this process).
    t0 = std::chrono::steady_clock::now();
    zav_worker::verify_tracker_runtime(zav_worker::tracker_resource_folder());
    std::printf("runtime lock check: %.4f s\n", since(t0));
    for (const std::string animation : {"none", "mp4"}) {
        const fs::path attempt = dir / ("attempt-" + animation);
        fs::remove_all(attempt);
        fs::create_directories(attempt);
        fs::copy_file(input, attempt / ("input" + input.extension().string()));
        nlohmann::ordered_json request;
        request["input"] = "input" + input.extension().string();
        request["config"] = {{"filter_enabled", true}, {"cutoff_hz", 15.0}, {"animation", animation},
                             {"quality", "standard"}, {"offset", 0.0}};
        zav_worker::m05_child::atomic_write_json(attempt / "request.json", request);
        t0 = std::chrono::steady_clock::now();
        zav_worker::m05_child::m05_child_main({"zav_worker.m05_child", (attempt / "request.json").string()});
        std::ifstream in(attempt / "response.json");
        const auto response = nlohmann::ordered_json::parse(in);
        std::printf("whole child, animation %s: %.2f s (%s)\n", animation.c_str(), since(t0),
                    response.value("success", false) ? "succeeded" : response.dump().c_str());
        fs::remove_all(attempt);
    }

    // The estimator alone on 30 minutes: 16 kHz audio, 30 frames/s.
    const double minutes = 30.0;
    const double fs = 16000.0;
    std::vector<float> x(static_cast<std::size_t>(minutes * 60 * fs));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / fs;
        x[i] = static_cast<float>(zav_worker::test_face_opening(t - 0.1) * std::sin(2 * 3.14159265358979 * 200 * t));
    }
    std::vector<double> times, open;
    for (double t = 0; t < minutes * 60; t += 1.0 / 30) {
        times.push_back(t);
        open.push_back(zav_worker::test_face_opening(t));
    }
    t0 = std::chrono::steady_clock::now();
    const double offset = phonetic_core::lip::estimate_lip_audio_offset_seconds(x, fs, times, open);
    std::printf("offset estimate over %.0f min: %.3f s (offset %.3f s)\n", minutes, since(t0), offset);
    return 0;
}
