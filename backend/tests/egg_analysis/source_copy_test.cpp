// The EGG executor's copy of the source into the job's scratch, run in this
// process over the desktop's store: a cancel request while the copy is under
// way ends the run at the next block, before any child starts, with nothing
// left behind; a recording of the local store's largest size (2 GB) is
// copied whole and analysed.
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "acoustic_jobs/job_fixture.h"
#include "support/egg_stereo.h"
#include "zav_worker/egg_executor.h"
#include "zav_worker/egg_jobs.h"

namespace acoustic_jobs_test {
namespace {

using Clock = std::chrono::steady_clock;
using zav_worker::JobIdentity;

// The desktop's port with a hand on the job's input reads: the read of block
// `hold_at` (counting from 1) waits until the test lets it go, and every
// later read takes `pace` (a slow disk), so that the copy is still running
// when the test acts. Every operation is the store's own.
class HeldReads : public zav_worker::AcousticResourcesPort {
public:
    HeldReads(zav_worker::LocalAcousticFiles& inner, int hold_at, std::chrono::milliseconds pace)
        : inner_(inner), hold_at_(hold_at), pace_(pace) {}

    // Waits until the held read has begun (at most `seconds`).
    bool wait_held(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int reads() const { return reads_.load(); }

    std::vector<std::uint8_t> read_input(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
                                         std::int64_t size) override {
        const int n = ++reads_;
        if (n == hold_at_) {
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
        } else if (n > hold_at_) {
            std::this_thread::sleep_for(pace_);
        }
        return inner_.read_input(job, asset_id, offset, size);
    }

    std::optional<zav_worker::db::Row> claim(const std::string& worker_id) override { return inner_.claim(worker_id); }
    Json output(const JobIdentity& job, const std::string& name, std::string_view kind,
                std::optional<std::int64_t> size) override {
        return inner_.output(job, name, kind, size);
    }
    Json write(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
               std::span<const std::uint8_t> bytes) override {
        return inner_.write(job, asset_id, offset, bytes);
    }
    void seal(const JobIdentity& job, const std::string& asset_id) override { inner_.seal(job, asset_id); }
    Json complete(const JobIdentity& job) override { return inner_.complete(job); }
    void fail(const JobIdentity& job, const std::string& code) override { inner_.fail(job, code); }
    std::int64_t block_bytes() const override { return inner_.block_bytes(); }
    void heartbeat(const JobIdentity& job) override { inner_.heartbeat(job); }
    fs::path scratch_path(const JobIdentity& job, const std::string& asset_id) override {
        return inner_.scratch_path(job, asset_id);
    }
    void release_scratch(const JobIdentity& job, const std::string& asset_id) override {
        inner_.release_scratch(job, asset_id);
    }
    fs::path scratch_root() const override { return inner_.scratch_root(); }
    std::optional<zav_worker::io::WavFileInfo> audio_layout(const zav_worker::ResolvedInput& input) override {
        return inner_.audio_layout(input);
    }
    std::optional<fs::path> reaper_binary() const override { return inner_.reaper_binary(); }
    zav_worker::ResolvedInputs validate_batch_input(zav_worker::db::Transaction& tx, const std::string& owner,
                                                    const std::string& project_id, const Json& references,
                                                    double now) override {
        return inner_.validate_batch_input(tx, owner, project_id, references, now);
    }
    void link_batch_inputs(zav_worker::db::Transaction& tx, const std::string& job_id, const Json& record,
                           const zav_worker::ResolvedInputs& inputs, double now) override {
        inner_.link_batch_inputs(tx, job_id, record, inputs, now);
    }

protected:
    void run_batch_transaction(const std::function<void(zav_worker::db::Transaction&)>& body) override {
        inner_.batch_transaction(body);
    }

private:
    zav_worker::LocalAcousticFiles& inner_;
    const int hold_at_;
    const std::chrono::milliseconds pace_;
    std::atomic<int> reads_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false;
};

class EggSourceCopy : public AcousticJobs {
protected:
    std::string submit_egg(const Json& audio, const std::string& key) {
        const Json body{{"project_id", zav_worker::LOCAL_PROJECT},
                        {"idempotency_key", key},
                        {"audio", Json{{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}}},
                        {"config", Json::object()}};
        return zav_worker::egg_jobs::submit(*store_, std::string(zav_worker::LOCAL_OWNER), body)["id"].get<std::string>();
    }
    std::size_t stored_files() const {
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(paths_.local_files_root)) files += entry.path().extension() == ".bin";
        return files;
    }
};

// A recording of `blocks` MiB (a short stereo take padded by a "JUNK" chunk)
// cancelled while its third block is being copied: the run ends within a
// beat of the request, reads no more of the source, starts no child, and
// leaves only the input in the store.
TEST_F(EggSourceCopy, ACancelDuringTheCopyEndsItAtTheNextBlock) {
    constexpr std::int64_t BLOCKS = 60;
    constexpr int HOLD_AT = 3;
    Bytes wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    const std::uint32_t junk = static_cast<std::uint32_t>(BLOCKS * zav_worker::egg_executor::COPY_BLOCK_BYTES) -
                               static_cast<std::uint32_t>(wav.size()) - 8;
    for (char c : std::string("JUNK")) wav.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(junk >> (8 * i)));
    wav.resize(wav.size() + junk, 0);
    const std::uint32_t riff = static_cast<std::uint32_t>(wav.size()) - 8;
    for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    ASSERT_EQ(static_cast<std::int64_t>(wav.size()), BLOCKS * zav_worker::egg_executor::COPY_BLOCK_BYTES);

