#include "zav_contracts/quota.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace zav_api;

namespace {

// The code and status of the StorageError `body` raises, or "none".
template <class F>
std::string storage_failure(F&& body) {
    try {
        body();
    } catch (const StorageError& e) {
        return e.code() + " " + std::to_string(e.status());
    }
    return "none";
}

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

}  // namespace

TEST(StorageError, DefaultsToConflict) {
    const StorageError e("asset_busy");
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "asset_busy");
    EXPECT_EQ(StorageError("quota_exceeded", 413).status(), 413);
}

TEST(Quota, Reserve) {
    EXPECT_EQ(reserve(0, 0, 1'000'000'000), 1'000'000'000);
    EXPECT_EQ(reserve(10, 20, 30, 60), 50);
    EXPECT_EQ(storage_failure([] { reserve(1, 0, 1'000'000'000); }), "quota_exceeded 413");
    EXPECT_EQ(storage_failure([] { reserve(0, 0, 1, 0); }), "invalid_budget 422");
    EXPECT_EQ(storage_failure([] { reserve(0, 0, -1); }), "invalid_budget 422");
    EXPECT_EQ(storage_failure([] { reserve(-1, 0, 1); }), "invalid_budget 422");
    EXPECT_EQ(storage_failure([] { reserve(0, -5, 1); }), "invalid_budget 422");
    // Sums past the integer range are over quota, never wrapped round.
    EXPECT_EQ(storage_failure([] { reserve(MAX, MAX, MAX, MAX); }), "quota_exceeded 413");
    EXPECT_EQ(storage_failure([] { reserve(1, MAX - 1, 1, MAX); }), "quota_exceeded 413");
    EXPECT_EQ(reserve(1, MAX - 2, 1, MAX), MAX - 1);
}

TEST(Quota, Settle) {
    EXPECT_EQ(settle(10, 5, 5), std::make_pair(std::int64_t{15}, std::int64_t{0}));
    EXPECT_EQ(settle(0, 7, 0), std::make_pair(std::int64_t{0}, std::int64_t{7}));
    EXPECT_EQ(storage_failure([] { settle(10, 5, 6); }), "storage_inconsistent 503");
    EXPECT_EQ(storage_failure([] { settle(-1, 5, 1); }), "storage_inconsistent 503");
    EXPECT_EQ(storage_failure([] { settle(1, 5, -1); }), "storage_inconsistent 503");
    EXPECT_EQ(storage_failure([] { settle(MAX, 5, 5); }), "storage_inconsistent 503");
}

TEST(Quota, Expiry) {
    const double now = 1'700'000'000.25;
    EXPECT_EQ(expiry(now), now + 259'200);
    const std::vector<double> soon = {now + 10, now + 1'000'000};
    EXPECT_EQ(expiry(now, soon), now + 10);
    const std::vector<double> expired = {now + 10, now - 1};
    EXPECT_EQ(storage_failure([&] { expiry(now, expired); }), "asset_expired 410");
    const std::vector<double> exactly_now = {now};
    EXPECT_EQ(storage_failure([&] { expiry(now, exactly_now); }), "asset_expired 410");
    const std::vector<double> unknown = {std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(storage_failure([&] { expiry(now, unknown); }), "asset_expired 410");
}

TEST(Quota, ContentRange) {
    struct Case {
        std::optional<std::string> header;
        std::int64_t size;
        std::optional<ContentRange> range;  // nothing: range_not_satisfiable
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1000, ContentRange{0, 1000, false}},
        {std::nullopt, 0, ContentRange{0, 0, false}},
        {"bytes=0-499", 1000, ContentRange{0, 500, true}},
        {"bytes=500-", 1000, ContentRange{500, 1000, true}},
        {"bytes=-100", 1000, ContentRange{900, 1000, true}},
        {"bytes=-5000", 1000, ContentRange{0, 1000, true}},
        {"bytes=900-5000", 1000, ContentRange{900, 1000, true}},
        {"bytes=999-999", 1000, ContentRange{999, 1000, true}},
        {"bytes=0-0", 1, ContentRange{0, 1, true}},
        {"bytes=0-99999999999999999999999999", 1000, ContentRange{0, 1000, true}},
        {"bytes=-99999999999999999999999999", 1000, ContentRange{0, 1000, true}},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=99999999999999999999999999-", 1000, std::nullopt},
        {"bytes=5-3", 1000, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"bytes=0-1,5-6", 1000, std::nullopt},
        {"bytes= 0-1", 1000, std::nullopt},
        {"bytes=0-1 ", 1000, std::nullopt},
        {"bytes=0 -1", 1000, std::nullopt},
        {"Bytes=0-1", 1000, std::nullopt},
        {"items=0-1", 1000, std::nullopt},
        {"bytes=0", 1000, std::nullopt},
        {"bytes=a-1", 1000, std::nullopt},
        {"bytes=+1-2", 1000, std::nullopt},
        {"", 1000, std::nullopt},
        {"bytes=0-1", 0, std::nullopt},
        {"bytes=-1", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<std::string_view> header =
            c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
        if (c.range) {
            EXPECT_EQ(content_range(header, c.size), *c.range) << c.header.value_or("(none)");
        } else {
            EXPECT_EQ(storage_failure([&] { content_range(header, c.size); }), "range_not_satisfiable 416")
                << c.header.value_or("(none)");
        }
    }
}

TEST(StoragePolicy, RetentionByVersion) {
    EXPECT_EQ(retention_seconds(1), 604'800);
    EXPECT_EQ(retention_seconds(2), 259'200);
    for (std::int64_t bad : {0, 3, -1}) {
        try {
            retention_seconds(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unknown storage policy version");
        }
    }
}

TEST(StoragePolicy, IndependentResultExpiry) {
    struct Case {
        Json snapshot;
        bool independent;
    };
    const std::vector<Case> cases = {
        {{{"operation", "pitch_manipulation"}, {"saved_copy", false}}, true},
        {{{"operation", "pitch_manipulation"}}, true},
        {{{"operation", "pitch_manipulation"}, {"saved_copy", true}}, false},
        {{{"operation", "pitch_manipulation"}, {"source_ref", nullptr}}, false},
        {{{"operation", "pitch_manipulation"}, {"saved_copy", false}, {"copy_result", {{"name", "x"}}}}, false},
        {{{"operation", "egg_analysis"}, {"saved_copy", true}}, true},  // the save rule is the pitch jobs' own
        {{{"operation", "storage_check"}}, true},
        {{{"operation", "archive_zip"}}, false},
        {{{"operation", "textgrid_segment"}}, false},
        {{{"operation", "recording_audio"}}, false},
        {Json::object(), false},
        {Json::array(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(independent_result_expiry(c.snapshot), c.independent) << c.snapshot.dump();
    }
    EXPECT_EQ(INDEPENDENT_RESULT_OPERATIONS.size(), 10u);
}
