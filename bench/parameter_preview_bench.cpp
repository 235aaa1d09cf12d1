// The table of a parameter file of 2,400 analysis frames (41 number
// columns with gaps and a label column, the pair the acoustic analysis
// writes), each stage of the road to the page, for the SQLite file (arg 0)
// and the workbook (arg 1):
//   InProcess    the reader and the answer alone
//   RunnerChild  render(): the runtime profile's entry under the bounded
//                runner, the answer parsed and checked (no memo: no scope)
//   Route        POST /api/v1/preview/parameters of the local service's
//                application over loopback; each iteration names the file
//                anew, so the memo never answers
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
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

#include "phonetic_core/version.h"
#include "bench_runtime.h"
#include "zav_api/http/server.h"
#include "zav_api/main.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/parameter_preview.h"
#include "zav_contracts/sha256.h"

namespace {

constexpr std::size_t ROWS = 2'400;
// Time_s comes on top of these, which makes 41 number columns, and the label column brings a row
// to 42 cells.
constexpr std::size_t NUMBER_COLUMNS = 40;

using bench_runtime::runtime_profile;
using bench_runtime::zav_path;

// Both file formats are built once, on the first call, from one table, so the two benchmark
// arguments compare the same content.
const zav_worker::io::ExportPair& pair() {
    static const zav_worker::io::ExportPair files = [] {
        zav_worker::io::ExportTable t;
        // Names and kinds are parallel lists: each column needs one push to both, in the order in
        // which the rows add their cells.
        t.columns.push_back("Time_s");
        t.kinds.push_back("number");
        for (std::size_t c = 1; c <= NUMBER_COLUMNS; ++c) {
            t.columns.push_back("P" + std::to_string(c));
            t.kinds.push_back("number");
        }
        t.columns.push_back("text_label");
        t.kinds.push_back("text");
        for (std::size_t r = 0; r < ROWS; ++r) {
            zav_worker::io::ExportRow row;
            row.emplace_back(0.005 * static_cast<double>(r));
            for (std::size_t c = 1; c <= NUMBER_COLUMNS; ++c) {
                // Gaps run diagonally through the table, at most one per row because c stays below
                // 97: row 57 has its gap in P40, row 96 in P1, and row 0 has none.
                if ((r + c) % 97 == 0) {
                    row.emplace_back(std::monostate{});
                } else {
                    // The values of column c swing within 100 of c, so columns and rows differ
                    // instead of repeating one number.
                    row.emplace_back(std::sin(0.01 * static_cast<double>(r * c)) * 100.0 + static_cast<double>(c));
                }
            }
            row.emplace_back(std::string(r % 3 == 0 ? "vowel" : "consonant"));
            t.rows.push_back(std::move(row));
        }
        return zav_worker::io::build_pair(t, zav_worker::io::Limits());
    }();
    return files;
}

// Returns a copy of the chosen file; the benchmarks call it before their loops, so the copying is
// not timed.
std::string file_bytes(std::int64_t workbook) {
    const auto& bytes = workbook != 0 ? pair().xlsx : pair().sqlite;
    return std::string(bytes.begin(), bytes.end());
}

// The extension must agree with the bytes that file_bytes picks for the same argument. The number
// only makes names differ, as in take7.xlsx.
std::string file_name(std::int64_t workbook, std::int64_t n) {
    return "take" + std::to_string(n) + (workbook != 0 ? ".xlsx" : ".zav.sqlite");
}

void InProcess(benchmark::State& state) {
    const std::string bytes = file_bytes(state.range(0));
    // The view borrows from bytes, which must stay alive and unchanged for the whole loop.
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (auto _ : state) {
        const auto answer = zav_worker::parameter_answer(view, file_name(state.range(0), 0));
        // A refusal marks the run as failed, so the time of an error answer is not reported as a
        // result.
        if (answer.contains("error")) state.SkipWithError("refused");
        benchmark::DoNotOptimize(answer.size());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(InProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunnerChild(benchmark::State& state) {
    runtime_profile();
    const std::string bytes = file_bytes(state.range(0));
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(zav_worker::render(view, file_name(state.range(0), 0), 60.0).size());
    }
}
// Wall-clock time is needed here: the work happens in a child process, which this process's own
// CPU time would not show.
BENCHMARK(RunnerChild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The local service's application on a loopback port, its loop on a thread.
class LocalService {
public:
    static constexpr const char* TOKEN = "bench-token-0123456789abcdefghijklmnopqrstuv";
    // The order matters. Port 0 lets the system choose a free port, which must be read before the
    // acceptor is moved away and is needed for the origin given to the application. The server
    // starts before the thread, because run() returns at once on a loop that has no work.
    LocalService() {
        auto acceptor = zav_api::http::bind_loopback(loop_, 0);
        port_ = acceptor.local_endpoint().port();
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
        app_ = zav_api::create_app({.mode = "local", .local_token = std::string(TOKEN), .local_origin = origin_});
        server_ = std::make_unique<zav_api::http::Server>(loop_, std::move(acceptor), *app_);
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }
    // The join waits for run() to return, so the server is stopped first. Without the join,
    // destroying the running thread object would end the program.
    ~LocalService() {
        server_->stop();
        thread_.join();
    }
    // One table request on a new connection: the reply's status.
    int post(const std::string& query, const std::string& body) {
        namespace http = boost::beast::http;
        // The calls below are synchronous, so this context is never run; connecting anew puts the
        // connection set-up into each measured time.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        http::request<http::string_body> request(http::verb::post, "/api/v1/preview/parameters?" + query, 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        request.set(http::field::origin, origin_);
        request.set(http::field::authorization, std::string("Bearer ") + TOKEN);
        request.set(http::field::content_type, "application/octet-stream");
        request.body() = body;
        // Sets the content length from the body, so it has to follow the body assignment.
        request.prepare_payload();
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Raises the parser's default limit for large table answers; a longer reply makes the read
        // throw.
        parser.body_limit(32'000'000);
        http::read(socket, buffer, parser);
        return parser.get().result_int();
    }

private:
    // Declared first and so destroyed last, after the server that was built on it.
    boost::asio::io_context loop_{1};
    unsigned short port_ = 0;
    std::string origin_;
    std::unique_ptr<zav_api::Application> app_;
    std::unique_ptr<zav_api::http::Server> server_;
    std::thread thread_;
};

void Route(benchmark::State& state) {
    runtime_profile();
    const std::string bytes = file_bytes(state.range(0));
    LocalService service;
    // Static because the library may call this function several times while it settles the
    // iteration count, and once more for the other argument; a local counter would start over and
    // repeat names.
    static std::int64_t n = 0;
    for (auto _ : state) {
        const int status = service.post("name=" + file_name(state.range(0), ++n), bytes);
        if (status != 200) state.SkipWithError(("status " + std::to_string(status)).c_str());
    }
}
// The service works on its own thread, so wall-clock time is what covers the whole request.
BENCHMARK(Route)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