    const Json audio = import(wav, "held.wav", "audio");
    const std::string id = submit_egg(audio, "egg-copy-cancel");
    HeldReads held(*files_, HOLD_AT, std::chrono::milliseconds(40));
    store_->attach_files(&held);
    const auto row = held.claim("worker-copy");
    ASSERT_TRUE(row.has_value());
    ASSERT_EQ(row->get<std::string>("id"), id);

    zav_worker::StopEvent stop;
    std::atomic<bool> returned{false};
    Clock::time_point ended;
    std::thread run([&] {
        zav_worker::egg_executor::execute_claim(*store_, *row, "worker-copy", stop);
        ended = Clock::now();
        returned = true;
    });
    ASSERT_TRUE(held.wait_held(30)) << "the copy never reached its third block";
    const Json copying = store_->get(std::string(zav_worker::LOCAL_OWNER), id);
    EXPECT_EQ(copying["state"], "running");
    EXPECT_LT(copying["progress"].get<double>(), 0.1);

    const auto requested = Clock::now();
    store_->cancel(std::string(zav_worker::LOCAL_OWNER), id);
    held.release();
    run.join();
    store_->attach_files(files_.get());
    ASSERT_TRUE(returned);
    const double seconds = std::chrono::duration<double>(ended - requested).count();
    // The port's fence of the read in hand, or at the latest the next beat
    // (0.5 s), sees the request.
    EXPECT_LT(seconds, 1.5) << "the copy went on after the cancel request";
    EXPECT_LT(held.reads(), BLOCKS) << "the whole source was copied";
    RecordProperty("cancel_to_end_seconds", std::to_string(seconds));
    RecordProperty("blocks_read", std::to_string(held.reads()));

    const Json view = store_->get(std::string(zav_worker::LOCAL_OWNER), id);
    EXPECT_EQ(view["state"], "cancelled");
    EXPECT_TRUE(view["result_manifest"].is_null());
    EXPECT_TRUE(processes_mentioning(profile_path().string()).empty()) << "a child was started";
    EXPECT_EQ(stored_files(), 1u) << "the temporary copy was left behind";
}

// The largest recording the desktop takes, exactly 2,000,000,000 bytes (a
// short stereo take followed by a "JUNK" chunk, streamed into the store as
// the desktop streams it), is copied whole by the real worker, checked
// against its digest and analysed on the long-recording road; a byte more
// is refused before anything is stored.
TEST_F(EggSourceCopy, ASourceOfTwoGigabytesIsCopiedWhole) {
    constexpr std::int64_t SIZE = zav_worker::egg_executor::MAX_SOURCE_BYTES;
    // The store keeps the input and the job's copy of it.
    struct statvfs disk{};
    ASSERT_EQ(::statvfs(paths_.local_files_root.c_str(), &disk), 0);
    const auto free_bytes = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
    ASSERT_GT(free_bytes, 2.5 * SIZE) << "this test needs about 5 GB free under " << paths_.local_files_root;

    EXPECT_ANY_THROW(files_->begin_stream_input("over.wav", "audio", SIZE + 1));

    const egg_stereo::Recording take = egg_stereo::recording(2.0, 16000);
    Bytes head = egg_stereo::wav(take);
    const auto junk = static_cast<std::uint32_t>(SIZE - static_cast<std::int64_t>(head.size()) - 8);
    for (char c : std::string("JUNK")) head.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(junk >> (8 * i)));
    const auto riff = static_cast<std::uint32_t>(SIZE - 8);
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));

    const std::string stream = files_->begin_stream_input("large.wav", "audio", SIZE);
    zav_worker::Sha256 sha;
    Bytes piece(static_cast<std::size_t>(zav_worker::MAX_PIECE_BYTES), 0);
    for (std::int64_t at = 0; at < SIZE;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(zav_worker::MAX_PIECE_BYTES, SIZE - at));
        std::fill(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n), 0);
        // The head of the file lies in the first piece.
        if (at == 0) std::copy(head.begin(), head.end(), piece.begin());
        const std::span<const std::uint8_t> bytes(piece.data(), n);
        files_->append_stream_input(stream, bytes);
        sha.update(bytes.data(), bytes.size());
        at += static_cast<std::int64_t>(n);
    }
    const std::string digest = sha.hex();
    const Json audio = files_->finish_stream_input(stream).to_json();
    ASSERT_EQ(audio["sha256"], digest);

    start_worker();
    const Json view = wait(submit_egg(audio, "egg-two-gigabytes"), 600);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    const Bytes bytes = result_file(view, "egg.zav.json");
    const Json meta = Json::parse(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(meta["input_sha256"], digest);
    EXPECT_EQ(meta["method_version"], "egg-bounded/2");
    EXPECT_EQ(meta["sample_count"], 32000);
    // The input and the five results; the copy is gone.
    EXPECT_EQ(stored_files(), 1u + view["result_manifest"]["files"].size());
}

}  // namespace
}  // namespace acoustic_jobs_test
