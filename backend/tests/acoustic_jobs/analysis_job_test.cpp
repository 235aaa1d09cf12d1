// One-file analysis and segmentation jobs end to end: the real worker
// process claims each job from the desktop's local store, runs its science
// child as a bounded child process and publishes the results exactly once.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <span>
#include <thread>

#include "acoustic_jobs/job_fixture.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/science_child.h"
#include "zav_worker/stop_event.h"
#include "zav_worker/io/xlsx_reader.h"

namespace acoustic_jobs_test {
namespace {

std::vector<std::string> names_of(const Json& view) {
    std::vector<std::string> names;
    for (const Json& file : view["result_manifest"]["files"]) names.push_back(file["name"].get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
}

// The header row and the number of data rows of a workbook.
std::pair<std::vector<std::string>, std::size_t> workbook_shape(const Bytes& xlsx) {
    std::vector<std::string> header;
    std::size_t rows = 0;
    zav_worker::io::read_xlsx_rows(xlsx, zav_worker::io::Limits({.cells = 10'000'000}), [&](auto& row) {
        if (header.empty()) {
            for (const auto& cell : row) header.push_back(cell.text);
        } else {
            ++rows;
        }
    });
    return {header, rows};
}

TEST_F(AcousticJobs, AVowelIsAnalysedAndPublishedWithTheTrackerPortStandingIn) {
    start_worker();
    const Json audio = import(vowel_wav(2.0, 16000), "vowel.wav", "audio");
    const std::string id = submit_analysis(audio);
    const Json view = wait(id);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    EXPECT_EQ(names_of(view), (std::vector<std::string>{"result.xlsx", "result.zav.json", "result.zav.sqlite"}));

    const auto [header, rows] = workbook_shape(result_file(view, "result.xlsx"));
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 4),
              (std::vector<std::string>{"Time_s", "F0 - Praat", "F0 - REAPER", "F1 - Praat"}));
    EXPECT_EQ(rows, 400u);

