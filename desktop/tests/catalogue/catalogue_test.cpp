// The native message catalogue: its shape over every row, and lookups.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "zav_desktop/native_i18n.h"
#include "zav_desktop/native_messages_data.h"

namespace zav_desktop {
namespace {

const std::set<std::string> PLACEHOLDER_NAMES = {"reason", "name",   "purpose", "message", "format",
                                                 "filename", "status", "maximum", "duration", "key"};

TEST(Catalogue, EveryRowHasTheSameKeysOrderAndPlaceholdersInEachLocale) {
    const auto& catalogue = native_messages();
    const auto& keys = catalogue.keys();
    ASSERT_EQ(keys.size(), 883u);
    std::size_t errors = 0;
    std::size_t two_segments = 0;
    std::size_t with_placeholders = 0;
    for (const auto& key : keys) {
        errors += key.starts_with("errors.");
        two_segments += std::count(key.begin(), key.end(), '.') == 1;
        std::optional<std::vector<std::string>> names;
        for (const auto locale : SUPPORTED_LOCALES) {
            const auto text = catalogue.text(locale, key);
            if (!text) continue;  // not written yet: falls back to zh-CN
            auto found = placeholders(*text);
            std::sort(found.begin(), found.end());
            for (const auto& name : found) EXPECT_TRUE(PLACEHOLDER_NAMES.contains(name)) << key << " " << name;
            if (!names) names = found;
            EXPECT_EQ(found, *names) << key << " in " << locale;
        }
        with_placeholders += names && !names->empty();
    }
    EXPECT_EQ(errors, 757u);
    EXPECT_EQ(two_segments, 102u);
    EXPECT_EQ(with_placeholders, 43u);
    // The four start-up stage keys are the only ones with a hyphen.
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.find('-') != std::string::npos; }),
              4);
}

TEST(Catalogue, NoTwoErrorKeysShareAChineseText) {
    const auto& catalogue = native_messages();
    std::set<std::string> seen;
    for (const auto& key : catalogue.keys()) {
        if (!key.starts_with("errors.")) continue;
        const auto text = catalogue.text("zh-CN", key);
        if (!text) continue;
        EXPECT_TRUE(seen.insert(std::string(*text)).second) << key;
        EXPECT_EQ(catalogue.error_key(*text), key);
    }
}

TEST(Catalogue, TheSharedTranslationsBelongToTheFirstKeyOfEachPair) {
    const auto& catalogue = native_messages();
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"errors.host.recordingRequestInvalid", "errors.recording.requestFormatInvalid"},
        {"errors.lips.fullResultUnavailable", "errors.lips.completeResultUnavailable"},
        {"errors.acousticSynthesis.projectMismatch", "errors.speedPitch.projectMismatch"},
    };
    for (const auto& [first, second] : pairs) {
        for (const char* locale : {"en", "ja"}) {
            EXPECT_EQ(catalogue.text(locale, first), catalogue.text(locale, second)) << first;
            EXPECT_EQ(catalogue.error_key(*catalogue.text(locale, second)), first) << locale;
        }
        // Their Chinese texts differ, so each maps to its own key.
        EXPECT_EQ(catalogue.error_key(*catalogue.text("zh-CN", second)), second);
    }
    const auto cancelled = catalogue.text("ja", "errors.vocalWeb.exportCancelled");
    EXPECT_EQ(catalogue.error_key(*cancelled), "errors.recording.exportCancelled");
    EXPECT_NE(catalogue.text("en", "errors.vocalWeb.exportCancelled"),
              catalogue.text("en", "errors.recording.exportCancelled"));
    // Any locale's text of an error key comes back as that key's text in another.
    NativeLocale japanese;
    japanese.select("ja");
    EXPECT_EQ(japanese.error("文件已变化，请刷新列表。"), "ファイルが変更されました。一覧を更新してください。");
    EXPECT_EQ(japanese.error("The file has changed. Refresh the list."),
              "ファイルが変更されました。一覧を更新してください。");
}

