// Recording figures, by hand: build/bench/recording_bench [capture seconds]
//   1. capture at 96 kHz x 8 channels from the synthetic device paced in
//      real time: dropped blocks (any failure) and the writer's lag;
//   2. denoise of 60 s of 48 kHz stereo (block-wise, both channels) next to
//      sox's noisered on the same file;
//   3. the 640-column Praat-style display of a 10-minute 48 kHz take, fed
//      from memory in chunk-sized blocks, next to praat's To Spectrogram on
//      the same take;
//   4. the server's recording child in-process: the denoise of (2) from WAV
//      bytes to checked WAV bytes, and a PCM_16 export of the same minute
//      next to sox converting the file;
//   5. the server's display preview of an 8-minute 16-bit take (decode and
//      640 columns; the decoded-sample budget of 100,000,000 bytes of
//      32-bit floats allows at most about 8.7 minutes at 48 kHz);
//   6. the desktop take preview (the recording service's "preview") of a
//      10-minute 48 kHz stereo take at about 900 bins: the whole take, a
//      1-minute window, and the 1-minute window with its display spectrum,
//      each computed afresh (no cache hit).
// RECORDING_BENCH_TAKE_PREVIEW_ONLY=1 runs section 6 alone.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "phonetic_core/recording/praat_display.h"
#include "zav_desktop/recording/capture.h"
#include "zav_desktop/recording/devices.h"
#include "zav_desktop/recording/service.h"
#include "zav_desktop/recording/synthetic_backend.h"
#include "zav_worker/recording_child.h"
#include "zav_worker/recording_preview.h"

namespace {

using namespace zav_desktop::recording;
namespace pr = phonetic_core::recording;
using Clock = std::chrono::steady_clock;

// Keeps a reply from being optimised away.
void benchmark_keep(const Json& reply) {
    // The volatile static makes each read and write an effect the compiler must perform, so the
    // reply behind size() has to be computed. The value that adds up here is never read for
    // anything else.
    static volatile std::size_t sink = 0;
    sink = sink + reply.size();
}

// steady_clock never steps backwards, so a change of the system time during a run cannot distort a
// figure.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs a command through the shell and returns its wall time, process start included. A non-zero
// status is only reported on stderr and the elapsed time is still returned, so a figure for an
// outside tool counts only when no "failed" line came with it.
double run(const std::string& command) {
    const auto t = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(t);
}

// Writes interleaved samples after a 44-byte header. The numbers go out as they lie in memory,
// which matches WAV only on a little-endian host, and the byte count is held in 32 bits. The
// largest take written here, 10 minutes of stereo at 48 kHz, has 28,800,000 x 2 x 4 = 230,400,000
// bytes of samples.
void write_wav_float(const std::string& path, const std::vector<float>& x, int channels, int rate) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(x.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the samples.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    // Format tag 3 is IEEE float; it must agree with the 32 bits per sample given below.
    u16(3);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    // Bytes per second, then bytes per frame: 48 kHz stereo gives 384,000 and 8.
    u32(static_cast<std::uint32_t>(rate * channels * 4));
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(x.data()), bytes);
}

// The same header layout as write_wav_float, with format tag 1 for integer PCM and 2 bytes per
// sample in every derived size.
void write_wav_pcm16(const std::string& path, const std::vector<float>& x, int channels, int rate) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(x.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (const float v : x) {
        // Clamping comes first because a value beyond full scale would not fit 16 bits after
        // scaling. 1.0 becomes 32767, -1.0 becomes -32767 and 0.5 rounds from 16383.5 to 16384.
        const auto q = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        out.write(reinterpret_cast<const char*>(&q), 2);
    }
}