    const Bytes document_bytes = result_file(view, "result.zav.json");
    const Json document = Json::parse(std::string(document_bytes.begin(), document_bytes.end()));
    bool reaper_seen = false;
    for (const Json& backend : document["metadata"]["backends"]) {
        if (backend["stage"] != "reaper") continue;
        reaper_seen = true;
        EXPECT_EQ(backend["actual"], "reaper_python");
        EXPECT_EQ(backend["reason"], "native_failed");
        EXPECT_TRUE(backend["resource_sha256"].is_null());
    }
    EXPECT_TRUE(reaper_seen);
    EXPECT_EQ(document["metadata"]["decoded"]["sample_count"], 32000);
}

TEST_F(AcousticJobs, FailuresOfTheInputEndWithTheirCodes) {
    // A recording of no frames.
    const Json empty = import(zav_worker::io::encode_wav(phonetic_core::models::AudioInput(
                                  phonetic_core::models::SampleArray::mono(std::vector<std::int16_t>{}), 16000)),
                              "empty.wav", "audio");
    // A recording whose stored bytes change (same length, other digest)
    // after admission, before the worker reads it.
    Bytes original = vowel_wav(0.5, 16000);
    const Json changed = import(original, "changed.wav", "audio");
    const std::string empty_id = submit_analysis(empty, "acoustic-empty");
    const std::string changed_id = submit_analysis(changed, "acoustic-changed");
    original[original.size() / 2] ^= 0x55;
    {
        std::ofstream out(paths_.local_files_root / (changed["asset_id"].get<std::string>() + ".bin"),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
    }
    start_worker();
    const Json empty_view = wait(empty_id);
    EXPECT_EQ(empty_view["state"], "failed");
    EXPECT_EQ(empty_view["error_code"], "no_parameter_frames");
    const Json changed_view = wait(changed_id);
    EXPECT_EQ(changed_view["state"], "failed");
    EXPECT_EQ(changed_view["error_code"], "input_unavailable");
    EXPECT_TRUE(changed_view["result_manifest"].is_null());
}

TEST_F(AcousticJobs, ACancelEndsTheChildAndPublishesNothing) {
    start_worker();
    const Json audio = import(vowel_wav(12.0, 44100), "long.wav", "audio");
    const std::string id = submit_analysis(audio);
    const Json running = test_support::wait_for_job(
        *store_, id, [](const Json& v) { return v["progress"].get<double>() >= 0.1 || test_support::terminal(v); },
        JOB_SECONDS);
    ASSERT_EQ(running["state"], "running");
    ASSERT_TRUE(child_appears()) << "no child is running";
    store_->cancel(std::string(zav_worker::LOCAL_OWNER), id);
    const Json view = wait(id, 30);
    EXPECT_EQ(view["state"], "cancelled");
    EXPECT_TRUE(view["result_manifest"].is_null());
    EXPECT_TRUE(processes_mentioning(profile_path().string()).empty());
}

TEST_F(AcousticJobs, AWorkerKilledMidChildLeavesNoChildAndNoResult) {
    start_worker();
    const Json audio = import(vowel_wav(12.0, 44100), "long.wav", "audio");
    const std::string id = submit_analysis(audio);
    test_support::wait_for_job(
        *store_, id, [](const Json& v) { return v["progress"].get<double>() >= 0.1 || test_support::terminal(v); },
        JOB_SECONDS);
    ASSERT_TRUE(child_appears()) << "no child is running";
    ::kill(worker_->process().pid(), SIGKILL);
    worker_->exit_within(5);
    worker_.reset();
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = processes_mentioning(profile_path().string()).empty();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the child outlived its worker";
    const Json view = test_support::job_view(*store_, id);
    EXPECT_NE(view["state"], "succeeded");
    EXPECT_TRUE(view["result_manifest"].is_null());
}

// The desktop's store with a block of another size than its own.
class OtherBlockFiles final : public zav_worker::LocalAcousticFiles {
public:
    static constexpr std::int64_t BLOCK = 100'003;
    using LocalAcousticFiles::LocalAcousticFiles;
    std::int64_t block_bytes() const override { return BLOCK; }
};

// A published result read back through the store in its service's pieces.
Bytes read_back(zav_worker::LocalAcousticFiles& files, const Json& view, const std::string& name) {
    for (const Json& file : view["result_manifest"]["files"]) {
        if (file["name"] != name) continue;
        Bytes out;
        const auto size = file["size_bytes"].get<std::int64_t>();
        while (static_cast<std::int64_t>(out.size()) < size) {
            const Bytes piece = files.read_result(std::string(zav_worker::LOCAL_OWNER), file["id"].get<std::string>(),
                                                  static_cast<std::int64_t>(out.size()));
            if (piece.empty()) break;
            out.insert(out.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(zav_worker::sha256_hex(std::string(out.begin(), out.end())), file["sha256"]) << name;
        return out;
    }
    ADD_FAILURE() << "no result " << name;
    return {};
}

TEST_F(AcousticJobs, PublishedResultsDoNotDependOnTheBlockSizeOfTheStore) {
    // 12 s at 44.1 kHz: more than one block of the local store.
    const Bytes wav = vowel_wav(12.0, 44100);
    ASSERT_GT(static_cast<std::int64_t>(wav.size()), zav_worker::MAX_PIECE_BYTES);
    ASSERT_EQ(files_->block_bytes(), zav_worker::MAX_PIECE_BYTES);
    const Json audio = import(wav, "long.wav", "audio");
    // One claimed job run by the executor in this process over `store`.
    const auto run = [&](zav_worker::JobStore& store, const std::string& key) {
        const std::string id = submit_analysis(audio, key);
        const auto row = store.claim("block-worker");
        EXPECT_TRUE(row.has_value() && row->get<std::string>("id") == id);
        if (!row) return Json();
        zav_worker::StopEvent stop;
        zav_worker::execute_acoustic_claim(store, *row, "block-worker", stop);
        return wait(id);
    };
    const Json local = run(*store_, "block-local");

    zav_worker::SQLiteJobStore other_store(paths_.jobs_path.string(), 1, zav_worker::DEFAULT_LEASE_SECONDS);
    OtherBlockFiles other_files(other_store, paths_.local_files_root);
    zav_worker::AcousticBatches other_batches(other_store, other_files);
    const Json other = run(other_store, "block-other");

    ASSERT_EQ(local["state"], "succeeded") << local.dump();
    ASSERT_EQ(other["state"], "succeeded") << other.dump();
    std::int64_t largest = 0;
    for (const std::string name : {"result.xlsx", "result.zav.sqlite", "result.zav.json"}) {
        const Bytes bytes = read_back(*files_, local, name);
        EXPECT_EQ(read_back(*files_, other, name), bytes) << name;
        largest = std::max(largest, static_cast<std::int64_t>(bytes.size()));
    }
    // The other store wrote at least one result in several blocks.
    EXPECT_GT(largest, OtherBlockFiles::BLOCK);
}

// A recording behind 70 MB of JUNK padding (more than a one-file analysis
// takes as input) is analysed from its format and data chunks; the stored
// file's digest still names it in the result, and a change anywhere in the
// stored file, padding included, is still found.
TEST_F(AcousticJobs, LargePaddingChunksNeverReachTheChild) {
    constexpr std::uint32_t PADDING = 70'000'000;
    const Bytes plain = vowel_wav(1.0, 16000);  // "RIFF", size, "WAVE", then "fmt " at 12
    Bytes padded(plain.begin(), plain.begin() + 12);
    const auto le32 = [&padded](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) padded.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const char c : std::string("JUNK")) padded.push_back(static_cast<std::uint8_t>(c));
    le32(PADDING);
    padded.resize(padded.size() + PADDING, 0);
    padded.insert(padded.end(), plain.begin() + 12, plain.end());
    const std::uint32_t riff = static_cast<std::uint32_t>(padded.size() - 8);
    for (int i = 0; i < 4; ++i) padded[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    ASSERT_GT(static_cast<std::int64_t>(padded.size()), zav_worker::ANALYSIS_INPUT_BYTES);

    const auto stream = [&](const Bytes& bytes, const std::string& name) {
        const std::string id = files_->begin_stream_input(name, "audio", static_cast<std::int64_t>(bytes.size()));
        for (std::size_t at = 0; at < bytes.size(); at += zav_worker::MAX_PIECE_BYTES) {
            const std::size_t n = std::min<std::size_t>(zav_worker::MAX_PIECE_BYTES, bytes.size() - at);
            files_->append_stream_input(id, std::span(bytes).subspan(at, n));
        }
        return files_->finish_stream_input(id).to_json();
    };
    const Json audio = stream(padded, "padded.wav");
    const Json changed = stream(padded, "changed.wav");
    const std::string id = submit_analysis(audio, "acoustic-padded");
    const std::string changed_id = submit_analysis(changed, "acoustic-padding-changed");
    {
        // One byte of the padding changes after admission.
        std::fstream out(paths_.local_files_root / (changed["asset_id"].get<std::string>() + ".bin"),
                         std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(20 + PADDING / 2);
        out.put('\x55');
    }
    start_worker();
    const Json view = wait(id);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    const Bytes document_bytes = result_file(view, "result.zav.json");
    const Json document = Json::parse(std::string(document_bytes.begin(), document_bytes.end()));
    EXPECT_EQ(document["metadata"]["decoded"]["sample_count"], 16000);
    bool named = false;
    for (const Json& input : document["metadata"]["inputs"]) {
        if (input["role"] == "audio") named = input["sha256"] == audio["sha256"];
    }
    EXPECT_TRUE(named) << "the stored file's digest names the recording: " << document["metadata"]["inputs"].dump();

    const Json changed_view = wait(changed_id);
    EXPECT_EQ(changed_view["state"], "failed");
    EXPECT_EQ(changed_view["error_code"], "input_unavailable");
}

}  // namespace
}  // namespace acoustic_jobs_test
