#pragma once
// A desktop workspace (job database and local file store), a Linux runtime
// profile whose interpreter is the built executable (or a stand-in script),
// and the real worker process over both; inputs are imported and batches
// submitted from the test process, as the desktop's service does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/job_database.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "support/signals.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/cli.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_workspace.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"
#include "phonetic_core/version.h"

namespace acoustic_jobs_test {

namespace fs = std::filesystem;
using zav_worker::Json;
using Bytes = std::vector<std::uint8_t>;

constexpr double READY_SECONDS = 10;
constexpr double JOB_SECONDS = 120;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A synthetic vowel: harmonics of f0 shaped by three formant peaks, 16-bit.
inline Bytes vowel_wav(double seconds, std::int64_t rate, double f0 = 120.0,
                       const zav_worker::io::Limits& limits = zav_worker::io::Limits()) {
    const std::vector<double> x = test_support::harmonic_vowel(seconds, rate, f0);
    const std::size_t n = x.size();
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm(n);
    for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<std::int16_t>(std::lround(x[i] / peak * 16000.0));
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    return zav_worker::io::encode_wav(AudioInput(SampleArray::mono(pcm), rate), limits);
}

// Processes whose command line mentions `needle`.
inline std::vector<pid_t> processes_mentioning(const std::string& needle) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is looked at: reading its command line
        // then fails, and it is no longer running anyway.
        std::string cmdline;
        try {
            cmdline = read_text(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

class AcousticJobs : public ::testing::Test {
protected:
    void SetUp() override {
        paths_ = zav_worker::prepare_workspace(dir_.path() / "workspace", db_test::MIGRATIONS);
        fs::create_directories(dir_.path() / "cache");
        fs::create_directories(dir_.path() / "runtime");
        ::chmod((dir_.path() / "runtime").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
        write_profile(fs::canonical(test_support::zav_binary()));
        store_ = std::make_unique<zav_worker::SQLiteJobStore>(paths_.jobs_path.string(), 1,
                                                             zav_worker::DEFAULT_LEASE_SECONDS);
        files_ = std::make_unique<zav_worker::LocalAcousticFiles>(*store_, paths_.local_files_root);
        batches_ = std::make_unique<zav_worker::AcousticBatches>(*store_, *files_);
    }
    void TearDown() override {
        if (worker_) {
            worker_->close_input();
            worker_->exit_within(10);
        }
        ::unsetenv("ZAV_LINUX_RUNTIME_PROFILE");
    }

    // The runtime profile naming `interpreter` (with its digest, which the
    // test's runtime folder already holds).
    void write_profile(const fs::path& interpreter) {
        std::ofstream(profile_path()) << test_support::runtime_profile(interpreter, dir_.path() / "cache").dump();
        test_support::share_run_digests(dir_.path() / "runtime", {interpreter});
        ::setenv("ZAV_LINUX_RUNTIME_PROFILE", profile_path().c_str(), 1);
    }
    fs::path profile_path() const { return dir_.path() / "profile.json"; }

    // Whether a child started under this test's runtime profile shows up
    // within a few seconds.
    bool child_appears() const {
        for (int i = 0; i < 250; ++i) {
            if (!processes_mentioning(profile_path().string()).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void start_worker() {
        const Json config{{"kind", "sqlite"},
                          {"path", paths_.jobs_path.string()},
                          {"local_files_root", paths_.local_files_root.string()}};
        worker_ = std::make_unique<test_support::RunningProgram>(
            test_support::zav_worker_command(zav_worker::WORKER_MODULE));
        worker_->write(config.dump() + "\n");
        ASSERT_EQ(worker_->line_within(READY_SECONDS), "{\"ready\": true}");
    }

    Json import(const Bytes& bytes, const std::string& name, const std::string& role) {
        return files_->import_input(bytes, name, role).to_json();
    }

    // Submits a batch of one item; answers the item's job id.
    std::string submit(const Json& request) {
        const Json batch = batches_->submit(std::string(zav_worker::LOCAL_OWNER), request);
        return batch["summary"]["items"][0]["job_id"].get<std::string>();
    }
    std::string submit_analysis(const Json& audio, const std::string& key = "acoustic-key-1",
                                const Json& config = Json::object()) {
        return submit(Json{{"operation", "acoustic_analysis"},
                           {"project_id", zav_worker::LOCAL_PROJECT},
                           {"idempotency_key", key},
                           {"inputs", Json::array({Json{{"audio", audio}}})},
                           {"config", config}});
    }

    Json wait(const std::string& job_id, double seconds = JOB_SECONDS) {
        return test_support::wait_for_job(*store_, job_id, test_support::terminal, seconds);
    }

    // The bytes of a published result by name.
    Bytes result_file(const Json& view, const std::string& name) {
        for (const Json& file : view["result_manifest"]["files"]) {
            if (file["name"] == name) {
                const std::string text =
                    read_text(paths_.local_files_root / (file.value("id", file.value("asset_id", "")) + ".bin"));
                return Bytes(text.begin(), text.end());
            }
        }
        return {};
    }

    db_test::TempDir dir_;
    zav_worker::WorkspacePaths paths_;
    std::unique_ptr<zav_worker::JobStore> store_;
    std::unique_ptr<zav_worker::LocalAcousticFiles> files_;
    std::unique_ptr<zav_worker::AcousticBatches> batches_;
    std::unique_ptr<test_support::RunningProgram> worker_;
};

}  // namespace acoustic_jobs_test
