// Lip media next to the reference programs, in one run (by hand:
// build/bench/lip_media_bench [seconds of video, default 10]; the figures
// asked of it are for 60 s; `lip_media_bench --transcode SOURCE [--keep]`
// runs one recording transcode of SOURCE into a fresh folder that it removes
// again (or into `--into FOLDER`, which it leaves), for timing the whole
// process next to the ffmpeg command; `--playback SOURCE [--into FOLDER]`
// makes the playback derivative alone in the same way):
//   - the legacy pickle reader on 2,000,000 float32 elements next to
//     python3's pickle.load with numpy;
//   - the inspection of a 1080p30 H.264/AAC file (first video time, decoded
//     WAV, waveform) next to ffmpeg exporting the same audio as 16-bit PCM;
//   - the playback derivative and the recording transcode of that file next
//     to the ffmpeg command line with the same encoder settings; the
//     transcode both as a plain call and as a recording save calls it (the
//     source container may be kept, so every frame time is checked);
//   - the lip animation of the same length at 720p (real-time factor).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_worker/io/legacy_pickle.h"
#include "zav_worker/io/lip.h"
#include "zav_worker/m05_animation.h"
#include "zav_worker/m05_media_child.h"
#include "zav_worker/m05_media_export.h"
#include "zav_worker/m05_playback.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double timed_shell(const std::string& command) {
    const auto t0 = Clock::now();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(t0);
}