// Reads through the stream buffer, which skips no whitespace, so every byte arrives unchanged. A
// file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> speechlike(std::size_t frames, int channels, int rate, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // At 0.5 s the remainder is 0.5, so only noise remains; at 0.7 s it is about 0.1 and the
        // tone is on again. Section 2 takes its noise sample from such a gap, so changing these
        // times means moving that stretch too.
        const double voiced = std::fmod(t, 0.6) < 0.35 ? 1.0 : 0.0;
        for (int c = 0; c < channels; ++c)
            x[i * channels + c] = noise(rng) + static_cast<float>(voiced * 0.3 * std::sin(2 * M_PI * (140.0 + 30 * c) * t) *
                                                                   (1 + 0.5 * std::sin(2 * M_PI * 700 * t)));
    }
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets each result appear as its section ends, even when stdout goes to a pipe
    // or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // atof turns text that is not a number into 0, in which case the capture loop below runs no
    // pass at all.
    const double capture_seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zav-recording-bench-XXXXXX";
    const fs::path base = mkdtemp(pattern);
    // Only the presence of the variable counts; setting it to 0 also selects section 6 alone.
    const bool take_preview_only = std::getenv("RECORDING_BENCH_TAKE_PREVIEW_ONLY") != nullptr;
    if (!take_preview_only) {

    {  // 1. capture
        SyntheticBackend backend({.pacing = SyntheticKnobs::Pacing::real_time,
                                  .devices = {{"bench 8-channel input", 0, 8, 0, 96000.0}}});
        Project project(base / "capture", true);
        const Json config = validate_config(
            {{"device", devices(backend)[0].id}, {"sample_rate", 96000}, {"channels", 8},
             {"roles", std::vector<std::string>(8, "microphone")}},
            backend);
        // The capture is given a pointer to the backend, which is declared earlier and therefore
        // destroyed later.
        Capture capture(project.root(), config, nullptr, false, &backend);
        const auto t = Clock::now();
        capture.start();
        std::size_t most_queued = 0;
        std::int64_t worst_lag = 0;
        // Both maxima are sampled about every 50 ms, or 4,800 frames at 96 kHz, so a shorter peak
        // between two looks can go unseen. The loop also ends early if the capture reports that it
        // is done.
        while (seconds_since(t) < capture_seconds && !capture.done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const Json view = capture.preview(false, 0, std::nullopt);
            most_queued = std::max(most_queued, view["queue_blocks"].get<std::size_t>());
            worst_lag = std::max(worst_lag, capture.received() - capture.written());
        }
        const Json s = capture.stop();
        // At 96 frames per millisecond, dividing frames by 96 gives milliseconds. A queued block
        // is counted as 1024 frames, so 3 blocks print as 32 ms.
        std::printf("capture 96 kHz x 8, %.0f s real time: frames %lld, error \"%s\", most queued %zu blocks "
                    "(%.1f ms), largest received-minus-stored %lld frames (%.0f ms, bounded by one chunk)\n",
                    capture_seconds, static_cast<long long>(s["frames"].get<std::int64_t>()),
                    s["error"].get<std::string>().c_str(), most_queued, most_queued * 1024 / 96.0,
                    static_cast<long long>(worst_lag), worst_lag / 96.0);
    }

    {  // 2. denoise
        const int rate = 48000;
        const std::size_t n = 60 * rate;
        const auto x = speechlike(n, 2, rate, 3);
        const AudioBlock block = pr::audio(n, 2, x);
        // The noise sample: a stretch between voiced parts (0.35 to 0.6 s).
        std::vector<float> quiet;
        // Takes the first channel only, frames 17,280 up to 28,320, which stays 10 ms clear of the
        // tone on either side.
        for (std::size_t i = static_cast<std::size_t>(0.36 * rate); i < static_cast<std::size_t>(0.59 * rate); ++i)
            quiet.push_back(x[2 * i]);
        // The clock starts once the test sound exists, and covers the noise profile as well as the
        // denoising, since the sox figure includes its own profile pass.
        const auto t = Clock::now();
        const auto profile = pr::noise_profile(quiet).first;
        std::vector<float> out(x.size());
        // The three callbacks fetch a frame range, denoise it and store the result. The last one
        // is told a frame position, so it doubles it to index interleaved stereo: frame 1,000
        // starts at sample 2,000.
        pr::process_blockwise(
            n, [&](std::size_t l, std::size_t r) { return block.slice(l, r); },
            [&](const AudioBlock& b) { return pr::denoise(b, profile, {0, 1}, 1.0); },
            [&](std::size_t first, const AudioBlock& b) {
                std::copy(b.samples().begin(), b.samples().end(), out.begin() + static_cast<std::ptrdiff_t>(first * 2));
            },
            {0, 1});
        const double ours = seconds_since(t);
        // Written after our time is taken, so it is not counted. Section 4 reads this same file
        // again.
        const std::string wav = (base / "speech.wav").string();
        write_wav_float(wav, x, 2, rate);
        const std::string prof = (base / "noise.prof").string();
        // trim takes a start and a length, so 0.36 and 0.23 select the same 0.36 to 0.59 s as the
        // samples in quiet. Unlike ours, this sum includes process start and file reading and
        // writing.
        const double sox = run("sox '" + wav + "' -n trim 0.36 0.23 noiseprof '" + prof + "' 2>/dev/null") +
                           run("sox '" + wav + "' '" + (base / "sox.wav").string() + "' noisered '" + prof +
                               "' 0.21 2>/dev/null");
        // A ratio above 1 means ours took less time than sox.
        std::printf("denoise 60 s 48 kHz stereo: ours %.3f s, sox noiseprof+noisered %.3f s (%.1fx)\n", ours, sox,
                    sox / ours);
    }

    {  // 3. display of a 10-minute take
        const int rate = 48000;
        const std::size_t n = 600 * static_cast<std::size_t>(rate);
        const auto x = speechlike(n, 1, rate, 5);
        const AudioBlock take = pr::audio(n, 1, x);
        const auto t = Clock::now();
        pr::PraatDisplaySpectrum view(static_cast<std::int64_t>(n), rate, 0, 640);
        // The view is told the full length up front, then fed consecutive blocks from the start;
        // min cuts the last block at the end of the take. The result is asked for only after the
        // final block.
        for (std::size_t a = 0; a < n; a += CHUNK_FRAMES) view.add(take.slice(a, std::min(n, a + CHUNK_FRAMES)));
        const auto record = view.result();
        const double ours = seconds_since(t);
        const std::string wav = (base / "take.wav").string();
        write_wav_float(wav, x, 1, rate);
        const std::string script = (base / "s.praat").string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before praat is started on it.
        std::ofstream(script) << "s = Read from file: \"" << wav << "\"\nTo Spectrogram: 0.005, 5000, 0.002, 20, \"Gaussian\"\n";
        // Pointing HOME at the temporary directory keeps whatever praat stores there out of the
        // user's own home, and it is removed with the rest at the end.
        const double praat = run("HOME='" + base.string() + "' praat --run '" + script + "' >/dev/null 2>&1");
        std::printf("display of 10 min at 48 kHz, %zu columns: ours %.1f ms (in-memory feed), praat To Spectrogram "
                    "(read + analyse) %.2f s\n",
                    record["rows"].size(), ours * 1000.0, praat);
    }
    {  // 4. the server's recording child on the minute of (2)
        // Needs the file section 2 wrote, so the two sections must stay in this order. Reading it
        // happens outside the timed part.
        const auto wav = file_bytes((base / "speech.wav").string());
        const std::string id = "00000000-0000-4000-8000-000000000001";
        // The reference range is the quiet stretch of section 2 in frames: 0.36 x 48,000 = 17,280
        // and 0.59 x 48,000 = 28,320. The same id string has to appear in inputs and as the key in
        // hashes. A minute of float stereo is 23,040,000 bytes of samples, far below the output
        // limit.
        nlohmann::json config = {{"inputs", {id}},      {"hashes", {{id, std::string(64, '0')}}},
                                 {"action", "denoise"}, {"start", 0},
                                 {"end", nullptr},      {"reference_start", 17280},
                                 {"reference_end", 28320}, {"channel", 0},
                                 {"roles", {"microphone", "microphone"}}, {"reference_roles", nullptr},
                                 {"channels", {0, 1}},  {"strength", 1.0},
                                 {"gain_db", 0.0},      {"subtype", "FLOAT"},
                                 {"max_output_bytes", 310000000}};
        auto t = Clock::now();
        auto denoised = zav_worker::recording_child::compute({wav}, config);
        const double denoise = seconds_since(t);
        // The export reuses the denoise configuration with only these two fields changed, so the
        // other settings stay in the request.
        config["action"] = "export";
        config["subtype"] = "PCM_16";
        t = Clock::now();
        auto exported = zav_worker::recording_child::compute({wav}, config);
        const double ours = seconds_since(t);
        const double sox = run("sox '" + (base / "speech.wav").string() + "' -b 16 '" +
                               (base / "speech16.wav").string() + "' 2>/dev/null");
        // Each output is tested before its size is read; a printed 0 means that step returned no
        // bytes and its time should not be compared.
        std::printf("server child, 60 s 48 kHz stereo from WAV bytes: denoise %.3f s (%zu bytes out); PCM_16 export "
                    "%.3f s (%zu bytes) vs sox -b 16 %.3f s\n",
                    denoise, denoised.first ? denoised.first->size() : 0, ours,
                    exported.first ? exported.first->size() : 0, sox);
    }

    {  // 5. the server's display preview of an 8-minute take
        const int rate = 48000;
        // 480 s gives 23,040,000 frames, or 92,160,000 bytes once decoded to 32-bit floats, which
        // fits the budget stated at the top. Nine minutes would need 103,680,000 and exceed it.
        const std::size_t n = 480 * static_cast<std::size_t>(rate);
        const std::string path = (base / "take16.wav").string();
        write_wav_pcm16(path, speechlike(n, 1, rate, 5), 1, rate);
        const auto wav = file_bytes(path);
        const auto t = Clock::now();
        const auto record = zav_worker::recording_preview::display(wav, 0, static_cast<std::int64_t>(n), 0, 640);
        std::printf("server display preview of 8 min at 48 kHz (16-bit, %zu bytes): %zu columns in %.1f ms "
                    "(decode included)\n",
                    wav.size(), record["columns"].get<std::size_t>(), seconds_since(t) * 1000.0);
    }
    }

    {  // 6. the desktop take preview
        const int rate = 48000;
        const std::size_t n = 600 * static_cast<std::size_t>(rate);
        const fs::path wav = base / "take10min.wav";
        // This section makes its own take because it also runs when the others are skipped.
        write_wav_float(wav.string(), speechlike(n, 2, rate, 9), 2, rate);
        fs::create_directories(base / "project");
        SyntheticBackend backend;
        RecordingService service(&backend);
        // The steps depend on each other: the grant opens the project, the task list defines t1,
        // and the import then files the take under t1. Files are named to dispatch by the grant
        // from the service, not by path.
        const Json project = service.grant(base / "project", "new");
        service.dispatch({{"op", "open"}, {"grant", project["grant"]}, {"create", true}});
        service.dispatch({{"op", "tasks"}, {"tasks", {{{"id", "t1"}, {"prompt", "a"}}}}});
        const Json source = service.grant(wav, "import");
        const Json view = service.dispatch(
            {{"op", "import"}, {"grant", source["grant"]}, {"task_id", "t1"}, {"roles", {"microphone", "egg"}}});
        const std::string id = view["takes"][0]["id"];
        // Times a request five times and returns the fastest in milliseconds, which drops runs
        // slowed by other work on the machine. Widths run from 900 to 904, so the amount of work
        // hardly differs between rounds. The request is taken by value because the width is
        // written into it.
        const auto best = [&](Json request) {
            double fastest = 1e9;
            for (int i = 0; i < 5; ++i) {
                request["width"] = 900 + i;  // a fresh key each time
                const auto t = Clock::now();
                benchmark_keep(service.dispatch(request));
                fastest = std::min(fastest, seconds_since(t));
            }
            return fastest * 1000.0;
        };
        const double whole = best({{"op", "preview"}, {"id", id}});
        // Frames 4,800,000 to 7,680,000 are 100 s to 160 s at 48 kHz, a window from inside the
        // take.
        const double minute = best({{"op", "preview"}, {"id", id}, {"start", 4800000}, {"end", 7680000}});
        // Same window and widths as the line before, so the gap between the two figures is roughly
        // the cost of the spectrum.
        const double spectrum =
            best({{"op", "preview"}, {"id", id}, {"start", 4800000}, {"end", 7680000}, {"spectrum", true}});
        std::printf("take preview, 10 min 48 kHz stereo (best of 5, computed afresh): whole take %.1f ms, "
                    "1-minute window %.1f ms, with its display spectrum %.1f ms\n",
                    whole, minute, spectrum);
    }
    // Every section's objects are local to its block and already destroyed here, so none still
    // uses the directory when it is deleted.
    fs::remove_all(base);
    return 0;
}