TEST(Catalogue, MalformedTablesAreRefused) {
    const std::string head = R"({"locales": ["zh-CN", "en", "ja"], "messages": [)";
    EXPECT_NO_THROW(NativeMessages(head + R"(["a.b", "x{name}", "y{name}", "z{name}"]]})"));
    for (const std::string rows : {
             R"(["a.b", "x{name}", "y{reason}", "z{name}"])",  // placeholders differ
             R"(["a.b", "x", "y"])",                           // a locale missing
             R"(["a.b", "x", "y", "z"], ["a.b", "x", "y", "z"])",  // a key twice
             R"(["A.b", "x", "y", "z"])",                      // not lower camel case
             R"(["a", "x", "y", "z"])",                        // one segment
             R"(["a.b", "", "y", "z"])",                       // an empty text
         }) {
        EXPECT_THROW(NativeMessages(head + rows + "]}"), std::invalid_argument) << rows;
    }
    EXPECT_THROW(NativeMessages(R"({"locales": ["en", "zh-CN", "ja"], "messages": []})"), std::invalid_argument);
}

TEST(Catalogue, SharedTextsGoToTheFirstKeyAndZhCnWins) {
    const std::string head = R"({"locales": ["zh-CN", "en", "ja"], "messages": [)";
    const NativeMessages catalogue(head + R"(
        ["errors.a.first", "甲", "Shared", "共通"],
        ["errors.a.second", "乙", "Shared", "二"],
        ["errors.b.third", "丙", "甲", "共通"],
        ["clipboard.tooLong", "丁", "Long", "長"]]})");
    EXPECT_EQ(catalogue.error_key("Shared"), "errors.a.first");
    EXPECT_EQ(catalogue.error_key("共通"), "errors.a.first");
    EXPECT_EQ(catalogue.error_key("甲"), "errors.a.first");  // zh-CN before en
    EXPECT_EQ(catalogue.error_key("丁"), std::nullopt);        // not an error key
    EXPECT_EQ(catalogue.error_text_count(), 6u);
}

TEST(Catalogue, AFailureTextEndingInAValueDisplaysItsKeyWithThatValue) {
    const std::string head = R"({"locales": ["zh-CN", "en", "ja"], "messages": [)";
    const NativeMessages catalogue(head + R"(
        ["errors.a.whole", "超出范围", "Out of range", "範囲外"],
        ["errors.a.short", "超出：{key}", "Out: {key}", "外：{key}"],
        ["errors.a.long", "超出范围：{key}", "Out of range: {key}", "範囲外：{key}"],
        ["errors.a.middle", "在{name}之后", "After {name}", "{name}の後"],
        ["notice.a.value", "提示：{key}", "Note: {key}", "注：{key}"]]})");
    struct Case {
        std::string text;
        std::optional<std::string> key;
        std::map<std::string, std::string> values;
    };
    for (const Case& c : std::vector<Case>{
             {"超出范围", "errors.a.whole", {}},                  // an exact text wins over a prefix
             {"超出范围：TTY", "errors.a.long", {{"key", "TTY"}}},  // the longest prefix
             {"超出：f0", "errors.a.short", {{"key", "f0"}}},
             {"Out of range", "errors.a.whole", {}},             // other locales match whole texts only
             {"Out of range: TTY", std::nullopt, {}},
             {"超出范围：", std::nullopt, {}},                     // an empty value is no value
             {"在甲之后", std::nullopt, {}},                        // the placeholder must end the text
             {"提示：x", std::nullopt, {}},                         // not an error key
         }) {
        const auto found = catalogue.error_display(c.text);
        ASSERT_EQ(found.has_value(), c.key.has_value()) << c.text;
        if (!found) continue;
        EXPECT_EQ(found->key, *c.key) << c.text;
        EXPECT_EQ(found->values, c.values) << c.text;
    }
    // The engine's refusal of a global control names the control.
    const auto range = native_messages().error_display("全局构音调整超出范围：TTY");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->key, "errors.vocalTract.globalControlRange");
    EXPECT_EQ(render(*native_messages().text("en", range->key), {{"key", range->values.at("key")}}),
              "A global control is out of range: TTY");
}

