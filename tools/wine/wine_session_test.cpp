// Tests of the Windows spectrogram session (run under Wine). The display
// child cannot be cross-built (its signal-processing libraries have no
// Windows build here), so this program also plays it: started as
//     wine_session_test --zav-worker zav_worker.spectrogram_preview --interactive
// it speaks the interactive child's protocol and, chosen by the request's
// channel, misbehaves (see Behaviour). Its normal reply tells what it
// received, so the tests see what the session sent.
//   wine_session_test
// Prints one line per test; exits 1 when any failed.
#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wine_check.h"
#include "zav_worker/native/windows_spectrogram.h"
#include "zav_worker/spectrogram_preview.h"
#include "zav_worker/spectrogram_session.h"

using namespace zav_worker;
using native::WindowsSpectrogramSession;
using native::windows_spectrogram_start;
using native::narrow;
using Json = nlohmann::ordered_json;

namespace {

// The fake child's behaviour for a request, by its channel.
enum Behaviour : std::int64_t {
    ANSWER = 0,          // {"pid", "size", "held", "calls", "threads", "in_job"}
    CHILD_ERROR = 1,     // {"error": "invalid_spectrogram_input"}
    GARBAGE_LENGTH = 2,  // "abc" as the length line
    ZERO_LENGTH = 3,     // length 0
    OVER_LIMIT = 4,      // a length over the reply limit
    MALFORMED = 5,       // announced length, not JSON
    NOT_OBJECT = 6,      // a JSON array
    SHORT_REPLY = 7,     // fewer bytes than announced, then it exits
    EXITS = 8,           // exits without answering
    SILENT = 9,          // never answers
    ALLOCATE = 10,       // commits more than the job allows; preview_memory_exceeded when refused
    LONG_LINE = 11,      // a length line of 40 digits
};
constexpr SIZE_T OVER_JOB_BYTES = 1'200'000'000;
constexpr DWORD SILENT_MILLISECONDS = 120'000;
constexpr std::size_t FAKE_HEADER_LIMIT = 8192;

// ---- the fake display child ----

HANDLE g_in = nullptr;
HANDLE g_out = nullptr;

bool read_bytes(char* out, std::size_t size) {
    while (size > 0) {
        DWORD count = 0;
        if (!ReadFile(g_in, out, static_cast<DWORD>(size), &count, nullptr) || count == 0) return false;
        out += count;
        size -= count;
    }
    return true;
}

void put(const std::string& text) {
    DWORD written = 0;
    for (std::size_t done = 0; done < text.size(); done += written) {
        if (!WriteFile(g_out, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr)) {
            ExitProcess(21);
        }
    }
}

void reply(const Json& value) {
    const std::string text = value.dump();
    put(std::to_string(text.size()) + "\n" + text);
}

std::string variable(const wchar_t* name) {
    wchar_t value[64] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, 64);
    return length == 0 || length >= 64 ? std::string("(unset)") : narrow(std::wstring(value, length));
}

int fake_child(bool wrong_pid) {
    g_in = GetStdHandle(STD_INPUT_HANDLE);
    g_out = GetStdHandle(STD_OUTPUT_HANDLE);
    put(std::to_string(GetCurrentProcessId() + (wrong_pid ? 4 : 0)) + "\n");
    std::string held;
    bool holding = false;
    int calls = 0;
    for (;;) {
        std::string line;
        char c = 0;
        while (line.size() < FAKE_HEADER_LIMIT) {
            if (!read_bytes(&c, 1)) return 0;  // the host closed our input
            if (c == '\n') break;
            line.push_back(c);
        }
        const Json header = Json::parse(line);
        const auto size = header.at("size").get<std::size_t>();
        if (size > 0) {
            held.assign(size, '\0');
            if (!read_bytes(held.data(), size)) return 0;
            holding = true;
        }
        ++calls;
        switch (header.at("channel").get<std::int64_t>()) {
            case ANSWER: {
                if (!holding) {
                    reply({{"error", "invalid_spectrogram_input"}});
                    break;
                }
                BOOL in_job = FALSE;
                IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
                reply({{"pid", GetCurrentProcessId()},
                       {"size", size},
                       {"held", held.size()},
                       {"first", held.empty() ? 0 : static_cast<unsigned char>(held[0])},
                       {"calls", calls},
                       {"start", header.at("start")},
                       {"end", header.at("end")},
                       {"width", header.at("width")},
                       {"threads", {variable(L"OPENBLAS_NUM_THREADS"), variable(L"OMP_NUM_THREADS"),
                                    variable(L"MKL_NUM_THREADS")}},
                       {"in_job", in_job != 0}});
                break;
            }
            case CHILD_ERROR: reply({{"error", "invalid_spectrogram_input"}}); break;
            case GARBAGE_LENGTH: put("abc\n{}"); break;
            case ZERO_LENGTH: put("0\n"); break;
            case OVER_LIMIT: put(std::to_string(PREVIEW_REPLY_MAX_BYTES + 1) + "\n{}"); break;
            case MALFORMED: put("5\n{bad}"); break;
            case NOT_OBJECT: put("3\n[1]"); break;
            case SHORT_REPLY: put("100\n{}"); ExitProcess(0);
            case EXITS: ExitProcess(3);
            case SILENT: Sleep(SILENT_MILLISECONDS); return 0;
            case ALLOCATE: {
                void* memory = VirtualAlloc(nullptr, OVER_JOB_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
                if (memory == nullptr) {
                    reply({{"error", "preview_memory_exceeded"}});
                } else {
                    reply({{"allocated", true}});
                    VirtualFree(memory, 0, MEM_RELEASE);
                }
                break;
            }
            case LONG_LINE: put(std::string(40, '1') + "\n{}"); break;
            default: return 2;
        }
    }
}

// ---- the tests ----

using wine_check::Failure;
using wine_check::note;

std::wstring g_self;

std::vector<std::uint8_t> audio(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size, 7);
    bytes[0] = first;
    return bytes;
}

