// The ready event (a FIFO on Linux) and the preparation card's state and
// geometry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/startup_progress.h"
#include "zav_worker/io/base64.h"
#include "zav_desktop/startup_ready.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

// Checks the start-up signal and what the preparation card shows while it waits. The fixture gives
// each ready-event test its own runtime folder, so the parent's event and signal_ready meet only
// through a name in the environment. The card tests are plain functions of stage, counts, time and
// pixels, with figures that can be worked out by hand. The last test writes a preferences file and
// an icon catalogue, then breaks one thing at a time and expects the same default choice back.
class ReadyEventTest : public ::testing::Test {
protected:
    // Events are created under XDG_RUNTIME_DIR, so this keeps their FIFOs in the temporary folder,
    // where the tests look for them by path.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("ZAV_STARTUP_READY_EVENT");
    }
    // Built before SetUp and destroyed after TearDown, so the folder outlasts the variable that
    // points to it.
    desktop_test::TempDir runtime_;
};

TEST_F(ReadyEventTest, IsSetOnceThroughItsNameAndStaysSet) {
    ReadyEvent event(ReadyEvent::new_name());
    EXPECT_TRUE(ready_event_name(event.name()));
    const fs::path fifo = runtime_.path() / event.name();
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    // Masking with perms::all makes this an exact match: read and write for the owner, and no bit
    // for group or others.
    EXPECT_EQ(fs::status(fifo).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(event.is_set());

    ::setenv("ZAV_STARTUP_READY_EVENT", event.name().c_str(), 1);
    EXPECT_TRUE(signal_ready());
    // Asked twice because reading a FIFO consumes what was written: the second answer must not
    // depend on the signal still being there to read.
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(event.is_set()) << "once seen, the event stays set";
    event.close();
    EXPECT_FALSE(fs::exists(fifo));
    // The variable still holds the old name, so a false result shows that signalling does not
    // create a missing event.
    EXPECT_FALSE(signal_ready()) << "no event of that name any more";
}

TEST_F(ReadyEventTest, MalformedNamesAreNeverSignalledAndDuplicatesFail) {
    const std::string name = ReadyEvent::new_name();
    ReadyEvent event(name);
    std::string upper = name;
    // Only the part after the prefix is changed, so the name is refused for its upper-case letters
    // and not for a wrong prefix.
    for (std::size_t i = READY_EVENT_PREFIX.size(); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    for (const std::string& bad : {upper, name + "0", name.substr(0, name.size() - 1), std::string("")}) {
        ::setenv("ZAV_STARTUP_READY_EVENT", bad.c_str(), 1);
        EXPECT_FALSE(signal_ready()) << bad;
    }
    // The real event was open during all four attempts, so this shows that no near miss reached
    // it.
    EXPECT_FALSE(event.is_set());
    try {
        ReadyEvent twice(name);
        // FAIL records the failure and returns from the test; by default it throws nothing, so the
        // catch below does not hide it.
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
    // 3 of 4 is 75%, and 411 is 75% of the 548 units of the full track. The step text is separate
    // from the counts: verify-host is step 2 of 3.
    auto state = card_state("verify-host", 3, 4, zh);
    EXPECT_EQ(state.label, "正在检查界面组件");
    EXPECT_EQ(percent_text(state), "75%");
    EXPECT_EQ(bar_box(state, 0).width, 411);
    EXPECT_EQ(step_text("verify-host"), "2 / 3");

    // A total of 0 means the amount is unknown: the percentage becomes an ellipsis and the bar a
    // block 100 wide that slides from 36 to 484. Its right edge then ends at 584, which is 36 +
    // 548, the end of the full track.
    state = card_state("science", 0, 0, en);
    EXPECT_EQ(state.label, "Preparing scientific components");
    EXPECT_FALSE(state.known);
    EXPECT_EQ(percent_text(state), "…");
    EXPECT_EQ(bar_box(state, 0.0).x, 36);
    EXPECT_EQ(bar_box(state, 1.0).x, 484);
    EXPECT_EQ(bar_box(state, 0.5).width, 100);

    EXPECT_EQ(card_state("something-new", 1, 2, zh).label, "正在准备运行文件");
    EXPECT_EQ(card_state("title", 1, 2, zh).label, "正在准备运行文件") << "only stages have labels";
    // More done than planned is capped: 7 of 5 would be 140%.
    EXPECT_EQ(card_state("apps", 7, 5, zh).percent, 100);
    EXPECT_EQ(card_state("apps", 2, 3, zh).percent, 66) << "the whole part, not rounded";
    EXPECT_EQ(step_text("waiting"), "");
    // Nothing done of a known total is an empty bar, unlike the sliding block for an unknown
    // total.
    EXPECT_EQ(bar_box(card_state("apps", 0, 9, zh), 0).width, 0);

    // The position runs up and back in a cycle of 2.4: 0.6 is halfway out, 1.2 the far end, 1.8
    // halfway back and 2.4 the start again. With the flag false, 1.2 gives the middle instead of
    // the far end.
    EXPECT_DOUBLE_EQ(animation_position(0.6, true), 0.5);
    EXPECT_DOUBLE_EQ(animation_position(1.2, true), 1.0);
    EXPECT_DOUBLE_EQ(animation_position(1.8, true), 0.5);
    EXPECT_DOUBLE_EQ(animation_position(2.4, true), 0.0);
    EXPECT_DOUBLE_EQ(animation_position(1.2, false), 0.5);
    // Sizes are given for 96 dpi: 620 * 144 / 96 = 930, and 17 * 120 / 96 = 21.25, which becomes
    // 21.
    EXPECT_EQ(scaled(620, 144), 930);
    EXPECT_EQ(scaled(17, 120), 21);
}

TEST(CardPalette, FollowsTheFullestHueOfTheIconsColouredPixels) {
    EXPECT_EQ(default_palette(), (Palette{"FFF9E8", "E8DCB8", "E7DDBE", "EEE5CA", "306B9C", "91C1DD"}));
    // Pixels are 0xAARRGGBB, with alpha in the top byte; FAINT_RED has an alpha of 32 out of 255.
    constexpr std::uint32_t RED = 0xFFFF0000, BLUE = 0xFF0000FF, GREEN = 0xFF00FF00, GREY = 0xFF808080;
    constexpr std::uint32_t FAINT_RED = 0x20FF0000;
    // Treats the pixels as an image one row high; a width of 0 stands for the number of pixels.
    const auto of = [](std::vector<std::uint32_t> pixels, int width = 0) {
        return palette_from_pixels(pixels.data(), width ? width : static_cast<int>(pixels.size()), 1);
    };
    // Pure red: hue 0, accent HSV(0, 0.7, 0.48) = (122, 37, 37).
    EXPECT_EQ(of({RED}).accent, "7A2525");
    EXPECT_EQ(of({RED}).surface, "FCE6E6");  // (252, 230, 230)
    EXPECT_EQ(of({BLUE}).accent, "25257A");
    // A tie goes to the hue met first; faint and grey pixels do not count.
    EXPECT_EQ(of({BLUE, RED}), palette_from_hue(24.0 / 36));
    EXPECT_EQ(of({FAINT_RED, FAINT_RED, GREY, GREY, GREEN}), palette_from_hue(12.0 / 36));
    // Opaque pixels without colour give the neutral palette, which is a different outcome from the
    // default palette for a refused image.
    EXPECT_EQ(of({GREY, 0xFF000000, 0xFFFFFFFF}), neutral_palette());
    // Pure red would give a red palette, so the default here shows that a row of 300 is refused
    // for its size.
    EXPECT_EQ(of(std::vector<std::uint32_t>(300, RED), 300), default_palette());
}

TEST(CardPalette, TheIconChoiceFallsBackToTheDefaultOnAnythingWrong) {
    desktop_test::TempDir temp;
    const fs::path preferences = temp / "icons" / "preferences.json";
    const fs::path assets = temp / "program";
    fs::create_directories(preferences.parent_path());
    fs::create_directories(assets / "startup-icons");
    // Builds just the start of a PNG: signature, IHDR header, then width and height with the high
    // byte first. The rest is filler, so a choice can be accepted without decodable image data.
    // The header string needs its explicit length because it begins with NUL bytes.
    const auto png = [](std::uint32_t width, std::uint32_t height) {
        std::string bytes = "\x89PNG\r\n\x1a\n";
        bytes += std::string("\0\0\0\x0dIHDR", 8);
        for (std::uint32_t v : {width, height}) {
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
        }
        return bytes + std::string(16, '\x01');
    };
    const auto url = [](const std::string& bytes) {
        return "data:image/png;base64," +
               zav_worker::io::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    };
    const std::string good = png(256, 256);
    const std::string good_id = "custom-" + zav_worker::sha256_hex(good);
    const nlohmann::json palette = {{"surface", "F0F0F0"}, {"border", "E0E0E0"}, {"line", "D0D0D0"},
                                    {"track", "C0C0C0"},   {"accent", "102030"}, {"accentLight", "A0B0C0"}};
    desktop_test::write_file(assets / "startup-icons" / "b4.ico", std::string(100, 'i'));
    // One byte over the 50,000 allowed, to test the edge of the limit.
    desktop_test::write_file(assets / "startup-icons" / "big.ico", std::string(50'001, 'i'));
    // Replaces the whole catalogue, so whatever one case writes stays in force for the next cases
    // until it is called again.
    const auto catalogue = [&](const std::string& file, const nlohmann::json& colours) {
        desktop_test::write_file(assets / "startup-icons" / "catalog.json",
                                 nlohmann::json({{"schema", "zav-startup-icons/1"},
                                                 {"icons", {{"builtin-004", {{"palette", colours}, {"file", file}}}}}})
                                     .dump());
    };
    const auto choose = [&](const nlohmann::json& stored) {
        desktop_test::write_file(preferences, stored.dump());
        return startup_choice(preferences, assets);
    };
    const auto with = [](const std::string& selected, const nlohmann::json& custom = nlohmann::json::array()) {
        return nlohmann::json{{"version", 1}, {"selected", selected}, {"custom", custom}};
    };

    // No catalogue exists yet, so a custom icon must be accepted without one. Its id is "custom-"
    // plus the SHA-256 of the decoded image.
    const StartupChoice custom = choose(with(good_id, {{{"id", good_id}, {"dataUrl", url(good)}}}));
    EXPECT_EQ(custom.id, good_id);
    EXPECT_EQ(custom.png, good);
    EXPECT_FALSE(custom.palette.has_value());  // derived from the icon once loaded
    catalogue("b4.ico", palette);
    const StartupChoice builtin = choose(with("builtin-004"));
    // A built-in icon is returned as a path with the catalogue's palette, while a custom one is
    // returned as bytes.
    EXPECT_EQ(builtin.icon_file, assets / "startup-icons" / "b4.ico");
    EXPECT_EQ(builtin.palette, (Palette{"F0F0F0", "E0E0E0", "D0D0D0", "C0C0C0", "102030", "A0B0C0"}));

    const std::string small = png(128, 128);
    const std::string small_id = "custom-" + zav_worker::sha256_hex(small);
    nlohmann::json nine = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) nine.push_back({{"id", "custom-" + std::to_string(i)}, {"dataUrl", url(good)}});
    // The selected entry is the valid one, so the refusal must come from the rest of the list.
    nine.push_back({{"id", good_id}, {"dataUrl", url(good)}});
    nlohmann::json lower = palette;
    lower["accent"] = "10203f";
    // The order matters, as the cases share the two files and run only in the loop below. "retired
    // built-in" still sees the valid catalogue from above, and "unknown id" restores it after
    // three bad ones, so that only the id is wrong. The 128 x 128 icon carries its true digest,
    // leaving its size as the only fault.
    const std::vector<std::pair<std::string, std::function<StartupChoice()>>> fallbacks = {
        {"no file", [&] { fs::remove(preferences); return startup_choice(preferences, assets); }},
        {"version 2", [&] { auto v = with(good_id, {{{"id", good_id}, {"dataUrl", url(good)}}}); v["version"] = 2; return choose(v); }},
        {"retired built-in", [&] { return choose(with("builtin-002")); }},
        {"128 x 128", [&] { return choose(with(small_id, {{{"id", small_id}, {"dataUrl", url(small)}}})); }},
        {"id not its digest", [&] { return choose(with("custom-" + std::string(64, 'a'), {{{"id", "custom-" + std::string(64, 'a')}, {"dataUrl", url(good)}}})); }},
        {"nine custom icons", [&] { return choose(with(good_id, nine)); }},
        {"not base64", [&] { return choose(with(good_id, {{{"id", good_id}, {"dataUrl", "data:image/png;base64,@@@@"}}})); }},
        {"lower-case colour", [&] { catalogue("b4.ico", lower); return choose(with("builtin-004")); }},
        {"icon over 50,000 bytes", [&] { catalogue("big.ico", palette); return choose(with("builtin-004")); }},
        {"icon outside the folder", [&] { catalogue("../b4.ico", palette); return choose(with("builtin-004")); }},
        {"unknown id", [&] { catalogue("b4.ico", palette); return choose(with("builtin-099")); }},
        {"oversized file", [&] { desktop_test::write_file(preferences, std::string(4'400'001, ' ')); return startup_choice(preferences, assets); }},
    };
    for (const auto& [what, run] : fallbacks) {
        const StartupChoice choice = run();
        EXPECT_EQ(choice.id, "default") << what;
        EXPECT_EQ(choice.palette, default_palette()) << what;
        // A refused choice must leave nothing behind: neither image bytes nor a path may accompany
        // the default id.
        EXPECT_TRUE(choice.png.empty() && choice.icon_file.empty()) << what;
    }
}

}  // namespace
}  // namespace zav_desktop
