// Manager devices and pairing: codes, attempts, limits, revocation, the
// stored digests and the lock shared across processes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zav_api/feedback.h"
#include "zav_api/feedback_admin.h"

namespace feedback_test {
namespace {

using zav_api::AdminDevices;
using zav_api::FeedbackError;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AdminDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("zav-admin-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        devices_ = make();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::unique_ptr<AdminDevices> make() {
        return std::make_unique<AdminDevices>(
            folder_ / zav_api::ADMIN_DEVICES_FILE, std::string(32, 's'), [this] { return now_; },
            [](const std::string& code, int status) { throw FeedbackError(code, status); });
    }

    template <class F>
    std::pair<std::string, int> failure(F&& call) {
        try {
            call();
        } catch (const FeedbackError& e) {
            return {e.code(), e.status()};
        }
        return {"none", 0};
    }

    std::filesystem::path file() const { return folder_ / zav_api::ADMIN_DEVICES_FILE; }
    std::string pair(const std::string& name = "tablet") {
        const auto code = devices_->start_pairing()["code"].get<std::string>();
        return devices_->complete_pairing(code, name)["token"].get<std::string>();
    }

    std::filesystem::path folder_;
    double now_ = 1'800'000'000;
    std::unique_ptr<AdminDevices> devices_;
};

TEST_F(AdminDevicesTest, PairingGivesATokenThatOnlyTheFileDigestRemembers) {
    const auto started = devices_->start_pairing();
    const auto code = started["code"].get<std::string>();
    EXPECT_EQ(started["expiresIn"], 300);
    ASSERT_EQ(code.size(), 8u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit));
    const auto paired = devices_->complete_pairing(code, "  ");
    const auto token = paired["token"].get<std::string>();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(paired["deviceId"].get<std::string>().size(), 24u);
    EXPECT_TRUE(devices_->authenticate(token));
    EXPECT_FALSE(devices_->authenticate(token.substr(0, 42) + (token.back() == 'A' ? "B" : "A")));

    const auto listed = devices_->list_devices()["devices"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "安卓管理端");
    EXPECT_FALSE(listed[0].contains("hash"));

    const std::string text = read_all(file());
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find(code), std::string::npos);
    EXPECT_NE(text.find("安卓管理端"), std::string::npos);  // UTF-8, not escaped
    EXPECT_EQ(text.find(' '), std::string::npos);          // compact
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder_ / zav_api::ADMIN_DEVICES_LOCK_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(devices_->revoke(paired["deviceId"].get<std::string>())["ok"], true);
    EXPECT_FALSE(devices_->authenticate(token));
    const std::string before = read_all(file());
    EXPECT_EQ(failure([&] { devices_->revoke("AAAAAAAAAAAAAAAAAAAAAAAA"); }),
              std::make_pair(std::string("device_unavailable"), 404));
    EXPECT_EQ(read_all(file()), before);
}

TEST_F(AdminDevicesTest, AttemptsExpiryAndReplacementEndAPairing) {
    const std::pair<std::string, int> invalid{"pairing_invalid", 401};
    auto code = devices_->start_pairing()["code"].get<std::string>();
    const std::string wrong = code == "00000000" ? "00000001" : "00000000";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(failure([&] { devices_->complete_pairing(wrong, "x"); }), invalid);
    // The sixth attempt fails even with the right code.
    EXPECT_EQ(failure([&] { devices_->complete_pairing(code, "x"); }), invalid);

    code = devices_->start_pairing()["code"].get<std::string>();
    now_ += 300;
    EXPECT_EQ(failure([&] { devices_->complete_pairing(code, "x"); }), invalid);

    const auto first = devices_->start_pairing()["code"].get<std::string>();
    const auto second = devices_->start_pairing()["code"].get<std::string>();
    if (first != second) {
        EXPECT_EQ(failure([&] { devices_->complete_pairing(first, "x"); }), invalid);
    }
    EXPECT_NO_THROW(devices_->complete_pairing(second, "x"));
}

TEST_F(AdminDevicesTest, StartsPerHourAndDevicesAreBounded) {
    for (int i = 0; i < 10; ++i) devices_->start_pairing();
    EXPECT_EQ(failure([&] { devices_->start_pairing(); }), std::make_pair(std::string("pairing_rate_limited"), 429));
    now_ += 3600;
    for (int i = 0; i < 8; ++i) pair();
    EXPECT_EQ(devices_->list_devices()["devices"].size(), 8u);
    EXPECT_EQ(failure([&] { devices_->start_pairing(); }), std::make_pair(std::string("device_limit"), 409));
}

TEST_F(AdminDevicesTest, CredentialLengthsOutsideTheTokenRangeAreNeverLookedUp) {
    std::filesystem::create_directories(file());  // any read would fail
    EXPECT_FALSE(devices_->authenticate(std::string(31, 'a')));
    EXPECT_FALSE(devices_->authenticate(std::string(129, 'a')));
    EXPECT_ANY_THROW(devices_->authenticate(std::string(43, 'a')));
}

TEST_F(AdminDevicesTest, AnotherVersionIsRefusedAndLeftAlone) {
    std::ofstream(file()) << R"({"version":2,"devices":[]})";
    EXPECT_THROW(devices_->authenticate(std::string(43, 'a')), std::runtime_error);
    EXPECT_THROW(devices_->start_pairing(), std::runtime_error);
    EXPECT_EQ(read_all(file()), R"({"version":2,"devices":[]})");
    std::ofstream(file()) << R"({"version":1,"devices":{}})";
    EXPECT_THROW(devices_->list_devices(), std::runtime_error);
}

TEST_F(AdminDevicesTest, AnotherProcessWaitsForTheFileLock) {
    devices_->start_pairing();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child holds a writing transaction for 400 ms and adds a start.
        auto mine = make();
        mine->transaction(
            [&](zav_api::AdminState& state) {
                (void)!::write(ready[1], "x", 1);
                ::usleep(400'000);
                state["pairingStarts"].push_back(1.0);
            },
            true);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto started = std::chrono::steady_clock::now();
    std::size_t starts = 0;
    devices_->transaction([&](zav_api::AdminState& state) { starts = state["pairingStarts"].size(); });
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(starts, 2u);  // the child's write is seen whole
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace feedback_test
