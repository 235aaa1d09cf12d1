// Closing the window for clearing every cache: the page is asked with a
// token, its answer decides, and the clearing runs only at the real close.
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "support/desktop_support.h"
#include "zav_desktop/update_coordinator.h"

namespace zav_desktop {
namespace {

using json = nlohmann::json;

// The window's side: what reached the page, and the delayed calls, run when
// the test says so (the GUI thread's event loop).
struct FakeWindow {
    std::vector<std::string> prepared;
    std::vector<std::string> cancelled;
    std::deque<std::pair<int, std::function<void()>>> later;
    int close_requests = 0;
    bool files_busy = false;

    CloseWindowHooks hooks() {
        return {.prepare_close = [this](const std::string& token) { prepared.push_back(token); },
                .close_cancelled = [this](const std::string& token) { cancelled.push_back(token); },
                .later = [this](int ms, std::function<void()> work) { later.emplace_back(ms, std::move(work)); },
                .close_window = [this] { ++close_requests; },
                .files_busy = [this] { return files_busy; }};
    }
    // Runs the delayed calls queued so far that wait `ms`; answers how many ran.
    int run_later(int ms) {
        int ran = 0;
        for (std::size_t i = 0; i < later.size();) {
            if (later[i].first != ms) {
                ++i;
                continue;
            }
            auto work = std::move(later[i].second);
            later.erase(later.begin() + static_cast<std::ptrdiff_t>(i));
            work();
            ++ran;
        }
        return ran;
    }
};

class CloseCoordination : public ::testing::Test {
protected:
    CloseCoordination() {
        CoordinatorOptions options;
        options.busy = [this](bool jobs, const std::function<bool()>& files_busy) -> std::string {
            busy_jobs_.push_back(jobs);
            if (files_busy && files_busy()) return std::string(BUSY_FILES);
            if (jobs && jobs_running_) return std::string(BUSY_JOBS);
            return {};
        };
        options.clear_results = [this] {
            ++cleared_;
            return results_;
        };
        options.clear_startup = [this] { ++startup_cleared_; };
        coordinator_ = std::make_unique<UpdateCoordinator>(
            std::make_shared<UpdateService>(UpdateServiceOptions{.current_version = "1.3.0", .state_root = dir_ / "state"}),
            std::move(options));
        coordinator_->attach(window_.hooks());
    }

    static std::string failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const UpdateError& error) {
            return error.code() + " " + error.what();
        }
        return "no failure";
    }

    desktop_test::TempDir dir_;
    FakeWindow window_;
    std::vector<bool> busy_jobs_;
    bool jobs_running_ = false;
    json results_ = {{"complete", true}, {"kept", json::array()}};
    int cleared_ = 0;
    int startup_cleared_ = 0;
    std::unique_ptr<UpdateCoordinator> coordinator_;
};

TEST_F(CloseCoordination, EveryCacheIsClearedOnlyAfterThePageAgreedAndTheWindowClosed) {
    EXPECT_FALSE(coordinator_->closed());  // nothing pending: an ordinary close
    EXPECT_EQ(coordinator_->clear_caches(), json({{"started", true}}));
    ASSERT_EQ(window_.prepared.size(), 1u);
    const std::string token = window_.prepared[0];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_EQ(busy_jobs_.front(), true);  // the button asks the job list too

    // Not yet agreed: the window's close does nothing; another request waits.
    EXPECT_FALSE(coordinator_->closed());
    EXPECT_EQ(failure([&] { coordinator_->clear_caches(); }), "APPLY_BUSY 请先处理当前退出请求。");
    coordinator_->reply("0123456789abcdef0123456789abcdef", true, "");  // another token: ignored
    EXPECT_EQ(window_.run_later(CLOSE_DELAY_MS), 0);

    coordinator_->reply(token, true, "");
    EXPECT_EQ(window_.close_requests, 0);
    EXPECT_EQ(window_.run_later(CLOSE_DELAY_MS), 1);
    EXPECT_EQ(window_.close_requests, 1);
    EXPECT_EQ(cleared_, 0);
    EXPECT_TRUE(coordinator_->closed());
    EXPECT_EQ(cleared_, 1);
    EXPECT_EQ(startup_cleared_, 1);
    EXPECT_EQ(coordinator_->pending_token(), "");
    EXPECT_FALSE(coordinator_->closed());  // ran once
    EXPECT_TRUE(window_.cancelled.empty());
    // The 300 s timer of the finished request finds nothing to cancel.
    EXPECT_EQ(window_.run_later(CLOSE_TIMER_MS), 1);
    EXPECT_TRUE(window_.cancelled.empty());
}