struct Caught {
    std::string code;
    int status = 0;
};

Caught failure_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const PreviewError& error) {
        return {error.code(), error.status()};
    }
    return {"(no failure)", 0};
}

bool process_gone(std::uint32_t pid, DWORD wait_milliseconds = 5000) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, wait_milliseconds) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

std::uint32_t pid_of(const Json& view) { return view.at("pid").get<std::uint32_t>(); }

Json view(SpectrogramSession& session, const std::vector<std::uint8_t>& wav, std::int64_t channel = ANSWER,
          double end = 1.0, double timeout = 20.0) {
    return session.render(wav, channel, 0.0, end, 800, timeout);
}

// Through the service's own session type: the Windows session behind it
// starts this program as its display child.
void audio_is_sent_once_and_views_are_cached() {
    SpectrogramSession session(60.0);
    const auto a = audio(5000, 'A');
    const auto b = audio(3000, 'B');
    const Json first = view(session, a);
    CHECK(first.at("size") == 5000 && first.at("held") == 5000 && first.at("calls") == 1);
    CHECK(first.at("threads") == Json::array({"1", "1", "1"}));
    CHECK(first.at("in_job") == true);
    const std::uint32_t pid = pid_of(first);
    // Another view of the same recording: no audio, the child's copy answers.
    const Json second = view(session, a, ANSWER, 2.0);
    CHECK(second.at("size") == 0 && second.at("held") == 5000 && second.at("calls") == 2 && pid_of(second) == pid);
    // The same view again comes from the cache, the child is not asked.
    CHECK(view(session, a, ANSWER, 2.0) == second);
    // The first view is no longer cached (one answer is kept).
    CHECK(view(session, a).at("calls") == 3);
    // A new recording is sent whole.
    const Json third = view(session, b, ANSWER, 2.0);
    CHECK(third.at("size") == 3000 && third.at("first") == 'B' && third.at("calls") == 4 && pid_of(third) == pid);
    CHECK(view(session, b).at("size") == 0);
    session.close();
    CHECK(process_gone(pid));
    // After a close everything starts again: a new child and the audio sent again.
    const Json again = view(session, b);
    CHECK(pid_of(again) != pid && again.at("size") == 3000 && again.at("calls") == 1);
    session.close();
    session.close();
    CHECK(process_gone(pid_of(again)));
}

void every_failure_ends_the_child() {
    struct Row {
        const char* name;
        Behaviour behaviour;
        double timeout;
        const char* code;
        int status;
    };
    const std::vector<Row> rows = {
        {"child error", CHILD_ERROR, 20.0, "invalid_spectrogram_input", 422},
        {"garbage length", GARBAGE_LENGTH, 20.0, "preview_resource_failed", 422},
        {"zero length", ZERO_LENGTH, 20.0, "preview_resource_failed", 422},
        {"over-limit length", OVER_LIMIT, 20.0, "preview_resource_failed", 422},
        {"40-digit length line", LONG_LINE, 20.0, "preview_resource_failed", 422},
        {"malformed JSON", MALFORMED, 20.0, "preview_resource_failed", 422},
        {"not an object", NOT_OBJECT, 20.0, "preview_resource_failed", 422},
        {"short reply", SHORT_REPLY, 20.0, "preview_resource_failed", 422},
        {"exits", EXITS, 20.0, "preview_resource_failed", 422},
        {"never answers", SILENT, 1.0, "preview_timeout", 503},
    };
    SpectrogramSession session(60.0);
    const auto wav = audio(4000, 'W');
    for (const Row& row : rows) {
        const Json before = view(session, wav);
        const Caught caught = failure_of([&] { view(session, wav, row.behaviour, 1.0, row.timeout); });
        if (caught.code != row.code || caught.status != row.status) {
            throw Failure(std::string(row.name) + ": " + caught.code + " " + std::to_string(caught.status));
        }
        if (!process_gone(pid_of(before))) throw Failure(std::string(row.name) + ": the child still runs");
        // The next call starts a new child and sends the audio again.
        const Json after = view(session, wav);
        if (pid_of(after) == pid_of(before) || after.at("size") != 4000 || after.at("calls") != 1) {
            throw Failure(std::string(row.name) + ": no clean restart");
        }
    }
}

