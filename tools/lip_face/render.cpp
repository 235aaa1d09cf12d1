// Renders the program's parametric test speaker for lip analysis tests and
// the runtime validation: video frames as raw RGB24 on standard output (for
// `ffmpeg -f rawvideo -pix_fmt rgb24`), and optionally a mono 16-bit WAV
// whose loudness follows the drawn mouth opening `--delay` seconds later.
//
//   zav_lip_face_render --width 640 --height 480 --fps 30 --seconds 2 \
//       --wav audio.wav --rate 48000 --audio-start 0.5 --delay 0.1 | ffmpeg -f rawvideo ...
//   zav_lip_face_render --pose 0.3 --width 640 --height 480    # one pose as JSON, no frames
//   zav_lip_face_render --write-resources build/resources/m05   # the tracker's lock and mesh
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "zav_worker/m05_face.h"
#include "zav_worker/m05_runtime.h"

namespace {

void put_le(std::ofstream& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool write_wav(const std::string& path, int rate, double start, double seconds, double delay) {
    const auto n = static_cast<std::uint32_t>(std::lround(seconds * rate));
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    put_le(out, 36 + n * 2, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(rate), 4);
    put_le(out, static_cast<std::uint32_t>(rate) * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out.write("data", 4);
    put_le(out, n * 2, 4);
    for (std::uint32_t i = 0; i < n; ++i) {
        const double t = start + static_cast<double>(i) / rate;  // on the video's clock
        const double amp = 0.02 + 0.6 * zav_worker::test_face_opening(t - delay);
        // 200 Hz: the 10 ms envelope window spans whole periods, so the envelope has no ripple.
        const double v = amp * std::sin(2.0 * std::numbers::pi * 200.0 * t);
        put_le(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(std::lround(v * 32767.0))) & 0xFFFF, 2);
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    int width = 640, height = 480, rate = 48000;
    double fps = 30.0, seconds = 2.0, audio_start = 0.0, delay = 0.1, pose_at = -1.0;
    std::string wav;
    if (argc == 3 && std::string(argv[1]) == "--write-resources") {
        zav_worker::write_tracker_resources(argv[2], zav_worker::SyntheticFaceTracker());
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--width") width = std::atoi(v);
        else if (k == "--height") height = std::atoi(v);
        else if (k == "--fps") fps = std::atof(v);
        else if (k == "--seconds") seconds = std::atof(v);
        else if (k == "--wav") wav = v;
        else if (k == "--rate") rate = std::atoi(v);
        else if (k == "--audio-start") audio_start = std::atof(v);
        else if (k == "--delay") delay = std::atof(v);
        else if (k == "--pose") pose_at = std::atof(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (pose_at >= 0.0) {
        const auto p = zav_worker::test_face_pose(pose_at, width, height);
        std::printf("{\"outer_w\":%d,\"outer_h\":%d,\"inner_w\":%d,\"inner_h\":%d}\n", p.outer_w, p.outer_h, p.inner_w,
                    p.inner_h);
        return 0;
    }
    if (!wav.empty() && !write_wav(wav, rate, audio_start, seconds - audio_start, delay)) return 1;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    const auto frames = static_cast<long>(std::lround(seconds * fps));
    for (long f = 0; f < frames; ++f) {
        zav_worker::draw_test_face(rgb, width, height, zav_worker::test_face_pose(f / fps, width, height));
        if (std::fwrite(rgb.data(), 1, rgb.size(), stdout) != rgb.size()) return 1;
    }
    return 0;
}