// Lines the process writes to its standard error while `work` runs (the
// encoders' logs among them), which are kept out of the terminal meanwhile.
template <typename Work>
int stderr_lines(const fs::path& file, Work&& work) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--transcode") {
        // --into FOLDER: the outputs go into FOLDER (made fresh, left there).
        fs::path out = fs::temp_directory_path() / ("zav-lip-transcode-" + std::to_string(::getpid()));
        bool keep = false, leave = false;
        for (int k = 3; k < argc; ++k) {
            const std::string arg = argv[k];
            if (arg == "--keep") keep = true;
            else if (arg == "--into" && k + 1 < argc) out = argv[++k], leave = true;
        }
        fs::create_directories(out);
        zav_worker::recording_bundle(argv[2], out, {.preserve_problematic_video = keep});
        if (!leave) fs::remove_all(out);
        return 0;
    }
    if (argc > 2 && std::string(argv[1]) == "--playback") {
        // The playback derivative of SOURCE alone, into a fresh folder that
        // is removed again (or into `--into FOLDER`, which is left).
        fs::path out = fs::temp_directory_path() / ("zav-lip-playback-" + std::to_string(::getpid()));
        const bool leave = argc > 4 && std::string(argv[3]) == "--into";
        if (leave) out = argv[4];
        fs::create_directories(out);
        zav_worker::playback_bundle(argv[2], out);
        if (!leave) fs::remove_all(out);
        return 0;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const fs::path dir = fs::temp_directory_path() / ("zav-lip-media-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    // Pickle reading.
    const fs::path pickle = dir / "record.pkl";
    timed_shell("/usr/bin/python3 -c \"import pickle, numpy as np; pickle.dump({'relative_times': "
                "np.arange(2000000, dtype=np.float32)}, open('" + pickle.string() + "', 'wb'), protocol=4)\"");
    const std::string bytes = read_all(pickle);
    double read_only = 1e9, with_vector = 1e9;
    for (int k = 0; k < 5; ++k) {
        auto t0 = Clock::now();
        const auto tree = zav_worker::io::read_numeric_pickle(zav_worker::io::as_bytes(bytes));
        read_only = std::min(read_only, seconds_since(t0));
        t0 = Clock::now();
        const auto tree2 = zav_worker::io::read_numeric_pickle(zav_worker::io::as_bytes(bytes));
        const auto values = std::get<zav_worker::io::Array>(
                                std::get<zav_worker::io::LegacyMap>(tree2.value).find("relative_times")->value)
                                .vector();
        with_vector = std::min(with_vector, seconds_since(t0));
        if (values.size() != 2'000'000) return 1;
    }
    // python3: pickle.loads alone (numpy keeps the buffer), and with the
    // values as Python numbers (tolist), the counterpart of vector().
    const std::string python = "/usr/bin/python3 -c \"import pickle, time, numpy\n"
                               "b = open('" + pickle.string() + "', 'rb').read()\n"
                               "def best(f):\n    r = []\n    for _ in range(5):\n        t = time.perf_counter(); f(); "
                               "r.append(time.perf_counter() - t)\n    return min(r)\n"
                               "print(best(lambda: pickle.loads(b)), best(lambda: pickle.loads(b)['relative_times'].tolist()))\"";
    FILE* pipe = ::popen(python.c_str(), "r");
    double loads = 0, tolist = 0;
    if (!pipe || std::fscanf(pipe, "%lf %lf", &loads, &tolist) != 2) return 1;
    ::pclose(pipe);
    std::printf("pickle 2,000,000 float32: read %.4f s, read+vector %.4f s; python3 pickle.loads %.4f s, "
                "loads+tolist %.4f s\n",
                read_only, with_vector, loads, tolist);

    // Media.
    const fs::path source = dir / "source.mp4";
    timed_shell("ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=sample_rate=48000 -t " +
                std::to_string(seconds) + " -c:v libx264 -preset veryfast -c:a aac '" + source.string() + "'");
    double inspect = 1e9, inspect_cli = 1e9;
    for (int round = 0; round < 3; ++round) {
        const fs::path scratch = dir / ("inspect" + std::to_string(round));
        fs::create_directories(scratch);
        const auto t = Clock::now();
        zav_worker::m05_media_child::inspect_recording(source, scratch);
        inspect = std::min(inspect, seconds_since(t));
        inspect_cli = std::min(inspect_cli, timed_shell("ffmpeg -v error -y -i '" + source.string() +
                                                        "' -vn -c:a pcm_s16le '" + (scratch / "cli.wav").string() + "'"));
    }
    std::printf("inspect %d s 1080p30: ours %.3f s (first video time, WAV and timeline, waveform); ffmpeg PCM export "
                "%.3f s; ratio %.2f (best of 3)\n",
                seconds, inspect, inspect_cli, inspect / inspect_cli);

    fs::create_directories(dir / "playback");
    auto t0 = Clock::now();
    const int playback_log = stderr_lines(dir / "stderr.txt", [&] { zav_worker::playback_bundle(source, dir / "playback"); });
    const double playback = seconds_since(t0);
    // One encoder thread, as ours: the command line's default ("auto")
    // runs libvpx's VP8 threads, which wait for each other by spinning and
    // on a loaded machine take fifteen times longer than one thread.
    const double playback_cli = timed_shell(
        "ffmpeg -v error -i '" + source.string() + "' -c:v libvpx -b:v 2M -deadline realtime -cpu-used 8 "
        "-lag-in-frames 0 -threads 1 -c:a libopus -b:a 128k -ar 48000 '" + (dir / "cli.webm").string() + "'");
    std::printf("playback derivative %d s 1080p30: ours %.2f s (encode, audio export and read-back check; %d lines "
                "on stderr); ffmpeg %.2f s; ratio %.2f\n",
                seconds, playback, playback_log, playback_cli, playback / playback_cli);
    fs::create_directories(dir / "transcode");
    t0 = Clock::now();
    const int transcode_log = stderr_lines(dir / "stderr.txt", [&] { zav_worker::recording_bundle(source, dir / "transcode"); });
    const double transcode = seconds_since(t0);
    const double transcode_cli = timed_shell(
        "ffmpeg -v error -i '" + source.string() + "' -c:v libx264 -crf 18 -preset veryfast -bf 0 -c:a aac -b:a 192k "
        "-movflags +faststart '" + (dir / "cli.mp4").string() + "'");
    std::printf("recording transcode %d s 1080p30: ours %.2f s (with WAV, signal and read-back; %d lines on stderr); "
                "ffmpeg %.2f s; ratio %.2f\n",
                seconds, transcode, transcode_log, transcode_cli, transcode / transcode_cli);
    fs::create_directories(dir / "transcode-kept");
    t0 = Clock::now();
    zav_worker::recording_bundle(source, dir / "transcode-kept", {.preserve_problematic_video = true});
    const double kept = seconds_since(t0);
    std::printf("recording transcode as a save (container may be kept) %d s 1080p30: ours %.2f s; ratio to ffmpeg "
                "%.2f\n",
                seconds, kept, kept / transcode_cli);

    // Animation at 720p from rows of a circle of landmarks.
    {
        std::ofstream rows(dir / "frames.jsonl");
        for (int i = 0; i < seconds * 30; ++i) {
            nlohmann::ordered_json row;
            row["time_s"] = i / 30.0;
            row["detected"] = true;
            auto& points = row["points"] = nlohmann::ordered_json::array();
            for (int k = 0; k < 478; ++k) {
                const double a = 6.283185307179586 * k / 478;
                points.push_back({960 + 300 * std::cos(a), 540 + (200 + i % 30) * std::sin(a)});
            }
            rows << row.dump() << "\n";
        }
    }
    nlohmann::ordered_json meta;
    meta["coordinates"]["resolutions"] = {{1920, 1080}};
    meta["timing"] = {{"anchor_s", 0.0}, {"last_video_pts_s", (seconds * 30 - 1) / 30.0}};
    t0 = Clock::now();
    zav_worker::export_animation(dir / "frames.jsonl", dir / "animation.mp4", meta, {});
    const double animation = seconds_since(t0);
    std::printf("animation %d s at 720p: %.2f s, %.1fx real time\n", seconds, animation, seconds / animation);
    fs::remove_all(dir);
    return 0;
}