void payload_bounds_and_window() {
    SpectrogramSession session(60.0);
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> huge(PREVIEW_MAX_BYTES + 1, 0);
    for (const auto* wav : {&empty, &huge}) {
        const Caught caught = failure_of([&] { view(session, *wav); });
        CHECK(caught.code == "preview_too_large" && caught.status == 413);
    }
    const Caught window = failure_of([&] { session.render(audio(10, 'x'), 0, 0.0, NAN, 800, 20.0); });
    CHECK(window.code == "invalid_spectrogram_input" && window.status == 422);
}

void idle_timer_ends_the_child_after_the_last_call() {
    constexpr double idle = 4.0;
    SpectrogramSession session(idle);
    const auto wav = audio(100, 'I');
    const std::uint32_t pid = pid_of(view(session, wav));
    Sleep(2500);
    view(session, wav);  // answered from the cache: the timer counts from here
    Sleep(2500);
    CHECK(!process_gone(pid, 0));  // 5 s after the first call, 2.5 s after the last
    CHECK(process_gone(pid, 5000));
    // A later call starts again.
    const Json again = view(session, wav);
    CHECK(pid_of(again) != pid && again.at("size") == 100);
}

void start_failures() {
    struct Row {
        const char* name;
        std::vector<std::wstring> argv;
    };
    const std::vector<Row> rows = {
        {"missing program", {g_self + L".missing.exe"}},
        {"wrong process id", {g_self, L"--fake-child", L"wrong-pid"}},
        {"no process id line", {g_self, L"--fake-child", L"silent"}},
    };
    for (const Row& row : rows) {
        WindowsSpectrogramSession session(60.0, [&] { return row.argv; });
        const Caught caught = failure_of([&] { session.render(audio(10, 'x'), 0, 0.0, 1.0, 800, 20.0); });
        if (caught.code != "preview_resource_failed" || caught.status != 503) {
            throw Failure(std::string(row.name) + ": " + caught.code + " " + std::to_string(caught.status));
        }
        CHECK(!session.child_pid().has_value());
    }
}

void memory_is_capped_by_the_job() {
    WindowsSpectrogramSession session(60.0, windows_spectrogram_start);
    const auto wav = audio(100, 'M');
    const Json first = session.render(wav, ANSWER, 0.0, 1.0, 800, 20.0);
    CHECK(first.at("in_job") == true);
    try {
        const Json grown = session.render(wav, ALLOCATE, 0.0, 1.0, 800, 20.0);
        CHECK(grown.at("allocated") == true);
        note("a 1.2 GB commit inside the 1 GB job succeeded (the host does not enforce job memory: Wine)");
    } catch (const PreviewError& error) {
        CHECK(error.code() == "preview_memory_exceeded" && error.status() == 422);
        CHECK(process_gone(pid_of(first)));
    }
}

void close_while_a_call_waits() {
    // A close from another thread waits for the call under way, then ends the child.
    SpectrogramSession session(60.0);
    const auto wav = audio(100, 'C');
    const std::uint32_t pid = pid_of(view(session, wav));
    Caught caught;
    std::thread caller([&] { caught = failure_of([&] { view(session, wav, SILENT, 1.0, 1.5); }); });
    Sleep(300);
    session.close();
    caller.join();
    CHECK(caught.code == "preview_timeout");
    CHECK(process_gone(pid));
    CHECK(view(session, wav).at("size") == 100);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    // Started by the session as the display child: this program with the session's own arguments.
    const std::vector<std::wstring> child_command = windows_spectrogram_start();
    if (args == std::vector<std::wstring>(child_command.begin() + 1, child_command.end())) return fake_child(false);
    if (args.size() == 2 && args[0] == L"--fake-child") {
        if (args[1] == L"wrong-pid") return fake_child(true);
        Sleep(SILENT_MILLISECONDS);
        return 0;
    }
    if (!args.empty()) return 2;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    g_self = self;

    const wine_check::Tests tests = {
        {"audio_is_sent_once_and_views_are_cached", audio_is_sent_once_and_views_are_cached},
        {"every_failure_ends_the_child", every_failure_ends_the_child},
        {"payload_bounds_and_window", payload_bounds_and_window},
        {"idle_timer_ends_the_child_after_the_last_call", idle_timer_ends_the_child_after_the_last_call},
        {"start_failures", start_failures},
        {"memory_is_capped_by_the_job", memory_is_capped_by_the_job},
        {"close_while_a_call_waits", close_while_a_call_waits},
    };
    return wine_check::run_tests(tests, "Windows session tests");
}
