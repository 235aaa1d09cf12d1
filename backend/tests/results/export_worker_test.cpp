// The export worker's request and stream framing, with the pipe replaced by
// memory (the owned pipe itself exists on Windows only).
#include <gtest/gtest.h>

#include <fstream>

#include "results/fixtures.h"
#include "support/programs.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/io/export_worker.h"

namespace {

using namespace zav_worker::io;
using results_test::outcome;
using Bytes = std::vector<std::uint8_t>;

ExportTable table() { return results_test::analysis_like_table(30, 5); }

// A pipe that keeps what is written, taking at most `piece` bytes per write.
struct MemoryPipe {
    Bytes written;
    std::size_t largest = 0;
    std::size_t piece = EXPORT_PIPE_WRITE_BYTES;
    PipeOpener opener(std::string* opened_name = nullptr) {
        return [this, opened_name](const std::string& name) -> PipeWrite {
            if (opened_name) *opened_name = name;
            return [this](std::span<const std::uint8_t> bytes) {
                largest = std::max(largest, bytes.size());
                const std::size_t n = std::min(piece, bytes.size());
                written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                return n;
            };
        };
    }
};

TEST(ExportWorker, NamesAndFraming) {
    EXPECT_TRUE(is_export_request_name("0123456789abcdef0123456789abcdef.json"));
    EXPECT_FALSE(is_export_request_name("0123456789ABCDEF0123456789abcdef.json"));
    EXPECT_FALSE(is_export_request_name("0123456789abcdef0123456789abcde.json"));
    const std::string pipe = new_export_pipe_name();
    EXPECT_TRUE(is_export_pipe_name(pipe));
    EXPECT_EQ(pipe.substr(0, 17), "\\\\.\\pipe\\zav-m01-");
    EXPECT_FALSE(is_export_pipe_name("\\\\.\\pipe\\zav-m01-0123456789ABCDEF0123456789ABCDEF"));

    const ExportPair pair = build_pair(table(), Limits());
    const Bytes stream = frame_pair(pair);
    const ExportPair back = split_pair(stream, table());
    EXPECT_EQ(back.xlsx, pair.xlsx);
    EXPECT_EQ(back.sqlite, pair.sqlite);
    EXPECT_EQ(back.row_count, 30u);
    EXPECT_EQ(outcome([&] { split_pair(Bytes(15, 0), table()); }), "format:Incomplete export pair");
    Bytes longer = stream;
    longer.push_back(0);
    EXPECT_EQ(outcome([&] { split_pair(longer, table()); }), "format:Incomplete export pair");
    EXPECT_EQ(outcome([&] { split_pair(Bytes(stream.begin(), stream.end() - 1), table()); }),
              "format:Incomplete export pair");

    // Writes go in pieces of at most 4096 bytes, repeated until done; a write
    // of nothing means the pipe closed.
    MemoryPipe memory;
    memory.piece = 1000;
    write_pipe(stream, memory.opener()("p"));
    EXPECT_EQ(memory.written, stream);
    EXPECT_LE(memory.largest, EXPORT_PIPE_WRITE_BYTES);
    EXPECT_EQ(outcome([&] { write_pipe(stream, [](std::span<const std::uint8_t>) { return std::size_t{0}; }); }),
              "format:Closed export pipe");
}

TEST(ExportWorker, RequestsRoundTripAndStayWithinTheirBudget) {
    const Limits limits({.cells = std::int64_t{5000}, .timeout_seconds = 12.5});
    const std::string request = export_request(table(), limits);
    const auto parsed = nlohmann::json::parse(request);
    EXPECT_EQ(table_from_json(parsed["table"]), table());
    EXPECT_EQ(limits_from_json(parsed["limits"]), limits);
    EXPECT_EQ(request.find(", "), std::string::npos);
    EXPECT_NE(request.find("元音"), std::string::npos);  // not ASCII-escaped
    EXPECT_EQ(outcome([&] { export_request(table(), Limits({.input_bytes = std::int64_t{1000}})); }),
              "limit:output_bytes_exceeded");
    int polls = 0;
    EXPECT_EQ(outcome([&] { export_request(table(), limits, [&] { return ++polls > 3; }); }), "other:cancelled");
}

TEST(ExportWorker, ChildChecksItsArgumentsBeforeReading) {
    results_test::TempDir dir;
    const std::string name = "0123456789abcdef0123456789abcdef.json";
    const std::string pipe = new_export_pipe_name();
    const std::string request = export_request(table(), Limits());
    std::ofstream(dir.path() / name) << request;
    MemoryPipe memory;
    std::string opened;
    run_export_worker({(dir.path() / name).string(), pipe}, dir.path(), memory.opener(&opened));
    EXPECT_EQ(opened, pipe);
    const ExportPair pair = split_pair(memory.written, table());
    verify_pair(pair, table());

    results_test::TempDir elsewhere;
    std::ofstream(elsewhere.path() / name) << request;
    const auto child = [&](std::vector<std::string> args) {
        MemoryPipe unused;
        return outcome([&] { run_export_worker(args, dir.path(), unused.opener()); });
    };
    EXPECT_EQ(child({(dir.path() / name).string()}), "format:Invalid export worker arguments");
    EXPECT_EQ(child({(elsewhere.path() / name).string(), pipe}), "format:Invalid owned request");
    EXPECT_EQ(child({(dir.path() / "request.json").string(), pipe}), "format:Invalid owned request");
    EXPECT_EQ(child({(dir.path() / name).string(), "\\\\.\\pipe\\zav-m01-0123456789ABCDEF0123456789ABCDEF"}),
              "format:Invalid owned pipe");
    std::filesystem::create_symlink(elsewhere.path() / name, dir.path() / ("fedcba9876543210fedcba9876543210.json"));
    EXPECT_EQ(child({(dir.path() / "fedcba9876543210fedcba9876543210.json").string(), pipe}),
              "other:Reparse paths are not allowed");

    // The real entry ends with a failure status before reading anything.
    test_support::RunningProgram program(test_support::zav_worker_command(
        EXPORT_WORKER_MODULE, {(elsewhere.path() / name).string(), pipe}));
    EXPECT_EQ(program.exit_within(10.0), EXPORT_WORKER_FAILED);
}

TEST(ExportWorker, HostRunsTheWorkerThroughItsPipeCollector) {
    results_test::TempDir dir;
    Scratch scratch(dir.path(), 50'000'000);
    phonetic_core::models::AnalysisResult result;
    result.time_axis = {0.0, 0.005};
    result.f0_praat = std::vector<double>{100.0, 101.0};
    result.textgrid_data.set("text_phone", {"a", "b"});

    std::filesystem::path seen_request;
    const PipeCollector in_process = [&](const std::vector<std::string>& command, const std::filesystem::path& cwd,
                                         const std::string& pipe, const Limits&, const std::function<bool()>&,
                                         const std::function<void(long)>& on_started) {
        EXPECT_EQ(command[1], "--zav-worker");
        EXPECT_EQ(command[2], EXPORT_WORKER_MODULE);
        EXPECT_EQ(command[4], pipe);
        seen_request = command[3];
        if (on_started) on_started(42);
        MemoryPipe memory;
        run_export_worker({command[3], command[4]}, cwd, memory.opener());
        return memory.written;
    };
    long pid = 0;
    const ExportPair pair = export_analysis(result, scratch, in_process, {.on_started = [&](long p) { pid = p; }});
    EXPECT_EQ(pid, 42);
    EXPECT_EQ(pair.row_count, 2u);
    EXPECT_EQ(pair.columns, analysis_table(result, Limits()).columns);
    EXPECT_FALSE(std::filesystem::exists(seen_request));  // the request file is removed
    EXPECT_TRUE(scratch.files().empty());

    const PipeCollector broken = [](auto&&...) { return Bytes(15, 0); };
    EXPECT_EQ(outcome([&] { export_analysis(result, scratch, broken); }), "format:Incomplete export pair");
    EXPECT_TRUE(scratch.files().empty());
    EXPECT_EQ(outcome([&] { export_analysis(result, scratch, {}); }), "format:scientific_platform_unavailable");
    EXPECT_EQ(outcome([&] { export_analysis(result, scratch, in_process, {.stop = [] { return true; }}); }),
              "other:cancelled");
}

}  // namespace