TEST(Rendering, PlaceholdersAreFilledInOnePass) {
    EXPECT_EQ(render("{reason} / {name}", {{"reason", "{name}"}, {"name", "x"}}), "{name} / x");
    EXPECT_EQ(render("{reason}", {}), "{reason}");
    EXPECT_EQ(render("{ reason} {1x} {r}", {{"r", std::int64_t{3}}, {"unused", true}}), "{ reason} {1x} 3");
    EXPECT_EQ(render("{a}{b}{c}{d}", {{"a", 0.5}, {"b", true}, {"c", nullptr}, {"d", 1e-05}}), "0.5TrueNone1e-05");
}

TEST(Texts, ComeFromTheLocaleWithFallbacks) {
    NativeLocale locale;
    EXPECT_EQ(locale.locale(), "zh-CN");
    EXPECT_EQ(locale.text("files.directory", {{"purpose", locale.text("files.results")}}), "选择结果目录");
    locale.select("en");
    EXPECT_EQ(locale.text("files.directory", {{"purpose", locale.text("files.results")}}), "Select results folder");
    locale.select("ja");
    EXPECT_EQ(locale.text("mfa.file", {{"purpose", locale.text("mfa.model")}}), "MFAの音響モデルを選択");
    EXPECT_EQ(locale.text("no.such.key"), "no.such.key");
    EXPECT_EQ(locale.text("errors.audio.durationLimit"), "{name}：対応する音声は30分までです。先に音声を分割してください。");
    // Any known error text comes out in the window's language.
    EXPECT_EQ(locale.error("The release source returned HTTP {status}."), "配布元がHTTP {status}を返しました。");
    EXPECT_EQ(locale.error("not a catalogue text"), "not a catalogue text");
    EXPECT_THROW(locale.select("fr"), std::invalid_argument);
    EXPECT_EQ(locale.locale(), "ja");
    EXPECT_EQ(native_text(nullptr, "files.results"), "结果");
    EXPECT_EQ(native_text(&locale, "files.results"), "結果");
}

TEST(Texts, StartupFailureNamesTheReason) {
    NativeLocale locale;
    locale.select("en");
    const auto [title, body] = locale.startup_failure(std::runtime_error("unknown trouble"));
    EXPECT_EQ(title, "Corvane could not start");
    EXPECT_EQ(body,
              "Application files could not be prepared.\n"
              "File integrity or folder access checks failed. Check disk space and file permissions, or download the "
              "app again.\n\n"
              "Close other Corvane windows and try again. Existing research data have been retained.");
}

TEST(Descriptors, AreAttachedCheckedAndCarriedToTheReply) {
    const auto error = native_error(NativeError("四点须按左上、右上、右下、左下围成有效区域。"),
                                    "errors.reconstruction.invalidCorners", {{"count", std::int64_t{3}}});
    const auto reply = native_error_payload(error);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "四点须按左上、右上、右下、左下围成有效区域。");
    EXPECT_EQ(reply["display"]["key"], "native.errors.reconstruction.invalidCorners");
    EXPECT_EQ(reply["display"]["values"]["count"], 3);

    try {
        native_error(NativeError("x"), "errors.none.such");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown native message key");
    }
    try {
        native_values_from_json(nlohmann::json{{"list", nlohmann::json::array()}});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid native message value");
    }

    for (const nlohmann::json& display : {nlohmann::json{{"key", "native.errors.none.such"}},
                                         nlohmann::json{{"key", "errors.files.changedRefresh"}},
                                         nlohmann::json{{"key", 3}}, nlohmann::json::array()}) {
        NativeError bad("文件已变化，请刷新列表。");
        bad.set_display(display);
        const auto dropped = native_error_payload(bad);
        EXPECT_EQ(dropped, (nlohmann::json{{"ok", false}, {"error", "文件已变化，请刷新列表。"}})) << display;
    }
    EXPECT_EQ(native_error_payload(std::runtime_error("plain")), (nlohmann::json{{"ok", false}, {"error", "plain"}}));
}

}  // namespace
}  // namespace zav_desktop