TEST_F(CloseCoordination, RefusedCancelledOrBusyRequestsClearNothing) {
    struct Case {
        const char* name;
        std::function<void(UpdateCoordinator&, FakeWindow&, const std::string& token)> end;
    };
    const std::vector<Case> cases = {
        {"the page refuses", [](UpdateCoordinator& c, FakeWindow&, const std::string& token) {
             c.reply(token, false, std::string(300, 'x'));
         }},
        {"the page agrees while a task runs", [](UpdateCoordinator& c, FakeWindow& w, const std::string& token) {
             w.files_busy = true;
             c.reply(token, true, "");
             w.files_busy = false;
         }},
        {"the user keeps the window", [](UpdateCoordinator& c, FakeWindow&, const std::string&) { c.cancel(); }},
        {"the page never answers", [](UpdateCoordinator&, FakeWindow& w, const std::string&) {
             EXPECT_EQ(w.run_later(CLOSE_TIMER_MS), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.cancelled.clear();
        window_.prepared.clear();
        window_.later.clear();
        EXPECT_EQ(coordinator_->clear_caches(), json({{"started", true}}));
        ASSERT_EQ(window_.prepared.size(), 1u);
        c.end(*coordinator_, window_, window_.prepared[0]);
        EXPECT_EQ(window_.cancelled, std::vector<std::string>{window_.prepared[0]});
        EXPECT_EQ(coordinator_->pending_token(), "");
        EXPECT_EQ(window_.run_later(CLOSE_DELAY_MS), 0);  // the window is not asked to close
        EXPECT_FALSE(coordinator_->closed());
        coordinator_->reply(window_.prepared[0], true, "");  // a late answer is ignored
        EXPECT_FALSE(coordinator_->closed());
    }
    EXPECT_EQ(cleared_, 0);
    EXPECT_EQ(startup_cleared_, 0);
}

TEST_F(CloseCoordination, BusyWorkRefusesWithTheCacheWordingAndAPartialClearKeepsTheWindow) {
    jobs_running_ = true;
    EXPECT_EQ(failure([&] { coordinator_->clear_caches(); }), "APPLY_BUSY 仍有正在运行或排队的任务，请完成或取消后清理缓存。");
    jobs_running_ = false;
    window_.files_busy = true;
    EXPECT_EQ(failure([&] { coordinator_->clear_caches(); }), "APPLY_BUSY 本机操作尚未完成，请等待后重试清理缓存。");
    window_.files_busy = false;
    EXPECT_TRUE(window_.prepared.empty());

    // Agreed, then a task starts before the close: the close fails and the
    // window stays (it cancels the request itself).
    coordinator_->clear_caches();
    coordinator_->reply(window_.prepared.at(0), true, "");
    window_.files_busy = true;
    EXPECT_EQ(failure([&] { coordinator_->closed(); }), "APPLY_BUSY 本机操作尚未完成，请等待后重试清理缓存。");
    window_.files_busy = false;
    EXPECT_EQ(cleared_, 0);

    // A workspace with active work keeps its results: CACHE_PARTIAL names
    // it and the start-up cache is left alone.
    results_ = {{"complete", false}, {"kept", {"research-v1"}}};
    try {
        coordinator_->closed();
        ADD_FAILURE() << "a partial clear must fail the close";
    } catch (const CachePartial& partial) {
        EXPECT_EQ(partial.code(), "CACHE_PARTIAL");
        EXPECT_EQ(std::string(partial.what()), CLOSE_CACHE_PARTIAL);
        EXPECT_EQ(partial.kept(), std::vector<std::string>{"research-v1"});
    }
    EXPECT_EQ(startup_cleared_, 0);
    coordinator_->cancel("退出操作未完成，窗口保留。");
    EXPECT_EQ(window_.cancelled, window_.prepared);

    // Once the window is gone nothing new is taken.
    coordinator_->detach();
    EXPECT_EQ(coordinator_->clear_caches(), json({{"started", false}}));
}

TEST(CloseTexts, BusyReasonsAreRewordedAndPageMessagesCutByCharacters) {
    EXPECT_EQ(for_caches(BUSY_RECORDING), "请先停止录音、录前检测和后台处理，再清理缓存。");
    EXPECT_EQ(for_caches(BUSY_JOBS_UNKNOWN), "无法确认任务状态，暂不退出清理缓存。");
    EXPECT_EQ(for_caches(""), "");
    std::string chinese;
    for (int i = 0; i < 300; ++i) chinese += "字";
    EXPECT_EQ(cut_characters(chinese, 240).size(), 240u * 3);
    EXPECT_EQ(cut_characters("ab\xF0\x9F\x98\x80" "cd", 3), "ab\xF0\x9F\x98\x80");
    EXPECT_EQ(cut_characters("ab\xE5\xAD", 240), "ab");  // a broken sequence ends the text
}

}  // namespace
}  // namespace zav_desktop
