// The pipeline-check child: its output lines in-process, and the entry run as
// a real child of the built executable.
#include "zav_worker/core_child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "phonetic_core/version.h"
#include "support/programs.h"

using namespace zav_worker;
using nlohmann::json;

namespace {

// How long a started program may take to end: the sanitizer build starts
// the whole executable several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr double CHILD_EXIT_SECONDS = 30;
#else
constexpr double CHILD_EXIT_SECONDS = 5;
#endif

// hashlib.sha256(bytes((7 + i) % 256 for i in range(4096))).hexdigest()
constexpr const char* SHA256_4096_SEED_7 = "ed796134b5002c6cfc0120953df71107ebbd88eafe1c133388ed80fafefae5fd";

json probe_request(json config, double step_delay = 0.0) {
    return {{"snapshot",
             {{"operation", "pipeline_check"}, {"core_version", phonetic_core::version()}, {"config", config}}},
            {"step_delay", step_delay}};
}

std::vector<std::string> run_lines(const json& request) {
    std::vector<std::string> lines;
    run_core_request(request, phonetic_core::version(), [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

std::string failure_of(const json& request) {
    try {
        run_lines(request);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(CoreChild, WritesProgressLinesThenTheResult) {
    const auto lines = run_lines(probe_request({{"sample_count", 4096}, {"seed", 7}}));
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines.front(), "{\"progress\": 0.03125}\n");
    EXPECT_EQ(lines[31], "{\"progress\": 1.0}\n");
    EXPECT_EQ(lines.back(), std::string("{\"result\": {\"sha256\": \"") + SHA256_4096_SEED_7 +
                                "\", \"sample_count\": 4096, \"complete\": true, \"kind\": "
                                "\"pipeline_check_metadata\", \"core_version\": \"" +
                                std::string(phonetic_core::version()) + "\"}}\n");
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), CORE_LINE_MAX_CHARS);
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    }
    // Deterministic: the same request gives the same bytes.
    EXPECT_EQ(run_lines(probe_request({{"sample_count", 4096}, {"seed", 7}})), lines);
}

TEST(CoreChild, SmallProbesGiveOneOrTwoProgressLines) {
    EXPECT_EQ(run_lines(probe_request({{"sample_count", 1}, {"seed", 0}})).size(), 2u);
    const auto lines = run_lines(probe_request({{"sample_count", 129}, {"seed", 0}}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0])["progress"].get<double>(), 128.0 / 129.0);
}

TEST(CoreChild, RefusesRequestsItCannotServe) {
    const json good = {{"sample_count", 16}, {"seed", 1}};
    json other_operation = probe_request(good);
    other_operation["snapshot"]["operation"] = "storage_check";
    json other_core = probe_request(good);
    other_core["snapshot"]["core_version"] = "0.0.0-other";
    json no_delay = probe_request(good);
    no_delay.erase("step_delay");
    json delay_flag = probe_request(good);
    delay_flag["step_delay"] = true;
    struct Case {
        const char* name;
        json request;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"operation", other_operation, std::string(UNSUPPORTED_CORE_REQUEST)},
        {"core version", other_core, std::string(UNSUPPORTED_CORE_REQUEST)},
        {"not an object", json::array(), std::string(UNSUPPORTED_CORE_REQUEST)},
        {"delay above", probe_request(good, 0.21), std::string(INVALID_PROBE_DELAY)},
        {"delay below", probe_request(good, -0.01), std::string(INVALID_PROBE_DELAY)},
        {"delay flag", delay_flag, std::string(INVALID_PROBE_DELAY)},
        {"extra key", probe_request({{"sample_count", 16}, {"seed", 1}, {"x", 0}}), std::string(INVALID_PROBE_CONFIG)},
        {"missing seed", probe_request({{"sample_count", 16}}), std::string(INVALID_PROBE_CONFIG)},
        {"fractional count", probe_request({{"sample_count", 16.0}, {"seed", 1}}), "Invalid probe sample count"},
        {"truth count", probe_request({{"sample_count", true}, {"seed", 1}}), "Invalid probe sample count"},
        {"count above", probe_request({{"sample_count", 4097}, {"seed", 1}}), "Invalid probe sample count"},
        {"seed above", probe_request({{"sample_count", 16}, {"seed", 256}}), "Invalid probe seed"},
        {"no delay is fine", no_delay, "accepted"},
        {"largest delay is fine", probe_request({{"sample_count", 1}, {"seed", 1}}, MAX_PROBE_STEP_DELAY), "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.request), c.failure) << c.name;
}

std::string request_line(const json& request) { return request.dump() + "\n"; }

TEST(CoreChildProcess, AnswersOverItsStandardStreams) {
    test_support::RunningProgram child(test_support::zav_worker_command(CORE_CHILD_MODULE));
    child.write(request_line(probe_request({{"sample_count", 4096}, {"seed", 7}})));
    std::vector<std::string> lines;
    while (auto line = child.line_within(10)) lines.push_back(*line + "\n");
    EXPECT_EQ(lines, run_lines(probe_request({{"sample_count", 4096}, {"seed", 7}})));
    EXPECT_EQ(child.exit_within(CHILD_EXIT_SECONDS), CORE_CHILD_EXIT_OK);
}

TEST(CoreChildProcess, EndsWithStatus75WhenItsOwnerGoes) {
    // 32 lines with 0.2 s after each: the owner leaves long before the end.
    for (const bool by_line : {false, true}) {
        test_support::RunningProgram child(test_support::zav_worker_command(CORE_CHILD_MODULE));
        child.write(request_line(probe_request({{"sample_count", 4096}, {"seed", 7}}, MAX_PROBE_STEP_DELAY)));
        ASSERT_TRUE(child.line_within(10));
        if (by_line) {
            child.write("\n");
        } else {
            child.close_input();
        }
        EXPECT_EQ(child.exit_within(2), CORE_CHILD_OWNER_GONE_EXIT) << (by_line ? "line" : "end of input");
    }
}

TEST(CoreChildProcess, ReportsAFailureOnStandardError) {
    for (const std::string& input : {std::string("not json\n"), request_line(probe_request({{"sample_count", 0}, {"seed", 1}})),
                                    std::string()}) {
        test_support::RunningProgram child(test_support::zav_worker_command(CORE_CHILD_MODULE));
        child.write(input);
        if (input.empty()) child.close_input();
        EXPECT_EQ(child.exit_within(CHILD_EXIT_SECONDS), CORE_CHILD_EXIT_FAILED) << input;
        EXPECT_FALSE(child.line_within(1));
        EXPECT_EQ(child.errors(), "Core probe failed\n");
    }
}

}  // namespace
