// Hosted vocal-tract sessions: the round trip of one operation through the
// session manager and its hosted child (request line, the child's dispatch,
// reply line, matching by request id) against the same operation on an
// in-process runtime with the same ports. The difference is the hosting
// overhead per call; `status` shows it bare, `pose` with a real geometry
// computation behind it.
//
//   build/bench/vocal_hosted_bench --benchmark_min_time=2s
#include <benchmark/benchmark.h>

#include "phonetic_core/vocal_tract/engine.h"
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
