#pragma once
// The small test harness of the programs run under Wine: CHECK throws a
// Failure naming its line, note() prints a remark, run_tests() runs a table
// of named tests, prints one line each and answers the process's exit code.
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wine_check {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void note(const std::string& text) { std::printf("  note: %s\n", text.c_str()); }

using Tests = std::vector<std::pair<const char*, void (*)()>>;

// Runs every test of `tests` in order; 0 when all passed, else 1.
inline int run_tests(const Tests& tests, const char* what) {
    int failed = 0;
    for (const auto& [name, body] : tests) {
        const auto start = std::chrono::steady_clock::now();
        try {
            body();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            std::printf("ok   %s (%.0f ms)\n", name, ms);
        } catch (const std::exception& error) {
            ++failed;
            std::printf("FAIL %s: %s\n", name, error.what());
        }
        std::fflush(stdout);
    }
    std::printf("%d of %zu %s failed\n", failed, tests.size(), what);
    return failed == 0 ? 0 : 1;
}

}  // namespace wine_check

#define CHECK(cond)                                                                                      \
    do {                                                                                                 \
        if (!(cond)) throw wine_check::Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)
