// The spectrogram preview route of the local service as the desktop uses it:
// the built `zav --local-service`, a runtime profile naming the build, raw
// WAV bodies posted over loopback, the display computed in bounded children.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "local_service/process_events.h"
#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/job_database.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_contracts/sha256.h"
#include "support/proc_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::http_request;
using test_support::HttpReply;
using test_support::RunningProgram;
using zav_worker::Json;

using local_service_test::TOKEN;
using local_service_test::children_of;
using local_service_test::detail;
using local_service_test::ProgramWatch;
// Samples per second for every test recording: recording(3.0) has 132,300 samples, or 264,600
// bytes of 16-bit audio before the WAV header.
constexpr int RATE = 44100;
// The memo keeps an answer this long (and a little more, for the clock).
constexpr auto MEMO_LIFETIME = std::chrono::seconds(61);

std::string command_line(pid_t pid) { return test_support::process_command_line(pid); }

// A spectrogram child anywhere below `root`, or 0.
pid_t spectrogram_child(pid_t root) {
    // The vector serves as a stack for a depth-first walk, so the computation is found whether the
    // service starts it directly or through another process. A process may end between being
    // listed and being read; the walk then goes on with the others.
    std::vector<pid_t> queue = children_of(root);
    while (!queue.empty()) {
        const pid_t pid = queue.back();
        queue.pop_back();
        const std::string line = command_line(pid);
        // The leading space asks for the words among the arguments, after a program name, and not
        // at the very start of the line.
        if (line.find(" spectrogram --preview") != std::string::npos) return pid;
        for (pid_t child : children_of(pid)) queue.push_back(child);
    }
    // No child has pid 0, so the polling loop in the busy test can take it as "not there yet".
    return 0;
}

// A 300 Hz tone with noise, 16-bit mono.
std::string recording(double seconds) {
    // The fixed seed and the distribution built anew on each call give the same bytes for the same
    // length. A recording made twice therefore has one hash, and a failure can be repeated.
    std::mt19937 noise(7);
    std::normal_distribution<double> gauss(0.0, 0.02);
    std::vector<std::int16_t> x(static_cast<std::size_t>(seconds * RATE));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = 0.5 * std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) / RATE) + gauss(noise);
        // The noise has no upper bound, so the value is clamped before it is scaled. The result
        // stays within -32767..32767 and the cast to 16 bits cannot overflow: 0.5 becomes 16384,
        // 1.3 becomes 32767.
        x[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
    }
    const auto bytes = zav_worker::io::encode_wav(
        phonetic_core::models::AudioInput(phonetic_core::models::SampleArray::mono(std::move(x)), RATE));
    return std::string(bytes.begin(), bytes.end());
}

// The number of bytes a base64 text stands for, found by decoding it. The test compares it with
// width times height, which holds when the picture has one byte per pixel.
std::size_t decoded_size(const std::string& base64) {
    std::vector<unsigned char> out(base64.size() / 4 * 3 + 3);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three:
    // "QQ==" gives 3, and taking off the two padding signs leaves the 1 real byte. Text it cannot
    // decode gives -1, which turns into a huge size and fails the caller's comparison.
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
    const std::size_t pad = base64.ends_with("==") ? 2 : base64.ends_with("=") ? 1 : 0;
    return static_cast<std::size_t>(n) - pad;
}

// The test framework builds this fixture anew for each test, so each one has its own service
// process and starts with an empty memo. The inherited TearDown closes the service's input and
// expects it to exit with 0.
class PreviewRouteTest : public local_service_test::RunningLocalService {
protected:
    void SetUp() override { start_service(); }

    // The defaults make an acceptable request; the refusal cases change one part at a time. An
    // empty `type` leaves the Content-Type line out altogether instead of sending an empty one.
    std::vector<std::string> headers(bool origin = true, const std::string& type = "application/octet-stream") const {
        auto lines = test_support::guarded_headers(port_, TOKEN, origin);
        if (!type.empty()) lines.push_back("Content-Type: " + type);
        return lines;
    }
    HttpReply spectrogram(const std::string& query, const std::string& wav) {
        return http_request(port_, "POST", "/api/v1/preview/spectrogram?" + query, headers(), wav);
    }
    // The same request with its body sent in chunks of the chunked coding.
    HttpReply streamed(const std::string& query, const std::string& wav, std::size_t piece) {
        // The request is written by hand on a raw connection, because the body has to go out in
        // separate chunks with no Content-Length.
        test_support::RawConnection connection(port_);
        std::string head = "POST /api/v1/preview/spectrogram?" + query + " HTTP/1.1\r\n";
        for (const auto& line : headers()) head += line + "\r\n";
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        EXPECT_TRUE(connection.send(head));
        // `piece` must not be 0: the position would never advance, and a chunk of size 0 would end
        // the body. The last chunk is simply shorter, as substr stops at the end of the data.
        for (std::size_t at = 0; at < wav.size(); at += piece) {
            const std::string_view part = std::string_view(wav).substr(at, piece);
            char size[32];
            // Chunk sizes are written in hexadecimal: a piece of 100,000 bytes is announced as
            // "186a0".
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            EXPECT_TRUE(connection.send(std::string(size) + std::string(part) + "\r\n"));
        }
        // A chunk of size 0 and an empty line end the body; until they arrive the service cannot
        // know that the recording is complete.
        EXPECT_TRUE(connection.send("0\r\n\r\n"));
        return connection.read_reply();
    }

