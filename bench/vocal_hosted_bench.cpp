// Hosted vocal-tract sessions: the round trip of one operation through the
// session manager and its hosted child (request line, the child's dispatch,
// reply line, matching by request id) against the same operation on an
// in-process runtime with the same ports. The difference is the hosting
// overhead per call; `status` shows it bare, `pose` with a real geometry
// computation behind it.
//
// A video export (5 s at 640×360: 150 VP8 frames and 20 ms Opus packets
// made with libvpx and libopus) is timed both ways too: through a hosted
// session (begin, the packets in batches, finish with the MP4 transcoder
// child started by the hosted child, the file back as Base64 and decoded),
// and on the desktop's road (VideoSession in this process writing to a
// path, the same transcoder child).
//
//   build/bench/vocal_hosted_bench --benchmark_min_time=2s
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "phonetic_core/vocal_tract/engine.h"
#include "vocal_video/encoded_packets.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/vocal_video.h"
#include "zav_worker/vocal_sessions.h"
#include "zav_worker/vocal_web.h"

namespace vt = phonetic_core::vocal_tract;
using nlohmann::json;

namespace {

const zav_worker::VocalIdentity WHO{"bench", "hash", "project"};

struct Hosted {
    Hosted()
        : sessions({.resources = ZAV_VT_RESOURCES, .valid = {},
                    .command = {ZAV_BINARY, "--zav-worker", "zav_worker.vocal_child", "--resources", ZAV_VT_RESOURCES},
                    .clock = {}}) {
        id = sessions.open(WHO)["id"].get<std::string>();
        const auto answer = sessions.invoke(id, WHO, "meta", json::object());
        meta = answer.text ? json::parse(*answer.text) : answer.value;
    }
    zav_worker::VocalSessions sessions;
    std::string id;
    json meta;
};

Hosted& hosted() {
    static Hosted h;
    return h;
}

struct InProcess {
    InProcess() : engine("JD2", ZAV_VT_RESOURCES), audio((engine.enable_web_sections(), engine)), rt(engine, profile, audio) {
        rt.section = engine.section_count / 2;
        meta = rt.invoke("meta");
    }
    vt::Engine engine;
    zav_worker::BrowserAudio audio;
    zav_worker::MemoryProfile profile;
    vt::Runtime rt;
    json meta;
};

InProcess& local() {
    static InProcess l;
    return l;
}

json pose_body(const json& meta, long long revision) {
    return {{"params", meta["presets"][revision % 2 ? "a" : "i"]}, {"revision", revision}};
}

}  // namespace

static void BM_HostedStatus(benchmark::State& state) {
    Hosted& h = hosted();
    for (auto _ : state) benchmark::DoNotOptimize(h.sessions.invoke(h.id, WHO, "status", json::object()));
}
BENCHMARK(BM_HostedStatus)->Unit(benchmark::kMicrosecond);

static void BM_InProcessStatus(benchmark::State& state) {
    InProcess& l = local();
    for (auto _ : state) benchmark::DoNotOptimize(l.rt.invoke("status", json::object()));
}
BENCHMARK(BM_InProcessStatus)->Unit(benchmark::kMicrosecond);

static void BM_HostedPose(benchmark::State& state) {
    Hosted& h = hosted();
    static long long revision = 0;  // poses must keep rising across runs
    for (auto _ : state) benchmark::DoNotOptimize(h.sessions.invoke(h.id, WHO, "pose", pose_body(h.meta, ++revision)));
}
BENCHMARK(BM_HostedPose)->Unit(benchmark::kMicrosecond);

static void BM_InProcessPose(benchmark::State& state) {
    InProcess& l = local();
    static long long revision = 0;  // poses must keep rising across runs
    for (auto _ : state) benchmark::DoNotOptimize(l.rt.invoke("pose", pose_body(l.meta, ++revision)));
}
BENCHMARK(BM_InProcessPose)->Unit(benchmark::kMicrosecond);

namespace {

const vocal_video_test::Encoded& five_seconds() {
    static const vocal_video_test::Encoded encoded = vocal_video_test::encode_packets(640, 360, 5.0);
    return encoded;
}

std::vector<json> video_batches() {
    std::vector<zav_worker::vocal_video::Packet> all = five_seconds().video;
    all.insert(all.end(), five_seconds().audio.begin(), five_seconds().audio.end());
    return vocal_video_test::batches(all, five_seconds().opus_head);
}

const json VIDEO_SETTINGS = {{"width", 640}, {"height", 360}, {"fps", 30}, {"duration", 5.0}, {"format", "mp4"}};

}  // namespace

static void BM_HostedMp4Export(benchmark::State& state) {
    Hosted& h = hosted();
    const std::vector<json> batches = video_batches();
    for (auto _ : state) {
        const auto begun = h.sessions.invoke(h.id, WHO, "video/begin", VIDEO_SETTINGS);
        const std::string id = begun.value["id"].get<std::string>();
        for (json batch : batches) {
            batch["id"] = id;
            h.sessions.invoke(h.id, WHO, "video/chunks", batch);
        }
        const auto saved = h.sessions.invoke(h.id, WHO, "video/finish", json{{"id", id}});
        const json value = saved.text ? json::parse(*saved.text) : saved.value;
        const auto bytes = zav_worker::io::base64_decode_strict(value.at("base64").get<std::string>());
        if (!bytes) state.SkipWithError("the reply's Base64 does not decode");
        state.counters["bytes"] = static_cast<double>(bytes ? bytes->size() : 0);
    }
}
BENCHMARK(BM_HostedMp4Export)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_InProcessMp4Export(benchmark::State& state) {
    const std::vector<json> batches = video_batches();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zav-video-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    zav_worker::vocal_video::TranscodeOptions options;
    options.transcoder = std::filesystem::path(ZAV_BINARY);
    for (auto _ : state) {
        zav_worker::vocal_video::VideoSession session(folder / "声道动作.mp4", VIDEO_SETTINGS, folder, options);
        for (const json& batch : batches) session.append(batch);
        const json saved = session.finish();
        state.counters["bytes"] = saved["bytes"].get<double>();
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_InProcessMp4Export)->Unit(benchmark::kMillisecond)->Iterations(5);
