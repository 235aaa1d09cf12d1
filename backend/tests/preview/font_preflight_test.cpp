// The font preflight through a real child of this test binary (which runs
// worker entries when started with the worker switch; see
// spectrogram_preview_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/runtime_profile.h"
#include "zav_worker/font_preflight.h"
#include "zav_worker/spectrogram_preview.h"

namespace {

using namespace zav_worker;
using Json = nlohmann::ordered_json;

// inspect_fonts runs its child through the runtime profile, which names the built zav.
const auto* const runtime_profile = ::testing::AddGlobalTestEnvironment(new test_support::RuntimeProfileEnvironment);

Json snapshot(const std::string& zh, const std::string& policy) {
    return Json{{"schema_version", "font/1"}, {"zh", zh}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"},
                {"size_px", 14.0}, {"fallback_policy", policy}};
}

std::pair<std::string, int> failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const PreviewError& e) {
        return {e.code(), e.status()};
    }
    return {"", 0};
}

TEST(FontPreflight, ChecksInAChildOneAtATime) {
    const Json strict = inspect_fonts(snapshot("SimSun", "strict"));
    EXPECT_FALSE(strict.at("available").get<bool>());
    EXPECT_FALSE(strict.at("fonts").at(0).at("available").get<bool>());
    EXPECT_TRUE(strict.at("fonts").at(1).at("available").get<bool>());
    EXPECT_TRUE(strict.at("fonts").at(2).at("available").get<bool>());
    const Json portable = inspect_fonts(snapshot("Microsoft YaHei", "portable"));
    EXPECT_TRUE(portable.at("available").get<bool>());
    EXPECT_EQ(portable.at("fonts").at(0).at("requested"), "Microsoft YaHei");
    EXPECT_EQ(portable.at("fonts").at(0).at("family"), "Noto Sans CJK SC");
    EXPECT_EQ(portable.at("fonts").at(0).at("sha256").get<std::string>().size(), 64u);

    {
        const FontSlot held;
        EXPECT_EQ(failure_of([] { inspect_fonts(snapshot("Noto Sans CJK SC", "strict")); }),
                  std::make_pair(std::string("font_preflight_busy"), 429));
        // The preview slot is another token.
        EXPECT_NO_THROW(PreviewSlot preview);
    }
    EXPECT_EQ(failure_of([] { inspect_fonts(snapshot("Noto Sans CJK SC", "strict"), 0.001); }),
              std::make_pair(std::string("font_preflight_timeout"), 503));
    // A bad snapshot is refused before any child starts.
    EXPECT_ANY_THROW(inspect_fonts(snapshot("Bad;Family", "strict")));
}

TEST(FontPreflight, RepliesThatAreNotAFontPreflightFail) {
    const Json item{{"role", "zh"}, {"requested", "A"}, {"available", false}, {"family", nullptr}, {"sha256", nullptr}};
    const Json good{{"available", false}, {"fonts", {item, item, item}}};
    EXPECT_EQ(parse_font_preflight_output(good.dump()).at("fonts").size(), 3u);
    const std::pair<std::string, int> failed{"font_preflight_failed", 503};
    Json four = good;
    four["fonts"].push_back(item);
    Json extra = good;
    extra["more"] = 1;
    for (const std::string& out : {four.dump(), extra.dump(), std::string("garbage"), std::string("[]"),
                                   std::string(FONT_PREFLIGHT_OUTPUT_MAX_BYTES + 1, ' ')}) {
        SCOPED_TRACE(out.substr(0, 60));
        EXPECT_EQ(failure_of([&] { parse_font_preflight_output(out); }), failed);
    }
    EXPECT_EQ(failure_of([] { parse_font_preflight_output(R"({"error": "egg_runtime_mismatch"})"); }),
              std::make_pair(std::string("egg_runtime_mismatch"), 503));
}

}  // namespace
