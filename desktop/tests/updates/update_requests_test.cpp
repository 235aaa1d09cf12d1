// The `updates` object's requests: ids, limits, three at a time, cancel and close.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/desktop_support.h"
#include "zav_desktop/updates_bridge.h"

namespace zav_desktop {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A transport whose requests wait until released (testing the request's
// cancel flag meanwhile), then fail as an unreachable network would.
class HeldTransport : public Transport {
public:
    // Each call adds one to waiting_ and nothing takes it off again, so the number counts requests
    // opened so far, not those still held.
    TransportReply open(const TransportRequest& request) override {
        std::unique_lock guard(lock_);
        ++waiting_;
        changed_.notify_all();
        while (!released_) {
            // The lock is dropped around on_tick so that release and wait_for can proceed
            // meanwhile. If on_tick throws, guard does not own the mutex at that moment and its
            // destructor leaves it alone.
            guard.unlock();
            if (request.on_tick) request.on_tick();  // may throw CANCELLED
            guard.lock();
            // The 10 ms bound brings the loop back to on_tick even when nobody notifies, so a
            // cancel is noticed without a release.
            changed_.wait_for(guard, 10ms, [this] { return released_; });
        }
        throw NetworkError("unreachable");
    }
    // There is no way back to the held state: a request opened after this call skips the loop and
    // throws NetworkError at once.
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // Returns false after ten seconds instead of hanging the test. The comparison is "at least",
    // so a request beyond the expected number does no harm.
    bool wait_for(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 10s, [&] { return waiting_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
};

// Tests send requests by id and read the replies from answers_, which the ready callback fills
// under lock_. The callback may run on another thread, so tests go through answer and count or
// take the lock themselves.
class UpdateRequestsTest : public ::testing::Test {
protected:
    UpdateRequestsTest() {
        service_ = std::make_shared<UpdateService>(UpdateServiceOptions{.current_version = "1.3.0",
                                                                        .data_root = dir_ / "data",
                                                                        .state_root = dir_ / "state",
                                                                        .transport = transport_});
        requests_ = std::make_unique<UpdateRequests>(service_, UpdateRequestCallbacks{.ready = [this](const std::string& id, const std::string& text) {
            std::lock_guard guard(lock_);
            // Replies are appended, not overwritten, so that count can show a second reply to the
            // same id.
            answers_[id].push_back(json::parse(text));
            changed_.notify_all();
        }});
    }
    // This body runs before the members are destroyed, so held requests can end before requests_
    // goes away, even when a test stopped early at a failed ASSERT.
    ~UpdateRequestsTest() override { transport_->release(); }

    // Waits for the first reply to the id and keeps returning that one, so repeated calls agree.
    // After 20 seconds without a reply it records a failure and returns a null value.
    json answer(const std::string& id) {
        std::unique_lock guard(lock_);
        EXPECT_TRUE(changed_.wait_for(guard, 20s, [&] { return !answers_[id].empty(); })) << id;
        return answers_[id].empty() ? json() : answers_[id].front();
    }
    std::size_t count(const std::string& id) {
        std::lock_guard guard(lock_);
        return answers_[id].size();
    }
    // Joins code and message with one space, so a single comparison checks both, as in "BUSY
    // 更新操作繁忙，请稍后重试。".
    std::string code(const std::string& id) { return answer(id)["error"].value("code", "") + " " + answer(id)["error"].value("message", ""); }

    desktop_test::TempDir dir_;
    std::shared_ptr<HeldTransport> transport_ = std::make_shared<HeldTransport>();
    std::shared_ptr<UpdateService> service_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<json>> answers_;
    // Declared last and so destroyed first: its callback uses lock_, changed_ and answers_, which
    // must outlive it.
    std::unique_ptr<UpdateRequests> requests_;
};

TEST_F(UpdateRequestsTest, PayloadsAndOperationsAreChecked) {
    requests_->request("p1", R"({"operation":"preferences"})");
    EXPECT_EQ(answer("p1")["value"]["currentVersion"], "1.3.0");
    // The first payload is 8,193 blanks, which would not parse either; expecting the size message
    // shows that length is judged before the text is parsed.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {std::string(8'193, ' '), "REQUEST_INVALID 更新请求超过大小限制。"},
        {"{oops", "REQUEST_INVALID 更新请求无法解析。"},
        {"[1]", "REQUEST_INVALID 更新请求无效。"},
        {R"({"operation":"check","extra":1})", "REQUEST_INVALID 更新请求字段无效。"},
        {R"({"operation":"check","args":[]})", "REQUEST_INVALID 更新请求字段无效。"},
        {R"({"args":{}})", "REQUEST_INVALID 更新请求字段无效。"},
        {R"({"operation":"install"})", "REQUEST_INVALID 更新操作无法识别。"},
        {R"({"operation":"check","args":{"force":true}})", "REQUEST_INVALID 更新操作无法识别。"},
        {R"({"operation":"configure","args":{"source":"ftp"}})", "REQUEST_INVALID 更新设置无效。"},
        {R"({"operation":"download","args":{"releaseId":"x","confirmed":"true"}})", "CONFIRM_REQUIRED 请确认后再下载更新。"},
        {R"({"operation":"apply","args":{"downloadId":"x","confirmed":true}})", "APPLY_UNAVAILABLE 当前运行方式尚未接入换版，请保留已下载包。"},
        {R"({"operation":"acknowledge","args":{"releaseId":"x"}})", "RELEASE_UNKNOWN 版本信息已失效，请重新检查。"},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // The id carries the row's index, so the refusals can be looked up again after the loop.
        const std::string id = "r" + std::to_string(i);
        requests_->request(id, refused[i].first);
        EXPECT_EQ(code(id), refused[i].second) << refused[i].first.substr(0, 80);
        EXPECT_EQ(answer(id)["ok"], false);
    }
    // "r10" is the row with index 10, the "apply" operation. A row inserted above it shifts the
    // number.
    EXPECT_EQ(answer("r10")["error"]["display"], json({{"key", "native.errors.updates.applyUnavailable"}}));
    requests_->request("c1", R"({"operation":"configure","args":{"autoCheck":false}})");
    EXPECT_EQ(answer("c1")["value"]["autoCheck"], false);
    // Ids of 1 to 96 letters, digits, "_" and "-": others get no answer at all.
    for (const std::string id : {std::string(), std::string(97, 'a'), std::string("a b"), std::string("ü")}) {
        requests_->request(id, R"({"operation":"preferences"})");
    }
    requests_->request(std::string(96, 'z'), R"({"operation":"preferences"})");
    EXPECT_EQ(answer(std::string(96, 'z'))["ok"], true);
    // lock_ is not recursive, so the loop below reads answers_ directly; calling count or answer
    // while holding the guard would deadlock.
    std::lock_guard guard(lock_);
    for (const std::string id : {std::string(), std::string(97, 'a'), std::string("a b"), std::string("ü")}) {
        EXPECT_EQ(answers_.count(id), 0u) << id;
    }
}

TEST_F(UpdateRequestsTest, ThreeRunAtOnceTheFourthIsBusyAndCancelAnswersCancelled) {
    const std::string check = R"({"operation":"check","args":{"manual":true,"source":"server"}})";
    for (const std::string id : {"a", "b", "c"}) requests_->request(id, check);
    // Checks run one at a time: the first one's two sources wait, the others wait for it.
    ASSERT_TRUE(transport_->wait_for(2));
    // The transport is still held here, so a reply to "d" cannot come from a finished check, only
    // from the refusal.
    requests_->request("d", check);
    EXPECT_EQ(code("d"), "BUSY 更新操作繁忙，请稍后重试。");
    requests_->request("a", check);  // already running: ignored
    // Cancelled before the release. Whether the held request then leaves through on_tick or
    // through the NetworkError, the reply must be CANCELLED.
    requests_->cancel("a");
    transport_->release();
    EXPECT_EQ(code("a"), "CANCELLED 更新操作已取消。");
    for (const std::string id : {"b", "c"}) {
        const json reply = answer(id);
        EXPECT_EQ(reply["ok"], true);
        // An unreachable source does not fail the request: the reply is ok, with the error noted
        // under that source.
        EXPECT_EQ(reply["value"]["status"], "incomplete");
        EXPECT_EQ(reply["value"]["sources"]["server"]["code"], "NETWORK_ERROR");
    }
    // Leaves time for a wrong second reply to "a" to arrive, from the repeated request or the
    // cancel, before the count is taken.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count("a"), 1u);
}

TEST_F(UpdateRequestsTest, AfterCloseNothingIsAnswered) {
    requests_->request("running", R"({"operation":"check","args":{"manual":true,"source":"github"}})");
    ASSERT_TRUE(transport_->wait_for(2));
    // Closed while the check is still held, so the check can end only after the close.
    requests_->close();
    requests_->request("late", R"({"operation":"preferences"})");
    transport_->release();
    requests_.reset();  // joins the pool: the running check has ended
    // With the pool joined no callback can still be on its way, so the counts are final without a
    // pause.
    EXPECT_EQ(count("running"), 0u);
    EXPECT_EQ(count("late"), 0u);
}

}  // namespace
}  // namespace zav_desktop
