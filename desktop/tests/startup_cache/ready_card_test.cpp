// The ready event (a FIFO on Linux) and the preparation card's state and
// geometry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/desktop_support.h"
#include "zav_desktop/startup_progress.h"
#include "zav_desktop/startup_ready.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

class ReadyEventTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("ZAV_STARTUP_READY_EVENT");
    }
    desktop_test::TempDir runtime_;
};

TEST_F(ReadyEventTest, IsSetOnceThroughItsNameAndStaysSet) {
    ReadyEvent event(ReadyEvent::new_name());
    EXPECT_TRUE(ready_event_name(event.name()));
    const fs::path fifo = runtime_.path() / event.name();
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(fifo).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(event.is_set());

    ::setenv("ZAV_STARTUP_READY_EVENT", event.name().c_str(), 1);
    EXPECT_TRUE(signal_ready());
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.is_set()) << "once seen, the event stays set";
    event.close();
    EXPECT_FALSE(fs::exists(fifo));
    EXPECT_FALSE(signal_ready()) << "no event of that name any more";
}

TEST_F(ReadyEventTest, MalformedNamesAreNeverSignalledAndDuplicatesFail) {
    const std::string name = ReadyEvent::new_name();
    ReadyEvent event(name);
    std::string upper = name;
    for (std::size_t i = READY_EVENT_PREFIX.size(); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    for (const std::string& bad : {upper, name + "0", name.substr(0, name.size() - 1), std::string("")}) {
        ::setenv("ZAV_STARTUP_READY_EVENT", bad.c_str(), 1);
        EXPECT_FALSE(signal_ready()) << bad;
    }
    EXPECT_FALSE(event.is_set());
    try {
        ReadyEvent twice(name);
        FAIL() << "a second event of one name";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Startup event already exists");
    }
    ::setenv("ZAV_STARTUP_READY_EVENT", name.c_str(), 1);
    EXPECT_TRUE(signal_ready()) << "the first event is untouched by the failed second";
    EXPECT_TRUE(event.is_set());
}

TEST(PreparationCard, StateTextsAndBarGeometry) {
    NativeLocale zh;
    NativeLocale en;
    en.select("en");
    auto state = card_state("verify-host", 3, 4, zh);
    EXPECT_EQ(state.label, "正在检查界面组件");
    EXPECT_EQ(percent_text(state), "75%");
    EXPECT_EQ(bar_box(state, 0).width, 411);
    EXPECT_EQ(step_text("verify-host"), "2 / 3");

    state = card_state("science", 0, 0, en);
    EXPECT_EQ(state.label, "Preparing scientific components");
    EXPECT_FALSE(state.known);
    EXPECT_EQ(percent_text(state), "…");
    EXPECT_EQ(bar_box(state, 0.0).x, 36);
    EXPECT_EQ(bar_box(state, 1.0).x, 484);
    EXPECT_EQ(bar_box(state, 0.5).width, 100);

    EXPECT_EQ(card_state("something-new", 1, 2, zh).label, "正在准备运行文件");
    EXPECT_EQ(card_state("title", 1, 2, zh).label, "正在准备运行文件") << "only stages have labels";
    EXPECT_EQ(card_state("apps", 7, 5, zh).percent, 100);
    EXPECT_EQ(card_state("apps", 2, 3, zh).percent, 66) << "the whole part, not rounded";
    EXPECT_EQ(step_text("waiting"), "");
    EXPECT_EQ(bar_box(card_state("apps", 0, 9, zh), 0).width, 0);

    EXPECT_DOUBLE_EQ(animation_position(0.6, true), 0.5);
    EXPECT_DOUBLE_EQ(animation_position(1.2, true), 1.0);
    EXPECT_DOUBLE_EQ(animation_position(1.8, true), 0.5);
    EXPECT_DOUBLE_EQ(animation_position(2.4, true), 0.0);
    EXPECT_DOUBLE_EQ(animation_position(1.2, false), 0.5);
    EXPECT_EQ(scaled(620, 144), 930);
    EXPECT_EQ(scaled(17, 120), 21);
}

}  // namespace
}  // namespace zav_desktop
