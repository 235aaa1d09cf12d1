// One display spectrogram of a 1 s, 10 s and 60 s window of 44.1 kHz
// speech-like sound at width 1000, each stage of the road to the page:
//   InProcess      the computation alone
//   OneShotChild   a bare child of the built zav (start, decode, reply)
//   RunnerChild    the same child as the preview runs it: the runtime
//                  profile's entry under the bounded runner (profile checks
//                  in parent and child, process group, limits)
//   Session        a new window from the long-lived interactive child of
//                  the macOS session (no process start, audio sent once)
//   Route          POST /api/v1/preview/spectrogram of the local service's
//                  application over loopback: the WAV body, the runner child,
//                  the model check and the JSON reply; each iteration asks
//                  for a new window, so the memo never answers
// bench/spectrogram_compare.sh sets these beside the praat program's
// To Spectrogram of the same windows.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "phonetic_core/spectrogram.h"
#include "speech_like.h"
#include "bench_runtime.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/native/bounded_child.h"
#include "phonetic_core/version.h"
#include "zav_api/http/server.h"
#include "zav_api/main.h"
#include "zav_worker/native/darwin_spectrogram.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"

namespace {

constexpr double RATE = 44100.0;
constexpr double RECORDING_SECONDS = 62.0;
constexpr double WINDOW_START = 1.0;

// Processor time in milliseconds of this process (RUSAGE_SELF: every
// thread, the service's included) or of its reaped children.
double cpu_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Per-iteration processor time of the children and of this process: on a
// loaded machine the wall time mostly measures the wait for a core.
class CpuCounters {
public:
    explicit CpuCounters(benchmark::State& state) : state_(state) {}
    ~CpuCounters() {
        using benchmark::Counter;
        state_.counters["child_cpu_ms"] = Counter(cpu_ms(RUSAGE_CHILDREN) - children_, Counter::kAvgIterations);
        state_.counters["process_cpu_ms"] = Counter(cpu_ms(RUSAGE_SELF) - self_, Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    double children_ = cpu_ms(RUSAGE_CHILDREN);
    double self_ = cpu_ms(RUSAGE_SELF);
};

using bench_runtime::runtime_profile;
using bench_runtime::zav_path;

const phonetic_core::models::AudioInput& recording() {
    static const auto audio = bench_input_signal::speech_like(RATE, RECORDING_SECONDS);
    return audio;
}

void InProcess(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const phonetic_core::SpectrogramRequest r{0, WINDOW_START, WINDOW_START + seconds, 1000};
    recording();  // made once, outside the timed loop
    for (auto _ : state) {
        auto p = phonetic_core::spectrogram_preview(recording(), r);
        benchmark::DoNotOptimize(p.pixels.data());
    }
}
BENCHMARK(InProcess)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The WAV holds the window and its margins only, as a viewer sends it.
void OneShotChild(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const zav_worker::io::Limits limits(zav_worker::io::LimitOverrides{.samples = zav_worker::PREVIEW_MAX_SAMPLES});
    const auto wav =
        zav_worker::io::slice_wav(recording(), WINDOW_START - 0.01, WINDOW_START + seconds + 0.01, limits);
    const std::string header = zav_worker::preview_header(wav.size(), 0, 0.01, seconds + 0.01, 1000);
    std::string input = header;
    input.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    const std::vector<std::string> argv{zav_path(), "--zav-worker", std::string(zav_worker::SPECTROGRAM_PREVIEW_MODULE)};
    const CpuCounters cpu(state);
    for (auto _ : state) {
        const std::string out = zav_worker::native::run_bounded_child(
            argv, input, {.output_bytes = zav_worker::PREVIEW_OUTPUT_MAX_BYTES, .timeout_seconds = 60});
        const auto reply = zav_worker::parse_preview_output(out);
        benchmark::DoNotOptimize(reply.size());
    }
}
BENCHMARK(OneShotChild)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::uint8_t> window_wav(double seconds) {
    const zav_worker::io::Limits limits(zav_worker::io::LimitOverrides{.samples = zav_worker::PREVIEW_MAX_SAMPLES});
    return zav_worker::io::slice_wav(recording(), WINDOW_START - 0.01, WINDOW_START + seconds + 0.01, limits);
}

// One verification of the runtime profile (digests from the digest cache):
// the route's parent does it three times per view, the child's bootstrap twice.
void ProfileLoad(benchmark::State& state) {
    runtime_profile();
    for (auto _ : state) benchmark::DoNotOptimize(zav_worker::native::load_profile().sha256.size());
}
BENCHMARK(ProfileLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunnerChild(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    runtime_profile();
    const auto wav = window_wav(seconds);
    std::string input = zav_worker::preview_header(wav.size(), 0, 0.01, seconds + 0.01, 1000);
    input.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    const zav_worker::io::Limits limits(
        zav_worker::io::LimitOverrides{.input_bytes = static_cast<std::int64_t>(input.size()),
                                       .output_bytes = static_cast<std::int64_t>(zav_worker::PREVIEW_OUTPUT_MAX_BYTES),
                                       .process_bytes = zav_worker::PREVIEW_CHILD_MEMORY_BYTES,
                                       .timeout_seconds = 60.0});
    const CpuCounters cpu(state);
    for (auto _ : state) {
        const std::string out = zav_worker::native::run_profile_entry(
            zav_worker::SPECTROGRAM_LINUX_ENTRY, zav_worker::PREVIEW_REQUEST_ARGUMENT, input, limits);
        benchmark::DoNotOptimize(zav_worker::parse_preview_output(out).size());
    }
}
BENCHMARK(RunnerChild)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void Session(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const auto wav = window_wav(seconds);
    zav_worker::native::SpectrogramSession session(600.0, [] {
        zav_worker::native::SpawnSpec spec;
        spec.argv = {zav_path(), "--zav-worker", std::string(zav_worker::SPECTROGRAM_PREVIEW_MODULE),
                     std::string(zav_worker::INTERACTIVE_ARGUMENT)};
        return spec;
    });
    session.render(wav, 0, 0.01, seconds + 0.01, 1000, 60.0);  // the child starts and holds the audio
    static std::int64_t n = 0;
    for (auto _ : state) {
        const double start = 0.01 + 1e-9 * static_cast<double>(++n);
        benchmark::DoNotOptimize(session.render(wav, 0, start, start + seconds, 1000, 60.0).size());
    }
}
BENCHMARK(Session)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The local service's application on a loopback port, its loop on a thread.
class LocalService {
public:
    static constexpr const char* TOKEN = "bench-token-0123456789abcdefghijklmnopqrstuv";
    LocalService() {
        auto acceptor = zav_api::http::bind_loopback(loop_, 0);
        port_ = acceptor.local_endpoint().port();
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
        app_ = zav_api::create_app({.mode = "local", .local_token = std::string(TOKEN), .local_origin = origin_});
        server_ = std::make_unique<zav_api::http::Server>(loop_, std::move(acceptor), *app_);
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~LocalService() {
        server_->stop();
        thread_.join();
    }
    // One spectrogram request on a new connection: the reply's status.
    int post(const std::string& query, const std::vector<std::uint8_t>& wav) {
        namespace http = boost::beast::http;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        http::request<http::string_body> request(http::verb::post, "/api/v1/preview/spectrogram?" + query, 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        request.set(http::field::origin, origin_);
        request.set(http::field::authorization, std::string("Bearer ") + TOKEN);
        request.set(http::field::content_type, "application/octet-stream");
        request.body().assign(reinterpret_cast<const char*>(wav.data()), wav.size());
        request.prepare_payload();
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(16'000'000);
        http::read(socket, buffer, parser);
        return parser.get().result_int();
    }

private:
    boost::asio::io_context loop_{1};
    unsigned short port_ = 0;
    std::string origin_;
    std::unique_ptr<zav_api::Application> app_;
    std::unique_ptr<zav_api::http::Server> server_;
    std::thread thread_;
};

void Route(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    runtime_profile();
    const auto wav = window_wav(seconds);
    LocalService service;
    // A window a nanosecond later each time, over every run: a new memo key.
    static std::int64_t n = 0;
    const CpuCounters cpu(state);
    for (auto _ : state) {
        const double start = 0.01 + 1e-9 * static_cast<double>(++n);
        char query[128];
        std::snprintf(query, sizeof query, "channel=0&width=1000&start=%.9f&end=%.9f", start, start + seconds);
        const int status = service.post(query, wav);
        if (status != 200) state.SkipWithError(("status " + std::to_string(status)).c_str());
    }
}
BENCHMARK(Route)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
