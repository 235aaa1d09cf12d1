#pragma once
// The praat program as the resynthesis engine of pitch manipulation: each
// run writes one fixed script and its input files into a private folder,
// starts `praat --run --no-pref-files <script> <folder> <inputs> <values>`
// under the bounded-process runner (HOME inside the folder, so no
// preference or history file lands elsewhere) and hands every line the
// script prints, as it arrives, to the caller together with the files the
// script stored in its folder. The folder goes with the run.
//
//   BoundedPraat praat({.scratch = job_dir, .stop = [&] { return cancelled(); }});
//   Output out = phonetic_core::manipulation::transform(praat, source, 2.0);
//
// run_each runs several scripts at once, each in a process and folder of its
// own watched by a thread of its own (joined before it returns); their lines
// reach the caller's handler one at a time under a lock.
//
// Failures: a refusal or abnormal end of the program is a PraatFailure
// (pitch manipulation reports m08_praat_error); a bound of the run
// (time, memory, output) passes as the runner raised it; a failure of the
// line handler passes unchanged after the program was stopped.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "phonetic_core/manipulation/m08_synthesis.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/admission.h"

namespace zav_worker {

inline constexpr std::string_view PRAAT_PROGRAM = "/usr/bin/praat";
// The program version the pitch manipulation scripts are written for.
inline constexpr std::string_view PRAAT_EXPECTED_VERSION = "6.3.07";
inline constexpr double PRAAT_RUN_SECONDS = 110.0;
inline constexpr std::int64_t PRAAT_PROCESS_BYTES = 900'000'000;
// What the scripts print: a few lines per stored sound.
inline constexpr std::int64_t PRAAT_STDOUT_BYTES = 4'000'000;
// A file taken from the script's folder.
inline constexpr std::int64_t PRAAT_FILE_BYTES = 64'000'000;
inline constexpr double PRAAT_VERSION_SECONDS = 20.0;
// Runs of the program that run_each lets go at once (each in a process of
// its own, watched by a thread of its own).
inline constexpr std::size_t PRAAT_PARALLEL_RUNS = 2;

struct PraatOptions {
    std::filesystem::path program{PRAAT_PROGRAM};
    // Where the private run folders are made; the system's temporary folder
    // when empty.
    std::filesystem::path scratch{};
    native::StopTest stop{};
    double timeout_seconds = PRAAT_RUN_SECONDS;
    std::int64_t process_bytes = PRAAT_PROCESS_BYTES;
    // 1 where only one bounded child may run at a time.
    std::size_t parallel_runs = PRAAT_PARALLEL_RUNS;
};

class BoundedPraat final : public phonetic_core::manipulation::PraatRunner {
public:
    explicit BoundedPraat(PraatOptions options = {});
    void run(const phonetic_core::manipulation::PraatScript& script,
             const std::vector<phonetic_core::manipulation::PraatInput>& inputs,
             const std::vector<std::string>& values,
             const phonetic_core::manipulation::LineHandler& on_line) override;
    // "Praat 6.3.07 (February 6 2023)"; PraatFailure when it cannot be run.
    std::string version() override;
    std::size_t parallel_runs() override;
    void run_each(const std::vector<phonetic_core::manipulation::PraatJob>& jobs,
                  const phonetic_core::manipulation::JobLineHandler& on_line) override;

private:
    void run_one(const phonetic_core::manipulation::PraatScript& script,
                 const std::vector<phonetic_core::manipulation::PraatInput>& inputs,
                 const std::vector<std::string>& values,
                 const phonetic_core::manipulation::LineHandler& on_line, const native::StopTest& stop);

    PraatOptions options_;
    std::string version_;
};

// Whether the program at `program` reports PRAAT_EXPECTED_VERSION.
bool praat_at_expected_version(const std::filesystem::path& program = PRAAT_PROGRAM);

}  // namespace zav_worker
