// Pitch manipulation timings, by hand: a linear continuum of 64 and of 256
// outputs of a 2 s vowel through the praat program (split into Praat's run
// and the framed stream written and received in memory; with the runs the
// child makes at once, and for 64 outputs also one run at a time, as under a
// profile that admits one child at a time), beside one hand-written Praat
// script storing the same outputs in a single run; the praat side of a
// preview (the source described and tracked), and the whole preview child
// from its request file to its "complete" frame.
//
//   build/bench/m08_bench
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "phonetic_core/manipulation/m08_batch.h"
#include "phonetic_core/manipulation/m08_synthesis.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/m08_child.h"
#include "zav_worker/m08_stream.h"
#include "zav_worker/praat_runner.h"
#include "zav_worker/resource_profiles.h"

namespace {

namespace pm = phonetic_core::manipulation;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Bytes vowel_wav() {
    const int rate = 44100;
    const std::size_t n = 2 * rate;
    Bytes out{'R', 'I', 'F', 'F'};
    const auto put = [&](std::uint64_t v, int k) {
        for (int i = 0; i < k; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(36 + n * 2, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(n * 2, 4);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0;
        for (int k = 1; k <= 25; ++k) v += std::sin(2 * M_PI * 120 * k * t) / k * (k == 6 ? 3 : 1);
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 5000)), 2);
    }
    return out;
}

class Memory final : public zav_worker::m08_stream::ResultFiles {
public:
    std::map<std::string, std::size_t> sizes;
    std::string output(const std::string& name, std::int64_t) override { return name; }
    void write(const std::string& id, std::int64_t, std::span<const std::uint8_t> b) override { sizes[id] += b.size(); }
    void seal(const std::string&) override {}
};

// The batch through `praat` (`runs` runs of the program at once) and the
// same outputs from one hand-written script through `hand_praat`.
void batch(zav_worker::BoundedPraat& praat, zav_worker::BoundedPraat& hand_praat, const pm::Output& source,
           int outputs) {
    std::vector<double> first, last;
    for (int i = 0; i < outputs; ++i) {
        first.push_back(90.0 + i * 0.5);
        last.push_back(200.0 - i * 0.3);
    }
    pm::BatchInput input{source.sound, "v", source.track.times, source.track.f0, 0.2, 1.8,
                         pm::ControlPoint{0.3, first, pm::PointMode::order},
                         pm::ControlPoint{1.7, last, pm::PointMode::order}, {}, false, 0};
    std::string stream;
    zav_worker::m08_stream::FrameWriter frames([&](std::string_view b) { stream.append(b); });
    Memory memory;
    zav_worker::m08_stream::Receiver receiver(memory, std::string(64, 'a'), 1'048'576);
    double stream_seconds = 0;
    std::vector<std::vector<std::pair<double, double>>> tiers;
    const auto start = Clock::now();
    pm::generate_batch_linear(praat, input, [&](const std::string& name, pm::Output&& out, const std::vector<double>& v) {
        const auto t = Clock::now();
        frames.file(name, out.sound.file);
        receiver.write(std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
        stream.clear();
        stream_seconds += since(t);
        tiers.push_back(pm::batch_points(input, v));
    });
    const double total = since(start);

    // The same outputs from one hand-written script: every Add point
    // written out, each output stored as WAV.
    std::string script = "form b\nsentence Folder\nsentence Path\nendform\nsound = Read from file: path$\n"
                         "part = Extract part: 0.2, 1.8, \"rectangular\", 1, \"yes\"\n";
    for (std::size_t c = 0; c < tiers.size(); ++c) {
        script += "random_initializeWithSeedUnsafelyButPredictably: 8108\n"
                  "tier = Create PitchTier: \"modified\", 0.2, 1.8\n";
        for (const auto& [t, f] : tiers[c]) script += "Add point: " + pm::praat_number(t) + ", " + pm::praat_number(f) + "\n";
        script += "selectObject: part\nm = To Manipulation: 0.01, 75, 600\nselectObject: m, tier\nReplace pitch tier\n"
                  "selectObject: m\nr = Get resynthesis (overlap-add)\nSave as WAV file: folder$ + \"/o" +
                  std::to_string(c) + ".wav\"\nremoveObject: tier, m, r\n";
    }
    const auto hand_start = Clock::now();
    hand_praat.run({"hand_batch", script}, {{".wav", source.sound.file}}, {}, [](std::string_view, const pm::TakeFile&) {});
    const double hand = since(hand_start);
    std::printf("linear %3d outputs, %zu praat run(s) at once: job side %.2f s (praat and read-back %.2f s, "
                "stream %.3f s); one hand-written praat script %.2f s; ratio %.2f\n",
                outputs, praat.parallel_runs(), total, total - stream_seconds, stream_seconds, hand, total / hand);
}

// The preview as the child runs it: request file read, source read,
// hashed and decoded, described and tracked by praat, the praat version
// taken for the run record, and the stream written to memory.
void preview_child(const Bytes& wav) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "zav-m08-bench-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    const fs::path audio = folder / "source.wav";
    std::ofstream(audio, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    const std::string sha256 = zav_worker::sha256_hex(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    const fs::path request = folder / "request.json";
    const fs::path slot = folder / "slot.wav";
    std::ofstream(request) << zav_worker::m08_child::request_file({{"action", "preview"}}, sha256, audio, slot, "v.wav");
    double best = 1e9;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
        std::ofstream(slot, std::ios::trunc).close();
        fs::remove_all(zav_worker::m08_child::praat_folder_of(slot));
        bytes = 0;
        const auto t = Clock::now();
        zav_worker::m08_child::run(request, [&](std::string_view b) { bytes += b.size(); });
        best = std::min(best, since(t));
    }
    fs::remove_all(folder);
    std::printf("preview, whole child (2 s source, %zu stream bytes): best of 5 %.0f ms\n", bytes, best * 1000);
}

}  // namespace

int main() {
    // The praat runs go as in the M08 child: without queueing for the shared
    // execution lane, which the child itself holds under a server profile
    // (the lane would also make these runs wait for every other bounded
    // child of the user on the machine).
    ::setenv(zav_worker::RESOURCE_PROFILE_VARIABLE, zav_worker::DESKTOP_LOCAL.data(), 1);
    zav_worker::BoundedPraat praat;
    const Bytes wav = vowel_wav();
    double best = 1e9;
    pm::Output source;
    for (int i = 0; i < 5; ++i) {
        const auto t = Clock::now();
        source = pm::describe(praat, wav);
        best = std::min(best, since(t));
    }
    std::printf("preview, praat side (2 s source described and tracked): best of 5 %.0f ms\n", best * 1000);
    preview_child(wav);
    if (std::getenv("M08_BENCH_PREVIEW_ONLY") != nullptr) return 0;
    zav_worker::BoundedPraat one_at_a_time({.parallel_runs = 1});
    batch(praat, praat, source, 64);
    batch(one_at_a_time, praat, source, 64);
    batch(praat, praat, source, 256);
    return 0;
}
