// Manifest and package acceptance, rule by rule (no network: a manifest is
// judged as the release server or the code-hosting source would judge it).
#include <gtest/gtest.h>

#include "support/desktop_support.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/native_messages_data.h"
#include "zav_desktop/updates.h"

namespace zav_desktop {
namespace {

using json = nlohmann::json;

json windows(const std::string& kind, const std::string& name, const std::string& url = "https://corvane.app/releases/x") {
    return {{"kind", kind}, {"platform", "windows-x64"}, {"name", name}, {"size", 10}, {"sha256", std::string(64, 'F')}, {"url", url}};
}

json base() {
    return {{"schemaVersion", "zav-release/1"}, {"version", "1.4.0"}, {"packages", {windows("portable", "Corvane 1.4.0 (x64).zip")}}};
}

TEST(UpdateManifest, EachRuleRefusesWithItsOwnMessage) {
    desktop_test::TempDir dir;
    UpdateService service({.current_version = "1.3.0", .data_root = dir.path(), .state_root = dir.path(),
                           .trusted_keys = TrustedKeys{}});
    const auto with = [](std::function<void(json&)> change) {
        json m = base();
        change(m);
        return m;
    };
    const std::vector<std::pair<json, std::string>> refused = {
        {json::array(), "发布清单版本无法识别。"},
        {with([](json& m) { m["schemaVersion"] = "zav-release/2"; }), "发布清单版本无法识别。"},
        {with([](json& m) { m["version"] = "1.4"; }), "版本号不符合 SemVer。"},
        {with([](json& m) { m["channel"] = "beta"; }), "发布通道无效。"},
        {with([](json& m) { m["packages"] = json::object(); }), "发布包清单无效。"},
        {with([](json& m) { m["packages"] = json::array(); for (int i = 0; i < 17; ++i) m["packages"].push_back(1); }), "发布包清单无效。"},
        {with([](json& m) { m["packages"].push_back(windows("portable", "b.zip")); }), "发布清单含重复包类型。"},
        {with([](json& m) { m["packages"] = json::array({json{{"platform", "macos-arm64"}}, 7}); }), "发布清单没有可校验的 Windows 包。"},
        {with([](json& m) { m["packages"][0]["kind"] = "msi"; }), "发布包类型无效。"},
        {with([](json& m) { m["packages"][0]["size"] = 1.0; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["size"] = true; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["size"] = 0; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["size"] = MAX_PACKAGE_SIZE + 1; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["sha256"] = std::string(63, 'a'); }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["name"] = "../x.zip"; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["name"] = ".x.zip"; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["name"] = "a:b.zip"; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["name"] = "a\u202eb.zip"; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["name"] = "x.msi"; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["name"] = std::string(157, 'a') + ".zip"; }), "发布包名称、大小或校验值无效。"},
        {with([](json& m) { m["packages"][0]["name"] = "x.exe"; }), "免安装包格式无效。"},
        {with([](json& m) { m["packages"][0]["kind"] = "installer"; }), "安装包格式无效。"},
        {with([](json& m) { m["packages"][0]["url"] = "https://github.com/corvane/corvane/releases/x"; }), "更新地址不在此软件的发布来源内。"},
        {with([](json& m) { m["notes"] = std::string(50'001, 'n'); }), "版本说明无效。"},
        {with([](json& m) { m["publishedAt"] = 2026; }), "版本说明无效。"},
    };
    for (const auto& [manifest, message] : refused) {
        std::string got = "accepted";
        try {
            service.accept_manifest(manifest, "server", "preview");
        } catch (const UpdateError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, message) << manifest.dump().substr(0, 300);
    }

    // Accepted forms: any script in a name, 160 characters, upper-case digest kept lower-case.
    json wide = base();
    wide["packages"] = {windows("portable", "Corvane 语音工作台_1.4.0+b.ZIP"), windows("installer", std::string(156, 'x') + ".Exe"),
                        json{{"platform", "linux-x64"}, {"kind", "portable"}}};
    wide["notes"] = std::string(50'000, 'n');
    const auto release = service.accept_manifest(wide, "server", "stable");
    ASSERT_TRUE(release.has_value());
    ASSERT_EQ(release->packages.size(), 2u);
    EXPECT_EQ(release->packages[0].sha256, std::string(64, 'f'));
    EXPECT_EQ(release->version.value, "1.4.0");
    // The code-hosting source's packages must come from its own download hosts.
    json from_github = base();
    from_github["packages"][0]["url"] = "https://objects.githubusercontent.com/x.zip";
    EXPECT_TRUE(service.accept_manifest(from_github, "github", "stable").has_value());
    EXPECT_THROW(service.accept_manifest(base(), "github", "stable"), UpdateError);

    // Channels: the stable channel skips a pre-release silently; a pre-release
    // marked stable is refused in the preview channel.
    json pre = base();
    pre["version"] = "1.5.0-rc.1";
    EXPECT_FALSE(service.accept_manifest(pre, "server", "stable").has_value());
    EXPECT_TRUE(service.accept_manifest(pre, "server", "preview").has_value());
    pre["channel"] = "stable";
    EXPECT_THROW(service.accept_manifest(pre, "server", "preview"), UpdateError);
}

TEST(UpdateManifest, WithKeysOlderReleasesAreSkippedBeforeTheirSignatureIsRead) {
    desktop_test::TempDir dir;
    UpdateService service({.current_version = "1.4.0", .data_root = dir.path(), .state_root = dir.path(),
                           .trusted_keys = TrustedKeys{{"k", std::string(44, 'A')}}});
    EXPECT_FALSE(service.accept_manifest(base(), "server", "stable").has_value());
    json newer = base();
    newer["version"] = "1.4.1";
    try {
        service.accept_manifest(newer, "server", "stable");
        FAIL() << "an unsigned newer manifest was accepted";
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), "MANIFEST_SIGNATURE");
    }
}

TEST(UpdateManifest, ErrorFieldsNameTheCatalogueKeyOnlyForCatalogueTexts) {
    EXPECT_EQ(update_error_fields(UpdateError("URL_INVALID", "更新地址路径无效。")),
              json({{"code", "URL_INVALID"}, {"message", "更新地址路径无效。"},
                    {"display", {{"key", "native.errors.updates.invalidPath"}}}}));
    EXPECT_EQ(update_error_fields(UpdateError("MANIFEST_SIGNATURE", "更新清单签名校验失败，未采用此更新。")).count("display"), 0u);
}

TEST(UpdateManifest, EveryRaisedTextIsItsCatalogueKeysChineseText) {
    const auto& catalogue = native_messages();
    std::vector<std::string> unraised;
    std::size_t raised = 0;
    for (const auto& key : catalogue.keys()) {
        if (!key.starts_with("errors.updates.")) continue;
        const std::string name = key.substr(15);
        const std::string_view found = update_message_key(*catalogue.text("zh-CN", key));
        if (found.empty()) {
            unraised.push_back(name);
        } else {
            EXPECT_EQ(found, name);
            ++raised;
        }
    }
    EXPECT_EQ(raised, 68u);
    // The region labels, the text with a placeholder and the channel object's request texts.
    EXPECT_EQ(unraised, (std::vector<std::string>{"networkRegion", "systemRegion", "unknownRegion", "sourceHttp", "manualRegion",
                                                  "requestSize", "requestInvalid", "busy", "requestParse", "requestFields",
                                                  "operationUnknown", "operationFailed"}));
}

}  // namespace
}  // namespace zav_desktop