    test_support::RuntimeProfileFile profile_;  // made before the service starts: it inherits the variable
};

TEST_F(PreviewRouteTest, RendersWindowsOfAStreamedRecordingAndAnswersARepeatFromTheMemo) {
    const std::string wav = recording(3.0);
    HttpReply first;
    {
        // The watch has to exist before the request is sent, since it counts what starts during
        // its own life. The block ends it before the other views are asked for.
        ProgramWatch watch(service());
        first = streamed("channel=0&start=0.5&end=1.5&width=500", wav, 100'000);
        ASSERT_EQ(first.status, 200) << first.body;
        EXPECT_NE(watch.execs(), 0) << "the first view is computed in a child";
    }
    const Json view = Json::parse(first.body);
    EXPECT_EQ(view["sha256"], zav_worker::sha256_hex(wav));
    EXPECT_EQ(view["width"], 500);
    // One second over 500 columns is 0.002 s per column. The window lies half a second inside the
    // recording at both ends, so here no column is left out and the width is exactly 500.
    EXPECT_DOUBLE_EQ(view["dx"].get<double>(), 0.002);
    EXPECT_EQ(view["backend"], "praat");
    EXPECT_EQ(decoded_size(view["pixels_base64"]), view["width"].get<std::size_t>() * view["height"].get<std::size_t>());
    EXPECT_EQ(first.header("Cache-Control"), "no-store");

    // Another window of the same recording, sent in one piece.
    const HttpReply wide = spectrogram("channel=0&start=0&end=3&width=1000", wav);
    ASSERT_EQ(wide.status, 200) << wide.body;
    const Json whole = Json::parse(wide.body);
    // Three seconds over the 1000 columns asked for, even when fewer columns come back.
    EXPECT_DOUBLE_EQ(whole["dx"].get<double>(), 0.003);
    EXPECT_GT(whole["width"].get<int>(), 900);  // columns whose frames would pass the recording's ends are left out
    EXPECT_LE(whole["width"].get<int>(), 1000);
    EXPECT_NE(whole["pixels_base64"], view["pixels_base64"]);

    // The first view again: the same answer, and no child ran for it.
    ProgramWatch watch(service());
    // The bytes of the first view were sent in chunks and these go in one piece, so the memo must
    // not depend on how the body travelled. The wide view was answered in between, so it must also
    // keep more than the latest answer.
    const HttpReply repeat = spectrogram("channel=0&start=0.5&end=1.5&width=500", wav);
    ASSERT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(Json::parse(repeat.body), view);
    EXPECT_EQ(watch.execs(), 0) << "a repeated view ran a child: " << testing::PrintToString(watch.command_lines());
}

TEST_F(PreviewRouteTest, ASecondPreviewWhileOneRunsIsRefusedAtOnce) {
    const std::string wav = recording(2.0);
    HttpReply first;
    // The thread writes `first`, and this test reads it only after the join; `wav` is read by both
    // threads and changed by neither.
    std::thread running([&] { first = spectrogram("channel=0&start=0&end=2", wav); });
    // Hold the first computation still while the second asks.
    pid_t child = 0;
    // Up to 20,000 looks with 250 microseconds between them, so at least five seconds before
    // giving up. The pause is short because the child must be caught while it is still computing.
    for (int i = 0; i < 20'000 && child == 0; ++i) {
        child = spectrogram_child(service());
        if (child == 0) std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    ASSERT_NE(child, 0) << "no spectrogram child appeared";
    // SIGSTOP cannot be caught or ignored, so the first computation stays unfinished until
    // SIGCONT, however fast the machine is.
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    // This window has not been computed before, so the memo has no answer for it. The reply
    // arrives while the first child is stopped, which shows that the second request is refused and
    // not queued behind it.
    const HttpReply busy = spectrogram("channel=0&start=0&end=1", wav);
    ::kill(child, SIGCONT);
    running.join();
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(detail(busy), "preview_busy");
    EXPECT_EQ(first.status, 200) << first.body;
    // Free again once the first has finished.
    EXPECT_EQ(spectrogram("channel=0&start=0&end=1", wav).status, 200);
}

TEST_F(PreviewRouteTest, RefusesBadRequestsWithTheirCodes) {
    const std::string wav = recording(1.0);
    // One request and the refusal expected for it. A null `code` means that the status alone is
    // checked.
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> head;
        std::string body;
        int status;
        const char* code;
    };
    const auto ok = headers();
    // Everything but the token is right here, so the refusal can come from nothing else.
    auto wrong_token = test_support::guarded_headers(port_, std::string(TOKEN) + "x", true);
    wrong_token.push_back("Content-Type: application/octet-stream");
    // The rows expecting invalid_request are wrong in the query alone. Those expecting
    // invalid_spectrogram_input pass that check and fail against the body: channel 32 is refused
    // for any recording, channel 1 because this one is mono.
    const Case cases[] = {
        {"no channel", "start=0&end=1", ok, wav, 422, "invalid_request"},
        {"channel 32", "channel=32&start=0&end=1", ok, wav, 422, "invalid_request"},
        {"channel not whole", "channel=0.5&start=0&end=1", ok, wav, 422, "invalid_request"},
        {"negative start", "channel=0&start=-1&end=1", ok, wav, 422, "invalid_request"},
        {"end 0", "channel=0&start=0&end=0", ok, wav, 422, "invalid_request"},
        {"width 99", "channel=0&start=0&end=1&width=99", ok, wav, 422, "invalid_request"},
        {"width 1001", "channel=0&start=0&end=1&width=1001", ok, wav, 422, "invalid_request"},
        {"no Origin", "channel=0&start=0&end=1", headers(false), wav, 403, "permission_denied"},
        // The service's loopback guard refuses it before the route (with its own body).
        {"wrong token", "channel=0&start=0&end=1", wrong_token, wav, 403, nullptr},
        {"JSON body", "channel=0&start=0&end=1", headers(true, "application/json"), wav, 415, "binary_audio_required"},
        {"no type", "channel=0&start=0&end=1", headers(true, ""), wav, 415, "binary_audio_required"},
        {"empty", "channel=0&start=0&end=1", ok, "", 413, "preview_too_large"},
        {"not a WAV", "channel=0&start=0&end=1", ok, std::string(5000, 'x'), 422, "invalid_spectrogram_input"},
        {"channel 1 of mono", "channel=1&start=0&end=1", ok, wav, 422, "invalid_spectrogram_input"},
        {"9 ms window", "channel=0&start=0.5&end=0.509", ok, wav, 422, "invalid_spectrogram_input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = http_request(port_, "POST", "/api/v1/preview/spectrogram?" + c.query, c.head, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.code != nullptr) { EXPECT_EQ(detail(reply), c.code); }
    }
    // A declared length over 64,000,000 bytes is refused before any of it is sent.
    test_support::RawConnection connection(port_);
    std::string head = "POST /api/v1/preview/spectrogram?channel=0&start=0&end=1 HTTP/1.1\r\n";
    for (const auto& line : ok) head += line + "\r\n";
    // One byte over the limit, and no body follows. A service that waited for the body before
    // checking the length would never answer here.
    head += "Content-Length: 64000001\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(connection.send(head));
    const HttpReply large = connection.read_reply();
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(detail(large), "preview_too_large");
    // The service is still answering after every refusal.
    EXPECT_EQ(spectrogram("channel=0&start=0&end=1", wav).status, 200);
}

TEST_F(PreviewRouteTest, AMemoizedViewIsComputedAgainOnceItHasExpired) {
    const std::string wav = recording(1.0);
    ASSERT_EQ(spectrogram("channel=0&start=0&end=1&width=300", wav).status, 200);
    std::this_thread::sleep_for(MEMO_LIFETIME);
    // Started after the wait, so the computation that filled the memo is not counted and any
    // program seen belongs to the second request.
    ProgramWatch watch(service());
    ASSERT_EQ(spectrogram("channel=0&start=0&end=1&width=300", wav).status, 200);
    EXPECT_NE(watch.execs(), 0) << "an expired view was answered from the memo";
}

}  // namespace
